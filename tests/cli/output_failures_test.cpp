// Output that does not arrive is never a success: every command family run
// as a program with standard output on /dev/full or a closed pipe, its file
// outputs under a file-size limit or on a full file system, and outputs that
// are not regular files. Each row checks the status, the error line with
// its system reason, and that the target is as it was (content and type).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audit/compliance.h"
#include "http/fixture_server.h"
#include "repositories/store_and_lock_probe.h"
#include "run_binary.h"
#include "storage/scoped_fixtures.h"
#include "types/time.h"

namespace output_failures_test {

namespace fs = std::filesystem;
using kestrune::fixture::FixtureServer;
using kestrune::fixture::ScriptedResponse;
using kestrune::testing::RunOptions;
using kestrune::testing::RunResult;

constexpr const char* kStdoutFull = "Error: write to standard output: No space left on device (os error 28)\n";
constexpr const char* kTooLarge = "File too large (os error 27)";
constexpr const char* kNoSpace = "No space left on device (os error 28)";

constexpr const char* kEvalCase = R"(id: {}
input_messages:
  - role: user
    content: hi
mock_script:
  turns:
    - text: Hello there
assertions:
  - kind: final_message_contains
    text: Hello
)";

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// What is at a path, as lstat sees it: type, permission bits, link text or
// content.
std::string state_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  std::string mode = " mode " + std::to_string(st.st_mode & 07777);
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(p).string();
  if (S_ISFIFO(st.st_mode)) return "fifo" + mode;
  if (S_ISDIR(st.st_mode)) {
    std::string out = "dir" + mode;
    for (const auto& e : fs::directory_iterator(p)) out += "\n  " + e.path().filename().string() + ": " + state_of(e.path());
    return out;
  }
  if (S_ISREG(st.st_mode)) return "file" + mode + ": " + kestrune::testing::slurp(p.string());
  return "other";
}

// Temporary files an output left in `dir`.
std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().string());
  }
  return out;
}

std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string bundle_json(int rows) {
  namespace audit = kestrune::audit;
  audit::ComplianceBundle b;
  b.header.tenant_id = "t";
  b.header.window = {*kestrune::types::parse_rfc3339("2026-01-01T00:00:00Z"),
                     *kestrune::types::parse_rfc3339("2026-02-01T00:00:00Z")};
  b.header.generated_at = *kestrune::types::parse_rfc3339("2026-02-01T00:00:00Z");
  b.header.chain_proof = {1, rows, static_cast<uint64_t>(rows), std::string(64, '0'),
                          std::string(64, 'f')};
  for (int i = 1; i <= rows; ++i) {
    b.rows.push_back({static_cast<int64_t>(i), *kestrune::types::parse_rfc3339("2026-01-05T00:00:00Z"), "owner",
                      "session.create", std::nullopt, "row " + std::to_string(i)});
  }
  return audit::render_bundle_json(b);
}

