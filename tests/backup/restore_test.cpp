// run_restore in process: the checks that come before any write, the
// modes of what it writes, the output directory replaced whole or not at
// all, decryption, and the live-store install.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "age/age.h"
#include "backup/archive.h"
#include "backup/restore_command.h"
#include "fixture.h"
#include "types/error.h"

using namespace kestrune::backup;
using namespace kestrune::backup::testing;
using kestrune::types::error_chain;

namespace {

// Appends a sha256sum.txt member after the given entries, then packs them all with build_tar_gz.
// The default "computed" makes the digest archive_digest of the entries as passed, before the
// digest member is added. Any other string is stored as it is, and nullopt leaves the digest
// member out. For example, archive_of(kMembers) gives five members, the last holding
// archive_digest(kMembers).
std::string archive_of(std::vector<BackupEntry> entries, std::optional<std::string> digest = "computed") {
  if (digest) entries.push_back({"sha256sum.txt", *digest == "computed" ? archive_digest(entries) : *digest});
  return build_tar_gz(entries);
}

// Catches any exception and returns only the front of its error chain, which the tests treat as
// the outermost message. When f returns normally it gives the literal "(no error)", which the
// tests compare against to mean success.
std::string first_error(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return error_chain(std::current_exception()).front();
  }
  return "(no error)";
}

// Each Home is a fresh temporary directory with HOME set to it and KESTRUNE_CONFIG_DIR set to its
// cfg subdirectory, so a restore's audit log lands in tmp/cfg/audit.log.
struct Home {
  TempDir tmp;
  // The ScopedEnv members come after tmp because their values are built from tmp.path(), and
  // members are initialised in declaration order.
  ScopedEnv home{"HOME", tmp.path().string()};
  ScopedEnv dir{"KESTRUNE_CONFIG_DIR", (tmp / "cfg").string()};
  // Sets only the input and the output directory tmp/out. force, identity and restore_db keep
  // their defaults until a test sets them.
  RestoreOptions options(const fs::path& archive) const {
    RestoreOptions o;
    o.input = archive;
    o.outdir = tmp / "out";
    return o;
  }
};

// Four members: a nested config path, an audit log under config, and two .db names. Each holds
// short text rather than a real database, which restore accepts when no live-store install is
// asked for.
const std::vector<BackupEntry> kMembers = {
    {"data.db", "store"}, {"config/a/b.yaml", "cfg"}, {"config/audit.log", "log"}, {"audit.db", "audit"}};

}  // namespace

TEST(Restore, WritesMembersWithTheirModes) {
  Home h;
  // umask returns the mask it replaces, so it can be put back after the restore. With 022 in
  // force, a 0600 result is the mode restore chose, not one the mask produced.
  mode_t old = ::umask(022);
  write_file(h.tmp / "a.tar.gz", archive_of(kMembers));
  run_restore(h.options(h.tmp / "a.tar.gz"));
  ::umask(old);
  for (const auto& m : kMembers) {
    EXPECT_EQ(read_file(h.tmp / "out" / m.name), m.bytes) << m.name;
    // The umask would allow 0644, so this 0600 comes from restore itself.
    EXPECT_EQ(file_mode(h.tmp / "out" / m.name), 0600u) << m.name;
  }
  // The digest member is written out too, with the digest archive_of computed over kMembers.
  EXPECT_EQ(read_file(h.tmp / "out/sha256sum.txt"), archive_digest(kMembers));
  // Unlike the members, sha256sum.txt keeps the 0644 that the umask allows.
  EXPECT_EQ(file_mode(h.tmp / "out/sha256sum.txt"), 0644u);
  // The audit line goes to tmp/cfg/audit.log because of the KESTRUNE_CONFIG_DIR that Home sets.
  std::string log = read_file(h.tmp / "cfg/audit.log");
  EXPECT_NE(log.find(" restore completed input=" + (h.tmp / "a.tar.gz").string() + " outdir=" +
                     (h.tmp / "out").string() + "\n"),
            std::string::npos)
      << log;
}

