// A backup ended by SIGINT or SIGTERM: whenever the signal comes, the
// process ends as the signal would and leaves no snapshot, snapshot
// journal or temporary file. Each case forks a child that runs the backup
// and holds it at a named step (a hook) until the signal is being handled;
// the child tells the test when it is there. Then the registration that
// also clears up a backup's other ways out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

#include "backup/backup_command.h"
#include "fixture.h"
#include "types/interrupt_cleanup.h"

namespace backup_interrupt_test {

using namespace kestrune::backup;
using namespace kestrune::backup::testing;

// Names in `dir` that a backup made and must not leave.
std::set<std::string> leftovers_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".kestrune-backup-") || name.starts_with(".tmp")) out.insert(name);
  }
  return out;
}

// Whether VACUUM INTO has begun writing: the snapshot has grown or its
// journal is there.
bool snapshot_being_written(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(".kestrune-backup-")) continue;
    std::error_code ec;
    if (name.ends_with("-journal") || fs::file_size(e.path(), ec) > 0) return true;
  }
  return false;
}

const char* step_name(BackupStep step) {
  switch (step) {
    case BackupStep::SnapshotCreated: return "snapshot created";
    case BackupStep::Snapshotting: return "snapshotting";
    case BackupStep::SnapshotWritten: return "snapshot written";
    case BackupStep::OutputWritten: return "output written";
  }
  return "?";
}

TEST(BackupInterrupt, NothingIsLeftWhereverTheSignalComes) {
  TempDir tmp;
  const fs::path config = tmp / "cfg";
  ScopedEnv home{"HOME", tmp.path().string()};
  ScopedEnv config_dir{"KESTRUNE_CONFIG_DIR", config.string()};
  fs::create_directories(config);
  const fs::path store_dir = tmp / "store";
  const fs::path out_dir = tmp / "out";
  fs::create_directories(store_dir);
  fs::create_directories(out_dir);
  {
    // Rows enough for VACUUM INTO to be seen writing before it ends.
    LiveStore store(store_dir / "data.db", 5000, 0);
  }
  const fs::path out = out_dir / "b.tar.gz";
  write_file(out, "the backup before");

  struct Case {
    BackupStep step;
    int signal;
  };
  const Case cases[] = {
      {BackupStep::SnapshotCreated, SIGINT},
      {BackupStep::Snapshotting, SIGTERM},
      {BackupStep::Snapshotting, SIGINT},
      {BackupStep::SnapshotWritten, SIGINT},
      {BackupStep::OutputWritten, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(step_name(c.step)) + ", signal " + std::to_string(c.signal));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      BackupHooks hooks;
      bool paused = false;
      hooks.at_step = [&](BackupStep step) {
        if (step != c.step || paused) return;
        if (step == BackupStep::Snapshotting && !snapshot_being_written(store_dir)) return;
        paused = true;
        (void)!::write(ready[1], "p", 1);
        kestrune::types::wait_for_interrupt();
      };
      try {
        run_backup(out, (store_dir / "data.db").string(), std::nullopt, hooks);
      } catch (...) {
        ::_exit(98);
      }
      ::_exit(99);  // ran to its end: the step was never reached
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    EXPECT_EQ(n, 1) << "the child ended before the step";
    if (n == 1) ::kill(pid, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
        << "exited " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(leftovers_in(store_dir), std::set<std::string>{});
    EXPECT_EQ(leftovers_in(out_dir), std::set<std::string>{});
    EXPECT_EQ(read_file(out), "the backup before");
  }
}

}  // namespace backup_interrupt_test

namespace backup_interrupt_test {

// The registration the snapshot's clean-up rests on: with OnRelease::remove
// its paths go when it does (destroyed or assigned over), never when it is
// only moved, with or without an interrupt scope; the default keeps them.
TEST(InterruptRemoval, RemovesItsPathsOnReleaseOnlyWhenAsked) {
  using kestrune::types::InterruptRemoval;
  using kestrune::types::OnRelease;
  for (bool scope : {false, true}) {
    SCOPED_TRACE(scope ? "in a scope" : "without a scope");
    TempDir tmp;
    std::optional<kestrune::types::InterruptCleanup> cleanup;
    if (scope) cleanup.emplace();
    for (const char* name : {"kept", "removed-a", "removed-b", "assigned"}) write_file(tmp / name, name);
    {
      InterruptRemoval kept;
      InterruptRemoval removed;
      InterruptRemoval assigned;
      {
        std::unique_lock hold = kestrune::types::hold_interrupt_cleanup();
        kept = InterruptRemoval(hold, {tmp / "kept"});
        removed = InterruptRemoval(hold, {tmp / "removed-a", tmp / "removed-b"}, OnRelease::remove);
        assigned = InterruptRemoval(hold, {tmp / "assigned"}, OnRelease::remove);
      }
      InterruptRemoval moved = std::move(removed);
      EXPECT_TRUE(fs::exists(tmp / "removed-a"));
      assigned = InterruptRemoval();
      EXPECT_FALSE(fs::exists(tmp / "assigned"));
      EXPECT_TRUE(fs::exists(tmp / "removed-b"));
    }
    EXPECT_TRUE(fs::exists(tmp / "kept"));
    EXPECT_FALSE(fs::exists(tmp / "removed-a"));
    EXPECT_FALSE(fs::exists(tmp / "removed-b"));
  }
}

}  // namespace backup_interrupt_test
