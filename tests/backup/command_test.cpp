// `kestrune backup` and `kestrune restore` end to end, with GNU tar,
// sqlite3 and the age tool (Debian's age 1.1.1) as the other side.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/run_binary.h"
#include "fixture.h"
#include "repl/tmux.h"

using namespace kestrune::backup::testing;
using kestrune::testing::run_capture;
using kestrune::testing::run_kestrune;
using kestrune::testing::RunOptions;
using kestrune::testing::shell_quote;
using kestrune::testing::sqlite3_output;
using kestrune::testing::Tmux;

namespace {

// A home whose configuration directory holds the store (with rows still in
// its log while `store` is open), a subdirectory, a path over 100 bytes and
// an audit database.
struct CommandHome {
  TempDir tmp;
  fs::path config = tmp / "cfg";
  fs::path db = config / "data.db";
  // The member name of the skill file written in the constructor; over 100 bytes, so GNU tar must
  // read the long-name entry.
  std::string long_member = "config/skills/" + std::string(100, 'k') + "/SKILL.md";
  // Optional so a test can close the store with reset() before restoring or handing it to another
  // process.
  std::optional<LiveStore> store;

  CommandHome() {
    write_file(config / "skills" / std::string(100, 'k') / "SKILL.md", "# skill\n");
    write_file(config / "config.yaml", "server:\n  port: 8080\n");
    write_file(config / "audit.db", "audit");
    // The counts 20 and 5 make the 25 rows that the snapshot and restore checks expect.
    store.emplace(db, 20, 5);
  }
  // HOME and the configuration directory both point into tmp, and commands run there.
  RunOptions env() const {
    RunOptions o;
    o.env = {{"HOME", tmp.path().string()}, {"KESTRUNE_CONFIG_DIR", config.string()}};
    o.working_dir = tmp.path().string();
    return o;
  }
  std::string path(const std::string& name) const { return (tmp / name).string(); }
  // Runs a shell command inside tmp with the path quoted and returns its captured output.
  std::string sh(const std::string& command) const { return run_capture("cd " + shell_quote(tmp.path().string()) + " && " + command); }
};

// A public key from an age-keygen key file.
std::string public_key_of(const std::string& key_file) {
  // 14 is the length of "# public key: "; the key is the rest of that line.
  std::string key = read_file(key_file);
  size_t at = key.find("# public key: ");
  return key.substr(at + 14, key.find('\n', at) - at - 14);
}

}  // namespace

