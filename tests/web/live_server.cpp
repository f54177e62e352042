/*
 * Runs a Router on an HttpServer bound to a free loopback port for the life of a LiveServer, and
 * gives tests two ways to reach it: the curl command, whose -i output becomes an HttpReply, and
 * RawClient, a blocking socket that keeps bytes it has received but not yet handed out in buffer_.
 * parse_head serves both, splitting a head from the text and filling the status and the lowercased
 * header names. Every RawClient reader except read_to_end gets its bytes through fill(), one recv
 * appended to buffer_. read_response takes exactly one response and leaves whatever follows in
 * buffer_, so pipelined responses are read one call at a time.
 */
#include "live_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "web_fixture.h"

namespace kestrune::testing_web {

namespace {

// Lowercases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Wraps the handle's join in a Task so the destructor can block on it through run.
async::Task<void> join(async::JoinHandle<void> h) { co_await h.join(); }

// Each embedded single quote becomes '\'' (close the quote, an escaped quote, reopen), so it's
// becomes 'it'\''s', and popen's shell passes each argument through unchanged.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Splits "HEAD\r\n\r\nBODY" into a reply; returns false without a blank line.
bool parse_head(const std::string& text, HttpReply& reply, size_t& body_start) {
  auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = text.substr(0, end);
  body_start = end + 4;
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The status is the three characters after the first space, so "HTTP/1.1 200 OK" gives 200.
  reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  // Cleared because curl parses into the same reply again after skipping a 100 Continue.
  reply.headers.clear();
  // A head that is only a status line leaves pos at its end, so no headers are read.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are lowercased for header() and count(); values keep their case, and repeated headers
    // stay as separate entries in arrival order.
    reply.headers.emplace_back(lower(line.substr(0, colon)), value);
    pos = next == std::string::npos ? head.size() : next + 2;
  }
  return true;
}

}  // namespace

LiveServer::LiveServer(web::Router router, const std::string& address, web::ConnectionLimits limits) {
  // Port 0 lets the kernel choose a free port; port() reads the chosen one back from server_.
  server_ = web::HttpServer::bind(runtime().executor(), address, 0, limits);
  auto shared = std::make_shared<const web::Router>(std::move(router));
  // serve is handed stop_ and runs on the runtime's executor until it ends; task_ keeps its handle
  // for the destructor.
  task_ = async::spawn_task(runtime().executor(), server_->serve(shared, stop_));
}

LiveServer::~LiveServer() {
  // Cancels first so serve, which watches stop_, can return; run then blocks until the task has
  // finished, before server_ is destroyed.
  stop_.cancel();
  run(join(task_));
}

std::string LiveServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // Compares with the lowercased name, so any spelling matches; an absent header and an empty
    // value both give "".
    if (n == lower(name)) return v;
  }
  return "";
}

size_t HttpReply::count(const std::string& name) const {
  size_t n = 0;
  // Each matching header adds 1, so two Set-Cookie lines give 2.
  for (const auto& h : headers) n += h.first == lower(name);
  return n;
}

HttpReply curl(const std::vector<std::string>& args) {
  // -i puts the response head into the output, -sS hides progress but keeps error messages, and
  // --max-time stops a hanging request after 20 seconds.
  std::string command = "curl -sS -i --max-time 20";
  for (const auto& a : args) command += " " + shell_quote(a);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run curl");
  std::string out;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int status = pclose(pipe);
  // An HTTP error status still exits 0 here, so a 404 comes back as a reply; only a failed
  // transfer throws.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed: " + command);
  HttpReply reply;
  size_t body_start = 0;
  // Strips each interim 100 head and parses again, so "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200
  // OK\r\n..." yields 200.
  for (;;) {
    if (!parse_head(out, reply, body_start)) throw std::runtime_error("curl output has no head: " + out);
    if (reply.status != 100) break;
    out.erase(0, body_start);
  }
  reply.body = out.substr(body_start);
  return reply;
}

size_t more_than_a_connection_holds() {
  // A 4 MiB floor for when tcp_wmem cannot be read.
  size_t largest = 4 << 20;
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  size_t least = 0, usual = 0, most = 0;
  // tcp_wmem holds the least, usual and largest send buffer; only the largest counts, and only
  // when it is above 4 MiB.
  if (limits >> least >> usual >> most) largest = std::max(largest, most);
  // Example: a largest of 4194304 gives 4194304 + 2097152 = 6291456 bytes.
  return largest + (2 << 20);
}

RawClient::RawClient(uint16_t port) : RawClient(port, 0) {}

