// Drives a program in a real terminal: a private tmux server (its own
// socket, no user configuration), one window of a fixed size, keys sent
// with send-keys and the screen read with capture-pane. Waits poll the
// screen with a generous bound, so a slow machine only makes them slower.
#pragma once

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::testing {

inline std::string shell_quote(std::string_view s) {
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

inline std::string run_capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class Tmux {
 public:
  // Runs `command` (a shell command line) with exactly `env` besides PATH,
  // HOME and TERM (and the sanitizer options), in a 120x40 window that stays
  // after the command ends.
  Tmux(const std::string& command, const std::map<std::string, std::string>& env) {
    static int serial = 0;
    socket_ = "kestrune-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    conf_ = std::filesystem::temp_directory_path() / (socket_ + ".conf");
    // A screen cleared from its top stays out of the scroll-back, so what a
    // program erases is gone from the capture.
    std::ofstream(conf_) << "set -g remain-on-exit on\nset -g history-limit 10000\nset -g status off\n"
                            "set -g scroll-on-clear off\n";
    std::string envs = "env -i PATH=" + shell_quote(getenv_or("PATH")) + " TERM=xterm-256color";
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) envs += std::string(" ") + keep + "=" + shell_quote(v);
    }
    if (!env.contains("HOME")) envs += " HOME=" + shell_quote(getenv_or("HOME"));
    for (const auto& [k, v] : env) envs += " " + k + "=" + shell_quote(v);
    // The shell reports the status on the screen and stays: tmux at times
    // leaves an ended pane's process unreaped, never marking it dead.
    std::string inner = envs + " sh -c " + shell_quote(command + "\necho \"[exited $?]\"; sleep 600");
    tmux("new-session -d -x 120 -y 40 -s t " + shell_quote(inner));
  }
  ~Tmux() {
    tmux("kill-server");
    std::filesystem::remove(conf_);
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Keys in tmux's notation ("Enter", "Down", "C-c") or literal text.
  void keys(const std::string& k) { tmux("send-keys -t t " + k); }
  void type(const std::string& text) { tmux("send-keys -t t -l " + shell_quote(text)); }

  // The screen and scroll-back; with escapes, colours as SGR sequences.
  std::string screen(bool escapes = false) const {
    return tmux(std::string("capture-pane -p -J -S -1000 -t t") + (escapes ? " -e" : ""));
  }

  // Waits until the screen holds `text` `times` times.
  bool wait_for(const std::string& text, int times = 1) const {
    for (int i = 0; i < 600; ++i) {
      if (count(screen(), text) >= static_cast<size_t>(times)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "never saw " << text << " x" << times << " in:\n" << screen();
    return false;
  }

  // Sends `key` until the screen shows `text`: a key that arrives while the
  // line editor has the terminal in its cooked mode (between two lines) is
  // not seen by the editor, so it is sent again.
  bool press_until(const std::string& key, const std::string& text) {
    for (int i = 0; i < 40; ++i) {
      keys(key);
      for (int j = 0; j < 10; ++j) {
        if (count(screen(), text) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ADD_FAILURE() << "never saw " << text << " after " << key << " in:\n" << screen();
    return false;
  }

  // The command's exit status once it has ended (waits for that).
  int wait_exit() const {
    for (int i = 0; i < 600; ++i) {
      std::string text = screen();
      size_t at = text.rfind("[exited ");
      if (at != std::string::npos) {
        size_t end = text.find(']', at);
        if (end != std::string::npos) return std::stoi(text.substr(at + 8, end - at - 8));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the command never ended:\n" << screen();
    return -1;
  }

  static size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  static std::string getenv_or(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
  }
  std::string tmux(const std::string& args) const {
    return run_capture("tmux -L " + socket_ + " -f " + conf_.string() + " " + args + " 2>&1");
  }
  std::string socket_;
  std::filesystem::path conf_;
};

}  // namespace kestrune::testing
