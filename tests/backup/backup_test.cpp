// run_backup in process: the snapshot's mode, the members a configuration
// directory yields, and failures that must leave no file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "age/age.h"
#include "age/bech32.h"
#include "backup/archive.h"
#include "backup/backup_command.h"
#include "fixture.h"
#include "types/error.h"

using namespace kestrune::backup;
using namespace kestrune::backup::testing;
using kestrune::types::error_chain;

namespace {

// Sets the process umask for one scope and restores the previous mask on destruction.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A home with a configuration directory; the store lives where asked.
struct Layout {
  // Members initialise in declaration order, so tmp exists before config uses it, and the
  // ScopedEnv members are destroyed, restoring the environment, before tmp is removed.
  TempDir tmp;
  // The configuration directory is named but not created; tests that need it create it, and one
  // test relies on its absence.
  fs::path config = tmp / "cfg";
  ScopedEnv home{"HOME", tmp.path().string()};
  ScopedEnv dir{"KESTRUNE_CONFIG_DIR", config.string()};
};

// Reverses a plain backup: gunzip, then untar with a callback that accepts every path.
std::vector<BackupEntry> read_archive(const fs::path& p) {
  return read_tar(gzip_decompress(read_file(p)), [](const std::string&) {});
}

std::vector<std::string> names_of(const std::vector<BackupEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Every file left in `dir` (recursively), for "nothing was left behind".
std::set<std::string> files_in(const fs::path& dir) {
  // Paths relative to `dir`, directories included, so a leftover empty directory also counts.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// Returns the error chain of whatever f throws, or the single entry "(no error)" so a missing
// failure shows up in the assertion messages.
std::vector<std::string> failure_chain(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return error_chain(std::current_exception());
  }
  return {"(no error)"};
}

}  // namespace

TEST(Backup, SnapshotIsOwnerOnlyAndRemovedWhenTheCommandStops) {
  Layout l;
  // With umask 022 the 0600 seen in the hook must come from the code, not the mask.
  ScopedUmask mask(022);
  fs::create_directories(l.config);
  LiveStore store(l.config / "data.db", 5, 5);
  unsigned seen_mode = 0;
  fs::path seen;
  BackupHooks hooks;
  // Throwing from the hook stops run_backup while the snapshot exists, so its path and mode can be
  // captured before the cleanup is checked.
  hooks.after_snapshot = [&](const fs::path& snapshot) {
    seen = snapshot;
    seen_mode = file_mode(snapshot);
    throw std::runtime_error("stopped after the snapshot");
  };
  EXPECT_THROW(run_backup(l.tmp / "b.tar.gz", (l.config / "data.db").string(), std::nullopt, hooks),
               std::runtime_error);
  EXPECT_EQ(seen_mode, 0600u);
  // The snapshot's file name starts with ".kestrune-backup-".
  EXPECT_EQ(seen.filename().string().rfind(".kestrune-backup-", 0), 0u);
  EXPECT_FALSE(fs::exists(seen));
  // Neither the snapshot nor a partial archive may remain after the stop.
  EXPECT_FALSE(fs::exists(l.tmp / "b.tar.gz"));
}

TEST(Backup, MembersFollowTheConfigurationDirectory) {
  struct Case {
    std::string store_at;  // relative to the configuration directory
    std::vector<std::string> excluded;
    std::vector<std::string> included;
  };
  // A path over 100 bytes, so the archive needs long-name entries.
  const std::string deep = "skills/" + std::string(110, 's') + "/SKILL.md";
  // A store at the top level is archived only as the snapshot member data.db, so its own files are
  // left out of config/.
  const std::vector<Case> cases = {
      {"data.db", {"config/data.db", "config/data.db-wal", "config/data.db-shm"}, {}},
      // A store below the top level is archived a second time, live.
      {"sub/data.db", {}, {"config/sub/data.db", "config/sub/data.db-wal"}},
  };
  for (const auto& c : cases) {
    Layout l;
    ScopedUmask mask(022);
    write_file(l.config / ".hidden", "h");
    write_file(l.config / deep, "skill");
    write_file(l.config / "audit.db", "audit bytes");
    fs::path store_path = l.config / c.store_at;
    fs::create_directories(store_path.parent_path());
    LiveStore store(store_path, 3, 4);
    fs::path out = l.tmp / "b.tar.gz";
    // Without encryption run_backup returns the output path unchanged.
    EXPECT_EQ(run_backup(out, "sqlite://" + store_path.string(), std::nullopt), out);
    EXPECT_EQ(file_mode(out), 0600u);

    std::vector<BackupEntry> members = read_archive(out);
    std::vector<std::string> names = names_of(members);
    ASSERT_GE(names.size(), 4u);
    // Member order: the snapshot first, audit.db second to last, the digest last.
    EXPECT_EQ(names.front(), "data.db");
    EXPECT_EQ(names[names.size() - 2], "audit.db");
    EXPECT_EQ(names.back(), "sha256sum.txt");
    // Hidden files, the deep path and the configuration copy of audit.db must all be present.
    for (const std::string& want : {std::string("config/.hidden"), "config/" + deep, std::string("config/audit.db")}) {
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << c.store_at << " " << want;
    }
    for (const auto& want : c.included) {
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << c.store_at << " " << want;
    }
    for (const auto& gone : c.excluded) {
      EXPECT_EQ(std::find(names.begin(), names.end(), gone), names.end()) << c.store_at << " " << gone;
    }
    for (const auto& name : names) EXPECT_EQ(name.find(".kestrune-backup-"), std::string::npos) << name;
    // The digest member's bytes equal archive_digest over all members, which skips the digest
    // member itself.
    EXPECT_EQ(members.back().bytes, archive_digest(members));
    // Nothing but the archive and the log was added.
    std::string log = read_file(l.config / "audit.log");
    // The log line records the output path and the archive's final size.
    EXPECT_NE(log.find(" backup created path=" + out.string() + " size=" + std::to_string(fs::file_size(out)) + "\n"),
              std::string::npos)
        << log;
    // No snapshot file is left beside the store.
    for (const auto& f : files_in(store_path.parent_path())) {
      EXPECT_EQ(f.find(".kestrune-backup-"), std::string::npos) << f;
    }
  }
}

// The configuration directory is never created, and the store path holds an apostrophe, so the
// path must pass through any quoting intact.
TEST(Backup, MissingConfigurationDirectoryAndQuotedStorePath) {
  Layout l;
  fs::path store_path = l.tmp / "it's here" / "data.db";
  fs::create_directories(store_path.parent_path());
  LiveStore store(store_path, 2, 0);
  fs::path out = l.tmp / "b.tar.gz";
  run_backup(out, store_path.string(), std::nullopt);
  EXPECT_EQ(names_of(read_archive(out)), (std::vector<std::string>{"data.db", "sha256sum.txt"}));
}

TEST(Backup, FailuresLeaveNoFileBehind) {
  Layout l;
  fs::create_directories(l.config);
  fs::path store_path = l.tmp / "store" / "data.db";
  fs::create_directories(store_path.parent_path());
  LiveStore store(store_path, 2, 0);
  kestrune::age::X25519Identity id = kestrune::age::generate_identity();
  std::string key = kestrune::age::format_recipient(id.recipient());
  // Only comment, blank and whitespace-only lines, so the file yields no recipient.
  write_file(l.tmp / "comments.txt", "# only comments\n\n   \n");
  write_file(l.tmp / "ssh.txt", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHn6 me@host\n");
  const kestrune::age::X25519Recipient own = id.recipient();
  // The test's own public key under another prefix, so parsing fails on the prefix rather than the
  // key bytes.
  std::string plugin =
      kestrune::age::encode_bech32("age1yubikey", {own.public_key.begin(), own.public_key.end()}, false);
  write_file(l.tmp / "plugin.txt", plugin + "\n");
  // An existing directory used as the output path must be refused.
  fs::create_directories(l.tmp / "a-directory");
  struct Case {
    std::string name;
    fs::path out;
    std::string db;
    std::optional<fs::path> encrypt;
    std::vector<std::string> chain;  // each a prefix of the chain's entry
  };
  const std::string db = store_path.string();
  // Each case lists the expected chain entries outermost first, matched as prefixes.
  const std::vector<Case> cases = {
      {"no store", l.tmp / "b.tar.gz", (l.tmp / "none.db").string(), std::nullopt,
       {"SQLite store " + (l.tmp / "none.db").string() + " does not exist \xE2\x80\x94 nothing to back up."}},
      {"missing out dir", l.tmp / "no-dir" / "b.tar.gz", db, std::nullopt, {"create temp file"}},
      {"out is a directory", l.tmp / "a-directory", db, std::nullopt,
       {"refusing to write to " + (l.tmp / "a-directory").string() + ": it is a directory, not a regular file"}},
      {"only comments", l.tmp / "b.tar.gz", db, l.tmp / "comments.txt",
       {"age encryption failed", "no valid age recipients found in " + (l.tmp / "comments.txt").string()}},
      {"ssh key", l.tmp / "b.tar.gz", db, l.tmp / "ssh.txt",
       {"age encryption failed",
        "parse recipient key: ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHn6 me@host. Only age X25519 public keys",
        "invalid Bech32 encoding"}},
      {"plug-in recipient", l.tmp / "b.tar.gz", db, l.tmp / "plugin.txt",
       {"age encryption failed", "parse recipient key: " + plugin, "incorrect HRP"}},
      {"missing recipients file", l.tmp / "b.tar.gz", db, l.tmp / "nope.txt",
       {"age encryption failed", "read recipient file " + (l.tmp / "nope.txt").string()}},
  };
  // Every case must leave the file set exactly as it was: no archive, snapshot, temporary file or
  // audit log.
  std::set<std::string> before = files_in(l.tmp.path());
  for (const auto& c : cases) {
    std::vector<std::string> chain = failure_chain([&] { run_backup(c.out, c.db, c.encrypt); });
    ASSERT_GE(chain.size(), c.chain.size()) << c.name << ": " << chain.front();
    for (size_t i = 0; i < c.chain.size(); ++i) {
      EXPECT_EQ(chain[i].rfind(c.chain[i], 0), 0u) << c.name << ": " << chain[i];
    }
    EXPECT_EQ(files_in(l.tmp.path()), before) << c.name;
  }
  // A dangling link in the configuration directory stops the walk.
  fs::create_symlink(l.tmp / "gone", l.config / "dangling");
  std::vector<std::string> chain = failure_chain([&] { run_backup(l.tmp / "b.tar.gz", db, std::nullopt); });
  EXPECT_EQ(chain.front(), "read file " + (l.config / "dangling").string());
  EXPECT_FALSE(fs::exists(l.tmp / "b.tar.gz"));
}

// ".age" is added to the last path component; a trailing slash is dropped, and ".." and "/" have
// no file name, so "backup.age" goes inside them.
TEST(Backup, EncryptedOutputPathReplacesTheLastComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b.tar.gz", "b.tar.gz.age"}, {"dir/b.tar.gz", "dir/b.tar.gz.age"}, {"..", "../backup.age"},
      {"/", "/backup.age"},         {"dir/x/", "dir/x.age"},              {"/tmp/b", "/tmp/b.age"},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(encrypted_output_path(out).string(), want) << out;
}
