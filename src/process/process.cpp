#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "types/standard_output.h"

extern char** environ;

namespace kestrune::process {

namespace {

// Boost.Process's launchers fork and then run Asio's fork hooks in the child,
// which lock the io_context's registries that other threads of this process
// may hold at that instant; their descriptor closing also skips a range of
// descriptors. posix_spawn (clone with a shared address space, then exec)
// runs nothing of ours in the child, so children start the same way from any
// thread of a busy process.

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

void ignore_sigpipe_once() {
  // A write to a pipe whose reader is gone must fail with EPIPE instead of
  // ending this process.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipePair {
  Fd read;
  Fd write;
};

PipePair make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(errno);
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

// RAII over the posix_spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int rc) {
  if (rc != 0) throw ProcessError(rc);
}

std::optional<std::string> lookup_env(const Environment& env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [k, v] : env) {
    if (k == name) out = v;
  }
  return out;
}

std::vector<std::string> environment_entries(const Environment& env) {
  // A later pair replaces an earlier one of the same name, in its place.
  std::vector<std::string> entries;
  std::vector<std::string> names;
  for (const auto& [k, v] : env) {
    auto at = std::find(names.begin(), names.end(), k);
    std::string entry = k + "=" + v;
    if (at == names.end()) {
      names.push_back(k);
      entries.push_back(std::move(entry));
    } else {
      entries[static_cast<std::size_t>(at - names.begin())] = std::move(entry);
    }
  }
  return entries;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::optional<ExitStatus> status_of(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

}  // namespace

ProcessError::ProcessError(int os_error) : Error(os_error_text(os_error)), os_error_(os_error) {}

types::Diag ProcessError::diagnostic() const {
  return types::Diag::record("Os", {{"code", types::Diag::integer(os_error_)},
                                    {"message", types::Diag::text(std::strerror(os_error_))}});
}

// ---------------------------------------------------------------- pipes

struct PipeWriter::Impl {
  asio::posix::stream_descriptor sd;
  // A copy of this process's standard output: its failures decide the
  // program's exit status (types/standard_output.h).
  bool standard_output = false;
};

struct PipeReader::Impl {
  asio::posix::stream_descriptor sd;
};

PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWriter::~PipeWriter() = default;

asio::awaitable<void> PipeWriter::write_all(std::string bytes) {
  if (!impl_->sd.is_open()) {
    throw boost::system::system_error(asio::error::broken_pipe);
  }
  // Standard output closed at start: the copy leads to the null device, and
  // the write fails as one to the closed descriptor would.
  if (impl_->standard_output && types::standard_output_write_refused(bytes.size())) {
    throw boost::system::system_error(asio::error::bad_descriptor);
  }
  auto [ec, n] = co_await asio::async_write(impl_->sd, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (impl_->standard_output && ec != asio::error::operation_aborted) {
      types::record_standard_output_failure(ec.value());
    }
    throw boost::system::system_error(ec);
  }
}

void PipeWriter::close() {
  boost::system::error_code ignored;
  impl_->sd.close(ignored);
}

PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeReader::~PipeReader() = default;

asio::awaitable<std::size_t> PipeReader::read_some(std::span<char> buffer) {
  auto [ec, n] = co_await impl_->sd.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  co_return n;
}

// ---------------------------------------------------------------- child

struct Child::Impl {
  pid_t pid = -1;
  asio::posix::stream_descriptor exit_watch;  // the pidfd; readable once the leader has ended
  std::unique_ptr<PipeWriter> in;
  std::unique_ptr<PipeReader> out;
  std::unique_ptr<PipeReader> err;

  explicit Impl(const async::Executor& ex) : exit_watch(ex) {}

  std::optional<ExitStatus> poll() {
    std::lock_guard lk(mu_);
    if (status_) return status_;
    siginfo_t info{};
    // WNOWAIT: the leader stays a zombie until the Child goes, see the header.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return std::nullopt;
    }
    status_ = status_of(info);
    return status_;
  }

  // When the leader has ended: kills the rest of its group while the
  // leader's id still holds the group's, then reaps the leader. From then on
  // nothing is signalled: the id may belong to another process.
  void reap_if_ended() {
    std::lock_guard lk(mu_);
    if (reaped_ || pid <= 0) return;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return;
    }
    std::optional<ExitStatus> ended = status_of(info);
    if (!ended) return;
    ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = ended;
    reaped_ = true;
  }

  void kill_group() noexcept {
    std::lock_guard lk(mu_);
    if (pid > 0 && !reaped_) ::kill(-pid, SIGKILL);
  }

  ~Impl() {
    kill_group();
    in.reset();
    out.reset();
    err.reset();
    boost::system::error_code ignored;
    exit_watch.close(ignored);
    if (reaped_) return;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  // Guards the leader's state: kill() may come from any thread, and the
  // reaping of reap_when_ended() runs on the executor.
  std::mutex mu_;
  std::optional<ExitStatus> status_;
  bool reaped_ = false;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::id() const noexcept { return impl_ ? impl_->pid : -1; }

std::unique_ptr<PipeWriter> Child::take_stdin() { return std::move(impl_->in); }
std::unique_ptr<PipeReader> Child::take_stdout() { return std::move(impl_->out); }
std::unique_ptr<PipeReader> Child::take_stderr() { return std::move(impl_->err); }

std::optional<ExitStatus> Child::try_wait() { return impl_->poll(); }

asio::awaitable<ExitStatus> Child::wait() {
  for (;;) {
    if (auto st = impl_->poll()) co_return *st;
    co_await impl_->exit_watch.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
}

void Child::reap_when_ended() {
  // The watch holds no ownership: a Child destroyed first closes the pidfd,
  // which ends the wait with an error, and the Impl is gone by then.
  std::weak_ptr<Impl> weak = impl_;
  impl_->exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                               [weak = std::move(weak)](const boost::system::error_code& ec) {
                                 if (ec) return;
                                 if (std::shared_ptr<Impl> impl = weak.lock()) impl->reap_if_ended();
                               });
}

void Child::kill() noexcept {
  if (impl_) impl_->kill_group();
}

std::unique_ptr<PipeReader> open_standard_input(const async::Executor& ex) {
  Fd fd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  if (fd.get() < 0) throw ProcessError(errno);
  auto r = std::make_unique<PipeReader::Impl>(PipeReader::Impl{asio::posix::stream_descriptor(ex)});
  r->sd.assign(fd.release());
  return std::make_unique<PipeReader>(std::move(r));
}

std::unique_ptr<PipeWriter> open_standard_output(const async::Executor& ex) {
  ignore_sigpipe_once();
  Fd fd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (fd.get() < 0) throw ProcessError(errno);
  auto w = std::make_unique<PipeWriter::Impl>(PipeWriter::Impl{asio::posix::stream_descriptor(ex)});
  w->sd.assign(fd.release());
  w->standard_output = true;
  return std::make_unique<PipeWriter>(std::move(w));
}

// ---------------------------------------------------------------- spawn

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::optional<std::string> find_program(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat sb {};
    if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

Child spawn(const async::Executor& ex, const Command& command) {
  ignore_sigpipe_once();

  std::string search_path;
  if (auto p = command.env ? lookup_env(*command.env, "PATH") : std::nullopt) {
    search_path = *p;
  } else if (const char* own = std::getenv("PATH")) {
    search_path = own;
  } else {
    search_path = "/usr/bin:/bin";
  }
  std::optional<std::string> program = find_program(command.program, search_path);
  if (!program) throw ProcessError(ENOENT);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** env_block = environ;
  if (command.env) {
    env_entries = environment_entries(*command.env);
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_block = envp.data();
  }

  SpawnSetup setup;
  std::optional<PipePair> in_pipe, out_pipe, err_pipe;
  auto bind_stream = [&](Stdio mode, int target, std::optional<PipePair>& pipe) {
    switch (mode) {
      case Stdio::Inherit: break;
      case Stdio::Null:
        check(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                               target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
        break;
      case Stdio::Pipe:
        pipe = make_pipe();
        check(posix_spawn_file_actions_adddup2(&setup.actions,
                                               target == STDIN_FILENO ? pipe->read.get() : pipe->write.get(), target));
        break;
    }
  };
  bind_stream(command.stdin_mode, STDIN_FILENO, in_pipe);
  bind_stream(command.stdout_mode, STDOUT_FILENO, out_pipe);
  bind_stream(command.stderr_mode, STDERR_FILENO, err_pipe);
  if (command.working_dir) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str()));
  }
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  check(posix_spawnattr_setpgroup(&setup.attr, 0));
  check(posix_spawnattr_setsigmask(&setup.attr, &no_signals));
  check(posix_spawnattr_setsigdefault(&setup.attr, &all_signals));

  pid_t pid = -1;
  check(posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), env_block));

  auto impl = std::make_unique<Child::Impl>(ex);
  impl->pid = pid;
  // From here the Impl's destructor kills and reaps the child on any failure.
  Fd watch(pidfd_open(pid));
  if (watch.get() < 0) throw ProcessError(errno);
  impl->exit_watch.assign(watch.release());

  if (in_pipe) {
    in_pipe->read.reset();
    auto w = std::make_unique<PipeWriter::Impl>(PipeWriter::Impl{asio::posix::stream_descriptor(ex)});
    w->sd.assign(in_pipe->write.release());
    impl->in = std::make_unique<PipeWriter>(std::move(w));
  }
  auto reader_of = [&](std::optional<PipePair>& pipe) -> std::unique_ptr<PipeReader> {
    if (!pipe) return nullptr;
    pipe->write.reset();
    auto r = std::make_unique<PipeReader::Impl>(PipeReader::Impl{asio::posix::stream_descriptor(ex)});
    r->sd.assign(pipe->read.release());
    return std::make_unique<PipeReader>(std::move(r));
  };
  impl->out = reader_of(out_pipe);
  impl->err = reader_of(err_pipe);
  return Child(std::move(impl));
}

}  // namespace kestrune::process
