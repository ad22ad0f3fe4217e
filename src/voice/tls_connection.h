#pragma once
// A TLS client connection to the voice server over TCP. The server's certificate is not
// verified; a client certificate is presented when one was loaded. cancel() wakes every wait at
// once, from any thread.
//
// Two ways to use it. The voice client's receive thread alone reads and writes, never waiting
// inside a call: readSome and writeSome take what the socket has or takes, and wait() waits for
// the socket, the cancel or the caller's own descriptors. A simple peer (a test's) may instead
// use the blocking readUntil and write, where a write that makes no progress for the write
// bound closes the connection.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "common/socket.h"
#include "voice/dial_address.h"

namespace parlotta::voice {

using Clock = std::chrono::steady_clock;

// How long a write may wait without the server taking a byte.
inline constexpr std::chrono::seconds writeBound{20};

// The TLS settings of one dial: no verification, the optional client certificate, and the
// cipher suites with RSA key exchange still offered.
class TlsContext {
 public:
  // Without a certificate when either file name is empty. Nothing ever asks for a pass phrase: an
  // encrypted key fails at once.
  static Result<TlsContext> create(const std::string& certFile, const std::string& keyFile);
  SSL_CTX* get() const { return context_.get(); }

 private:
  explicit TlsContext(std::shared_ptr<SSL_CTX> context) : context_(std::move(context)) {}
  std::shared_ptr<SSL_CTX> context_;
};

// The text of the OpenSSL errors queued on this thread (cleared), or the fallback.
std::string takeTlsErrors(std::string_view fallback);

class TlsConnection {
 public:
  struct Options {
    std::string sourceAddress;  // bind the local end to this address first, when not empty
    std::chrono::milliseconds writeBound{voice::writeBound};
  };

  // Looks the host up, connects to its port and completes the handshake, all before the
  // deadline; the stop ends every step of it at once.
  static Result<std::unique_ptr<TlsConnection>> open(const DialAddress& server,
                                                     const TlsContext& tls,
                                                     Clock::time_point deadline,
                                                     std::stop_token stop, const Options& options);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Reads what is there without waiting: none when nothing is, 0 when the server closed the
  // connection.
  Result<std::optional<std::size_t>> readSome(std::span<std::uint8_t> into) EXCLUDES(sslMutex_);
  // Writes what the socket takes without waiting: the count of bytes taken, 0 when it takes
  // none now. Call it again with the bytes not taken (at least as many as the last time).
  Result<std::size_t> writeSome(std::string_view bytes) EXCLUDES(sslMutex_);
  struct Readiness {
    bool readable = false;  // the socket has data (or the TLS layer wants it read)
    bool writable = false;  // only when asked for
    bool other = false;     // one of the caller's descriptors is readable
  };
  // Waits until the deadline for the socket (readable, or writable when asked), or for one of
  // the caller's descriptors (-1: none) to turn readable. An error once cancelled.
  Result<Readiness> wait(Clock::time_point deadline, bool forWrite, std::span<const int> others);
  // Reads what is there, waiting until the deadline at most; none when the deadline passed
  // without a byte, or when `alsoReadable` (a descriptor of the caller's, or -1) became
  // readable first. 0 means the server closed the connection.
  Result<std::optional<std::size_t>> readUntil(std::span<std::uint8_t> into,
                                               Clock::time_point deadline, int alsoReadable = -1);
  // Whether the TLS layer holds bytes read from the socket that no read has returned yet.
  bool holdsUnread() EXCLUDES(sslMutex_);
  // Writes all bytes; serialised with other writers. When the server takes no byte for the
  // write bound, the connection is closed with that cause.
  Status write(std::string_view bytes) EXCLUDES(writeMutex_, sslMutex_);
  // Closes the connection: every wait ends and later reads and writes fail with the reason
  // (the first one given).
  void cancel(std::string_view reason = "connection closed") EXCLUDES(reasonMutex_);
  bool cancelled() const;

  // The two ends of the TCP connection, as the dial connected them.
  const SocketAddress& localAddress() const { return local_; }
  const SocketAddress& peerAddress() const { return peer_; }

 private:
  TlsConnection(Fd socket, Fd wake, SSL* ssl, std::chrono::milliseconds writeBound);
  enum class Wait { ready, timeout, cancelled, failed, other };
  Wait waitFor(short events, int timeoutMs, int alsoReadable = -1);
  Error closedError() const EXCLUDES(reasonMutex_);
  void askForPromptAcknowledgements();

  // Destroyed after ssl_ is freed: the descriptors close after the TLS session lets go of them.
  Fd socket_;
  Fd wake_;  // eventfd written by cancel()
  SocketAddress local_;
  SocketAddress peer_;
  const std::chrono::milliseconds writeBound_;
  mutable Mutex reasonMutex_;
  std::string closedReason_ GUARDED_BY(reasonMutex_);  // set by the first cancel()
  Mutex sslMutex_;                                      // never held while waiting
  SSL* const ssl_ PT_GUARDED_BY(sslMutex_);
  Mutex writeMutex_;  // one writer at a time: no interleaved messages
};

}  // namespace parlotta::voice