// A data home for every family: a migrated store with memories, a small
// second store with a configuration directory holding an incompressible
// file (so its archive outgrows its snapshot), an archive of it, eval
// cases, a pack and an audit server.
class OutputHome {
 public:
  OutputHome() {
    fs::create_directories(dir_ / "kestrune");
    fs::copy_file(kestrune::storage::testing::MigratedStore::migrated_template(), dir_ / "kestrune" / "data.db");
    write_text(dir_ / "cfg" / "blob", random_bytes(40 * 1024));
    kestrune::testing::sqlite3_output(path("small.db"), "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    for (int i = 0; i < 4; ++i) {
      std::string id = "case-" + std::to_string(i);
      std::string text = kEvalCase;
      text.replace(text.find("{}"), 2, id);
      write_text(dir_ / "cases" / (id + ".eval.yaml"), text);
    }
    write_text(dir_ / "packs" / "a" / "pack.yaml", "name: a\nversion: '1'\n");
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const fs::path& dir() const { return dir_.path(); }

  RunOptions options() const {
    RunOptions o;
    o.env = {{"XDG_DATA_HOME", dir_.path().string()},
             {"HOME", dir_.path().string()},
             {"KESTRUNE_CONFIG_DIR", path("cfg")},
             {"KESTRUNE_AUDIT_SIGNING_KEY", "output-failures-key"},
             {"KESTRUNE_AUTH__USERNAME", "u"},
             {"KESTRUNE_AUTH__PASSWORD", "p"}};
    o.working_dir = dir_.path().string();
    return o;
  }

  RunResult run(const std::vector<std::string>& args, RunOptions o) const { return kestrune::testing::run_kestrune(args, o); }
  RunResult run(const std::vector<std::string>& args) const { return run(args, options()); }

  // Runs under a file-size limit of `blocks` 512-byte blocks, SIGXFSZ left
  // at its default: the program itself must keep it from killing it.
  RunResult run_limited(std::vector<std::string> args, int blocks) const {
    RunOptions o = options();
    o.program = "/bin/sh";
    args.insert(args.begin(), {"-c", "ulimit -f " + std::to_string(blocks) + " && exec \"$0\" \"$@\"",
                               kestrune::testing::kestrune_binary()});
    return run(args, o);
  }

  std::vector<std::string> backup_args(const std::string& out) const {
    return {"backup", "--out", out, "--database-url", "sqlite://" + path("small.db")};
  }
  std::vector<std::string> eval_args() const {
    return {"eval", "run", "--suite", "s", "--cases-dir", path("cases")};
  }
  std::vector<std::string> audit_args(std::vector<std::string> tail) const {
    std::vector<std::string> args{"audit", "--api-base", server.url(), tail.front(), "--framework", "soc2",
                                  "--from", "2026-01-01T00:00:00Z", "--to", "2026-02-01T00:00:00Z"};
    args.insert(args.end(), tail.begin() + 1, tail.end());
    return args;
  }

  FixtureServer server;

 private:
  kestrune::storage::testing::TempDir dir_;
};

struct Row {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> err;  // each in standard error
  std::vector<fs::path> kept;    // as they were before the run
  // A file-size limit (standard output a file as usual); without one
  // standard output is /dev/full, which a command failing for its own
  // reason never gets to.
  int limit_blocks = 0;
};

void check_rows(const OutputHome& home, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> before;
    for (const auto& p : row.kept) before.push_back(state_of(p));
    RunResult r;
    if (row.limit_blocks > 0) {
      r = home.run_limited(row.args, row.limit_blocks);
    } else {
      RunOptions o = home.options();
      o.stdout_path = "/dev/full";
      r = home.run(row.args, o);
    }
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& needle : row.err) EXPECT_NE(r.err.find(needle), std::string::npos) << needle << "\n" << r.err;
    for (size_t i = 0; i < row.kept.size(); ++i) {
      EXPECT_EQ(state_of(row.kept[i]), before[i]) << row.kept[i];
      EXPECT_EQ(temp_files_in(row.kept[i].parent_path()), std::vector<std::string>{}) << row.kept[i];
    }
  }
}

