// Files that must not outlive an interrupted command.
//
// While an `InterruptCleanup` lives, SIGINT, SIGTERM and SIGHUP (those whose
// disposition is the default one when it starts) are held back from the
// thread that made it and from every thread started after; a watcher thread
// takes them instead. When one arrives the watcher stops every registered
// piece of `InterruptibleWork`, waits until each has ended, removes every
// path an `InterruptRemoval` registered, and ends the process as the signal
// would have (its default action: killed by that signal). Files created
// under `hold_interrupt_cleanup()` and registered before the hold ends are
// therefore never left, whenever the signal comes; files a worker creates
// on its own are safe once that worker is registered as work.
//
// One scope at a time, made where no other thread takes these signals (a
// command that runs on the calling thread, before any runtime exists).
// Without a scope every registration below does nothing (an
// OnRelease::remove removal still removes its paths when it goes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

namespace kestrune::types {

class InterruptCleanup {
 public:
  InterruptCleanup();
  // Stops the watcher and gives the signals back; one that came meanwhile
  // then takes its default action (nothing registered is left by then).
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  struct Watcher;
  Watcher* watcher_;
};

// While held, an interrupt's clean-up waits: create a file and register it
// under one hold. Empty (holding nothing) without a scope. Once an
// interrupt is being handled, taking a hold never returns: the process is
// ending.
std::unique_lock<std::mutex> hold_interrupt_cleanup();

// What becomes of an InterruptRemoval's paths when it goes away without an
// interrupt: kept (the owner renames or removes them itself), or removed
// then, so that they are gone on every way out, a failure's too.
enum class OnRelease { keep, remove };

// Paths removed if the process is interrupted while this lives (and a scope
// does); with OnRelease::remove also when it goes away (destroyed or
// assigned over), with or without a scope. Move-only.
class InterruptRemoval {
 public:
  InterruptRemoval() = default;
  // Registers `paths` under `hold` (from hold_interrupt_cleanup; nothing
  // is registered when it holds nothing).
  InterruptRemoval(std::unique_lock<std::mutex>& hold, std::vector<std::filesystem::path> paths,
                   OnRelease on_release = OnRelease::keep);
  InterruptRemoval(InterruptRemoval&& other) noexcept;
  InterruptRemoval& operator=(InterruptRemoval&& other) noexcept;
  ~InterruptRemoval();

 private:
  void release() noexcept;
  uint64_t id_ = 0;  // 0: nothing registered
  // With OnRelease::remove: the paths release() removes; else empty.
  std::vector<std::filesystem::path> remove_on_release_;
};

// Work on another thread that creates files the removals name: on an
// interrupt `stop` is called (under the clean-up's lock, so it must only
// flag) and the clean-up waits until this is destroyed.
class InterruptibleWork {
 public:
  explicit InterruptibleWork(std::function<void()> stop);
  ~InterruptibleWork();
  InterruptibleWork(const InterruptibleWork&) = delete;
  InterruptibleWork& operator=(const InterruptibleWork&) = delete;

 private:
  uint64_t id_ = 0;
};

// Blocks until an interrupt is being handled; false at once without a
// scope. For test seams that hold a command at a point of its work.
bool wait_for_interrupt();

}  // namespace kestrune::types
