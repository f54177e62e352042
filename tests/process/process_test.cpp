#include "process/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <set>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "growing_window.h"
#include "process/collect.h"
#include "process_support.h"

namespace kestrune::process {
namespace {

using testing_process::is_alive;
using testing_process::TempDir;
using testing_process::wait_until_gone;

asio::awaitable<Collected> collect(Command cmd, CollectOptions opts = {}) {
  co_return co_await run_collect(std::move(cmd), opts);
}

Command sh(std::string script) { return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

class ProcessTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  Collected run(Command cmd, CollectOptions opts = {}) { return rt.run(collect(std::move(cmd), opts)); }
};

TEST_F(ProcessTest, ExitStatusesAndStreams) {
  struct Case {
    const char* script;
    ExitStatus status;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"exit 0", {.code = 0}, "", ""},
      {"echo out; echo err >&2; exit 3", {.code = 3}, "out\n", "err\n"},
      {"kill -9 $$", {.signal = SIGKILL}, "", ""},
      {"kill -TERM $$", {.signal = SIGTERM}, "", ""},
      // Standard input is the null device unless piped: end of file at once.
      {"cat; echo done", {.code = 0}, "done\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Collected r = run(sh(c.script));
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, c.status);
    EXPECT_EQ(r.out.bytes, c.out);
    EXPECT_EQ(r.err.bytes, c.err);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST_F(ProcessTest, AnExplicitEnvironmentIsAllTheChildSees) {
  Command cmd{.program = "/usr/bin/env"};
  cmd.env = Environment{{"A", "1"}, {"B", ""}, {"A", "3"}};
  Collected r = run(cmd);
  // A later pair replaces an earlier one in its place; empty values stay.
  EXPECT_EQ(r.out.bytes, "A=3\nB=\n");

  ::setenv("KESTRUNE_PROCESS_TEST_MARK", "inherited", 1);
  Collected inherited = run(Command{.program = "/usr/bin/env"});
  ::unsetenv("KESTRUNE_PROCESS_TEST_MARK");
  EXPECT_NE(inherited.out.bytes.find("KESTRUNE_PROCESS_TEST_MARK=inherited\n"), std::string::npos);
}

TEST_F(ProcessTest, ProgramsAreFoundThroughTheChildsPath) {
  TempDir dir;
  std::string tool = dir.path() + "/kestrune-hello";
  dir.write_executable("kestrune-hello", "#!/bin/sh\necho hello from $0\n");

  Command cmd{.program = "kestrune-hello"};
  cmd.env = Environment{{"PATH", dir.path()}};
  Collected r = run(cmd);
  EXPECT_EQ(r.out.bytes, "hello from " + tool + "\n");

  // Not on this process's PATH, and no PATH given to the child.
  try {
    run(Command{.program = "kestrune-hello"});
    FAIL() << "spawned";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.os_error(), ENOENT);
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }

  dir.write_file("plain", "not a program");
  try {
    run(Command{.program = dir.path() + "/plain"});
    FAIL() << "spawned";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.os_error(), EACCES);
  }
}

TEST_F(ProcessTest, FindProgramSearchesEachEntryInOrder) {
  TempDir a, b;
  a.write_file("tool", "");  // not executable: skipped
  b.write_executable("tool", "#!/bin/sh\n");
  b.write_executable("other", "#!/bin/sh\n");
  ::mkdir((a.path() + "/dir").c_str(), 0700);
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"tool", a.path() + ":" + b.path(), b.path() + "/tool"},
      {"other", b.path() + ":" + a.path(), b.path() + "/other"},
      {"dir", a.path(), std::nullopt},  // directories are not programs
      {"missing", a.path() + ":" + b.path(), std::nullopt},
      {"./relative/x", "", "./relative/x"},  // holds a slash: taken as it is
      {"", b.path(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path);
    EXPECT_EQ(find_program(c.name, c.path), c.found);
  }
}