TEST(OutputFailures, StandardOutputFileOutputsAndTargetsThatAreNotFiles) {
  OutputHome home;
  // 200 memories of 400 characters: an export well past 64 KiB.
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += R"({"kind":"facts","content":")" + std::string(400, 'a' + i % 26) + "\"}\n";
  write_text(home.path("memories.jsonl"), lines);
  ASSERT_EQ(home.run({"memory", "import", home.path("memories.jsonl")}).status, 0);
  ASSERT_EQ(home.run(home.backup_args(home.path("archive.tar.gz"))).status, 0);
  const std::string big_bundle = bundle_json(60);
  home.server.enqueue(ScriptedResponse::text(200, big_bundle));                  // bundle, summary lost
  home.server.enqueue(ScriptedResponse::text(200, std::string(20000, 'c'), "text/csv"));  // export, limited
  home.server.enqueue(ScriptedResponse::text(200, big_bundle));                  // bundle, limited

  // Targets that exist before the runs.
  const std::string before = "before\n";
  for (const char* name : {"out/memories.jsonl", "out/export.csv", "out/report.json", "out/b.tar.gz",
                           "bundle/audit-bundle.json", "bundle/transcript.md", "real.tar.gz"}) {
    write_text(home.path(name), before);
  }
  ASSERT_EQ(::mkfifo(home.path("out/fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/full", home.path("out/device-link"));
  fs::create_symlink("../real.tar.gz", home.path("out/file-link"));

  auto memory_export = [](std::vector<std::string> tail) {
    std::vector<std::string> args{"memory", "export"};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  std::vector<std::string> eval_out = home.eval_args();
  eval_out.insert(eval_out.end(), {"--out", home.path("out/report.json")});
  const std::string out_dir = home.path("out");

  const std::vector<Row> rows = {
      // Standard output on /dev/full: every family ends 1 with the one line.
      {"memory export", memory_export({}), {kStdoutFull}, {}},
      {"stats", {"stats"}, {kStdoutFull}, {}},
      {"provider list", {"provider", "list"}, {kStdoutFull}, {}},
      {"mcp list", {"mcp", "list"}, {kStdoutFull}, {}},
      {"schedule list", {"schedule", "list"}, {kStdoutFull}, {}},
      {"pack validate", {"pack", "validate", home.path("packs")}, {kStdoutFull}, {}},
      {"code status", {"code", "--workspace", home.path("ws"), "status"}, {kStdoutFull}, {}},
      {"demo-seed", {"demo-seed"}, {kStdoutFull}, {}},
      {"service install --print-only", {"service", "install", "--print-only"}, {kStdoutFull}, {}},
      {"provider register", {"provider", "register", "--name", "x", "--kind", "ollama", "--endpoint", "http://127.0.0.1:9"},
       {kStdoutFull}, {}},
      {"eval run", home.eval_args(), {kStdoutFull}, {}},
      {"audit bundle", home.audit_args({"bundle", "--out", home.path("new-bundle")}), {kStdoutFull}, {}},
      {"backup", home.backup_args(home.path("b2.tar.gz")), {kStdoutFull}, {}},
      {"restore", {"restore", "--in", home.path("archive.tar.gz"), "--outdir", home.path("restored")}, {kStdoutFull}, {}},
      {"manpages", {"manpages", home.path("man")}, {kStdoutFull}, {}},
      {"--version", {"--version"}, {kStdoutFull}, {}},
      // File outputs under a file-size limit: status 1, the path and the
      // reason, the old file untouched, no temporary file left.
      {"memory export --out", memory_export({"--out", home.path("out/memories.jsonl")}),
       {"Error: write to " + home.path("out/memories.jsonl") + "\n\nCaused by:\n    " + kTooLarge},
       {home.path("out/memories.jsonl")}, 128},
      {"audit export --output", home.audit_args({"export", "--output", home.path("out/export.csv")}),
       {"Error: write to " + home.path("out/export.csv") + "\n\nCaused by:\n    " + kTooLarge},
       {home.path("out/export.csv")}, 8},
      {"audit bundle --out", home.audit_args({"bundle", "--out", home.path("bundle")}),
       {"Error: write " + home.path("bundle/audit-bundle.json") + "\n\nCaused by:\n    " + kTooLarge},
       {home.path("bundle/audit-bundle.json"), home.path("bundle/transcript.md")}, 8},
      {"eval run --out", eval_out,
       {"io error writing " + home.path("out/report.json") + ": " + kTooLarge}, {home.path("out/report.json")}, 1},
      {"backup", home.backup_args(home.path("out/b.tar.gz")),
       {"Error: write backup to temp file " + out_dir + "/.tmp", std::string("\n\nCaused by:\n    ") + kTooLarge},
       {home.path("out/b.tar.gz")}, 64},
      {"restore --outdir", {"restore", "--in", home.path("archive.tar.gz"), "--outdir", home.path("partly")},
       {"Error: write extracted file " + home.path("partly/config/blob") + "\n\nCaused by:\n    " + kTooLarge},
       {home.path("partly")}, 64},
      // Outputs that are not regular files are refused before anything is
      // written, and left as they were.
      {"backup onto a FIFO", home.backup_args(home.path("out/fifo")),
       {"Error: refusing to write to " + home.path("out/fifo") + ": it is a FIFO, not a regular file\n"},
       {home.path("out/fifo")}},
      {"backup onto a link to a device", home.backup_args(home.path("out/device-link")),
       {"Error: refusing to write to " + home.path("out/device-link") +
        ": it leads to /dev/full, a character device, not a regular file\n"},
       {home.path("out/device-link")}},
      {"memory export onto a FIFO", memory_export({"--out", home.path("out/fifo")}),
       {"refusing to write to " + home.path("out/fifo") + ": it is a FIFO, not a regular file\n"}, {home.path("out/fifo")}},
      {"restore onto a FIFO store", {"restore", "--in", home.path("archive.tar.gz"), "--outdir", home.path("r1"),
                                     "--restore-db", home.path("out/fifo"), "--force"},
       {"Error: refusing to write to " + home.path("out/fifo") + ": it is a FIFO, not a regular file\n"},
       {home.path("out/fifo"), home.path("r1")}},
      {"restore onto a link to a device", {"restore", "--in", home.path("archive.tar.gz"), "--outdir",
                                           home.path("r2"), "--restore-db", home.path("out/device-link"), "--force"},
       {"Error: refusing to write to " + home.path("out/device-link") +
        ": it leads to /dev/full, a character device, not a regular file\n"},
       {home.path("out/device-link"), home.path("r2")}},
  };
  check_rows(home, rows);
  EXPECT_TRUE(fs::is_character_file("/dev/full"));

  // A link to a regular file: the file it leads to is replaced, the link
  // stays.
  auto through_link = home.run(home.backup_args(home.path("out/file-link")));
  EXPECT_EQ(through_link.status, 0) << through_link.err;
  EXPECT_EQ(state_of(home.path("out/file-link")), "link to ../real.tar.gz");
  EXPECT_EQ(kestrune::testing::slurp(home.path("real.tar.gz")).substr(0, 2), "\x1f\x8b");

  // A reader that went away is no error to report: quiet, status 141.
  RunOptions broken = home.options();
  broken.broken_pipe_stdout = true;
  auto piped = home.run(memory_export({}), broken);
  EXPECT_EQ(piped.signal, 0);
  EXPECT_EQ(piped.status, 141);
  EXPECT_EQ(piped.err, "");
}

// Reports what was created in a folder while it lived (inotify).
class CreationsIn {
 public:
  explicit CreationsIn(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~CreationsIn() {
    if (fd_ >= 0) ::close(fd_);
  }
  CreationsIn(const CreationsIn&) = delete;
  CreationsIn& operator=(const CreationsIn&) = delete;
  bool watching() const { return fd_ >= 0; }
  // The names created so far.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0) out.emplace_back(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  int fd_;
};

std::string refusal(const std::string& named, const std::string& found = "") {
  return "refusing to write to " + named + ": " + (found.empty() ? "it is a " : "it leads to " + found + ", a ") +
         "directory, not a regular file\n";
}

// A directory (or a link to one) where an output goes is refused before the
// command writes or reads anything: status 1, the refusal, the directory as
// it was; a backup makes no snapshot, a bundle or an export sends no request.
TEST(OutputFailures, DirectoriesAsOutputsAreRefusedFirst) {
  OutputHome home;
  const std::string dir = home.path("as-dir"), link = home.path("dir-link");
  write_text(home.path("as-dir/keep.txt"), "before\n");
  fs::create_symlink("as-dir", link);
  fs::create_directories(home.path("enc.tar.gz.age"));
  write_text(home.path("bundle/audit-bundle.json"), "before\n");
  fs::create_directories(home.path("bundle/transcript.md"));
  fs::create_directories(home.path("man/kestrune-serve.1"));
  const std::string transcript = home.path("bundle/transcript.md");
  const std::string page = home.path("man/kestrune-serve.1");

  std::vector<std::string> encrypted = home.backup_args(home.path("enc.tar.gz"));
  // A recipients file that is not there: reading it first would fail otherwise.
  encrypted.insert(encrypted.end(), {"--encrypt", home.path("no-recipients.txt")});
  const std::vector<Row> backups = {
      {"backup into a directory", home.backup_args(dir), {"Error: " + refusal(dir)}, {dir}},
      {"backup into a link to a directory", home.backup_args(link), {"Error: " + refusal(link, dir)}, {dir, link}},
      {"backup --encrypt onto a directory", encrypted,
       {"Error: " + refusal(home.path("enc.tar.gz.age"))}, {home.path("enc.tar.gz.age")}},
  };
  {
    // The store of the backups is in the home folder: its snapshot would be
    // made there.
    CreationsIn store_folder(home.dir());
    ASSERT_TRUE(store_folder.watching());
    check_rows(home, backups);
    EXPECT_EQ(store_folder.names(), std::vector<std::string>{});
  }

  auto restore = [&](const std::string& db) {
    // An archive that is not there: reading it first would fail otherwise.
    return std::vector<std::string>{"restore", "--in", home.path("no-archive.tar.gz"), "--outdir",
                                    home.path("restored"), "--restore-db", db, "--force"};
  };
  std::vector<std::string> eval_out = home.eval_args();
  eval_out.insert(eval_out.end(), {"--out", dir});
  const std::vector<Row> rows = {
      {"memory export --out", {"memory", "export", "--out", dir},
       {"Error: write to " + dir + "\n\nCaused by:\n    " + refusal(dir)}, {dir}},
      {"memory export --out a link", {"memory", "export", "--out", link},
       {"Error: write to " + link + "\n\nCaused by:\n    " + refusal(link, dir)}, {dir, link}},
      {"audit export --output", home.audit_args({"export", "--output", dir}),
       {"Error: write to " + dir + "\n\nCaused by:\n    " + refusal(dir)}, {dir}},
      {"audit bundle, its transcript a directory", home.audit_args({"bundle", "--out", home.path("bundle")}),
       {"Error: write " + transcript + "\n\nCaused by:\n    " + refusal(transcript)}, {home.path("bundle")}},
      {"eval run --out", eval_out, {"Error: write report to " + dir + "\n\nCaused by:\n    " + refusal(dir)}, {dir}},
      {"restore --restore-db", restore(dir), {"Error: " + refusal(dir)}, {dir, home.path("restored")}},
      {"restore --restore-db a link", restore(link), {"Error: " + refusal(link, dir)},
       {dir, link, home.path("restored")}},
      {"manpages, one page a directory", {"manpages", home.path("man")},
       {"Error: write " + page + "\n\nCaused by:\n    " + refusal(page)}, {home.path("man")}},
  };
  check_rows(home, rows);
  EXPECT_EQ(home.server.requests().size(), 0u);
}

// Standard output closed when the program starts: descriptor 1 is the null
// device meanwhile, but a command that prints is not a success; one that
// prints nothing is.
TEST(OutputFailures, StandardOutputClosedAtStart) {
  OutputHome home;
  write_text(home.path("memories.jsonl"), R"({"kind":"facts","content":"a fact"})" "\n");
  ASSERT_EQ(home.run({"memory", "import", home.path("memories.jsonl")}).status, 0);
  RunOptions closed = home.options();
  closed.close_stdout = true;
  const std::string bad_descriptor = "Error: write to standard output: Bad file descriptor (os error 9)\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--help"}, {"memory", "export"}, {"stats"}, {"completions", "bash"}}) {
    RunResult r = home.run(args, closed);
    EXPECT_EQ(r.signal, 0) << args.front();
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.err, bad_descriptor) << args.front();
  }

  // Nothing to print: no facts of that kind; an export to a file reports on
  // standard error only.
  RunResult quiet = home.run({"memory", "export", "--kind", "preferences"}, closed);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  home.server.enqueue(ScriptedResponse::text(200, "id,ts\r\n", "text/csv"));
  RunResult to_file = home.run(home.audit_args({"export", "--output", home.path("export.csv")}), closed);
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.err, "wrote 7 bytes to " + home.path("export.csv") + "\n");
  EXPECT_EQ(kestrune::testing::slurp(home.path("export.csv")), "id,ts\r\n");
}