TEST(Restore, ChecksComeBeforeAnyWrite) {
  // Every refused case below must fail before out/keep is touched and before any audit line is
  // written.
  const std::string digest = archive_digest(kMembers);
  std::string upper = digest;
  // The same digest with its hex letters in upper case. The "upper case" case expects it refused,
  // so the comparison is case sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two members of one name: the later one counts, for the digest too.
  std::vector<BackupEntry> later = kMembers;
  // later is kMembers with data.db's bytes replaced; its digest is the one that twice carries.
  later[0].bytes = "later";
  std::vector<BackupEntry> twice = kMembers;
  twice.push_back({"data.db", "later"});
  // twice holds data.db twice and a digest computed over the later bytes. It only verifies if the
  // second data.db replaces the first, and it is packed with nullopt because it already has its
  // digest member.
  twice.push_back({"sha256sum.txt", archive_digest(later)});
  struct Case {
    std::string name;
    std::string archive;
    // Compared as a prefix, so the cases need not spell out the whole message.
    std::string error;  // prefix of the outer error; empty: succeeds
  };
  // Adds one member named name with bytes "x" and computes a fresh digest over all of them, so
  // only the path check can refuse it.
  auto with_member = [&](const std::string& name) {
    std::vector<BackupEntry> e = kMembers;
    e.push_back({name, "x"});
    return archive_of(e);
  };
  // "no digest" reports an empty stored value beside the computed one. "flipped byte" changes one
  // letter of data.db but keeps kMembers' digest. "digest with line end" shows that a trailing
  // newline and blanks after the digest are accepted.
  const std::vector<Case> cases = {
      {"no digest", archive_of(kMembers, std::nullopt), "checksum mismatch: stored= computed=" + digest + ". The"},
      {"upper case", archive_of(kMembers, upper), "checksum mismatch: stored=" + upper},
      {"flipped byte", archive_of({{"data.db", "stOre"}, kMembers[1], kMembers[2], kMembers[3]}, digest),
       "checksum mismatch"},
      {"absolute", with_member("/x"), "refusing to extract unsafe archive member path: /x (absolute paths"},
      {"parent", with_member("../x"), "refusing to extract unsafe archive member path: ../x"},
      {"inner parent", with_member("config/../../x"), "refusing to extract unsafe archive member path: config/../../x"},
      {"digest with line end", archive_of(kMembers, digest + "\n  "), ""},
      {"leading dot", with_member("./dotted"), ""},
      {"later member wins", archive_of(twice, std::nullopt), ""},
  };
  for (const auto& c : cases) {
    // A fresh Home each time, so a case never sees the previous case's out or audit log.
    Home h;
    write_file(h.tmp / "a.tar.gz", c.archive);
    // With --force over an existing directory: a refused archive leaves it.
    write_file(h.tmp / "out/keep", "keep");
    RestoreOptions o = h.options(h.tmp / "a.tar.gz");
    // force is needed because out/keep already makes the output directory exist; without it every
    // case would fail on that check instead.
    o.force = true;
    std::string got = first_error([&] { run_restore(o); });
    if (c.error.empty()) {
      EXPECT_EQ(got, "(no error)") << c.name;
      // On success the directory is replaced whole, so keep is gone.
      EXPECT_FALSE(fs::exists(h.tmp / "out/keep")) << c.name;
      continue;
    }
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(read_file(h.tmp / "out/keep"), "keep") << c.name;
    // No audit log at all means a refused archive writes no audit line.
    EXPECT_FALSE(fs::exists(h.tmp / "cfg/audit.log")) << c.name;
  }
  // The loop only showed that these two succeed. These runs show where their contents land:
  // "./dotted" goes to out/dotted, and the later data.db's bytes are the ones written.
  Home h;
  write_file(h.tmp / "a.tar.gz", with_member("./dotted"));
  run_restore(h.options(h.tmp / "a.tar.gz"));
  EXPECT_EQ(read_file(h.tmp / "out/dotted"), "x");
  Home h2;
  write_file(h2.tmp / "a.tar.gz", archive_of(twice, std::nullopt));
  run_restore(h2.options(h2.tmp / "a.tar.gz"));
  EXPECT_EQ(read_file(h2.tmp / "out/data.db"), "later");
}

TEST(Restore, ExistingOutputDirectoryFailsBeforeReading) {
  Home h;
  fs::create_directories(h.tmp / "out");
  // missing.tar.gz does not exist, yet the error names the output directory, so the existence
  // check runs before the input is read.
  EXPECT_EQ(first_error([&] { run_restore(h.options(h.tmp / "missing.tar.gz")); }),
            "output directory " + (h.tmp / "out").string() + " already exists. Pass --force to overwrite.");
}