TEST_F(ProcessTest, WorkingDirectory) {
  TempDir dir;
  Command cmd = sh("pwd");
  cmd.working_dir = dir.path();
  EXPECT_EQ(run(cmd).out.bytes, dir.path() + "\n");

  cmd.working_dir = dir.path() + "/missing";
  EXPECT_THROW(run(cmd), ProcessError);
}

TEST_F(ProcessTest, ChildrenInheritOnlyTheirStandardStreamsAndDefaultSignals) {
  // A descriptor without close-on-exec, as a careless library would leave.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int leaky = ::dup2(opened, 200);
  ::close(opened);
  ASSERT_EQ(leaky, 200);
  Collected fds = run(Command{.program = "/bin/ls", .args = {"/proc/self/fd"}});
  ::close(leaky);
  std::set<std::string> listed;
  std::istringstream lines(fds.out.bytes);
  for (std::string l; std::getline(lines, l);) listed.insert(l);
  // ls itself holds one more descriptor: the directory it lists.
  listed.erase("0");
  listed.erase("1");
  listed.erase("2");
  EXPECT_LE(listed.size(), 1u) << fds.out.bytes;
  EXPECT_EQ(listed.count(std::to_string(leaky)), 0u) << fds.out.bytes;

  // This process ignores SIGPIPE once a child was started; the child does
  // not. (The C library's launcher leaves its two internal signals, 32 and
  // 33, ignored; no program can use them.)
  auto mask = [](const std::string& status, const std::string& field) {
    auto at = status.find(field + ":\t");
    return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  constexpr unsigned long long kLibcInternal = 0x180000000ull;
  unsigned long long pipe_bit = 1ull << (SIGPIPE - 1);
  EXPECT_NE(mask(testing_process::read_file("/proc/self/status"), "SigIgn") & pipe_bit, 0u);
  Collected status = run(Command{.program = "/bin/cat", .args = {"/proc/self/status"}});
  EXPECT_EQ(mask(status.out.bytes, "SigIgn") & ~kLibcInternal, 0u);
  EXPECT_EQ(mask(status.out.bytes, "SigBlk"), 0u);
}

TEST_F(ProcessTest, EveryChildLeadsItsOwnProcessGroup) {
  // Fields 1 and 5 of /proc/self/stat: process id and process group id.
  Collected r = run(sh("read pid _ _ _ pgid _ < /proc/self/stat; echo $pid $pgid; cut -d' ' -f5 /proc/$$/stat"));
  std::istringstream in(r.out.bytes);
  int sub_pid = 0, sub_pgid = 0, shell_pgid = 0;
  in >> sub_pid >> sub_pgid >> shell_pgid;
  EXPECT_EQ(shell_pgid, r.pid);
  EXPECT_EQ(sub_pgid, r.pid);  // what the shell starts stays in the group
  EXPECT_NE(::getpgrp(), r.pid);
}

asio::awaitable<std::string> read_line(PipeReader& r) {
  std::string line;
  std::array<char, 1> c;
  while (co_await r.read_some(c) == 1 && c[0] != '\n') line.push_back(c[0]);
  co_return line;
}

TEST_F(ProcessTest, DroppingAChildKillsItsWholeGroupAndReapsTheLeader) {
  int leader = 0;
  int grandchild = 0;
  rt.run([](int* leader, int* grandchild) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Child child = spawn(ex, sh("sleep 60 & echo $!; exec sleep 60"));
    auto out = child.take_stdout();
    *leader = child.id();
    *grandchild = std::stoi(co_await read_line(*out));
    EXPECT_FALSE(child.try_wait());
  }(&leader, &grandchild));
  // The leader is reaped by the drop itself; the grandchild dies with the group.
  EXPECT_FALSE(is_alive(leader));
  EXPECT_TRUE(wait_until_gone(grandchild));
}

