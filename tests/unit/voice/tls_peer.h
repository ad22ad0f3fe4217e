#pragma once
// A TLS server on 127.0.0.1 for tests of the connection and the client: it accepts one
// connection, completes the handshake with a self-signed certificate made in memory, sends the
// bytes it was given at the times given, and then never reads again, the way a server that
// stopped reading behaves.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "voice/dial_address.h"

namespace parlotta::voice::testing {

// A P-256 key and a self-signed certificate for it, made in memory.
struct SelfSigned {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};

  SelfSigned() {
    if (!key || !cert) return;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tls-peer"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) cert.reset();
  }
};

class TlsPeer {
 public:
  struct Send {
    std::chrono::milliseconds after;  // since the handshake
    std::string bytes;
  };

  explicit TlsPeer(std::vector<Send> sends = {}) : sends_(std::move(sends)) {
    context_.reset(SSL_CTX_new(TLS_server_method()));
    if (!context_ || !useSelfSignedCertificate()) ADD_FAILURE() << "TLS peer: no certificate";
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "TLS peer: cannot listen";
    }
    port_ = ntohs(address.sin_port);
    server_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~TlsPeer() {
    server_.request_stop();
    server_.join();
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  DialAddress address() const { return {"127.0.0.1", port_}; }

 private:
  bool useSelfSignedCertificate() {
    SelfSigned pair;
    return pair.key && pair.cert && SSL_CTX_use_certificate(context_.get(), pair.cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(context_.get(), pair.key.get()) == 1;
  }

  // Waits for the time or the stop; true when the time came.
  static bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point at) {
    while (!stop.stop_requested()) {
      if (std::chrono::steady_clock::now() >= at) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void serve(std::stop_token stop) {
    pollfd pending{listener_, POLLIN, 0};
    while (!stop.stop_requested() && ::poll(&pending, 1, 50) == 0) {
    }
    if (stop.stop_requested()) return;
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection_ < 0) return;
    const timeval handshakeBound{10, 0};  // a client that never shakes hands ends the wait
    ::setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, &handshakeBound, sizeof(handshakeBound));
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), SSL_free);
    SSL_set_fd(ssl.get(), connection_);
    if (SSL_accept(ssl.get()) != 1) return;
    const auto start = std::chrono::steady_clock::now();
    for (const Send& send : sends_) {
      if (!sleepUntil(stop, start + send.after)) return;
      SSL_write(ssl.get(), send.bytes.data(), static_cast<int>(send.bytes.size()));
    }
    // Never reads again: what the client writes piles up until the buffers are full.
    sleepUntil(stop, std::chrono::steady_clock::time_point::max());
  }

  std::vector<Send> sends_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, SSL_CTX_free};
  int listener_ = -1;
  int connection_ = -1;
  int port_ = 0;
  std::jthread server_;
};

}  // namespace parlotta::voice::testing
