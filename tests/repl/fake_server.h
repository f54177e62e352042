// Runs tests/repl/fake_server.py (a stand-in for the server's chat side that
// answers by route) for one test, and reads back what it received.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/json.h"
#include "test_paths.h"

namespace kestrune::testing {

class FakeChatServer {
 public:
  // Blocks until the child prints its first line. The parent reads the child's standard output one
  // byte at a time up to a newline or end of file and keeps that text as the port, so an empty
  // port means the child ended or closed its output before printing one.
  explicit FakeChatServer(std::string providers_json = "") {
    // The pid plus a per-process serial keeps each instance's log apart: the second server made in
    // pid 4242 logs to fake-chat-4242-2.log. The old file is removed so requests() sees only this
    // run.
    log_ = std::filesystem::temp_directory_path() /
           ("fake-chat-" + std::to_string(::getpid()) + "-" + std::to_string(++serial()) + ".log");
    std::filesystem::remove(log_);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::string script = kestrune::testing::source_dir() + "/tests/repl/fake_server.py";
      // Without providers JSON the script gets only the log path; otherwise the JSON follows it as
      // a second argument. If exec fails, the child leaves with status 127 before running any test
      // code.
      if (providers_json.empty()) {
        ::execlp("python3", "python3", script.c_str(), log_.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execlp("python3", "python3", script.c_str(), log_.c_str(), providers_json.c_str(),
                 static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line;
    EXPECT_FALSE(port_.empty()) << "the fake server did not start";
  }
  ~FakeChatServer() { stop(); }
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  // Setting pid_ to -1 makes any later call, the destructor's included, do nothing.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::string url() const { return "http://127.0.0.1:" + port_; }

  // One object per request received: method, path, body (text), auth.
  std::vector<types::Json> requests() const {
    std::vector<types::Json> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) out.push_back(types::parse_json(line));
    return out;
  }
  // The bodies of the chat messages, in order.
  std::vector<types::Json> message_bodies() const {
    std::vector<types::Json> out;
    for (const auto& r : requests()) {
      std::string path = r["path"].get<std::string>();
      // Only POST requests whose path ends in /messages count, and their body text is parsed again
      // as JSON.
      if (r["method"] == "POST" && path.ends_with("/messages")) {
        out.push_back(types::parse_json(r["body"].get<std::string>()));
      }
    }
    return out;
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  std::string port_;
  std::filesystem::path log_;
};

}  // namespace kestrune::testing