// Endless inputs stop at the bound of their kind: status 1, the path and the
// bound named, nothing written. /dev/zero stands for them where a device is
// read; the configuration file and eval cases must be regular files, so a
// file whose size is past the bound (sparse: it takes no room) stands there.
TEST(OutputFailures, EndlessInputFilesStopAtTheBound) {
  OutputHome home;
  const std::string bound = "larger than 256 MiB (268435456 bytes), the most read from one input file\n";
  const uint64_t past_bound = (uint64_t{256} << 20) + 1;
  auto sparse = [&](const std::string& name) {
    write_text(home.path(name), "");
    EXPECT_EQ(::truncate(home.path(name).c_str(), static_cast<off_t>(past_bound)), 0) << name;
    return home.path(name);
  };
  const std::string config = sparse("big.yaml");
  const std::string eval_case = sparse("big-cases/huge.eval.yaml");
  write_text(home.path("anomaly.yaml"), "id: a\n");
  std::vector<std::string> encrypted = home.backup_args(home.path("zero.tar.gz"));
  encrypted.insert(encrypted.end(), {"--encrypt", "/dev/zero"});

  const std::vector<Row> rows = {
      {"memory import", {"memory", "import", "/dev/zero"}, {"Error: read /dev/zero\n\nCaused by:\n    " + bound}, {}},
      {"anomaly run --file", {"anomaly", "run", "--file", "/dev/zero"},
       {"Error: read anomaly spec file: /dev/zero\n\nCaused by:\n    " + bound}, {}},
      {"anomaly test --data", {"anomaly", "test", "--file", home.path("anomaly.yaml"), "--data", "/dev/zero"},
       {"Error: read data CSV: /dev/zero\n\nCaused by:\n    " + bound}, {}},
      {"watch start --file", {"watch", "start", "--file", "/dev/zero"},
       {"Error: read watch spec file: /dev/zero\n\nCaused by:\n    " + bound}, {}},
      {"restore --identity",
       {"restore", "--in", home.path("small.db"), "--outdir", home.path("unzeroed"), "--identity", "/dev/zero"},
       {"Error: read identity file /dev/zero\n\nCaused by:\n    " + bound}, {home.path("unzeroed")}},
      {"backup --encrypt", encrypted,
       {"Error: age encryption failed\n\nCaused by:\n    0: read recipient file /dev/zero\n    1: " + bound},
       {home.path("zero.tar.gz.age")}},
      {"--config", {"memory", "export", "--config", config},
       {"Error: load config: configuration file \"" + config + "\" could not be read: " + bound}, {}},
      {"an eval case", {"eval", "run", "--suite", "s", "--cases-dir", home.path("big-cases")},
       {"Error: load suite s from " + home.path("big-cases") + "\n\nCaused by:\n    io error reading " + eval_case +
        ": " + bound},
       {}},
  };
  check_rows(home, rows);
}

