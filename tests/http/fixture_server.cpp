#include "http/fixture_server.h"
#include "test_paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace kestrune::fixture {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Whatever";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

ScriptedResponse ScriptedResponse::event_stream(std::string body) {
  ScriptedResponse r;
  r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  r.parts.push_back(std::move(body));
  return r;
}

ScriptedResponse ScriptedResponse::event_stream_by_event(std::string_view body) {
  ScriptedResponse r = event_stream({});
  r.parts.clear();
  while (!body.empty()) {
    // The end of the first blank line, whatever the line endings.
    size_t len = body.size();
    for (std::string_view blank : {"\n\n", "\r\n\r\n", "\r\r"}) {
      size_t at = body.find(blank);
      if (at != std::string_view::npos) len = std::min(len, at + blank.size());
    }
    r.parts.emplace_back(body.substr(0, len));
    body.remove_prefix(len);
  }
  return r;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"content-type", std::move(content_type)}};
  r.parts.push_back(std::move(body));
  r.framing = Framing::ContentLength;
  return r;
}

FixtureServer::FixtureServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fixture server: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fixture server: bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FixtureServer::~FixtureServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string FixtureServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void FixtureServer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(response));
}

void FixtureServer::set_responder(std::function<ScriptedResponse(const RecordedRequest&)> responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void FixtureServer::release() {
  {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FixtureServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordedRequest FixtureServer::wait_request(size_t index, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return requests_.size() > index; })) {
    throw std::runtime_error(fmt::format("fixture server: request {} never arrived", index));
  }
  return requests_[index];
}

bool FixtureServer::wait_client_closed(size_t index, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closed_.size() > index && closed_[index]; });
}

std::string FixtureServer::read_test_file(std::string_view relative_path) {
  std::string path = kestrune::testing::source_path("tests/" + std::string(relative_path));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void FixtureServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd, 0); });
  }
}

void FixtureServer::serve(int fd, size_t) {
  // Request head and body.
  std::string in;
  char buf[16384];
  size_t head_end = std::string::npos;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  auto finish_fd = [&] {
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  if (head_end == std::string::npos) {
    finish_fd();
    return;
  }
  RecordedRequest req;
  std::string_view head(in.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t content_length = 0;
  if (line_end != std::string_view::npos) {
    std::string_view rest = head.substr(line_end + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        auto name = lower(trim(line.substr(0, colon)));
        auto value = std::string(trim(line.substr(colon + 1)));
        if (name == "content-length") content_length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
  }
  req.body = in.substr(head_end + 4);
  while (req.body.size() < content_length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }

  ScriptedResponse resp;
  size_t index;
  std::function<ScriptedResponse(const RecordedRequest&)> responder;
  {
    std::lock_guard lock(mu_);
    index = requests_.size();
    requests_.push_back(req);
    closed_.push_back(false);
    if (!script_.empty()) {
      resp = std::move(script_.front());
      script_.pop_front();
    } else if (responder_) {
      responder = responder_;
    } else {
      resp = ScriptedResponse::text(500, "no scripted response", "text/plain");
    }
  }
  cv_.notify_all();
  if (responder) resp = responder(req);

  bool ok = true;
  if (!resp.silent) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, reason_for(resp.status));
    for (const auto& [k, v] : resp.headers) out += fmt::format("{}: {}\r\n", k, v);
    if (resp.framing == ScriptedResponse::Framing::Chunked) {
      out += "transfer-encoding: chunked\r\n";
    } else if (resp.framing == ScriptedResponse::Framing::ContentLength) {
      size_t total = 0;
      for (const auto& p : resp.parts) total += p.size();
      out += fmt::format("content-length: {}\r\n", resp.declared_length.value_or(total * resp.repeat));
    }
    out += "connection: close\r\n\r\n";
    ok = write_all(fd, out);
    const size_t writes = resp.parts.size() * resp.repeat;
    for (size_t w = 0; ok && w < writes; ++w) {
      const size_t i = w % resp.parts.size();
      if (w == i && std::find(resp.gates.begin(), resp.gates.end(), i) != resp.gates.end()) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return releases_ > 0 || stopping_; });
        if (stopping_) {
          ok = false;
          break;
        }
        --releases_;
      }
      const auto& part = resp.parts[i];
      if (part.empty()) continue;
      if (resp.framing == ScriptedResponse::Framing::Chunked) {
        ok = write_all(fd, fmt::format("{:x}\r\n", part.size())) && write_all(fd, part) && write_all(fd, "\r\n");
      } else {
        ok = write_all(fd, part);
      }
    }
    if (ok && !resp.hold_open) {
      if (resp.framing == ScriptedResponse::Framing::Chunked) write_all(fd, "0\r\n\r\n");
      ::shutdown(fd, SHUT_WR);
    }
  }
  // Wait for the client to go away (it reads to the end, or gives up).
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  {
    std::lock_guard lock(mu_);
    closed_[index] = true;
  }
  cv_.notify_all();
  finish_fd();
}

uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kestrune::fixture
