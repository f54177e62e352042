// Fixture of the coding tests: scratch work trees driven with the real git,
// a process-wide runtime, and shell helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "coding/coding_error.h"
#include "process/process_support.h"

namespace kestrune::testing_coding {

using testing_process::read_file;
using testing_process::TempDir;

// One runtime for the whole test process, never destroyed (a blocking-pool
// completion may touch it briefly after the awaiting coroutine resumed).
inline async::Runtime& runtime() {
  static auto* rt = new async::Runtime({.worker_threads = 2, .blocking_threads = 4});
  return *rt;
}

template <typename T>
T run(asio::awaitable<T> work) {
  return runtime().run(std::move(work));
}

// The CodingError that `work` fails with (throws when it does not fail).
template <typename T>
coding::CodingError failure_of(asio::awaitable<T> work) {
  try {
    run(std::move(work));
  } catch (const coding::CodingError& e) {
    return e;
  }
  throw std::runtime_error("expected a CodingError");
}

// Runs `command` with sh in `dir`; returns standard output. Fails the test
// (throws) when it exits unsuccessfully.
inline std::string sh(const std::string& dir, const std::string& command) {
  std::string full = "cd '" + dir + "' && { " + command + "\n}";
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command + "\n" + out);
  }
  return out;
}

// sh's output without its last line break.
inline std::string sh_line(const std::string& dir, const std::string& command) {
  std::string out = sh(dir, command);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry under `dir` (not following links, .git left out): relative
// path -> "file:<content>", "link:<target>" or "dir".
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    auto rel = it->path().lexically_relative(dir).string();
    if (rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "link:" + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + read_file(it->path().string());
    }
  }
  return out;
}

// Names under <root>/.git of the temporary index files.
inline std::vector<std::string> temporary_indexes(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(root / ".git")) {
    auto name = e.path().filename().string();
    if (name.rfind("kestrune-cp-", 0) == 0 || name.rfind("kestrune-rb-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Sets (or, given null, unsets) a variable of this process; restores it
// when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Gives every git the tests start a known configuration: no system file, a
// global file with an identity and "main" as the first branch.
class GitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static TempDir home;
    std::string global = home.path() + "/gitconfig";
    write(global, "[user]\n\tname = Test\n\temail = test@example.org\n[init]\n\tdefaultBranch = main\n");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
  }
};

inline const bool kGitEnvironmentRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new GitEnvironment);
  return true;
}();

}  // namespace kestrune::testing_coding
