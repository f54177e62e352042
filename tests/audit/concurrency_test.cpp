#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "audit/chain_fixture.h"
#include "test_paths.h"

extern char** environ;

namespace kestrune::audit {
namespace {

using namespace testing;

// The second writer process (audit_append_tool) with pipes on its
// standard input and output.
class SecondWriter {
 public:
  SecondWriter(const std::string& db, int count) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string tool = kestrune::testing::build_path(KESTRUNE_AUDIT_APPEND_TOOL), key(kKey), n = std::to_string(count);
    std::string handshake = "--handshake";
    char* argv[] = {tool.data(), const_cast<char*>(db.c_str()), key.data(), n.data(), handshake.data(), nullptr};
    int rc = ::posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  ~SecondWriter() {
    ::close(to_child_);
    ::close(from_child_);
    if (pid_ > 0) wait();
  }
  // Blocks until the helper has opened the store.
  bool ready() {
    char c = 0;
    return ::read(from_child_, &c, 1) == 1 && c == 'r';
  }
  void go() { (void)!::write(to_child_, "g", 1); }
  // The helper's exit status (-1 when it did not exit normally).
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

asio::awaitable<void> append_many(std::shared_ptr<SqliteAuditSink> sink, int task, int count) {
  for (int i = 0; i < count; ++i) {
    AuditEntry e = entry("agent", "tool.invoke", "task:" + std::to_string(task), types::Json{{"i", i}},
                         types::Timestamp::now());
    co_await sink->append_audit_entry(std::move(e));
  }
}

// Eight tasks on one sink and a second process on the same file: one
// unbroken chain, no write lost. The writers wait for each other's lock as
// long as it takes: on a loaded machine a writer can wait past the store's
// usual five seconds, which says nothing about the chain.
TEST(AuditSinkConcurrency, TasksAndASecondProcessWriteOneChain) {
  constexpr int kTasks = 8, kPerTask = 200, kOther = 400;
  AuditStore s(kTasks, false, std::string(kKey), kPatientWriters);
  SecondWriter other(s.path(), kOther);
  ASSERT_TRUE(other.ready());

  asio::io_context io(4);
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(io, append_many(s.sink(), t, kPerTask), asio::use_future));
  }
  other.go();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  for (auto& f : done) EXPECT_NO_THROW(f.get());
  EXPECT_EQ(other.wait(), 0);

  EXPECT_EQ(s.rows(), kTasks * kPerTask + kOther);
  // Each row links to the row before it, and no two rows share a link.
  EXPECT_EQ(s.store().count("SELECT count(*) FROM audit_log a JOIN audit_log b ON b.id = "
                            "(SELECT max(id) FROM audit_log WHERE id < a.id) WHERE a.prev_hmac <> b.hmac"),
            0);
  EXPECT_EQ(s.store().count("SELECT count(DISTINCT prev_hmac) FROM audit_log"), kTasks * kPerTask + kOther);
  EXPECT_EQ(s.verify(), (ChainVerification{true, static_cast<uint64_t>(kTasks * kPerTask + kOther), std::nullopt}));
}

}  // namespace
}  // namespace kestrune::audit
