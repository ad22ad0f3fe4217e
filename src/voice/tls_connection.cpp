#include "voice/tls_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>

#include "voice/host_lookup.h"

namespace parlotta::voice {
namespace {

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string systemError(int error) { return std::strerror(error); }

// Bytes written but not yet sent that the socket holds at most before it stops taking more.
constexpr int notSentLowWater = 16 * 1024;

// Waits for the socket, the wake descriptor or another readable one (ignored when -1); the
// deadline bounds it.
enum class Ready { socket, timeout, woken, failed, other };
Ready pollUntil(int socket, short events, int wake, int timeoutMs, int other = -1) {
  pollfd fds[3] = {{socket, events, 0}, {wake, POLLIN, 0}, {other, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 3, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::failed;
    if (n == 0) return Ready::timeout;
    if (fds[1].revents != 0) return Ready::woken;
    if (fds[0].revents != 0) return Ready::socket;
    return Ready::other;
  }
}

Status bindSource(int socket, const std::string& source, int family) {
  sockaddr_storage local{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&local);
    in->sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &in->sin_addr) != 1) {
      return Error(fmt::format("source address {}: not an IPv4 address", source));
    }
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    in6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, source.c_str(), &in6->sin6_addr) != 1) {
      return Error(fmt::format("source address {}: not an IPv6 address", source));
    }
    length = sizeof(sockaddr_in6);
  }
  if (::bind(socket, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    return Error(fmt::format("bind {}: {}", source, systemError(errno)));
  }
  return {};
}

// One TCP connection attempt to a resolved address, bounded by the deadline and the wake fd.
Result<Fd> connectTcp(const addrinfo& target, const std::string& address,
                      Clock::time_point deadline, int wake, const std::string& source) {
  Fd socket(::socket(target.ai_family, target.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                     target.ai_protocol));
  if (!socket.valid())
    return Error(fmt::format("dial {}: socket: {}", address, systemError(errno)));
  if (!source.empty()) {
    if (auto bound = bindSource(socket.get(), source, target.ai_family); !bound)
      return bound.error().wrap("dial " + address);
  }
  if (::connect(socket.get(), target.ai_addr, target.ai_addrlen) != 0) {
    if (errno != EINPROGRESS)
      return Error(fmt::format("dial {}: connect: {}", address, systemError(errno)));
    switch (pollUntil(socket.get(), POLLOUT, wake, millisecondsUntil(deadline))) {
      case Ready::timeout:
        return Error(fmt::format("dial {}: connect: i/o timeout", address));
      case Ready::woken:
        return Error(fmt::format("dial {}: cancelled", address));
      case Ready::failed:
        return Error(fmt::format("dial {}: poll: {}", address, systemError(errno)));
      case Ready::socket:
      case Ready::other:  // no other descriptor is watched here
        break;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return Error(fmt::format("dial {}: connect: {}", address, systemError(error)));
  }
  const int one = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The kernel keeps little that is not sent yet: what the server does not take waits in the
  // client's own queue, where old voice can be dropped, instead of growing stale in a socket
  // buffer of megabytes.
  const int unsentBound = notSentLowWater;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBound, sizeof(unsentBound));
  return socket;
}

// A write to a connection whose peer has gone must fail with an error, not end the process;
// OpenSSL writes with plain write(2), so SIGPIPE is ignored once for the process.
void ignoreBrokenPipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Stands in for OpenSSL's pass phrase prompt: no pass phrase is ever given. Notes that one
// was asked for.
int refusePassPhrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The PEM private key of the file; a key protected by a pass phrase is refused with that cause.
Result<PrivateKey> readPrivateKey(const std::string& keyFile) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(keyFile.c_str(), "r"), BIO_free);
  if (!file) return Error(fmt::format("key {}: {}", keyFile, takeTlsErrors("cannot be opened")));
  bool asked = false;
  PrivateKey key(PEM_read_bio_PrivateKey(file.get(), nullptr, refusePassPhrase, &asked),
                 EVP_PKEY_free);
  if (key) return key;
  if (asked) {
    ERR_clear_error();
    return Error(fmt::format("key {}: the key is encrypted; give an unencrypted key", keyFile));
  }
  return Error(fmt::format("key {}: {}", keyFile, takeTlsErrors("cannot be read")));
}

}  // namespace