// A small file system mounted in the test's directory (where the process
// may mount), filled up after the targets were written.
class FullFileSystem {
 public:
  explicit FullFileSystem(const fs::path& at, const std::string& size = "64k") : at_(at) {
    fs::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0) {
      reason_ = std::string("cannot mount a small file system: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~FullFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  // Writes a filler until the file system refuses more.
  void fill() const {
    std::ofstream filler(at_ / "filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string reason_;
};

TEST(OutputFailures, FileOutputsOnAFullFileSystem) {
  OutputHome home;
  FullFileSystem full(home.dir() / "full");
  if (!full.mounted()) GTEST_SKIP() << full.reason();
  for (const char* name : {"full/b.tar.gz", "full/report.json", "full/export.csv"}) write_text(home.path(name), "before\n");
  full.fill();
  home.server.enqueue(ScriptedResponse::text(200, "id,ts\r\n", "text/csv"));
  std::vector<std::string> eval_out = home.eval_args();
  eval_out.insert(eval_out.end(), {"--out", home.path("full/report.json")});
  const std::vector<Row> rows = {
      {"backup", home.backup_args(home.path("full/b.tar.gz")),
       {"Error: write backup to temp file " + home.path("full/.tmp"), std::string("\n\nCaused by:\n    ") + kNoSpace},
       {home.path("full/b.tar.gz")}},
      {"eval run --out", eval_out, {"io error writing " + home.path("full/report.json") + ": " + kNoSpace},
       {home.path("full/report.json")}},
      {"audit export --output", home.audit_args({"export", "--output", home.path("full/export.csv")}),
       {"Error: write to " + home.path("full/export.csv") + "\n\nCaused by:\n    " + kNoSpace},
       {home.path("full/export.csv")}},
  };
  check_rows(home, rows);
}

// What a restore or a backup may have left beside `dir`'s entries: the
// output's ".tmp" files and folders, the snapshot and its companions.
std::vector<std::string> leftovers_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".tmp") || name.starts_with(".kestrune-backup-")) out.push_back(name);
  }
  return out;
}