TEST(BackupCommand, ArchiveIsReadableByTheStandardTools) {
  CommandHome s;
  auto r = run_kestrune({"backup", "--out", s.path("b.tar.gz"), "--database-url", "sqlite://" + s.db.string()}, s.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "backup written to " + s.path("b.tar.gz") + "\n");
  EXPECT_EQ(file_mode(s.path("b.tar.gz")), 0600u);
  // The written file starts with the same fixed gzip header that gzip_compress produces.
  EXPECT_EQ(read_file(s.path("b.tar.gz")).substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  std::string listing = s.sh("tar tzvf b.tar.gz");
  // The leading space tells the top-level audit.db apart from config/audit.db in the listing.
  const std::vector<std::string> members = {" data.db\n",        " " + s.long_member + "\n", " config/config.yaml\n",
                                            " config/audit.db\n", " audit.db\n",                 " sha256sum.txt\n"};
  for (const std::string& member : members) {
    EXPECT_NE(listing.find(member), std::string::npos) << member << listing;
  }
  // The store's own files are not copied into config/.
  EXPECT_EQ(listing.find("config/data.db"), std::string::npos) << listing;
  // Every member is the owner's alone, also once a standard tool unpacks it.
  EXPECT_NE(listing.find("-rw-------"), std::string::npos) << listing;
  // No member may grant group read.
  EXPECT_EQ(listing.find("-rw-r"), std::string::npos) << listing;
  EXPECT_EQ(file_mode(s.config / "audit.log"), 0600u);

  // The digest recomputed from the extracted members by a shell script.
  s.sh("mkdir x && umask 022 && tar xzf b.tar.gz -C x");
  for (const char* member : {"data.db", "audit.db", "config/config.yaml", "sha256sum.txt"}) {
    EXPECT_EQ(file_mode(s.tmp / "x" / member), 0600u) << member;
  }
  // Byte-order sort with LC_ALL=C, one "name NUL hex newline" line per file, then SHA-256 over all
  // the lines: the digest rule rebuilt with shell tools.
  std::string recomputed = s.sh(
      "cd x && find . -type f ! -name sha256sum.txt | sed 's|^\\./||' | LC_ALL=C sort | "
      "while IFS= read -r n; do printf '%s\\0%s\\n' \"$n\" \"$(sha256sum < \"$n\" | cut -c1-64)\"; done | "
      "sha256sum | cut -c1-64");
  // cut ends its output with a newline and the digest file has none, hence the added "\n".
  EXPECT_EQ(recomputed, read_file(s.tmp / "x/sha256sum.txt") + "\n");

  // The snapshot holds the rows still in the live log, and is sound.
  EXPECT_GT(fs::file_size(s.db.string() + "-wal"), 0u);
  EXPECT_EQ(sqlite3_output((s.tmp / "x/data.db").string(), "PRAGMA integrity_check; SELECT count(*) FROM t;"),
            "ok\n25\n");
}

TEST(BackupCommand, EncryptedRoundTripsWithTheAgeTool) {
  CommandHome s;
  s.sh("age-keygen -o key.txt 2>/dev/null; age-keygen -o other.txt 2>/dev/null");
  std::string pub = public_key_of(s.path("key.txt"));
  // An upper-case key, a CRLF ending, indented comments and blank lines must all be accepted in
  // the recipients file.
  std::string upper = pub;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(s.tmp / "recipients.txt",
             "# backup keys\n\n" + public_key_of(s.path("other.txt")) + "\n  # mine, upper case\n" + upper + "\r\n");

  auto r = run_kestrune({"backup", "--out", s.path("b.tar.gz"), "--database-url", s.db.string(), "--encrypt",
                         s.path("recipients.txt")},
                        s.env());
  ASSERT_EQ(r.status, 0) << r.err;
  // Encrypting writes to the .age path and leaves no plain archive behind.
  EXPECT_EQ(r.out, "backup written to " + s.path("b.tar.gz.age") + "\n");
  EXPECT_FALSE(fs::exists(s.tmp / "b.tar.gz"));
  EXPECT_EQ(file_mode(s.path("b.tar.gz.age")), 0600u);
  std::string listing = s.sh("age -d -i key.txt b.tar.gz.age | tar tzf -");
  EXPECT_NE(listing.find("sha256sum.txt\n"), std::string::npos) << listing;

  // A plain archive encrypted by the tool restores with our identity reader,
  // into the live store once the writer has gone.
  ASSERT_EQ(run_kestrune({"backup", "--out", s.path("p.tar.gz"), "--database-url", s.db.string()}, s.env()).status, 0);
  s.sh("age -r " + pub + " -o tool.age p.tar.gz");
  // Closing the first store before the restore so the restore command can run without another open
  // handle.
  s.store.reset();
  fs::path live = s.tmp / "live" / "data.db";
  fs::create_directories(live.parent_path());
  {
    // A second store closed with its log still present, so the restore must deal with the -wal
    // file.
    LiveStore old(live, 4, 3);
    old.close_leaving_log();
  }
  // --force allows replacing the existing store at --restore-db.
  r = run_kestrune({"restore", "--in", s.path("tool.age"), "--identity", s.path("key.txt"), "--outdir",
                    s.path("r"), "--restore-db", live.string(), "--force"},
                   s.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "restore complete\n");
  EXPECT_EQ(file_mode(s.tmp / "r/data.db"), 0600u);
  EXPECT_EQ(file_mode(s.tmp / "r/audit.db"), 0600u);
  EXPECT_EQ(file_mode(s.tmp / "r/config/config.yaml"), 0600u);
  EXPECT_EQ(file_mode(live), 0600u);
  // No -wal or -shm file may remain beside the restored store.
  EXPECT_FALSE(fs::exists(live.string() + "-wal"));
  EXPECT_FALSE(fs::exists(live.string() + "-shm"));
  // The replaced store is kept as ".bak" and still holds its 4 + 3 rows.
  EXPECT_EQ(sqlite3_output(live.string() + ".bak", "SELECT count(*) FROM t;"), "7\n");
  EXPECT_EQ(sqlite3_output(live.string(), "SELECT count(*) FROM t;"), "25\n");
  std::string log = read_file(s.config / "audit.log");
  // Each of the three steps leaves its own line in the audit log.
  for (const char* line : {" backup created path=", " restore wrote SQLite store target=", " restore completed input="}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(BackupCommand, PassphraseArchiveIsRefused) {
  CommandHome s;
  // The store is closed before the backup in this test.
  s.store.reset();
  ASSERT_EQ(run_kestrune({"backup", "--out", s.path("b.tar.gz"), "--database-url", s.db.string()}, s.env()).status, 0);
  s.sh("age-keygen -o key.txt 2>/dev/null");
  // age reads a passphrase only from a terminal.
  Tmux term("cd " + shell_quote(s.tmp.path().string()) + " && age -p -o p.age b.tar.gz", {});
  ASSERT_TRUE(term.wait_for("passphrase"));
  term.type("correct horse battery staple");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_for("Confirm"));
  term.type("correct horse battery staple");
  term.keys("Enter");
  // On a non-zero exit the terminal screen is printed to show what age reported.
  ASSERT_EQ(term.wait_exit(), 0) << term.screen();
  auto r = run_kestrune(
      {"restore", "--in", s.path("p.age"), "--identity", s.path("key.txt"), "--outdir", s.path("r")}, s.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("passphrase-encrypted age files are not supported; use a key-based recipient"),
            std::string::npos)
      << r.err;
  // The refusal happens before the output directory is created.
  EXPECT_FALSE(fs::exists(s.tmp / "r"));
}

TEST(BackupCommand, RestoreRefusesAStoreAnotherProcessHolds) {
  CommandHome s;
  ASSERT_EQ(run_kestrune({"backup", "--out", s.path("b.tar.gz"), "--database-url", s.db.string()}, s.env()).status, 0);
  s.store.reset();
  // sqlite3 opens the store, answers once, and then sits idle holding it.
  std::string answered = s.path("answered");
  // Opened for writing: the test feeds SQL to sqlite3's input while its output goes to a file, and
  // keeping the pipe open keeps sqlite3 running with the store open.
  FILE* holder = ::popen(("sqlite3 " + shell_quote(s.db.string()) + " > " + shell_quote(answered)).c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fputs("SELECT count(*) FROM t;\n", holder);
  std::fflush(holder);
  // Polls every 50 ms, at most 1200 times, about 60 seconds, for the answer to appear.
  for (int i = 0; i < 1200 && read_file(answered).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(read_file(answered), "25\n");
  // The store's bytes are saved to prove the refused restore leaves it untouched.
  std::string before = read_file(s.db);

  auto r = run_kestrune({"restore", "--in", s.path("b.tar.gz"), "--outdir", s.path("r"), "--restore-db",
                         s.db.string(), "--force"},
                        s.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SQLite store " + s.db.string() + " is in use by another process"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(s.db), before);
  // Neither a ".bak" copy nor the output directory may be created.
  EXPECT_FALSE(fs::exists(s.db.string() + ".bak"));
  EXPECT_FALSE(fs::exists(s.tmp / "r"));
  // ".quit" ends sqlite3, and pclose waits for it to exit.
  std::fputs(".quit\n", holder);
  ::pclose(holder);
}
