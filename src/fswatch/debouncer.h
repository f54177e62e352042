// File-change notification on Linux (inotify) with a debounce window.
//
// A Debouncer owns one inotify instance and one thread. The thread gathers
// raw notifications for the window that the first of them opens, folds them
// into changes (below), and hands each batch to an unbounded queue: either
// a batch of changes, or a batch of errors (a queue overflow, a lost watch).
// Dropping the Debouncer stops its thread and closes the queue; whoever
// reads the queue then sees its end.
//
// Kinds of change, from the notifications of one window:
//   * creation                  -> CreateFile / CreateFolder
//   * a write                   -> ModifyContent, folded into a creation of
//                                  the same path in the same window
//   * a rename with both halves -> ModifyNameBoth, paths [from, to];
//     a lone half (moved in from or out to an unwatched place)
//                               -> ModifyNameFrom / ModifyNameTo
//   * deletion                  -> RemoveFile / RemoveFolder
//   * attributes (chmod, touch of an existing file) -> Metadata
// Repeats of one kind and path within a window are reported once, unless
// the path came or went in between: the changes of a path end with its
// state at the end of the window (created, removed, created gives all three).
//
// Recursive watches put a watch on the directory and on every directory
// below it; a directory created later gets its watch at once and is scanned
// for entries made before that watch existed (reported as creations). A
// watch of a single file reports that file's writes, attribute changes,
// renames and removal.
//
// All member functions may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace kestrune::fswatch {

enum class ChangeKind {
  CreateFile,
  CreateFolder,
  ModifyContent,
  ModifyNameBoth,
  ModifyNameFrom,
  ModifyNameTo,
  RemoveFile,
  RemoveFolder,
  Metadata,
};

// The kind's name with its detail in parentheses: "Create(File)",
// "Modify(Data(Content))", "Modify(Name(Both))", "Remove(Folder)",
// "Modify(Metadata(Any))", ...
std::string_view kind_text(ChangeKind kind);

struct Change {
  ChangeKind kind;
  std::vector<std::filesystem::path> paths;  // the watched path as given, joined with the names below it
  bool operator==(const Change&) const = default;
};

// Folds the changes of one window, in the order they happened, into what
// the batch reports: a write or attribute change of a path created in the
// window goes into the creation; a change repeating an earlier one of the
// same kind and paths goes, unless a change kept between them created,
// removed or moved one of those paths. A burst brings thousands of changes
// in one window, so what was kept is looked up by key.
std::vector<Change> fold_window(std::vector<Change> changes);

// One hand-over: changes, or errors (never both).
struct Batch {
  std::vector<Change> changes;
  std::vector<std::string> errors;
};

// An unbounded single-reader queue of batches; closes when the Debouncer
// that feeds it goes.
class BatchQueue {
 public:
  void push(Batch batch);
  void close();
  // The next batch; nullopt once closed and drained. Blocks the caller.
  std::optional<Batch> pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> items_;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

// A watch that could not be set, or a debouncer that could not start; the
// text is the system's message with the path.
class WatchError : public types::Error {
 public:
  explicit WatchError(std::string message);
  types::Diag diagnostic() const override;
};

class Debouncer {
 public:
  // Starts the thread. Throws WatchError when inotify or the thread cannot
  // be set up.
  static std::unique_ptr<Debouncer> start(std::chrono::milliseconds window);
  // Stops the thread and closes the queue.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Watches `path` (a directory recursively, or a single file). Throws
  // WatchError with the system's message when it cannot be watched.
  void watch(const std::filesystem::path& path);

  // The receiving end of the batches.
  std::shared_ptr<BatchQueue> queue() const { return queue_; }

 private:
  struct State;
  explicit Debouncer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::shared_ptr<BatchQueue> queue_;
};

}  // namespace kestrune::fswatch
