#pragma once
// A TLS client connection to the voice server over TCP. The server's certificate is not
// verified; a client certificate is presented when one was loaded. One thread may read while
// others write; cancel() wakes every wait at once.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace parlotta::voice {

using Clock = std::chrono::steady_clock;

// The TLS settings of one dial: no verification, the optional client certificate, and the
// cipher suites with RSA key exchange still offered.
class TlsContext {
 public:
  // Without a certificate when either file name is empty.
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
  };

  // Connects to "host:port" (or "[v6]:port") and completes the handshake before the deadline.
  static Result<std::unique_ptr<TlsConnection>> open(const std::string& address, const TlsContext& tls,
                                                     Clock::time_point deadline, std::stop_token stop,
                                                     const Options& options);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Reads what is there, waiting at most `timeout` for the first byte. 0 means the server
  // closed the connection.
  Result<std::size_t> read(std::span<std::uint8_t> into, std::chrono::milliseconds timeout);
  // Reads what is there, waiting until the deadline at most; none when the deadline passed
  // without a byte. 0 means the server closed the connection.
  Result<std::optional<std::size_t>> readUntil(std::span<std::uint8_t> into, Clock::time_point deadline);
  // Writes all bytes; serialised with other writers.
  Status write(std::string_view bytes);
  // Closes the connection: every wait ends and later reads and writes fail.
  void cancel();
  bool cancelled() const;

 private:
  TlsConnection(int socket, int wake, SSL* ssl);
  enum class Wait { ready, timeout, cancelled, failed };
  Wait waitFor(short events, int timeoutMs);

  int socket_;
  int wake_;  // eventfd written by cancel()
  std::mutex sslMutex_;  // guards ssl_ calls; never held while waiting
  SSL* ssl_;
  std::mutex writeMutex_;  // one writer at a time, so messages never interleave
};

}  // namespace parlotta::voice
