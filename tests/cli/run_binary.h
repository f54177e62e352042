// Runs the built `kestrune` program as a child process and collects what it
// wrote and how it ended.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include "test_paths.h"

extern char** environ;

namespace kestrune::testing {

struct RunResult {
  int status = -1;      // exit status, or -1 when ended by a signal
  int signal = 0;       // the signal that ended it, if any
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables set for the child on top of a minimal environment (PATH, HOME
  // and the sanitizer options are kept; every KESTRUNE_*/SPDLOG_* is dropped).
  std::map<std::string, std::string> env;
  bool close_stdout = false;
  // Standard output is a pipe whose reading end is already closed.
  bool broken_pipe_stdout = false;
  // Standard output is this file, opened for writing ("/dev/full").
  std::string stdout_path;
  bool close_stdin = false;
  // Standard input reads these bytes, then the end of input.
  std::optional<std::string> stdin_text;
  // Run this file instead of the built program (a link to it, say).
  std::string program;
  // The child's working directory; empty: this process's.
  std::string working_dir;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The program's argv: its path, then `args`.
inline std::vector<std::string> kestrune_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kestrune_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A child's environment: PATH, HOME and the sanitizer options of this
// process (unless `extra` sets them), then `extra`.
inline std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    for (const char* keep : {"PATH=", "HOME=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="}) {
      std::string name(keep, std::strlen(keep) - 1);
      if (kv.rfind(keep, 0) == 0 && !extra.contains(name)) env.push_back(kv);
    }
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The environment of a one-shot command run: child_environment, without the
// leak check at the child's exit unless `extra` sets the sanitizer options.
// A sanitized start costs about a second, a quarter of it that scan (ASan
// and UBSan check data fill ~190 MB the scan reads); the suite runs one-shot
// commands hundreds of times. The served program's runs and the
// in-process tests keep the check.
inline std::vector<std::string> one_shot_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env = child_environment(extra);
  if (extra.contains("ASAN_OPTIONS")) return env;
  for (auto& kv : env) {
    if (kv.rfind("ASAN_OPTIONS=", 0) == 0) kv += ":detect_leaks=0";
  }
  return env;
}

// The NULL-terminated array of C strings over `v` (which must outlive it).
inline std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the sqlite3 program prints for `statement` on the store at `db`.
inline std::string sqlite3_output(const std::string& db, const std::string& statement) {
  std::string command = "sqlite3 '" + db + "' <<'SQL'\n" + statement + "\nSQL\n";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline RunResult run_kestrune(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  char out_tpl[] = "/tmp/kestrune-out-XXXXXX";
  char err_tpl[] = "/tmp/kestrune-err-XXXXXX";
  int out_fd = mkstemp(out_tpl);
  int err_fd = mkstemp(err_tpl);

  std::vector<std::string> argv_s = kestrune_argv(args);
  if (!opts.program.empty()) argv_s[0] = opts.program;
  std::vector<char*> argv = c_strings(argv_s);
  std::vector<std::string> env_s = one_shot_environment(opts.env);
  std::vector<char*> envp = c_strings(env_s);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  char in_tpl[] = "/tmp/kestrune-in-XXXXXX";
  int in_fd = -1;
  if (opts.stdin_text) {
    in_fd = mkstemp(in_tpl);
    if (write(in_fd, opts.stdin_text->data(), opts.stdin_text->size()) < 0) in_fd = -1;
    if (in_fd >= 0) lseek(in_fd, 0, SEEK_SET);
  }
  if (opts.close_stdin) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  int pipe_fds[2] = {-1, -1};
  if (opts.broken_pipe_stdout && pipe(pipe_fds) == 0) {
    close(pipe_fds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else if (opts.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (!opts.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, opts.stdout_path.c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!opts.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.working_dir.c_str());

  RunResult r;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
    }
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  close(out_fd);
  close(err_fd);
  if (in_fd >= 0) {
    close(in_fd);
    unlink(in_tpl);
  }
  r.out = slurp(out_tpl);
  r.err = slurp(err_tpl);
  unlink(out_tpl);
  unlink(err_tpl);
  return r;
}

}  // namespace kestrune::testing