std::string takeTlsErrors(std::string_view fallback) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(fallback) : text;
}

Result<TlsContext> TlsContext::create(const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return Error("tls context: " + takeTlsErrors("out of memory"));
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  // OpenSSL would otherwise prompt on the terminal or read standard input for a pass phrase.
  SSL_CTX_set_default_passwd_cb(context.get(), refusePassPhrase);
  // The defaults, with the suites that use RSA key exchange added for older servers.
  if (SSL_CTX_set_cipher_list(context.get(), "DEFAULT:kRSA:!aNULL:!eNULL") != 1) {
    return Error("tls cipher list: " + takeTlsErrors("no cipher suite"));
  }
  // A write returns as soon as one record went, so that a slow server's progress shows.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  // One read takes every record the socket holds: with many speakers, several voice packets
  // arrive together and are then handled without another system call.
  SSL_CTX_set_read_ahead(context.get(), 1);
  if (certFile.empty() || keyFile.empty()) return TlsContext(std::move(context));
  if (SSL_CTX_use_certificate_chain_file(context.get(), certFile.c_str()) != 1) {
    return Error(fmt::format("certificate {}: {}", certFile, takeTlsErrors("cannot be read")));
  }
  auto key = readPrivateKey(keyFile);
  if (!key) return key.error();
  if (SSL_CTX_use_PrivateKey(context.get(), key->get()) != 1) {
    return Error(fmt::format("key {}: {}", keyFile, takeTlsErrors("cannot be used")));
  }
  if (SSL_CTX_check_private_key(context.get()) != 1) {
    return Error(fmt::format("key {} does not match certificate {}: {}", keyFile, certFile,
                             takeTlsErrors("mismatch")));
  }
  return TlsContext(std::move(context));
}

Result<std::unique_ptr<TlsConnection>> TlsConnection::open(const DialAddress& server,
                                                           const TlsContext& tls,
                                                           Clock::time_point deadline,
                                                           std::stop_token stop,
                                                           const Options& options) {
  ignoreBrokenPipe();
  const std::string address = server.text();
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error(fmt::format("dial {}: eventfd: {}", address, systemError(errno)));
  const int wakeFd = wake.get();
  // Declared before the stop callback so that, on every return, the callback is gone before
  // a connection that owns the wake descriptor closes it.
  std::unique_ptr<TlsConnection> connection;
  std::stop_callback onStop(stop, [wakeFd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof(one));
  });

  auto targets = lookUpHost(server.host, std::to_string(server.port), deadline, stop);
  if (!targets) return targets.error().wrap("dial " + address);

  std::optional<Error> lastError;
  Fd socket;
  for (const addrinfo* target = targets->get(); target != nullptr; target = target->ai_next) {
    auto connected = connectTcp(*target, address, deadline, wakeFd, options.sourceAddress);
    if (connected) {
      socket = std::move(*connected);
      break;
    }
    lastError = connected.error();
    if (stop.stop_requested() || Clock::now() >= deadline) break;
  }
  if (!socket.valid())
    return lastError ? *lastError : Error(fmt::format("dial {}: no address", address));

  ERR_clear_error();
  SSL* ssl = SSL_new(tls.get());
  if (ssl == nullptr)
    return Error(fmt::format("tls {}: {}", address, takeTlsErrors("SSL_new failed")));
  SSL_set_fd(ssl, socket.get());
  if (!server.host.empty() && server.host.find(':') == std::string::npos) {
    SSL_set_tlsext_host_name(ssl, server.host.c_str());
  }
  connection.reset(new TlsConnection(std::move(socket), std::move(wake), ssl, options.writeBound));
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(ssl);
    if (result == 1) break;
    const int error = SSL_get_error(ssl, result);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (error == SSL_ERROR_SYSCALL && errno != 0) {
      return Error(fmt::format("tls handshake with {}: {}", address, systemError(errno)));
    } else {
      return Error(fmt::format("tls handshake with {}: {}", address,
                               takeTlsErrors("connection closed during the handshake")));
    }
    switch (connection->waitFor(events, millisecondsUntil(deadline))) {
      case Wait::ready:
      case Wait::other:  // no other descriptor is watched here
        break;
      case Wait::timeout:
        return Error(fmt::format("tls handshake with {}: i/o timeout", address));
      case Wait::cancelled:
        return Error(fmt::format("dial {}: cancelled", address));
      case Wait::failed:
        return Error(fmt::format("tls handshake with {}: poll: {}", address, systemError(errno)));
    }
  }
  return connection;
}