TEST_F(ProcessTest, WaitLeavesTheGroupToTheDrop) {
  rt.run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Child child = spawn(ex, sh("sleep 60 & echo $!"));
    auto out = child.take_stdout();
    int grandchild = std::stoi(co_await read_line(*out));
    ExitStatus st = co_await child.wait();
    EXPECT_EQ(st, ExitStatus{.code = 0});
    EXPECT_EQ(child.try_wait(), st);
    EXPECT_EQ(co_await child.wait(), st);
    // The leader has ended but is not reaped, so its group id still names
    // this group and kill() reaches the grandchild.
    EXPECT_TRUE(is_alive(grandchild));
    child.kill();
    EXPECT_TRUE(wait_until_gone(grandchild));
  }());
}

TEST_F(ProcessTest, ReapingWhenEndedLeavesNoZombieAndEndsTheGroup) {
  rt.run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Child child = spawn(ex, sh("sleep 60 & echo $!; exit 7"));
    child.reap_when_ended();
    auto out = child.take_stdout();
    const int leader = child.id();
    const int grandchild = std::stoi(co_await read_line(*out));
    // Nobody waits on the child, yet it goes while the Child is held.
    EXPECT_TRUE(co_await testing_process::reaped(leader));
    EXPECT_TRUE(wait_until_gone(grandchild));
    EXPECT_EQ(child.try_wait(), ExitStatus{.code = 7});
    EXPECT_EQ(co_await child.wait(), ExitStatus{.code = 7});
    child.kill();  // signals nothing now
  }());

  // A child dropped before it ends is killed and reaped by the drop, as always.
  int leader = 0;
  rt.run([](int* leader) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Child child = spawn(ex, sh("exec sleep 60"));
    child.reap_when_ended();
    *leader = child.id();
    EXPECT_FALSE(child.try_wait());
    co_return;
  }(&leader));
  EXPECT_TRUE(testing_process::wait_until_reaped(leader));
}

TEST_F(ProcessTest, PipedStandardInput) {
  rt.run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Command cmd{.program = "/bin/cat", .stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Pipe};
    Child child = spawn(ex, cmd);
    auto in = child.take_stdin();
    auto out = child.take_stdout();
    EXPECT_EQ(child.take_stdin(), nullptr);
    EXPECT_EQ(child.take_stderr(), nullptr);
    co_await in->write_all("hello\n");
    EXPECT_EQ(co_await read_line(*out), "hello");
    in->close();
    in->close();
    std::array<char, 16> buf;
    EXPECT_EQ(co_await out->read_some(buf), 0u);
    EXPECT_EQ(co_await child.wait(), ExitStatus{.code = 0});
  }());
}

TEST_F(ProcessTest, WritingToAChildThatStoppedReadingFailsInsteadOfEndingThisProcess) {
  rt.run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Child child = spawn(ex, Command{.program = "/bin/true", .stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Null});
    auto in = child.take_stdin();
    co_await child.wait();
    std::string block(1 << 20, 'x');
    bool failed = false;
    try {
      co_await in->write_all(block);
    } catch (const boost::system::system_error& e) {
      failed = e.code() == asio::error::broken_pipe;
    }
    EXPECT_TRUE(failed);
  }());
}

TEST_F(ProcessTest, CollectingStopsAtTheTimeOutAndKillsTheGroup) {
  // The shell prints both lines before the time-out, unless a loaded machine
  // starts it late: then it runs again with a longer time-out.
  std::string first;
  int grandchild = 0;
  auto collected = test_timing::in_growing_window(std::chrono::milliseconds(300), [&](std::chrono::milliseconds limit) {
    Collected r = run(sh("echo started; sleep 60 & echo $!; sleep 60"), CollectOptions{.timeout = limit});
    std::istringstream in(r.out.bytes);
    first.clear();
    grandchild = 0;
    in >> first >> grandchild;
    return grandchild > 0 ? std::optional(std::move(r)) : std::nullopt;
  });
  ASSERT_TRUE(collected) << "the shell never printed its lines before the time-out";
  const Collected& r = *collected;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.status);
  EXPECT_EQ(first, "started");
  EXPECT_FALSE(is_alive(r.pid));
  EXPECT_TRUE(wait_until_gone(grandchild));
}

