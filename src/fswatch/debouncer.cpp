/*
 * Watches files and directory trees with inotify on a background thread, gathers their changes
 * over a time window, and hands each window to a BatchQueue as folded batches. Debouncer::start
 * creates the inotify and eventfd descriptors and the thread that runs State::loop. watch adds
 * watches from the caller's thread; the two threads share only the watches map, under its mutex,
 * while the window's changes, errors and pending moves belong to the loop thread. The destructor
 * wakes the thread through the eventfd, joins it, and then closes the queue.
 */
#include "fswatch/debouncer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace kestrune::fswatch {

namespace fs = std::filesystem;

// Gives a label for each change kind; a value outside the enumerators gives "Other".
std::string_view kind_text(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::CreateFile: return "Create(File)";
    case ChangeKind::CreateFolder: return "Create(Folder)";
    case ChangeKind::ModifyContent: return "Modify(Data(Content))";
    case ChangeKind::ModifyNameBoth: return "Modify(Name(Both))";
    case ChangeKind::ModifyNameFrom: return "Modify(Name(From))";
    case ChangeKind::ModifyNameTo: return "Modify(Name(To))";
    case ChangeKind::RemoveFile: return "Remove(File)";
    case ChangeKind::RemoveFolder: return "Remove(Folder)";
    case ChangeKind::Metadata: return "Modify(Metadata(Any))";
  }
  return "Other";
}

void BatchQueue::push(Batch batch) {
  {
    std::lock_guard lk(mu_);
    // After close, pushed batches are dropped.
    if (closed_) return;
    items_.push_back(std::move(batch));
  }
  cv_.notify_one();
}

void BatchQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<Batch> BatchQueue::pop() {
  std::unique_lock lk(mu_);
  // Blocks until an item arrives or the queue is closed. Items pushed before close are still
  // handed out; nullopt comes only once the queue is both closed and empty.
  cv_.wait(lk, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  Batch out = std::move(items_.front());
  items_.pop_front();
  return out;
}

WatchError::WatchError(std::string message) : types::Error(std::move(message)) {}

types::Diag WatchError::diagnostic() const { return types::Diag::tuple("WatchError", {types::Diag::text(display())}); }

namespace {

// Directory watches follow entry creation, removal, writes, attribute changes and both halves of a
// move, plus the directory's own removal or move. File watches need only writes, attribute changes
// and the file's own removal or move.
constexpr uint32_t kDirMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string os_message(int err, const fs::path& path) {
  return fmt::format("{} (os error {}) about {}", std::strerror(err), err, path.string());
}

// A text equal for equal path lists: paths compare by their elements
// ("a//b" equals "a/b"), so the key is made of the elements, each with its
// length in front.
std::string path_key(const fs::path& path) {
  // Example: "a//b" iterates as the elements "a" and "b", giving "(1:a1:b)", the same key as
  // "a/b". The length prefixes keep "ab" ("(2:ab)") apart from "a" followed by "b".
  std::string key = "(";
  for (const auto& element : path) key += std::to_string(element.native().size()) + ":" + element.native();
  key += ")";
  return key;
}

// Each path key is bracketed, so lists of different lengths do not run together into one key.
std::string paths_key(const std::vector<fs::path>& paths) {
  std::string key;
  for (const auto& path : paths) key += path_key(path);
  return key;
}

// Whether each path a change names is there after it: a creation or a move
// in puts it there, a removal or a move out takes it away; writes and
// attribute changes say nothing about it.
std::vector<std::pair<std::string, bool>> presence_after(const Change& c) {
  std::vector<std::pair<std::string, bool>> out;
  // An index beyond the paths the change carries is ignored, so a ModifyNameBoth with a single
  // path records only its removal.
  auto one = [&](size_t i, bool there) {
    if (i < c.paths.size()) out.emplace_back(path_key(c.paths[i]), there);
  };
  switch (c.kind) {
    case ChangeKind::CreateFile:
    case ChangeKind::CreateFolder:
    case ChangeKind::ModifyNameTo: one(0, true); break;
    case ChangeKind::RemoveFile:
    case ChangeKind::RemoveFolder:
    case ChangeKind::ModifyNameFrom: one(0, false); break;
    case ChangeKind::ModifyNameBoth:
      one(0, false);
      one(1, true);
      break;
    case ChangeKind::ModifyContent:
    case ChangeKind::Metadata: break;
  }
  return out;
}

struct Watched {
  fs::path path;
  bool directory = false;
  bool root = false;  // added by watch(), not found below a watched directory
};

}  // namespace

// Keeps the first of each change, identified by kind and paths, and drops later copies while every
// path it names is still in the state that change leaves it. Writes and attribute changes to a
// path created in the same window are dropped. Example: Create a, Modify a, Remove a, Create a
// gives Create, Remove, Create: Modify is folded into the creation, and the second Create is kept
// because Remove left a absent.
std::vector<Change> fold_window(std::vector<Change> changes) {
  std::vector<Change> out;
  std::unordered_set<std::string> kept, created;
  std::unordered_map<std::string, bool> present;  // per path, as the kept changes leave it
  for (auto& c : changes) {
    std::string paths = paths_key(c.paths);
    const bool folds = c.kind == ChangeKind::ModifyContent || c.kind == ChangeKind::Metadata;
    if (folds && created.contains(paths)) continue;
    std::string change = std::to_string(static_cast<int>(c.kind)) + "|" + paths;
    const auto after = presence_after(c);
    // A repeat tells nothing new only while its paths are as it leaves
    // them: a creation after a removal of the same path is kept.
    const bool repeat = kept.contains(change) && std::all_of(after.begin(), after.end(), [&](const auto& p) {
                          auto it = present.find(p.first);
                          return it != present.end() && it->second == p.second;
                        });
    if (repeat) continue;
    kept.insert(std::move(change));
    for (const auto& [key, there] : after) present[key] = there;
    // The created set uses the key of the whole path list; a creation carries one path.
    if (c.kind == ChangeKind::CreateFile || c.kind == ChangeKind::CreateFolder) created.insert(std::move(paths));
    out.push_back(std::move(c));
  }
  return out;
}

// Owned by the Debouncer. The thread holds a raw pointer to it, so State must outlive the thread;
// the Debouncer destructor joins the thread before State is destroyed.
struct Debouncer::State {
  std::chrono::milliseconds window{0};
  int inotify = -1;
  int wake = -1;
  std::shared_ptr<BatchQueue> queue;
  std::thread thread;

  std::mutex mu;
  std::unordered_map<int, Watched> watches;  // guarded by mu

  // The window being gathered (thread only).
  std::vector<Change> changes;
  std::vector<std::string> errors;
  // A move's first half, already in `changes` as ModifyNameFrom at the
  // place it happened; its second half turns it into ModifyNameBoth.
  struct PendingMove {
    uint32_t cookie;
    size_t change;  // index into `changes`
  };
  std::vector<PendingMove> moves;

  // The descriptors are closed only here, after the loop thread has been joined.
  ~State() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  // Puts a watch on `dir` and every directory below it. With `report`, the
  // entries found are reported as creations (they appeared before the watch).
  void watch_tree(const fs::path& dir, bool root, bool report) {
    // IN_ONLYDIR makes the call fail on anything that is not a directory. A failure on a root
    // throws; a failure below a root is skipped.
    int wd = ::inotify_add_watch(inotify, dir.c_str(), kDirMask | IN_ONLYDIR);
    if (wd < 0) {
      if (root) throw WatchError(os_message(errno, dir));
      return;  // gone again, or not a directory any more: its removal is reported
    }
    {
      std::lock_guard lk(mu);
      // The insert takes mu because watch() runs on the caller's thread while handle reads the map
      // on the loop thread.
      watches[wd] = Watched{dir, true, root};
    }
    std::error_code ec;
    // A listing error quietly ends the walk at that level.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // A link to a directory is treated as a file and is not followed, so a cycle of links cannot
      // cause endless recursion.
      bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
      // Reporting is used for directories that appear while watching. Their entries may have been
      // created before the new watch existed and would otherwise never be reported.
      if (report) changes.push_back({is_dir ? ChangeKind::CreateFolder : ChangeKind::CreateFile, {it->path()}});
      if (is_dir) watch_tree(it->path(), false, report);
    }
  }

  void watch_file(const fs::path& file) {
    int wd = ::inotify_add_watch(inotify, file.c_str(), kFileMask);
    if (wd < 0) throw WatchError(os_message(errno, file));
    std::lock_guard lk(mu);
    watches[wd] = Watched{file, false, true};
  }

  void handle(const inotify_event& ev) {
    // An overflow means the kernel dropped events. It goes into the next batch as an error, not as
    // a change.
    if (ev.mask & IN_Q_OVERFLOW) {
      errors.push_back("event queue overflow: changes were lost");
      return;
    }
    Watched w;
    {
      std::lock_guard lk(mu);
      auto it = watches.find(ev.wd);
      if (it == watches.end()) return;
      // The entry is copied under the lock, so it may be erased or replaced while this event is
      // handled.
      w = it->second;
      if (ev.mask & IN_IGNORED) watches.erase(it);
    }
    // IN_IGNORED means the kernel has removed the watch, so its entry was erased above. Only the
    // loss of a root is reported; a loss below a root shows up as a removal in its parent
    // directory.
    if (ev.mask & IN_IGNORED) {
      if (w.root) errors.push_back("watch lost: " + w.path.string());
      return;
    }
    const bool is_dir = ev.mask & IN_ISDIR;
    // Events about an entry of a directory carry the entry's name; events about the watched object
    // itself have len 0.
    fs::path path = ev.len > 0 ? w.path / ev.name : w.path;
    if (!w.directory) {  // a watched file
      if (ev.mask & IN_MODIFY) changes.push_back({ChangeKind::ModifyContent, {path}});
      if (ev.mask & IN_ATTRIB) changes.push_back({ChangeKind::Metadata, {path}});
      if (ev.mask & IN_DELETE_SELF) changes.push_back({ChangeKind::RemoveFile, {path}});
      if (ev.mask & IN_MOVE_SELF) changes.push_back({ChangeKind::ModifyNameFrom, {path}});
      return;
    }
    if (ev.len == 0) return;  // the directory itself: its parent reports it
    if (ev.mask & IN_CREATE) {
      changes.push_back({is_dir ? ChangeKind::CreateFolder : ChangeKind::CreateFile, {path}});
      // A new directory gets its own watches, and its entries are reported as creations.
      if (is_dir) watch_tree(path, false, true);
    }
    if (ev.mask & IN_MODIFY) changes.push_back({ChangeKind::ModifyContent, {path}});
    if (ev.mask & IN_ATTRIB) changes.push_back({ChangeKind::Metadata, {path}});
    if (ev.mask & IN_DELETE) changes.push_back({is_dir ? ChangeKind::RemoveFolder : ChangeKind::RemoveFile, {path}});
    if (ev.mask & IN_MOVED_FROM) {
      changes.push_back({ChangeKind::ModifyNameFrom, {path}});
      // The saved index stays valid because changes only grows until flush clears it together with
      // moves.
      moves.push_back({ev.cookie, changes.size() - 1});
    }
    if (ev.mask & IN_MOVED_TO) {
      bool paired = false;
      // The second half is paired with the first by cookie. Example: a move from a/x with cookie
      // 7, then to a/y with cookie 7, becomes one ModifyNameBoth [a/x, a/y] at the first half's
      // place. A second half with no pending first half becomes ModifyNameTo.
      for (auto it = moves.begin(); it != moves.end(); ++it) {
        if (it->cookie == ev.cookie) {
          Change& first = changes[it->change];
          first.kind = ChangeKind::ModifyNameBoth;
          first.paths.push_back(path);
          moves.erase(it);
          paired = true;
          break;
        }
      }
      if (!paired) changes.push_back({ChangeKind::ModifyNameTo, {path}});
      // A directory moved in gets watches, but its contents are not reported as creations.
      if (is_dir) watch_tree(path, false, false);
    }
  }

  // Hands the window over as one batch (fold_window); a move whose second
  // half has not come stays a ModifyNameFrom.
  void flush() {
    // The pending indices point into changes, so they are dropped along with it.
    moves.clear();
    std::vector<Change> out = fold_window(std::move(changes));
    // A moved-from vector is valid but unspecified, so it is cleared to start the next window
    // empty.
    changes.clear();
    if (!errors.empty()) {
      // Errors are pushed as a batch of their own, ahead of the changes of the same window.
      queue->push(Batch{{}, std::move(errors)});
      errors.clear();
    }
    if (!out.empty()) queue->push(Batch{std::move(out), {}});
  }

  void loop() {
    alignas(inotify_event) std::array<char, 64 * 1024> buf;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
      int timeout = -1;
      if (deadline) {
        // The time left is rounded up to whole milliseconds, so poll does not return just before
        // the deadline and loop again with a zero timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) {
        errors.push_back(std::string("poll failed: ") + std::strerror(errno));
        flush();
        return;
      }
      // Data on the eventfd ends the thread at once, without flushing the window being gathered.
      if (n > 0 && (fds[1].revents & POLLIN)) return;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        // The descriptor is non-blocking, so reads repeat until one returns nothing or fails,
        // which drains every queued event.
        for (;;) {
          ssize_t len = ::read(inotify, buf.data(), buf.size());
          if (len <= 0) break;
          for (ssize_t off = 0; off < len;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
            handle(*ev);
            // Each record is the fixed header followed by ev->len bytes of name.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          }
        }
        // The window starts at the first event after a flush and is not extended by later events,
        // so a batch is handed over about one window after its first change.
        if (!deadline) deadline = std::chrono::steady_clock::now() + window;
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        flush();
        deadline.reset();
      }
    }
  }
};

