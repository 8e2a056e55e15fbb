/*
 * The server accepts loopback connections on its own thread, does the TLS handshake, and answers
 * each request from the route table. start() prepares the context, the listening socket and the
 * wake pipe before it launches the thread; serve() then waits for clients and passes them one by
 * one to handle(). Tests change routes and read counts from their own thread, so both maps are
 * reached under mutex_. The destructor stops the thread through a flag and the pipe, and frees
 * what the thread uses only after joining it.
 */
#include "https_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zelk::updater::test {
namespace {

// A status without a case gets a filler phrase, so 500 goes out as "HTTP/1.1 500 Status".
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Sends all of data, dropping from the view what each SSL_write took. False means the connection
// can no longer be used, and callers stop sending. Empty data succeeds without a call to
// SSL_write, so an empty body is fine.
bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::unique_ptr<HttpsTestServer> HttpsTestServer::start(const std::filesystem::path& cert,
                                                        const std::filesystem::path& key) {
  // A client that gives up on a dripped body closes its end while the server still writes.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<HttpsTestServer> server(new HttpsTestServer());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("test server: SSL_CTX_new failed");
  // Stored at once so that the destructor frees the context if a later step throws. The thread is
  // not joinable at that point, so the destructor skips the stop signal.
  server->ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("test server: cannot load the certificate");

  server->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one, for url() and
  // port().
  addr.sin_port = 0;
  if (::bind(server->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server->listen_fd_, 16) != 0)
    throw std::runtime_error("test server: bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(server->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  server->port_ = ntohs(addr.sin_port);
  if (::pipe2(server->wake_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe failed");
  // The thread comes last because it reads ctx_, listen_fd_ and wake_ without a lock. Its plain
  // pointer stays valid since the destructor joins before the object goes away.
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

HttpsTestServer::~HttpsTestServer() {
  if (thread_.joinable()) {
    // Both signals are needed: the flag ends a dripped or endless body inside handle(), while the
    // byte in the pipe wakes serve() from a poll that has no timeout.
    stopping_.store(true);
    const char stop = 's';
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  // Closed only after the join, as the thread may still be polling these descriptors. A start that
  // failed early leaves some at -1.
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsTestServer::set(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::string HttpsTestServer::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

int HttpsTestServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  // Paths without a route are counted too, so a request answered with 404 still shows up here.
  const auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void HttpsTestServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listening socket, so a stop wins over a client that is already waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A client that stops talking cannot hold the server for long.
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    handle(client);
    ::close(client);
  }
}

void HttpsTestServer::handle(int client) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, client);
  // A client that rejects the certificate ends here and is not counted. The error queue belongs to
  // the thread, so it is cleared before the next connection uses it.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  std::string request;
  char buf[4096];
  // Reads until the blank line that ends the headers. A closed connection, a receive timeout or 64
  // KiB without that line also ends the loop, and the request is then judged by what arrived.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // For "GET /a HTTP/1.1" the second space is at index 6, so the path is the 2 characters from
  // index 4, "/a". Other methods leave the path empty.
  std::string path;
  if (request.starts_with("GET ")) {
    const std::size_t end = request.find(' ', 4);
    if (end != std::string::npos) path = request.substr(4, end - 4);
  }
  Route route{404, "not found", std::nullopt, ""};
  {
    // The route is copied under the lock and sent without it, so a slow body does not block set()
    // or requests(), and a route changed meanwhile affects only later requests.
    std::lock_guard lock(mutex_);
    ++counts_[path];
    if (const auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  std::string head =
      "HTTP/1.1 " + std::to_string(route.status) + " " + reason(route.status) + "\r\n";
  // Taken from the whole body, before the cut below: a body of 100 bytes with cut_after 10
  // announces 100 and sends 10, which the client can notice.
  if (!route.endless) head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
  head += "Connection: close\r\n";
  if (!route.location.empty()) head += "Location: " + route.location + "\r\n";
  head += "\r\n";
  std::string_view body = route.body;
  if (route.cut_after && *route.cut_after < body.size()) body = body.substr(0, *route.cut_after);
  if (route.endless) {
    bool sent = write_all(ssl, head);
    while (sent && !body.empty() && !stopping_.load()) sent = write_all(ssl, body);
  } else if (route.drip_every.count() > 0) {
    bool sent = write_all(ssl, head);
    for (std::size_t i = 0; sent && i < body.size() && !stopping_.load(); ++i) {
      std::this_thread::sleep_for(route.drip_every);
      sent = write_all(ssl, body.substr(i, 1));
    }
  } else if (write_all(ssl, head) && write_all(ssl, body) && !route.cut_after) {
    // The TLS closing message is sent only after a body written in one go with no cut_after set.
    // The other branches just close the connection.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace zelk::updater::test