// `dir` and every entry under it by its relative path, as state_of sees
// them (a folder's listing order left out).
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  auto first_line = [](const std::string& state) { return state.substr(0, state.find('\n')); };
  std::map<std::string, std::string> out{{".", first_line(state_of(dir))}};
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string state = state_of(e.path());
    out[fs::relative(e.path(), dir).string()] = e.is_directory() ? first_line(state) : state;
  }
  return out;
}

// A store bigger than SQLite's page cache, so that VACUUM INTO writes its
// snapshot's journal before it ends (about 3.3 MB).
void make_big_store(const fs::path& path) {
  kestrune::testing::sqlite3_output(
      path.string(),
      "CREATE TABLE t(x); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 25000) "
      "INSERT INTO t SELECT hex(randomblob(60)) FROM c;");
}

std::vector<std::string> backup_of(const OutputHome& home, const fs::path& store, const std::string& out) {
  return {"backup", "--out", home.path(out), "--database-url", "sqlite://" + store.string()};
}

// The error of a backup whose snapshot failed in `store_dir`: the chain
// names the snapshot and the reason, SQLite's and the system's when SQLite
// kept one (for a full disk it keeps none: its message says it).
std::vector<std::string> snapshot_failure(const fs::path& store_dir, const std::string& sqlite_message,
                                          const std::string& os_reason) {
  return {"Error: VACUUM INTO snapshot failed\n\nCaused by:\n    0: execute VACUUM INTO\n    1: " + sqlite_message +
              " (snapshot " + (store_dir / ".kestrune-backup-").string(),
          os_reason.empty() ? ".db)\n" : ".db)\n    2: " + os_reason + "\n"};
}

