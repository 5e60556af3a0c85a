/*
 * Answers HTTPS requests on loopback from a fixed table of pages and remembers the targets that
 * were asked for. start() builds a fresh key and certificate, binds the socket and launches the
 * acceptor thread, which hands accepted connections to threads running serve(). Those threads
 * share the request log with wait_for() and requests() under one mutex, and a condition variable
 * announces new entries. The destructor stops the acceptor through an eventfd before it joins the
 * connection threads.
 */
#include "tls_page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace desktop_test {

namespace {

// These deleters let unique_ptr free the OpenSSL handles on the early failure returns too.
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A P-256 key and a certificate for 127.0.0.1 valid for a day.
bool make_identity(std::unique_ptr<EVP_PKEY, KeyFree>& key, std::unique_ptr<X509, CertFree>& cert) {
  key.reset(EVP_EC_gen("P-256"));
  cert.reset(X509_new());
  if (!key || !cert) return false;
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity begins an hour back (-3600 s), so a small clock difference does not make the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match an IP address against the subject alternative name, so the common name alone
  // would not do.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  if (!san) return false;
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields set above.
  return X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    default: return "Status";
  }
}

}  // namespace

struct TlsPageServer::Tls {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
};

TlsPageServer::TlsPageServer(std::map<std::string, PageAnswer> pages) : pages_(std::move(pages)) {}

// The acceptor is joined first, so no connection thread can be added afterwards. The threads are
// joined without the mutex, because serve() takes it to log its request and would otherwise
// deadlock.
TlsPageServer::~TlsPageServer() {
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool TlsPageServer::start() {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;
  if (!make_identity(key, cert)) return false;
  tls_ = std::make_unique<Tls>();
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references, so the local key and certificate may go when start()
  // returns.
  if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) != 1)
    return false;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || stop_fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel pick a free port, and getsockname reads back which one it chose.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void TlsPageServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop event is never read, so it stays signalled, and it is checked before accepting
    // anything more.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsPageServer::serve(int fd) {
  // A connection the browser opened ahead and never uses ends on its own.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_->ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) == 1) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?x=1" and the path
    // looked up is "/a".
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    if (first_space != std::string::npos && second_space != std::string::npos) {
      const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
      const std::string path = target.substr(0, target.find('?'));
      // A path that is not in the table gets an empty 204.
      PageAnswer answer{204, "", ""};
      if (auto it = pages_.find(path); it != pages_.end()) answer = it->second;
      std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
      if (!answer.location.empty()) response += "Location: " + answer.location + "\r\n";
      if (!answer.body.empty()) response += "Content-Type: text/html; charset=utf-8\r\n";
      response += "Cache-Control: no-store\r\nContent-Length: " + std::to_string(answer.body.size()) +
                  "\r\nConnection: close\r\n\r\n" + answer.body;
      SSL_write(ssl.get(), response.data(), static_cast<int>(response.size()));
      SSL_shutdown(ssl.get());
      {
        // The target is logged with its query, and only after the answer was written, so a waiter
        // wakes once the response is on its way.
        std::lock_guard lock(mutex_);
        requests_.push_back(target);
      }
      cv_.notify_all();
    }
  }
  // SSL_set_fd leaves the descriptor with the caller, so it is closed separately once the SSL
  // object is gone.
  ssl.reset();
  ::close(fd);
}

std::optional<std::string> TlsPageServer::wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The log is searched before waiting, so a request that came earlier counts at once. Entries are
  // not consumed: the same prefix finds the same request again, and a timeout gives nullopt.
  cv_.wait_for(lock, limit, [&] {
    for (const auto& r : requests_)
      if (r.starts_with(prefix)) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<std::string> TlsPageServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace desktop_test
