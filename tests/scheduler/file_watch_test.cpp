/*
 * Checks that a file-watching source turns changes under watched directories into job events, each
 * carrying the route's job id, the changed path and a change kind. WatchedDir builds a temporary
 * folder, sets a 20 ms debounce window in the environment, opens a channel and starts a source
 * with one route. The live tests then change files through the shell and drain the channel, using
 * a freshly created sentinel file to know that everything before it has arrived. Other tests drive
 * the separate pieces directly: route matching, the forwarder from a batch queue to a channel, the
 * folding of one window of changes, the debounce-window parser, and bootstrapping routes from
 * settings plus a stub repository.
 */
#include "scheduler/file_watch_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent_loop/support.h"
#include "growing_window.h"
#include "runner_fakes.h"
#include "store_fixture.h"

namespace kestrune::scheduler {
namespace {

using agent::testing::LogCapture;
using namespace testing;
using storage::testing::ScopedEnv;
using storage::testing::TempDir;
using types::Json;

// Events as "job|path|kind", in arrival order.
std::string show(const JobEvent& e) {
  // Flattens an event into one comparable string, so whole sequences can be checked with a single
  // EXPECT_EQ.
  return e.job_id + "|" + e.payload["changed_path"].get<std::string>() + "|" + e.payload["kind"].get<std::string>();
}

// Takes events until `enough` says so or a generous limit passes.
std::vector<std::string> collect(JobEventReceiver& rx, const std::function<bool(const std::vector<std::string>&)>& enough) {
  std::vector<std::string> got;
  // At most 2000 rounds with a 10 ms sleep, so roughly 20 seconds of waiting before it returns
  // whatever it has; each round drains everything already queued, so the result can hold events
  // beyond the point the predicate needed.
  for (int i = 0; i < 2000 && !enough(got); ++i) {
    while (auto e = rx.try_recv()) got.push_back(show(*e));
    // Sleeps only when still short, so a satisfied predicate returns at once.
    if (!enough(got)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

bool has(const std::vector<std::string>& got, const std::string& needle) {
  return std::find(got.begin(), got.end(), needle) != got.end();
}

// Members are built in declaration order: `in` needs `tmp`, and the debounce variable is set
// before the constructor starts the source.
struct WatchedDir {
  TempDir tmp;
  std::string in = tmp.file("in");
  ScopedEnv window{"FILE_WATCH_DEBOUNCE_MS", "20"};
  async::Channel<JobEvent> channel = make_job_event_channel();
  std::shared_ptr<FileWatchSource> source = std::make_shared<FileWatchSource>(std::make_shared<FileWatchRoutes>());

  WatchedDir() {
    std::filesystem::create_directories(in);
    source->add_route("job-a", in);
    // `run` drives the start awaitable to completion before any file is touched.
    run(source->start(channel.sender));
    // The test's own sender is dropped once start has it, leaving the started source as the holder
    // of the sending side.
    channel.sender.reset();
  }
  // A change whose event marks that everything before it has been seen.
  std::vector<std::string> until_sentinel(const std::string& name) {
    // Creating a new file always yields a Create(File) event, so its arrival marks that earlier
    // changes have been delivered.
    shell("touch " + quoted(in + "/" + name));
    std::string mark = "job-a|" + in + "/" + name + "|Create(File)";
    // The result includes the sentinel's own event, so callers expect it as an extra entry.
    return collect(channel.receiver, [&](const auto& got) { return has(got, mark); });
  }
};

TEST(FileWatchSource, FileChangesBecomeJobEvents) {
  WatchedDir w;
  shell("touch " + quoted(w.in + "/x.csv"));
  // Exactly two entries (x.csv, then the sentinel) also proves the touch produced no second event
  // for x.csv.
  auto created = w.until_sentinel("s1");
  ASSERT_GE(created.size(), 2u);
  EXPECT_EQ(created[0], "job-a|" + w.in + "/x.csv|Create(File)");
  EXPECT_EQ(created.size(), 2u) << created[1];

  shell("chmod 600 " + quoted(w.in + "/x.csv"));
  // A permission change alone produces no job event; only the sentinel comes back.
  EXPECT_EQ(w.until_sentinel("s2"), std::vector<std::string>{"job-a|" + w.in + "/s2|Create(File)"});

  shell("mv " + quoted(w.in + "/x.csv") + " " + quoted(w.in + "/y.csv"));
  auto moved = w.until_sentinel("s3");
  // A rename inside the watched folder yields one Modify(Name(Both)) event per side, the old path
  // first, then the new one.
  EXPECT_EQ(moved, (std::vector<std::string>{"job-a|" + w.in + "/x.csv|Modify(Name(Both))",
                                             "job-a|" + w.in + "/y.csv|Modify(Name(Both))",
                                             "job-a|" + w.in + "/s3|Create(File)"}));

  shell("rm " + quoted(w.in + "/y.csv"));
  EXPECT_EQ(w.until_sentinel("s4"), (std::vector<std::string>{"job-a|" + w.in + "/y.csv|Remove(File)",
                                                              "job-a|" + w.in + "/s4|Create(File)"}));

  // A tree made at once: the file inside is reported although its folder
  // was not watched yet when it appeared.
  shell("mkdir -p " + quoted(w.in + "/a/b") + " && touch " + quoted(w.in + "/a/b/y"));
  auto tree = w.until_sentinel("s5");
  // The file is created before its new folders are watched, yet its event is still expected.
  EXPECT_TRUE(has(tree, "job-a|" + w.in + "/a/b/y|Create(File)")) << ::testing::PrintToString(tree);
  EXPECT_TRUE(has(tree, "job-a|" + w.in + "/a|Create(Folder)"));

  // The payload's keys, in order.
  shell("touch " + quoted(w.in + "/z"));
  std::optional<JobEvent> ev;
  // Reads the raw channel instead of using collect, so the payload itself, not just its flattened
  // form, can be inspected.
  for (int i = 0; i < 2000 && !ev; ++i) {
    ev = w.channel.receiver.try_recv();
    if (!ev) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ev);
  // Compares the whole JSON text, which pins the key order: source, then changed_path, then kind.
  EXPECT_EQ(types::to_json_text(ev->payload),
            R"({"source":"file_watch","changed_path":")" + w.in + R"x(/z","kind":"Create(File)"})x");
}

// Routes added to an already running source take effect, writes are reported as content changes,
// and bad routes and a second start are refused.
TEST(FileWatchSource, RoutesAddedAfterStartAndWrites) {
  WatchedDir w;
  auto other = w.tmp.file("other");
  std::filesystem::create_directories(other);
  w.source->add_route("job-b", other);
  shell("touch " + quoted(other + "/late"));
  // Only job-b's folder holds the file, so a single event is expected and the predicate stops at
  // the first one.
  auto got = collect(w.channel.receiver, [&](const auto& g) { return !g.empty(); });
  EXPECT_EQ(got, std::vector<std::string>{"job-b|" + other + "/late|Create(File)"});

  // A write to an existing file is a content change.
  shell("printf data >> " + quoted(other + "/late"));
  got = collect(w.channel.receiver, [&](const auto& g) { return !g.empty(); });
  EXPECT_EQ(got, std::vector<std::string>{"job-b|" + other + "/late|Modify(Data(Content))"});

  try {
    // A route to a path that does not exist is rejected at once with SourceError, and the message
    // names the OS error and the path.
    w.source->add_route("job-c", w.tmp.file("missing"));
    ADD_FAILURE() << "missing path accepted";
  } catch (const SourceError& e) {
    EXPECT_EQ(e.display(), "source backend: No such file or directory (os error 2) about " + w.tmp.file("missing"));
  }
  try {
    // A second start is refused before the sender is used, so an empty JobEventSender is enough
    // here.
    run(w.source->start(JobEventSender{}));
    ADD_FAILURE() << "second start accepted";
  } catch (const SourceError& e) {
    EXPECT_EQ(e.display(), "source already started");
  }
}

TEST(FileWatchSource, ABurstIsDeliveredOrItsOverflowReported) {
  // Captures WARN lines so an overflow report from the debouncer can be detected.
  LogCapture logs("warn");
  WatchedDir w;
  // Ten thousand files created back to back can overflow the watch queue; the test accepts either
  // full delivery or a logged overflow, but not silent loss.
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) {
    int fd = ::open((w.in + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  std::set<std::string> paths;
  // The overflow shows up only as a log line, not as an event.
  auto overflowed = [&] { return logs.contains("notify-debouncer error"); };
  // Delivery takes as long as the machine needs: the wait ends when every
  // path has come or the overflow has been reported, and gives up only
  // once nothing new has come for a long while.
  auto last_news = std::chrono::steady_clock::now();
  // Three exits: every path arrived, an overflow was logged, or 60 seconds passed with no new
  // path.
  while (static_cast<int>(paths.size()) < kFiles && !overflowed() &&
         std::chrono::steady_clock::now() - last_news < std::chrono::seconds(60)) {
    const size_t before = paths.size();
    while (auto e = w.channel.receiver.try_recv()) paths.insert(e->payload["changed_path"].get<std::string>());
    if (paths.size() != before) {
      last_news = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Records the delivered count in the test report, which helps when the overflow branch is taken.
  RecordProperty("paths_delivered", static_cast<int>(paths.size()));
  if (overflowed()) {
    // When the queue overflowed, the lost changes must have been reported with this reason, not
    // some other error.
    EXPECT_TRUE(logs.contains("event queue overflow")) << ::testing::PrintToString(logs.lines());
  } else {
    EXPECT_EQ(paths.size(), static_cast<size_t>(kFiles));
  }
}

TEST(FileWatchEvents, MatchingAndForwarding) {
  using fswatch::ChangeKind;
  // Three overlapping roots: the folder, the same folder with a trailing slash, and a single file,
  // so one path can match several routes.
  std::vector<FileWatchRoute> routes{{"whole", "/t"}, {"in", "/t/in/"}, {"file", "/t/in/x"}};
  fswatch::Batch batch;
  batch.changes = {
      {ChangeKind::CreateFile, {"/t/in/x"}},
      {ChangeKind::ModifyContent, {"/t/in/x"}},
      {ChangeKind::Metadata, {"/t/in/x"}},
      {ChangeKind::CreateFile, {"/t/input/x"}},
      {ChangeKind::ModifyNameBoth, {"/t//in/./a", "/elsewhere/b"}},
      {ChangeKind::RemoveFolder, {}},
  };
  std::vector<std::string> got;
  for (const auto& e : file_watch_events(batch, routes)) got.push_back(show(e));
  // Traced: Create and ModifyContent on /t/in/x match all three routes, in route order; Metadata
  // yields nothing; /t/input/x matches only "whole", since "in" is not a prefix by component; the
  // rename's first path matches "whole" and "in" despite "//" and "./", and its text is kept as
  // given; /elsewhere/b and the path-less RemoveFolder yield nothing.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "whole|/t/in/x|Create(File)", "in|/t/in/x|Create(File)", "file|/t/in/x|Create(File)",
                     "whole|/t/in/x|Modify(Data(Content))", "in|/t/in/x|Modify(Data(Content))",
                     "file|/t/in/x|Modify(Data(Content))", "whole|/t/input/x|Create(File)",
                     "whole|/t//in/./a|Modify(Name(Both))", "in|/t//in/./a|Modify(Name(Both))"}));

  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // Matching is by path component: equal paths are within, a trailing slash or doubled slash makes
  // no difference, /data/input is not in /data/in, a relative path never matches an absolute root,
  // and a parent is not within its child.
  for (auto c : {Case{"/data/in", "/data/in", true}, Case{"/data/in/a.csv", "/data/in", true},
                 Case{"/data/input", "/data/in", false}, Case{"/data/in", "/data/in/", true},
                 Case{"/data//in/x", "/data/in", true}, Case{"data/in/x", "/data/in", false},
                 Case{"/data", "/data/in", false}, Case{"./in/x", "./in", true}}) {
    EXPECT_EQ(path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
  }

  // The forwarder: error batches are WARN lines, change batches events; a
  // closed channel ends it.
  LogCapture logs("warn");
  fswatch::BatchQueue queue;
  FileWatchRoutes shared;
  shared.routes = routes;
  // A batch with no changes but two error texts, pushed first, so its warnings come out before the
  // events.
  queue.push(fswatch::Batch{{}, {"event queue overflow: changes were lost", "watch lost: /t"}});
  queue.push(batch);
  auto channel = async::make_channel<JobEvent>(64);
  // The forwarder runs on its own thread, because it blocks on the queue until a batch arrives.
  std::thread forwarder([&queue, &shared, tx = std::move(channel.sender)]() mutable {
    forward_file_changes(queue, shared, std::move(tx));
  });
  std::vector<std::string> forwarded;
  // Nine is the number of events traced above; a closed channel ends the loop early instead of
  // hanging.
  while (forwarded.size() < 9) {
    auto e = channel.receiver.blocking_recv();
    if (!e) break;
    forwarded.push_back(show(*e));
  }
  EXPECT_EQ(forwarded, got);
  channel.receiver.close();
  // After the receiver is closed, one more batch makes the forwarder try to send, see the closed
  // channel and return, so join below completes.
  queue.push(batch);
  forwarder.join();  // ends at the closed channel
  int warnings = 0;
  for (const auto& l : logs.lines()) {
    if (l.find("kestrune_scheduler::sources::file_watch") != std::string::npos &&
        l.find("notify-debouncer error") != std::string::npos) {
      ++warnings;
    }
  }
  // One warning per error text, each from the file_watch target and marked as a debouncer error.
  EXPECT_EQ(warnings, 2);
}

// What one window of changes folds into. Whatever the order, the changes
// of a path end with its state when the window closed.
TEST(FileWatchEvents, AWindowFoldsToWhatEachPathBecame) {
  using K = fswatch::ChangeKind;
  using Changes = std::vector<fswatch::Change>;
  // Renders each change as its kind text followed by its paths, so that mismatches print readably.
  auto shown = [](const Changes& changes) {
    std::vector<std::string> out;
    for (const auto& change : changes) {
      std::string line(fswatch::kind_text(change.kind));
      for (const auto& path : change.paths) line += " " + path.string();
      out.push_back(std::move(line));
    }
    return out;
  };

  // Orders in which every change says something new: the batch is the window.
  const std::vector<std::pair<const char*, Changes>> whole = {
      {"created, removed, created",
       {{K::CreateFile, {"/d/a"}}, {K::RemoveFile, {"/d/a"}}, {K::CreateFile, {"/d/a"}}}},
      {"removed, created, removed",
       {{K::RemoveFile, {"/d/a"}}, {K::CreateFile, {"/d/a"}}, {K::RemoveFile, {"/d/a"}}}},
      {"written, removed, created",
       {{K::ModifyContent, {"/d/a"}}, {K::RemoveFile, {"/d/a"}}, {K::CreateFile, {"/d/a"}}}},
      {"a folder removed, made, removed and made again",
       {{K::RemoveFolder, {"/d/f"}}, {K::CreateFolder, {"/d/f"}}, {K::RemoveFolder, {"/d/f"}},
        {K::CreateFolder, {"/d/f"}}}},
      {"moved out, created again", {{K::ModifyNameFrom, {"/d/a"}}, {K::CreateFile, {"/d/a"}}}},
      {"created, moved out, moved back in, moved out",
       {{K::CreateFile, {"/d/a"}}, {K::ModifyNameFrom, {"/d/a"}}, {K::ModifyNameTo, {"/d/a"}},
        {K::ModifyNameFrom, {"/d/a"}}}},
      {"renamed there, back and there again",
       {{K::ModifyNameBoth, {"/d/a", "/d/b"}}, {K::ModifyNameBoth, {"/d/b", "/d/a"}},
        {K::ModifyNameBoth, {"/d/a", "/d/b"}}}},
  };
  // Each sequence alternates states, so fold_window must return it unchanged.
  for (const auto& [name, window] : whole) {
    EXPECT_EQ(shown(fswatch::fold_window(window)), shown(window)) << name;
  }

  // Orders with repeats and writes to fold away.
  struct Case {
    const char* name;
    Changes window;
    Changes batch;
  };
  // Traced: a write right after a creation is dropped, as is a repeat creation with no removal
  // between, even when written "/d//a"; the metadata change after a creation is dropped in the
  // second case but kept after a write in the third, where only the repeated write of /d/c goes.
  const std::vector<Case> cases = {
      {"written, removed, created, written",
       {{K::ModifyContent, {"/d/a"}},
        {K::RemoveFile, {"/d/a"}},
        {K::CreateFile, {"/d/a"}},
        {K::ModifyContent, {"/d/a"}}},
       {{K::ModifyContent, {"/d/a"}}, {K::RemoveFile, {"/d/a"}}, {K::CreateFile, {"/d/a"}}}},
      {"created and written, removed, created twice, written",
       {{K::CreateFile, {"/d/a"}},
        {K::ModifyContent, {"/d/a"}},
        {K::RemoveFile, {"/d/a"}},
        {K::CreateFile, {"/d/a"}},
        {K::CreateFile, {"/d//a"}},
        {K::Metadata, {"/d/a"}}},
       {{K::CreateFile, {"/d/a"}}, {K::RemoveFile, {"/d/a"}}, {K::CreateFile, {"/d/a"}}}},
      {"repeats with no coming or going between",
       {{K::CreateFile, {"/d/a"}}, {K::CreateFile, {"/d/b"}}, {K::CreateFile, {"/d/a"}}, {K::ModifyContent, {"/d/c"}},
        {K::Metadata, {"/d/c"}}, {K::ModifyContent, {"/d/c"}}, {K::RemoveFile, {"/d/b"}}, {K::CreateFile, {"/d/a"}}},
       {{K::CreateFile, {"/d/a"}}, {K::CreateFile, {"/d/b"}}, {K::ModifyContent, {"/d/c"}}, {K::Metadata, {"/d/c"}},
        {K::RemoveFile, {"/d/b"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(fswatch::fold_window(c.window)), shown(c.batch)) << c.name;
  }
}

// The same orders on disk, in one window: the notifications come folded,
// and a lone half of a move stays where it happened, before a creation
// that follows it.
TEST(FileWatchEvents, AWindowOnDiskEndsWithWhatEachPathBecame) {
  // Performs the same kinds of sequences on disk and expects the debouncer's single batch to show,
  // per file name, the folded order.
  TempDir tmp;
  const std::string in = tmp.file("in"), out = tmp.file("out");
  std::filesystem::create_directories(in);
  std::filesystem::create_directories(out);
  // `make` creates or opens a file without writing to it; `write` appends one byte, so it produces
  // a content change.
  auto make = [](const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  };
  auto write = [](const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
  };
  using Attempt = std::optional<std::map<std::string, std::vector<std::string>>>;
  // Each attempt returns nullopt to be discarded, so only a run whose steps fit inside one
  // debounce window is judged.
  auto kinds_per_name = test_timing::in_growing_window(std::chrono::milliseconds(200), [&](auto window) -> Attempt {
    // Each attempt resets the folder: a is absent, b, c and d exist before watching begins, and
    // out/d is gone so the rename can land.
    for (const char* name : {"a", "b", "c", "d"}) std::filesystem::remove(in + "/" + name);
    std::filesystem::remove(out + "/d");
    for (const char* name : {"b", "c", "d"}) make(in + "/" + name);
    auto debouncer = fswatch::Debouncer::start(window);
    debouncer->watch(in);
    const auto start = std::chrono::steady_clock::now();
    make(in + "/a");
    ::unlink((in + "/a").c_str());
    make(in + "/a");
    ::unlink((in + "/b").c_str());
    make(in + "/b");
    ::unlink((in + "/b").c_str());
    write(in + "/c");
    ::unlink((in + "/c").c_str());
    make(in + "/c");
    std::filesystem::rename(in + "/d", out + "/d");
    make(in + "/d");
    // If the steps took longer than the window, their changes may be split over batches, so the
    // attempt is not judged.
    if (!test_timing::still_inside(start, window)) return std::nullopt;
    std::optional<fswatch::Batch> batch;
    // Empty batches are skipped; a missing batch means the queue ended, and the attempt is
    // discarded.
    do {
      batch = debouncer->queue()->pop();
    } while (batch && batch->changes.empty());
    if (!batch) return std::nullopt;
    std::map<std::string, std::vector<std::string>> kinds;
    for (const auto& change : batch->changes) {
      for (const auto& path : change.paths) {
        // Grouped by file name only; out is not watched, so the move of d appears only as its
        // in-side Modify(Name(From)).
        kinds[path.filename().string()].emplace_back(fswatch::kind_text(change.kind));
      }
    }
    return kinds;
  });
  ASSERT_TRUE(kinds_per_name);
  using Kinds = std::vector<std::string>;
  EXPECT_EQ((*kinds_per_name)["a"], (Kinds{"Create(File)", "Remove(File)", "Create(File)"}));
  EXPECT_EQ((*kinds_per_name)["b"], (Kinds{"Remove(File)", "Create(File)", "Remove(File)"}));
  EXPECT_EQ((*kinds_per_name)["c"], (Kinds{"Modify(Data(Content))", "Remove(File)", "Create(File)"}));
  // The lone half of a move stays before the creation that follows it rather than being folded
  // away.
  EXPECT_EQ((*kinds_per_name)["d"], (Kinds{"Modify(Name(From))", "Create(File)"}));
}

TEST(FileWatchEvents, DebounceWindowFromTheEnvironment) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;
    milliseconds window;
  };
  // Traced: unset, and anything other than plain digits with at most one leading '+' (leading
  // space, negative, a unit suffix, empty, a lone '+', '++5', or a value above the u64 range),
  // give the 250 ms default; "0" is kept as zero.
  for (const auto& c : {Case{std::nullopt, milliseconds(250)}, Case{"500", milliseconds(500)},
                        Case{"+500", milliseconds(500)}, Case{"0", milliseconds(0)}, Case{" 500", milliseconds(250)},
                        Case{"-1", milliseconds(250)}, Case{"5ms", milliseconds(250)}, Case{"", milliseconds(250)},
                        Case{"+", milliseconds(250)}, Case{"++5", milliseconds(250)},
                        Case{"18446744073709551616", milliseconds(250)}}) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(file_watch_debounce_window(v), c.window) << c.value.value_or("unset");
  }
  // The largest u64 value parses but exceeds what milliseconds holds, and is expected to come back
  // as milliseconds::max().
  EXPECT_EQ(file_watch_debounce_window("18446744073709551615"), milliseconds::max());
}

// A stub repository where only list_reactive matters: given jobs it returns them, given nullopt it
// throws a backend error the way a failing store would.
class ReactiveJobs final : public JobRepository {
 public:
  explicit ReactiveJobs(std::optional<std::vector<ScheduledJob>> jobs) : jobs_(std::move(jobs)) {}
  boost::asio::awaitable<std::vector<ScheduledJob>> list_reactive() override {
    if (!jobs_) throw RepositoryError::backend("database is locked");
    co_return *jobs_;
  }
  boost::asio::awaitable<void> upsert(ScheduledJob) override { co_return; }
  // Every id is reported as not found; the bootstrap tests do not rely on this method returning a
  // job.
  boost::asio::awaitable<ScheduledJob> get(std::string id) override { throw RepositoryError::not_found(id); }
  boost::asio::awaitable<std::vector<ScheduledJob>> due(types::Timestamp, uint64_t) override { co_return std::vector<ScheduledJob>{}; }
  boost::asio::awaitable<void> set_fire_times(std::string, types::Timestamp, std::optional<types::Timestamp>) override {
    co_return;
  }
  boost::asio::awaitable<std::vector<ScheduledJob>> list(uint64_t) override { co_return std::vector<ScheduledJob>{}; }
  boost::asio::awaitable<void> remove(std::string) override { co_return; }
  boost::asio::awaitable<void> disable(std::string, types::Timestamp) override { co_return; }

 private:
  std::optional<std::vector<ScheduledJob>> jobs_;
};

TEST(FileWatchBootstrap, RoutesFromSettingsAndStore) {
  TempDir tmp;
  ScopedEnv window{"FILE_WATCH_DEBOUNCE_MS", "20"};
  auto in = tmp.file("in");
  std::filesystem::create_directories(in);
  settings::FileWatchSettings settings;
  settings.enabled = true;
  settings.load_routes_from_db = true;
  // job-a appears both here and in the store (there with extra trailing slashes); the webhook job
  // is not a file_watch trigger; job-b comes only from the store.
  settings.routes = {{"job-a", in}};
  std::vector<ScheduledJob> stored{make_job("job-a", Trigger::FileWatch{in + "//"}),
                                   make_job("hook", Trigger::Webhook{"r"}),
                                   make_job("job-b", Trigger::FileWatch{in})};
  {
    LogCapture logs("info");
    auto channel = make_job_event_channel();
    auto source =
        run(bootstrap_file_watch_source(settings, std::make_shared<ReactiveJobs>(stored), channel.sender));
    channel.sender.reset();
    // Two routes: job-a counted once, plus job-b; the webhook job adds none.
    EXPECT_TRUE(logs.contains("INFO kestrune_core::scheduler_bridge: serve: file_watch source started routes=2"))
        << ::testing::PrintToString(logs.lines());
    shell("touch " + quoted(in + "/x"));
    auto got = collect(channel.receiver, [](const auto& g) { return g.size() >= 2; });
    // One touch reaches both routes over the same folder, each producing its own event in route
    // order.
    EXPECT_EQ(got, (std::vector<std::string>{"job-a|" + in + "/x|Create(File)", "job-b|" + in + "/x|Create(File)"}));
  }
  {
    LogCapture logs("info");
    auto channel = make_job_event_channel();
    // The store throws, so the failure is logged with its cause and the source still starts with
    // the single static route.
    auto source = run(bootstrap_file_watch_source(settings, std::make_shared<ReactiveJobs>(std::nullopt), channel.sender));
    EXPECT_TRUE(logs.contains("serve: file_watch list_reactive failed; only static routes will be registered"));
    EXPECT_TRUE(logs.contains("backend: database is locked"));
    EXPECT_TRUE(logs.contains("serve: file_watch source started routes=1"));
  }
  {
    // With store loading off and the only route missing, bootstrap fails, adding its own prefix to
    // the source's error text.
    settings.routes = {{"job-x", tmp.file("missing")}};
    settings.load_routes_from_db = false;
    auto channel = make_job_event_channel();
    try {
      (void)run(bootstrap_file_watch_source(settings, std::make_shared<ReactiveJobs>(stored), channel.sender));
      ADD_FAILURE() << "missing path accepted";
    } catch (const types::Error& e) {
      EXPECT_EQ(e.display(), "file_watch source start: source backend: No such file or directory (os error 2) about " +
                                 tmp.file("missing"));
    }
  }
}

}  // namespace
}  // namespace kestrune::scheduler