TEST(Restore, IdentitiesAndEncryption) {
  Home h;
  // A new X25519 identity; format_identity gives the key text written into the identity files
  // below.
  kestrune::age::X25519Identity id = kestrune::age::generate_identity();
  std::string key = kestrune::age::format_identity(id);
  std::string plain = archive_of(kMembers);
  write_file(h.tmp / "plain.tar.gz", plain);
  write_file(h.tmp / "enc.age", kestrune::age::encrypt(plain, {id.recipient()}));
  // Encrypted only to an unrelated recipient, so the key in key.txt cannot open it.
  write_file(h.tmp / "other.age", kestrune::age::encrypt(plain, {kestrune::age::generate_identity().recipient()}));
  // A hand-written header with a scrypt stanza. The case below expects it refused as
  // passphrase-encrypted before any decryption is tried.
  write_file(h.tmp / "scrypt.age",
             "age-encryption.org/v1\n-> scrypt c2FsdHNhbHRzYWx0c2FsdA 18\n"
             "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n--- AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
  // A comment line, CRLF line ends, a blank line and blanks around the key. The passing enc.age
  // case shows all of these are skipped or trimmed.
  write_file(h.tmp / "key.txt", "# created: now\r\n\r\n  " + key + "  \r\n");
  write_file(h.tmp / "comments.txt", "# nothing\n\n");
  // A valid key followed by a malformed one. The whole file is refused with a Bech32 error rather
  // than the valid key being used.
  write_file(h.tmp / "mixed.txt", key + "\nAGE-SECRET-KEY-1NOTAKEY\n");
  struct Case {
    std::string archive;
    std::optional<std::string> identity;
    std::string error;
  };
  // A plain archive with an identity fails at "create age decryptor", so an identity makes restore
  // expect age input. Encrypted input without one fails as gzip.
  const std::vector<Case> cases = {
      {"enc.age", "key.txt", ""},
      {"enc.age", std::nullopt, "gzip decompress failed"},
      {"plain.tar.gz", "key.txt", "create age decryptor"},
      {"other.age", "key.txt", "age decryption failed"},
      {"scrypt.age", "key.txt", "passphrase-encrypted age files are not supported; use a key-based recipient"},
      {"enc.age", "comments.txt", "no valid age X25519 identities found in " + (h.tmp / "comments.txt").string()},
      {"enc.age", "mixed.txt", "parse X25519 identity: invalid Bech32 encoding"},
      {"enc.age", "missing.txt", "read identity file " + (h.tmp / "missing.txt").string()},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // force is off in this loop, so the out left by the passing case must go before the next run.
    fs::remove_all(h.tmp / "out", ec);
    RestoreOptions o = h.options(h.tmp / c.archive);
    if (c.identity) o.identity = h.tmp / *c.identity;
    std::string got = first_error([&] { run_restore(o); });
    if (c.error.empty()) {
      EXPECT_EQ(got, "(no error)") << c.archive;
      EXPECT_EQ(read_file(h.tmp / "out/data.db"), "store");
    } else {
      EXPECT_EQ(got, c.error) << c.archive << " " << c.identity.value_or("-");
      // A failed decryption or identity read leaves no output directory.
      EXPECT_FALSE(fs::exists(h.tmp / "out")) << c.archive;
    }
    // No message may echo the malformed key's text from mixed.txt.
    EXPECT_EQ(got.find("NOTAKEY"), std::string::npos);
  }
}

TEST(Restore, LiveStoreInstallKeepsACompleteCopy) {
  Home h;
  fs::path target = h.tmp / "live" / "data.db";
  fs::create_directories(target.parent_path());
  {
    // A store whose last rows are only in its log, as a server that stopped
    // without a checkpoint leaves it.
    LiveStore old(target, 10, 7);
    // 10 rows are checkpointed into the file and 7 are only in the -wal file, which
    // close_leaving_log keeps.
    old.close_leaving_log();
  }
  // Checks the premise: without a non-empty log, the 17-row check below would not show the log was
  // kept.
  ASSERT_GT(fs::file_size(fs::path(target.string() + "-wal")), 0u);
  // Three checkpointed rows and no log, so the bytes read next are a whole database on their own.
  LiveStore fresh(h.tmp / "fresh.db", 3, 0);
  fresh.close();
  std::string fresh_bytes = read_file(h.tmp / "fresh.db");
  write_file(h.tmp / "a.tar.gz", archive_of({{"data.db", fresh_bytes}}));

  RestoreOptions o = h.options(h.tmp / "a.tar.gz");
  // restore_db asks for the archive's data.db to be installed at the live target as well as
  // written to out.
  o.restore_db = target;
  // Without --force the output directory is written, then the store refused.
  EXPECT_EQ(first_error([&] { run_restore(o); }).rfind("SQLite store " + target.string() + " already exists.", 0),
            0u);
  // The output directory stays written even though the install was refused.
  EXPECT_TRUE(fs::exists(h.tmp / "out/data.db"));

  o.force = true;
  run_restore(o);
  // With force the target holds exactly the archive's bytes and gets mode 0600.
  EXPECT_EQ(read_file(target), fresh_bytes);
  EXPECT_EQ(file_mode(target), 0600u);
  for (const char* companion : {"-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(target.string() + companion)) << companion;
    EXPECT_FALSE(fs::exists(target.string() + ".bak" + companion)) << companion;
  }
  // 17 is 10 rows from the old file plus 7 from its log. With no -wal beside .bak, the log's rows
  // went into the .bak file itself before it was moved aside.
  EXPECT_EQ(count_rows(target.string() + ".bak"), 17);
  // size is the byte count of the installed data.db.
  std::string log = read_file(h.tmp / "cfg/audit.log");
  EXPECT_NE(log.find(" restore wrote SQLite store target=" + target.string() + " size=" +
                     std::to_string(fresh_bytes.size()) + "\n"),
            std::string::npos);

  // Over a file that is not a database, what lies beside it belonged to no
  // store: nothing travels with the copy, nothing is left beside either.
  write_file(target, "not a database, only text\n");
  // A -shm of 32768 zero bytes and a short -wal, neither belonging to any store.
  write_file(target.string() + "-shm", std::string(32768, '\0'));
  write_file(target.string() + "-wal", "stale");
  run_restore(o);
  EXPECT_EQ(read_file(target), fresh_bytes);
  // The text file becomes .bak unchanged, and the .bak from the previous run is replaced.
  EXPECT_EQ(read_file(target.string() + ".bak"), "not a database, only text\n");
  for (const char* companion : {"-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(target.string() + companion)) << companion;
    EXPECT_FALSE(fs::exists(target.string() + ".bak" + companion)) << companion;
  }

  // An archive without data.db fails after the output directory is written.
  write_file(h.tmp / "b.tar.gz", archive_of({{"config/x", "x"}}));
  o.input = h.tmp / "b.tar.gz";
  // No data.db entry fails only after out is written, which the next line shows.
  EXPECT_EQ(first_error([&] { run_restore(o); }).rfind("archive has no data.db entry", 0), 0u);
  EXPECT_EQ(read_file(h.tmp / "out/config/x"), "x");
  // A target that does not exist yet is created with its directory, which
  // is the owner's alone like the store opener's.
  fs::path created = h.tmp / "new/dir/data.db";
  const mode_t old_umask = ::umask(022);
  // Called directly, outside run_restore. The umask 022 would give 0755 directories, so the 0700
  // below comes from install_restored_db.
  install_restored_db(fresh_bytes, created, false);
  ::umask(old_umask);
  EXPECT_EQ(read_file(created), fresh_bytes);
  EXPECT_EQ(file_mode(created), 0600u);
  EXPECT_EQ(file_mode(h.tmp / "new"), 0700u);
  EXPECT_EQ(file_mode(h.tmp / "new/dir"), 0700u);
}

namespace {

// Names beside the output directory that a restore made and must not leave.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  // Looks only at names starting ".tmp". The tests call it on the parent of out, where restore
  // builds its new folder.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Like first_error, but returns the whole chain, outermost message first. An empty vector means
// success.
std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return error_chain(std::current_exception());
  }
  return {};
}

}  // namespace

// The output directory changes only once the new one is complete: the new
// folder moves in whole, with the mode an ordinary mkdir gives; when it
// cannot, the earlier directory is put back (or a folder made meanwhile
// stays), and nothing is left beside it either way.
TEST(Restore, OutputDirectoryIsReplacedWholeOrNotAtAll) {
  // What stands at the output path before the restore: nothing, a real folder, a plain file, or a
  // symlink to the folder elsewhere.
  enum class Before { nothing, folder, file, link_to_folder };
  struct Case {
    std::string name;
    Before before;
    bool force;
    // Run with the filled folder before it moves into place.
    std::function<void(const fs::path& filled, const fs::path& out)> meddle;
    std::vector<std::string> error;  // the chain; empty: succeeds
  };
  // "cannot move in" deletes the filled folder, so the move fails with ENOENT and the earlier
  // folder comes back. "made meanwhile" creates out with a file in it, so the move fails with
  // EEXIST and that folder stays.
  const std::vector<Case> cases = {
      {"new", Before::nothing, false, {}, {}},
      {"over a folder", Before::folder, true, {}, {}},
      {"over a file", Before::file, true, {}, {}},
      {"over a link to a folder", Before::link_to_folder, true, {}, {}},
      {"the new folder cannot move in", Before::folder, true,
       [](const fs::path& filled, const fs::path&) { fs::remove_all(filled); },
       {"create output dir {out}", "No such file or directory (os error 2)"}},
      {"a folder made meanwhile", Before::nothing, false,
       [](const fs::path&, const fs::path& out) { write_file(out / "theirs", "theirs"); },
       {"create output dir {out}", "File exists (os error 17)"}},
  };
  // Under umask 022 an ordinary mkdir gives 0755, the mode the hook and the success check expect.
  const mode_t old_umask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    const fs::path out = h.tmp / "out";
    write_file(h.tmp / "a.tar.gz", archive_of(kMembers));
    // The link target's contents must survive when a link at out is replaced.
    write_file(h.tmp / "elsewhere/kept", "kept");
    switch (c.before) {
      case Before::nothing: break;
      case Before::folder: write_file(out / "earlier", "earlier"); break;
      case Before::file: write_file(out, "a file"); break;
      case Before::link_to_folder: fs::create_directory_symlink(h.tmp / "elsewhere", out); break;
    }
    RestoreOptions o = h.options(h.tmp / "a.tar.gz");
    o.force = c.force;
    RestoreHooks hooks;
    fs::path seen;
    hooks.before_move_into_place = [&](const fs::path& filled) {
      seen = filled;
      // The filled folder is built beside out, in out's parent directory, so moving it into place
      // stays on one file system.
      EXPECT_EQ(filled.parent_path(), h.tmp.path());
      EXPECT_EQ(file_mode(filled), 0755u);
      if (c.meddle) c.meddle(filled, out);
    };
    std::vector<std::string> chain = chain_of([&] { run_restore(o, hooks); });
    std::vector<std::string> expected;
    for (std::string e : c.error) {
      // Puts the real output path in place of {out}, five characters long, in each expected
      // message.
      if (e.find("{out}") != std::string::npos) e.replace(e.find("{out}"), 5, out.string());
      expected.push_back(e);
    }
    EXPECT_EQ(chain, expected);
    // The hook runs in every case, the failing ones included, so each failure happened at the
    // move.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(temporaries_in(h.tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(read_file(h.tmp / "elsewhere/kept"), "kept");
    if (c.error.empty()) {
      // symlink_status, so the link case must end with a real directory rather than the link.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(out)));
      EXPECT_EQ(file_mode(out), 0755u);
      for (const auto& m : kMembers) EXPECT_EQ(read_file(out / m.name), m.bytes) << m.name;
      EXPECT_FALSE(fs::exists(out / "earlier"));
      continue;
    }
    if (c.before == Before::folder) {
      EXPECT_EQ(read_file(out / "earlier"), "earlier");
      // Exactly one entry, so nothing from the new folder was mixed into the earlier one.
      EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    } else {
      EXPECT_EQ(read_file(out / "theirs"), "theirs");
      // Only the other party's file: the folder made meanwhile is left as it was.
      EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    }
  }
  ::umask(old_umask);
}

