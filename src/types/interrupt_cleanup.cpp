/*
 * Hands the interrupt signals (those left at their default action) to a watcher thread that reads
 * them through a signalfd. When one arrives, the watcher stops registered work, waits for it to
 * finish, unlinks the registered paths and re-raises the signal. All state lives in one
 * process-wide registry guarded by one mutex. Its condition variable is notified when the
 * interrupt begins and whenever a work item unregisters. `hold_interrupt_cleanup` hands back that
 * same mutex, locked, so a caller can create and register files in a window the clean-up cannot
 * enter. The scope's destructor clears the removals and wakes the watcher through an eventfd so
 * the thread can be joined.
 */
#include "types/interrupt_cleanup.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "types/error.h"

namespace kestrune::types {

namespace {

// The constructor takes only those of these signals whose disposition is still the default; any
// other keeps its own behaviour.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct CleanupRegistry {
  std::mutex mutex;
  std::condition_variable changed;
  bool active = false;       // a scope lives
  // Nothing in this file sets it back to false, so once set, waits for `!interrupted` end only
  // with the process.
  bool interrupted = false;  // the watcher is ending the process
  uint64_t next_id = 1;
  // Removals and works draw ids from the same `next_id`, so an id never names entries in both
  // maps. Id 0 stays free to mean "not registered".
  std::map<uint64_t, std::vector<std::string>> removals;
  std::map<uint64_t, std::function<void()>> works;
};

CleanupRegistry& cleanup_registry() {
  // Function-local static: built on first use, and the language makes that first initialization
  // thread-safe.
  static CleanupRegistry registry;
  return registry;
}

// Restores the default action, then unblocks this one signal on the calling thread so that `raise`
// delivers it and the process dies by it. `_exit(128 + n)` runs only if that did not end the
// process; SIGINT (2), for example, would give 130.
[[noreturn]] void end_as_signal_would(int signal_number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

// Runs on the watcher thread with the signal taken: stops the work, waits
// for it, removes the files, ends the process. The registry stays locked
// from the flag to the end, so no file is created and registered after
// the removal ran.
[[noreturn]] void clean_up_and_end(int signal_number) {
  CleanupRegistry& r = cleanup_registry();
  // `end_as_signal_would` never returns, so this lock is never released; every other registry user
  // blocks from here on.
  std::unique_lock lock(r.mutex);
  r.interrupted = true;
  // `stop` runs under the registry lock, so a stop callback that took the registry mutex would
  // deadlock.
  for (auto& [id, stop] : r.works) stop();
  r.changed.notify_all();
  // The wait releases the mutex while blocked, which lets InterruptibleWork destructors erase
  // their entries and notify. New holds still wait on `interrupted`.
  r.changed.wait(lock, [&] { return r.works.empty(); });
  for (const auto& [id, paths] : r.removals) {
    for (const std::string& path : paths) ::unlink(path.c_str());
  }
  end_as_signal_would(signal_number);
}

[[noreturn]] void throw_watch_error(int err) {
  throw Error(std::string("watch for interrupts: ") + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

struct InterruptCleanup::Watcher {
  sigset_t previous_mask{};
  int signal_fd = -1;
  int wake_fd = -1;
  std::thread thread;

  // Loops until the eventfd fires, or until a signal is read, in which case the process ends
  // inside `clean_up_and_end`.
  void run() const {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;  // EINTR
      // The wake descriptor is checked first, so the destructor's wake ends the thread even with a
      // signal queued; that signal is then delivered once the mask is restored.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      signalfd_siginfo info{};
      // A short read is dropped and the loop polls again.
      if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        clean_up_and_end(static_cast<int>(info.ssi_signo));
      }
    }
  }
};

InterruptCleanup::InterruptCleanup() : watcher_(new Watcher) {
  sigset_t taken;
  sigemptyset(&taken);
  for (int signal_number : kInterruptSignals) {
    // A signal that is ignored or handled keeps its own behaviour.
    struct sigaction current {};
    // A signal is taken only when its handler is SIG_DFL without SA_SIGINFO. A failing query
    // leaves it out too.
    if (::sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL) {
      sigaddset(&taken, signal_number);
    }
  }
  ::pthread_sigmask(SIG_BLOCK, &taken, &watcher_->previous_mask);
  // The signals are already blocked in this thread, and threads created later inherit that mask,
  // so they queue for this descriptor instead of taking their default action.
  watcher_->signal_fd = ::signalfd(-1, &taken, SFD_CLOEXEC);
  watcher_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (watcher_->signal_fd < 0 || watcher_->wake_fd < 0) {
    // errno is saved before the closes, which may overwrite it.
    int err = errno;
    if (watcher_->signal_fd >= 0) ::close(watcher_->signal_fd);
    if (watcher_->wake_fd >= 0) ::close(watcher_->wake_fd);
    ::pthread_sigmask(SIG_SETMASK, &watcher_->previous_mask, nullptr);
    // The destructor does not run when a constructor throws, so the Watcher is freed here.
    delete watcher_;
    throw_watch_error(err);
  }
  {
    CleanupRegistry& r = cleanup_registry();
    std::lock_guard lock(r.mutex);
    // Set only after both descriptors exist; registrations made before this are no-ops.
    r.active = true;
  }
  // The thread holds a raw pointer; the destructor joins it before deleting the Watcher.
  const Watcher* w = watcher_;
  watcher_->thread = std::thread([w] { w->run(); });
}

InterruptCleanup::~InterruptCleanup() {
  CleanupRegistry& r = cleanup_registry();
  {
    std::unique_lock lock(r.mutex);
    // The watcher is ending the process.
    r.changed.wait(lock, [&] { return !r.interrupted; });
    // InterruptRemoval objects still alive keep their ids; their later erase of a missing key
    // changes nothing.
    r.active = false;
    r.removals.clear();
  }
  // Writing an 8-byte counter of 1 makes the eventfd readable, ending `run`. The join comes before
  // the closes so the thread never polls a closed descriptor.
  uint64_t one = 1;
  (void)!::write(watcher_->wake_fd, &one, sizeof one);
  watcher_->thread.join();
  ::close(watcher_->signal_fd);
  ::close(watcher_->wake_fd);
  ::pthread_sigmask(SIG_SETMASK, &watcher_->previous_mask, nullptr);
  delete watcher_;
}

// Without a scope it returns a lock owning nothing; the local lock unlocks the mutex on return.
std::unique_lock<std::mutex> hold_interrupt_cleanup() {
  CleanupRegistry& r = cleanup_registry();
  std::unique_lock lock(r.mutex);
  if (!r.active) return {};
  r.changed.wait(lock, [&] { return !r.interrupted; });
  return lock;
}

InterruptRemoval::InterruptRemoval(std::unique_lock<std::mutex>& hold, std::vector<std::filesystem::path> paths,
                                   OnRelease on_release) {
  // Owning the lock means the caller already holds the registry mutex, so the registry is changed
  // without locking again.
  if (hold.owns_lock()) {
    CleanupRegistry& r = cleanup_registry();
    std::vector<std::string>& entry = r.removals[r.next_id];
    for (const auto& p : paths) entry.push_back(p.native());
    id_ = r.next_id++;
  }
  // The paths were copied into the registry entry above, so they can be moved here.
  if (on_release == OnRelease::remove) remove_on_release_ = std::move(paths);
}

InterruptRemoval::InterruptRemoval(InterruptRemoval&& other) noexcept
    : id_(std::exchange(other.id_, 0)), remove_on_release_(std::exchange(other.remove_on_release_, {})) {}

InterruptRemoval& InterruptRemoval::operator=(InterruptRemoval&& other) noexcept {
  if (this != &other) {
    // The paths this object already owns are removed first, before it takes over the other's.
    release();
    id_ = std::exchange(other.id_, 0);
    remove_on_release_ = std::exchange(other.remove_on_release_, {});
  }
  return *this;
}

InterruptRemoval::~InterruptRemoval() { release(); }

// An unregistered removal just unlinks its remove-on-release paths (none with OnRelease::keep). A
// registered one erases its entry and unlinks under the lock, so the clean-up cannot run in
// between.
void InterruptRemoval::release() noexcept {
  std::vector<std::filesystem::path> paths = std::exchange(remove_on_release_, {});
  if (id_ == 0) {
    for (const auto& p : paths) ::unlink(p.c_str());
    return;
  }
  CleanupRegistry& r = cleanup_registry();
  std::lock_guard lock(r.mutex);
  // Once interrupted the entry stays and the interrupt's clean-up removes
  // it: its owner may not have removed the file yet, and removing a path
  // that is gone does no harm.
  if (!r.interrupted) {
    r.removals.erase(id_);
    for (const auto& p : paths) ::unlink(p.c_str());
  }
  id_ = 0;
}

// Work registered after the interrupt began is stopped at once but still registered, so the
// clean-up's wait also covers it.
InterruptibleWork::InterruptibleWork(std::function<void()> stop) {
  CleanupRegistry& r = cleanup_registry();
  std::lock_guard lock(r.mutex);
  if (!r.active) return;
  if (r.interrupted) stop();
  id_ = r.next_id++;
  r.works.emplace(id_, std::move(stop));
}

InterruptibleWork::~InterruptibleWork() {
  if (id_ == 0) return;
  CleanupRegistry& r = cleanup_registry();
  std::lock_guard lock(r.mutex);
  r.works.erase(id_);
  // Wakes the clean-up's wait so it rechecks whether `works` is empty.
  r.changed.notify_all();
}

// Woken by the notify the clean-up sends after setting `interrupted`.
bool wait_for_interrupt() {
  CleanupRegistry& r = cleanup_registry();
  std::unique_lock lock(r.mutex);
  if (!r.active) return false;
  r.changed.wait(lock, [&] { return r.interrupted; });
  return true;
}

}  // namespace kestrune::types
