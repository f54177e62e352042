// Runs `kestrune` as a child process that keeps running (a server), with its
// standard output and error in files the test reads while it runs, and a
// minimal HTTP/1.1 client over a raw socket (the exact bytes on the wire:
// repeated headers, paths curl would normalise).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_binary.h"

namespace kestrune::testing {

class TempDir {
 public:
  TempDir() {
    char tpl[] = "/tmp/kestrune-serve-XXXXXX";
    path_ = mkdtemp(tpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  std::string path_;
};

// One run of the program. The environment is minimal (PATH, HOME and the
// sanitizer options) plus `env`.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> args, std::map<std::string, std::string> env) {
    char out_tpl[] = "/tmp/kestrune-serve-out-XXXXXX";
    char err_tpl[] = "/tmp/kestrune-serve-err-XXXXXX";
    int out_fd = mkstemp(out_tpl);
    int err_fd = mkstemp(err_tpl);
    out_path_ = out_tpl;
    err_path_ = err_tpl;

    std::vector<std::string> argv_s = kestrune_argv(args);
    std::vector<char*> argv = c_strings(argv_s);
    std::vector<std::string> env_s = child_environment(env);
    std::vector<char*> envp = c_strings(env_s);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
  }

  ~ServerProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      wait();
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
  }

  std::string out() const { return slurp(out_path_); }
  std::string err() const { return slurp(err_path_); }

  // Waits until standard output holds `needle` or the process has ended;
  // true when it showed up. The limit only guards a hung child.
  bool wait_for_output(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(needle) != std::string::npos) return true;
      if (exited()) return out().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The port of the banner's base URL ("running at http://HOST:PORT").
  std::optional<uint16_t> port() const {
    const std::string text = out();
    auto at = text.find("running at http://");
    if (at == std::string::npos) return std::nullopt;
    auto line_end = text.find_first_of(" \n", at + 18);
    std::string url = text.substr(at + 18, line_end - (at + 18));
    auto colon = url.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
  }

  pid_t pid() const { return pid_; }
  void interrupt() const { kill(pid_, SIGINT); }

  // Waits for the end; the exit status, or -1 after a signal.
  int wait() {
    if (status_) return *status_;
    int ws = 0;
    while (waitpid(pid_, &ws, 0) < 0) {
    }
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return *status_;
  }

 private:
  bool exited() {
    if (status_) return true;
    int ws = 0;
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// A connected TCP socket to host:port (IPv6 when `host` holds a colon), or -1.
inline int connect_to(const std::string& host, uint16_t port) {
  int fd = socket(host.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int ok = -1;
  if (host.find(':') == std::string::npos) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (ok != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes`; false when the peer went away first.
inline bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Sends `request` (whole, bytes as given) to host:port and reads until the
// server closes the connection; the raw response. Empty on failure.
inline std::string raw_http(const std::string& host, uint16_t port, const std::string& request) {
  int fd = connect_to(host, port);
  if (fd < 0) return {};
  std::string out;
  if (send_all(fd, request)) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

// A GET (or another method) with "Connection: close" and the given Host.
inline std::string http_request(uint16_t port, const std::string& method, const std::string& target,
                                const std::string& extra_headers = "", const std::string& host_header = "localhost",
                                const std::string& address = "127.0.0.1") {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!host_header.empty()) req += "Host: " + host_header + "\r\n";
  req += extra_headers;
  req += "Connection: close\r\n\r\n";
  return raw_http(address, port, req);
}

// A POST of a JSON body.
inline std::string post_json(uint16_t port, const std::string& target, const std::string& body) {
  const std::string headers =
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return raw_http("127.0.0.1", port,
                  "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "Connection: close\r\n\r\n" + body);
}

struct ParsedResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers) n += k == name;
    return n;
  }
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

// Parses a response with a Content-Length or chunked body.
inline ParsedResponse parse_response(const std::string& raw) {
  ParsedResponse r;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    size_t end = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, end - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(name, value);
    pos = end + 2;
  }
  std::string rest = raw.substr(head_end + 4);
  if (r.header("transfer-encoding") == "chunked") {
    size_t p = 0;
    while (p < rest.size()) {
      size_t line_end = rest.find("\r\n", p);
      size_t n = std::stoul(rest.substr(p, line_end - p), nullptr, 16);
      if (n == 0) break;
      r.body += rest.substr(line_end + 2, n);
      p = line_end + 2 + n + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

// Runs a command through /bin/sh; its standard output.
inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace kestrune::testing