TlsConnection::TlsConnection(Fd socket, Fd wake, SSL* ssl, std::chrono::milliseconds writeBound)
    : socket_(std::move(socket)), wake_(std::move(wake)), writeBound_(writeBound), ssl_(ssl) {
  local_.length = sizeof(local_.storage);
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local_.storage), &local_.length) !=
      0) {
    local_.length = 0;
  }
  peer_.length = sizeof(peer_.storage);
  if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&peer_.storage), &peer_.length) !=
      0) {
    peer_.length = 0;
  }
}

TlsConnection::~TlsConnection() { SSL_free(ssl_); }

TlsConnection::Wait TlsConnection::waitFor(short events, int timeoutMs, int alsoReadable) {
  switch (pollUntil(socket_.get(), events, wake_.get(), timeoutMs, alsoReadable)) {
    case Ready::other:
      return Wait::other;
    case Ready::socket:
      return Wait::ready;
    case Ready::timeout:
      return Wait::timeout;
    case Ready::woken:
      return Wait::cancelled;
    case Ready::failed:
      return Wait::failed;
  }
  return Wait::failed;
}

void TlsConnection::cancel(std::string_view reason) {
  {
    MutexLock lock(reasonMutex_);
    if (closedReason_.empty()) closedReason_ = reason;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof(one));
  ::shutdown(socket_.get(), SHUT_RDWR);
}

bool TlsConnection::cancelled() const {
  pollfd fd{wake_.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

Error TlsConnection::closedError() const {
  MutexLock lock(reasonMutex_);
  return Error(closedReason_.empty() ? "connection closed" : closedReason_);
}

bool TlsConnection::holdsUnread() {
  MutexLock lock(sslMutex_);
  return SSL_has_pending(ssl_) == 1;
}

Result<std::optional<std::size_t>> TlsConnection::readSome(std::span<std::uint8_t> into) {
  using Read = std::optional<std::size_t>;
  if (cancelled()) return closedError();
  MutexLock lock(sslMutex_);
  ERR_clear_error();
  const int result = SSL_read(ssl_, into.data(), static_cast<int>(into.size()));
  if (result > 0) return Read(static_cast<std::size_t>(result));
  const int error = SSL_get_error(ssl_, result);
  switch (error) {
    case SSL_ERROR_ZERO_RETURN:
      return Read(0);
    case SSL_ERROR_WANT_READ:
      askForPromptAcknowledgements();
      return Read();
    case SSL_ERROR_WANT_WRITE:  // the socket's next writable turn lets the read go on
      return Read();
    case SSL_ERROR_SYSCALL:
      if (errno == 0) return Read(0);
      return Error(fmt::format("read: {}", systemError(errno)));
    default:
      return Error("read: " + takeTlsErrors("tls failure"));
  }
}

Result<std::size_t> TlsConnection::writeSome(std::string_view bytes) {
  if (cancelled()) return closedError();
  if (bytes.empty()) return 0;
  MutexLock lock(sslMutex_);
  ERR_clear_error();
  const int result = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  if (result > 0) return static_cast<std::size_t>(result);
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) return 0;
  if (error == SSL_ERROR_SYSCALL && errno != 0) {
    return Error(fmt::format("write: {}", systemError(errno)));
  }
  return Error("write: " + takeTlsErrors("connection closed"));
}

Result<TlsConnection::Readiness> TlsConnection::wait(Clock::time_point deadline, bool forWrite,
                                                     std::span<const int> others) {
  std::array<pollfd, 8> fds{};
  if (others.size() + 2 > fds.size()) return Error("wait: too many descriptors");
  fds[0] = {socket_.get(), static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)), 0};
  fds[1] = {wake_.get(), POLLIN, 0};
  for (std::size_t i = 0; i < others.size(); ++i) fds[i + 2] = {others[i], POLLIN, 0};
  const auto count = static_cast<nfds_t>(others.size() + 2);
  for (;;) {
    // To the microsecond: the audio timers run just before a device's reads.
    timespec left{};
    const timespec* timeout = nullptr;
    if (deadline != Clock::time_point::max()) {
      const auto rest = std::max(deadline - Clock::now(), Clock::duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rest);
      left.tv_sec = static_cast<time_t>(std::min<long long>(seconds.count(), 1 << 30));
      left.tv_nsec = static_cast<long>((rest - seconds).count());
      timeout = &left;
    }
    const int n = ::ppoll(fds.data(), count, timeout, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("poll: {}", systemError(errno)));
    if (fds[1].revents != 0) return closedError();
    Readiness ready;
    ready.readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    ready.writable = (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
    for (std::size_t i = 2; i < count; ++i) ready.other = ready.other || fds[i].revents != 0;
    return ready;
  }
}

