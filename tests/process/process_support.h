// Helpers of the process tests: scratch directories and process liveness
// read from /proc.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/awaitable.h"
#include "wait_until.h"

namespace kestrune::testing_process {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  void write_file(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
  }
  void write_executable(const std::string& name, const std::string& text) const {
    write_file(name, text);
    ::chmod((path_ + "/" + name).c_str(), 0700);
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True while `pid` names a process that has not ended (zombies count as
// ended).
inline bool is_alive(int pid) {
  if (pid <= 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Waits until `pid` has ended. A SIGKILL takes effect asynchronously, so
// tests wait instead of looking once.
inline bool wait_until_gone(int pid) {
  return test_timing::wait_until([pid] { return !is_alive(pid); });
}

// Waits until `pid` is reaped (no /proc entry, not even a zombie's).
inline bool wait_until_reaped(int pid) {
  return test_timing::wait_until([pid] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); });
}

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// wait_until_reaped for a coroutine: the runtime's thread stays free to do
// the reaping meanwhile.
inline asio::awaitable<bool> reaped(int pid) {
  const auto give_up = std::chrono::steady_clock::now() + test_timing::kHangGuard;
  while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() > give_up) co_return false;
    co_await pause(std::chrono::milliseconds(5));
  }
  co_return true;
}

// Waits until the file at `path` holds at least `n` complete lines.
inline asio::awaitable<void> wait_for_lines(std::string path, std::size_t n) {
  for (;;) {
    std::string text = read_file(path);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines >= n) co_return;
    co_await pause(std::chrono::milliseconds(5));
  }
}

}  // namespace kestrune::testing_process
