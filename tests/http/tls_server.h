// A loopback TLS server holding a freshly made self-signed certificate for
// 127.0.0.1. It serves nothing: it only reports whether clients completed a
// handshake with it, so tests can check that certificates are verified.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace kestrune::fixture {

class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer();
  ~SelfSignedTlsServer();
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const;
  int handshakes_attempted() const { return attempted_.load(); }
  int handshakes_completed() const { return completed_.load(); }

 private:
  void run();
  struct Tls;
  Tls* tls_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> attempted_{0};
  std::atomic<int> completed_{0};
  std::thread thread_;
};

}  // namespace kestrune::fixture