// `restore` of the home's archive.tar.gz into its folder `outdir`.
std::vector<std::string> restore_args(const OutputHome& home, const std::string& outdir, bool force) {
  std::vector<std::string> args{"restore", "--in", home.path("archive.tar.gz"), "--outdir", home.path(outdir)};
  if (force) args.push_back("--force");
  return args;
}

// `restore --outdir` is written whole or not at all, a new folder as well as
// one replacing an earlier extraction with --force; a backup whose snapshot
// fails leaves no snapshot file of any suffix beside the store.
TEST(OutputFailures, RestoreDirectoryAndBackupSnapshotUnderAFileSizeLimit) {
  OutputHome home;
  ASSERT_EQ(home.run(home.backup_args(home.path("archive.tar.gz"))).status, 0);
  auto restore = [&](const std::string& outdir, bool force) { return restore_args(home, outdir, force); };
  auto earlier = home.run(restore("earlier", false));
  ASSERT_EQ(earlier.status, 0) << earlier.err;
  make_big_store(home.dir() / "big.db");
  const std::string blob_too_large = std::string("\n\nCaused by:\n    ") + kTooLarge;
  const std::vector<Row> rows = {
      {"restore --outdir, a new folder", restore("new", false),
       {"Error: write extracted file " + home.path("new/config/blob") + blob_too_large}, {home.path("new")}, 64},
      {"restore --outdir --force over an earlier extraction", restore("earlier", true),
       {"Error: write extracted file " + home.path("earlier/config/blob") + blob_too_large}, {home.path("earlier")},
       64},
      {"restore --outdir, a new folder in folders made for it", restore("made/for/it", false),
       {"Error: write extracted file " + home.path("made/for/it/config/blob") + blob_too_large}, {home.path("made")},
       64},
      {"backup, its snapshot", backup_of(home, home.dir() / "big.db", "b.tar.gz"),
       snapshot_failure(home.dir(), "disk I/O error", kTooLarge), {home.path("big.db"), home.path("b.tar.gz")}, 16},
  };
  check_rows(home, rows);
  EXPECT_EQ(leftovers_in(home.dir()), std::vector<std::string>{});

  // Without a limit --force replaces the earlier extraction whole, and
  // nothing is left beside it.
  write_text(home.path("earlier/stale"), "from before");
  auto forced = home.run(restore("earlier", true));
  EXPECT_EQ(forced.status, 0) << forced.err;
  auto fresh = home.run(restore("fresh", false));
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(tree_of(home.path("earlier")), tree_of(home.path("fresh")));
  EXPECT_FALSE(fs::exists(home.path("earlier/stale")));
  EXPECT_EQ(leftovers_in(home.dir()), std::vector<std::string>{});
}