TEST_F(ProcessTest, CollectingCountsAndDropsBytesPastTheCap) {
  CollectOptions opts{.max_bytes_per_stream = 65536};
  Collected r = run(sh("head -c 100000 /dev/zero; head -c 10 /dev/zero >&2"), opts);
  EXPECT_EQ(r.out.bytes.size(), 65536u);
  EXPECT_EQ(r.out.dropped, 100000u - 65536u);
  EXPECT_EQ(r.err.bytes, std::string(10, '\0'));
  EXPECT_EQ(r.err.dropped, 0u);
  EXPECT_EQ(r.status, ExitStatus{.code = 0});
}

TEST_F(ProcessTest, AbandoningACollectionKillsTheGroup) {
  TempDir dir;
  std::string pids = dir.path() + "/pids";
  Command cmd = sh("echo $$ >> " + pids + "; sh -c 'echo $$ >> " + pids + "; exec sleep 60' & wait");
  bool abandoned = rt.run([](Command cmd, std::string pids) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    async::CancellationToken token;
    auto work = async::spawn_task(ex, async::until_cancelled(token, run_collect(std::move(cmd), {})));
    co_await testing_process::wait_for_lines(pids, 2);
    token.cancel();
    auto r = co_await work.join();
    co_return !r.has_value();
  }(cmd, pids));
  EXPECT_TRUE(abandoned);
  std::istringstream in(testing_process::read_file(pids));
  int leader = 0, grandchild = 0;
  in >> leader >> grandchild;
  EXPECT_FALSE(is_alive(leader));
  EXPECT_TRUE(wait_until_gone(grandchild));
}

TEST_F(ProcessTest, OwnStandardStreamsAsByteStreams) {
  // Put pipes in place of descriptors 0 and 1 for the length of the test.
  int saved_in = ::dup(STDIN_FILENO), saved_out = ::dup(STDOUT_FILENO);
  int to_stdin[2], from_stdout[2];
  ASSERT_EQ(::pipe(to_stdin), 0);
  ASSERT_EQ(::pipe(from_stdout), 0);
  ::dup2(to_stdin[0], STDIN_FILENO);
  ::dup2(from_stdout[1], STDOUT_FILENO);
  ::close(to_stdin[0]);
  ::close(from_stdout[1]);
  ASSERT_EQ(::write(to_stdin[1], "ping\n", 5), 5);
  ::close(to_stdin[1]);
  std::string line = rt.run([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto in = open_standard_input(ex);
    auto out = open_standard_output(ex);
    std::string got = co_await read_line(*in);
    std::string reply = got + "-pong\n";
    co_await out->write_all(std::move(reply));
    co_return got;
  }());
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  char buf[32] = {};
  ssize_t n = ::read(from_stdout[0], buf, sizeof buf);
  ::close(from_stdout[0]);
  EXPECT_EQ(line, "ping");
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "ping-pong\n");
}

TEST_F(ProcessTest, ABoundedWaitKillsTheGroupWhenTimeRunsOut) {
  rt.run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Command quick = sh("exit 4");
    quick.stdout_mode = Stdio::Null;
    Child done = spawn(ex, quick);
    EXPECT_EQ(co_await wait_for_exit(done, std::chrono::seconds(20)), (ExitStatus{.code = 4}));

    Child slow = spawn(ex, sh("sleep 60 & echo $!; exec sleep 60"));
    auto out = slow.take_stdout();
    int grandchild = std::stoi(co_await read_line(*out));
    EXPECT_EQ(co_await wait_for_exit(slow, std::chrono::milliseconds(200)), std::nullopt);
    EXPECT_TRUE(wait_until_gone(grandchild));
    EXPECT_TRUE(wait_until_gone(slow.id()));
  }());
}

}  // namespace
}  // namespace kestrune::process