// With the new folder in place, what of the earlier one cannot be removed
// (here a file system mounted inside it) is reported, and stays beside it
// under its temporary name.
TEST(Restore, EarlierDirectoryThatCannotBeRemoved) {
  Home h;
  const fs::path out = h.tmp / "out";
  write_file(h.tmp / "a.tar.gz", archive_of(kMembers));
  fs::create_directories(out / "mounted");
  // Mounting needs privileges the test may not have, so it is skipped rather than failed.
  if (::mount("tmpfs", (out / "mounted").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
  }
  // Wherever the mount ends up, it goes before the directory is removed.
  struct Unmount {
    std::vector<fs::path> at;
    ~Unmount() {
      for (const auto& p : at) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount{{out / "mounted"}};
  RestoreOptions o = h.options(h.tmp / "a.tar.gz");
  o.force = true;
  std::vector<std::string> chain = chain_of([&] { run_restore(o); });
  // The message names out, though the earlier directory already sits under its temporary name when
  // its removal fails.
  EXPECT_EQ(chain, (std::vector<std::string>{"remove existing dir " + out.string(),
                                             "Device or resource busy (os error 16)"}));
  // The new contents are in place even though the call threw.
  for (const auto& m : kMembers) EXPECT_EQ(read_file(out / m.name), m.bytes) << m.name;
  std::vector<std::string> left = temporaries_in(h.tmp.path());
  // The one leftover is the earlier directory, moved aside under a .tmp name with the mount still
  // inside it.
  ASSERT_EQ(left.size(), 1u);
  // The mount travelled with the renamed directory, so its new path is added for the destructor to
  // detach.
  unmount.at.push_back(h.tmp / left[0] / "mounted");
  EXPECT_TRUE(fs::is_directory(h.tmp / left[0] / "mounted"));
}
