/*
 * Implements the self-signed loopback TLS server. The constructor creates a server context,
 * installs a freshly generated key and certificate, binds an ephemeral loopback port and starts
 * one thread that accepts connections one at a time. For each connection the thread counts an
 * attempt, runs the server handshake, counts a completion only if the handshake succeeds, then
 * sends a TLS shutdown and closes the socket. The destructor sets the stop flag and shuts down the
 * listening socket so that a blocked accept returns; it then joins the thread and only afterwards
 * frees the context the thread was using.
 */
#include "http/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrune::fixture {

// Keeps OpenSSL types out of the header. The context is freed when this holder is deleted.
struct SelfSignedTlsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

void check(bool ok, const char* what) {
  // Any setup failure throws, which aborts construction of the server.
  if (!ok) throw std::runtime_error(std::string("tls fixture: ") + what);
}

// A P-256 key and a certificate for CN=127.0.0.1 with the matching IP name,
// signed by itself: everything is right except that nobody trusts it.
void make_identity(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  // The value 2 selects an X.509 v3 certificate, which the subjectAltName extension needs.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The certificate is valid from one hour back to one hour ahead, so small clock differences do
  // not make it fail on dates.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  check(san != nullptr, "subjectAltName");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
  // Both objects are released below after being installed in the context.
  check(SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1, "use identity");
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

SelfSignedTlsServer::SelfSignedTlsServer() : tls_(new Tls) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  check(tls_->ctx != nullptr, "context");
  make_identity(tls_->ctx);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left as zero, so the kernel picks a free one, which getsockname reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 16) == 0,
        "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

SelfSignedTlsServer::~SelfSignedTlsServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  delete tls_;
}

std::string SelfSignedTlsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

void SelfSignedTlsServer::run() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted accept is retried. Any other failure, including the one caused by the
      // destructor's shutdown, ends the loop.
      if (errno == EINTR) continue;
      return;
    }
    ++attempted_;
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++completed_;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace kestrune::fixture