RawClient::RawClient(uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect so the smaller buffer applies to the connection's receive window.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // After 10 s without data recv returns -1, which fill turns into an exception.
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error("cannot connect");
  }
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close, or the destructor after close, do nothing.
  fd_ = -1;
}

void RawClient::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; the loop
    // covers partial sends.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<size_t>(n);
  }
}

bool RawClient::fill() {
  std::array<char, 65536> buf;
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) throw std::runtime_error("read timed out or failed");
  // Zero bytes means the peer closed in order; callers treat false as end of stream.
  if (n == 0) return false;
  buffer_.append(buf.data(), static_cast<size_t>(n));
  return true;
}

std::string RawClient::read_until(const std::string& needle) {
  while (buffer_.find(needle) == std::string::npos) {
    if (!fill()) throw std::runtime_error("closed before \"" + needle + "\"; got: " + buffer_);
  }
  // Returns the whole buffer without consuming it, so a later read sees these bytes again.
  return buffer_;
}

HttpReply RawClient::read_response(bool head) {
  HttpReply reply;
  size_t body_start = 0;
  while (!parse_head(buffer_, reply, body_start)) {
    if (!fill()) throw std::runtime_error("closed inside a response head");
  }
  std::string rest = buffer_.substr(body_start);
  buffer_.clear();
  // HEAD answers, 204 and 304 carry no body whatever their length headers say; the bytes after the
  // head are kept for the next response.
  if (head || reply.status == 204 || reply.status == 304) {
    buffer_ = rest;
    return reply;
  }
  if (lower(reply.header("transfer-encoding")) == "chunked") {
    std::string body;
    for (;;) {
      while (rest.find("\r\n") == std::string::npos) {
        // Moves rest into buffer_ so fill can append to it, then takes it back.
        buffer_ = rest;
        if (!fill()) throw std::runtime_error("closed inside a chunk");
        rest = buffer_;
        buffer_.clear();
      }
      // Parses the size in hex, so "1a\r\n" gives 26.
      size_t size = std::stoul(rest.substr(0, rest.find("\r\n")), nullptr, 16);
      // For "5\r\nhello\r\n" the size line ends at 1, so need is 1 + 2 + 5 + 2 = 10 bytes.
      size_t need = rest.find("\r\n") + 2 + size + 2;
      while (rest.size() < need) {
        buffer_ = rest;
        if (!fill()) throw std::runtime_error("closed inside a chunk");
        rest = buffer_;
        buffer_.clear();
      }
      body += rest.substr(rest.find("\r\n") + 2, size);
      rest.erase(0, need);
      // The zero-size chunk ends the body once its "0\r\n\r\n" is consumed.
      if (size == 0) break;
    }
    reply.body = body;
    buffer_ = rest;
    return reply;
  }
  std::string length = reply.header("content-length");
  // Without a length or chunking the body runs until the server closes.
  if (length.empty()) {
    buffer_ = rest;
    while (fill()) {
    }
    reply.body = buffer_;
    buffer_.clear();
    return reply;
  }
  size_t want = std::stoul(length);
  buffer_ = rest;
  while (buffer_.size() < want) {
    if (!fill()) throw std::runtime_error("closed inside a body");
  }
  reply.body = buffer_.substr(0, want);
  // Bytes past the body stay in buffer_ for a pipelined next response.
  buffer_.erase(0, want);
  return reply;
}

std::string RawClient::local_endpoint() const {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return "";
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

size_t RawClient::pending() const {
  int queued = 0;
  // FIONREAD gives what the kernel holds unread; if it fails, only buffered bytes count.
  if (::ioctl(fd_, FIONREAD, &queued) != 0) return buffer_.size();
  return buffer_.size() + static_cast<size_t>(queued);
}

std::string RawClient::read_some(size_t most) {
  // Reads at most once, and only when nothing is buffered; after a close the result is "".
  if (buffer_.empty()) fill();
  std::string out = buffer_.substr(0, most);
  buffer_.erase(0, out.size());
  return out;
}

std::string RawClient::read_to_end() {
  for (;;) {
    std::array<char, 65536> buf;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // A reset counts as the end, so a server that drops a connection with unread answers still
    // ends the read.
    if (n < 0 && errno == ECONNRESET) break;
    if (n < 0) throw std::runtime_error("read timed out or failed");
    if (n == 0) break;
    buffer_.append(buf.data(), static_cast<size_t>(n));
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

bool RawClient::closed_by_peer() {
  // Unread bytes mean the stream has not ended; otherwise this blocks for one recv, and any data
  // that comes is kept in buffer_.
  if (!buffer_.empty()) return false;
  return !fill();
}

}  // namespace kestrune::testing_web