// queue_ keeps its own share of the queue, so the destructor can close it after the thread has
// finished.
Debouncer::Debouncer(std::unique_ptr<State> state) : state_(std::move(state)), queue_(state_->queue) {}

std::unique_ptr<Debouncer> Debouncer::start(std::chrono::milliseconds window) {
  auto st = std::make_unique<State>();
  st->window = window;
  st->queue = std::make_shared<BatchQueue>();
  // Non-blocking so that the drain loop in loop() ends; close-on-exec so child processes do not
  // inherit the descriptor.
  st->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (st->inotify < 0) throw WatchError(fmt::format("{} (os error {})", std::strerror(errno), errno));
  st->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (st->wake < 0) throw WatchError(fmt::format("{} (os error {})", std::strerror(errno), errno));
  try {
    st->thread = std::thread([s = st.get()] { s->loop(); });
  } catch (const std::system_error& e) {
    // When the thread cannot be created, st is destroyed on the way out and its descriptors are
    // closed.
    throw WatchError(e.what());
  }
  return std::unique_ptr<Debouncer>(new Debouncer(std::move(st)));
}

Debouncer::~Debouncer() {
  // Writing 8 bytes to the eventfd wakes poll in the loop; the result of the write is ignored.
  uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  state_->thread.join();
  // The queue is closed only after the join, so every batch the thread pushed is already queued
  // when pop starts returning nullopt.
  queue_->close();
}

void Debouncer::watch(const fs::path& path) {
  std::error_code ec;
  // status follows links, so a link to a directory is watched as a tree.
  auto status = fs::status(path, ec);
  if (ec) throw WatchError(os_message(ec.value(), path));
  if (fs::is_directory(status)) {
    // Entries already present in a root directory are not reported as creations.
    state_->watch_tree(path, true, false);
  } else {
    state_->watch_file(path);
  }
}

}  // namespace kestrune::fswatch