// Murmur leaves Nagle's algorithm on: a message it writes while an earlier one is not yet
// acknowledged waits for our acknowledgement, which the kernel may hold back up to 40 ms. A
// user's state then comes after the voice it describes, sent over UDP meanwhile. Quick
// acknowledgement lasts only a while, so it is asked for again before every wait for data.
void TlsConnection::askForPromptAcknowledgements() {
  const int one = 1;
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
}

Result<std::optional<std::size_t>> TlsConnection::readUntil(std::span<std::uint8_t> into,
                                                            Clock::time_point deadline,
                                                            int alsoReadable) {
  using Read = std::optional<std::size_t>;
  short events = 0;  // the socket may hold data already: try the read before waiting
  for (;;) {
    if (cancelled()) return closedError();
    {
      MutexLock lock(sslMutex_);
      if (SSL_has_pending(ssl_) == 1 || events == 0) {
        ERR_clear_error();
        const int result = SSL_read(ssl_, into.data(), static_cast<int>(into.size()));
        if (result > 0) return Read(static_cast<std::size_t>(result));
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_ZERO_RETURN) return Read(0);
        if (error == SSL_ERROR_WANT_READ) {
          events = POLLIN;
          askForPromptAcknowledgements();
        } else if (error == SSL_ERROR_WANT_WRITE) {
          events = POLLOUT;
        } else if (error == SSL_ERROR_SYSCALL && errno == 0) {
          return Read(0);
        } else if (error == SSL_ERROR_SYSCALL) {
          return Error(fmt::format("read: {}", systemError(errno)));
        } else {
          return Error("read: " + takeTlsErrors("tls failure"));
        }
      }
    }
    switch (waitFor(events, millisecondsUntil(deadline), alsoReadable)) {
      case Wait::ready:
        events = 0;  // try the read now
        break;
      case Wait::timeout:
      case Wait::other:
        return Read();
      case Wait::cancelled:
        return closedError();
      case Wait::failed:
        return Error(fmt::format("read: poll: {}", systemError(errno)));
    }
  }
}

Status TlsConnection::write(std::string_view bytes) {
  MutexLock writer(writeMutex_);
  std::size_t done = 0;
  // Progress is the socket taking bytes again: each wait for it is bounded on its own.
  const int boundMs = static_cast<int>(writeBound_.count());
  while (done < bytes.size()) {
    if (cancelled()) return closedError();
    short events = 0;
    {
      MutexLock lock(sslMutex_);
      ERR_clear_error();
      const int result =
          SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (result > 0) {
        done += static_cast<std::size_t>(result);
        continue;
      }
      const int error = SSL_get_error(ssl_, result);
      if (error == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (error == SSL_ERROR_SYSCALL && errno != 0) {
        return Error(fmt::format("write: {}", systemError(errno)));
      } else {
        return Error("write: " + takeTlsErrors("connection closed"));
      }
    }
    switch (waitFor(events, boundMs)) {
      case Wait::ready:
      case Wait::other:  // no other descriptor is watched here
        break;
      case Wait::timeout: {
        // The server stopped reading: the session cannot go on, and every other waiter ends.
        const Error stalled(
            fmt::format("write: the server took no data for {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(writeBound_).count()));
        cancel(stalled.message());
        return stalled;
      }
      case Wait::cancelled:
        return closedError();
      case Wait::failed:
        return Error(fmt::format("write: poll: {}", systemError(errno)));
    }
  }
  return {};
}

}  // namespace parlotta::voice