TEST(OutputFailures, RestoreDirectoryAndBackupSnapshotOnAFullFileSystem) {
  OutputHome home;
  FullFileSystem restores(home.dir() / "full");
  if (!restores.mounted()) GTEST_SKIP() << restores.reason();
  FullFileSystem store(home.dir() / "store", "4m");
  ASSERT_TRUE(store.mounted()) << store.reason();
  ASSERT_EQ(home.run(home.backup_args(home.path("archive.tar.gz"))).status, 0);
  auto restore = [&](const std::string& outdir, bool force) { return restore_args(home, outdir, force); };
  auto earlier = home.run(restore("full/earlier", false));
  ASSERT_EQ(earlier.status, 0) << earlier.err;
  // The store's file system fills up while VACUUM INTO writes: it has
  // room for a part of the snapshot and its journal.
  make_big_store(home.dir() / "store" / "big.db");
  write_text(home.path("store/room"), std::string(64 * 1024, 'r'));
  restores.fill();
  store.fill();
  fs::remove(home.path("store/room"));
  const std::string blob_no_space = std::string("\n\nCaused by:\n    ") + kNoSpace;
  const std::vector<Row> rows = {
      {"restore --outdir, a new folder", restore("full/new", false),
       {"Error: write extracted file " + home.path("full/new/config/blob") + blob_no_space}, {home.path("full/new")}},
      {"restore --outdir --force over an earlier extraction", restore("full/earlier", true),
       {"Error: write extracted file " + home.path("full/earlier/config/blob") + blob_no_space},
       {home.path("full/earlier")}},
      {"backup, its snapshot", backup_of(home, home.dir() / "store" / "big.db", "b.tar.gz"),
       snapshot_failure(home.dir() / "store", "database or disk is full", ""), {home.path("store/big.db")}},
  };
  check_rows(home, rows);
  EXPECT_EQ(leftovers_in(home.path("full")), std::vector<std::string>{});
  EXPECT_EQ(leftovers_in(home.path("store")), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home.path("b.tar.gz")));
}

}  // namespace output_failures_test
