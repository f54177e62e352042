// `kestrune self-update`: the release reader, version order, cosign lookup,
// tarball extraction and executable replacement in-process; the whole
// command through a hard link to the built program, against a loopback
// release fixture and a fake cosign.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "cli/run_binary.h"
#include "cli/self_update.h"
#include "http/client.h"
#include "http/fixture_server.h"
#include "growing_window.h"
#include "storage/scoped_fixtures.h"
#include "types/error.h"
#include "test_paths.h"

namespace kestrune::cli::self_update_tests {
namespace {

namespace fs = std::filesystem;
using fixture::FixtureServer;
using fixture::ScriptedResponse;

using storage::testing::TempDir;

// Writes the file and then sets its permissions; by default only owner read and write are set,
// with no executable bit.
void write_text(const fs::path& path, std::string_view text, fs::perms perms = fs::perms::owner_read |
                                                                                 fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives the code under test a fixed set of variables instead of this process's environment; any
// name not in the map is unset.
types::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Joins the error's chain, one message per line, for use in failure messages.
std::string chain_text(const std::exception& e) {
  std::string out;
  for (const std::string& line : types::error_chain(e)) out += line + "\n";
  return out;
}

// A tar member: a file, a directory or a symbolic link.
struct Member {
  std::string path;
  // The contents of a regular file or the target of a symbolic link; directories leave it empty.
  std::string data;
  mode_t type = AE_IFREG;
};

// Builds a gzip-compressed pax archive in a 1 MiB memory buffer; `used` receives the number of
// bytes written, which is what gets returned. Every entry gets mode 0755, and only regular files
// carry a size and data.
std::string make_tarball(const std::vector<Member>& members) {
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0755);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.data.c_str());
    archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.data.size()) : 0);
    archive_write_header(a, e);
    if (m.type == AE_IFREG) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

TEST(SelfUpdateVersion, TriplesAndNewerTags) {
  struct Case {
    std::string text;
    VersionTriple triple;
  };
  // Each case shows how parse_version_triple reads its text: it takes up to three dot-separated
  // parts, and a part that is not a plain non-negative number, or is too large for 64 bits, counts
  // as 0. A leading '+' is accepted, a leading '-' is not, and anything after the second dot
  // belongs to the third part.
  for (const Case& c : std::vector<Case>{
           {"1.2.3", {1, 2, 3}},
           {"1.2.3.4", {1, 2, 0}},  // third part "3.4" is not a number
           {"2", {2, 0, 0}},
           {"+1.+2.+3", {1, 2, 3}},
           {"1..3", {1, 0, 3}},
           {"nightly", {0, 0, 0}},
           {"1.35.0-rc1", {1, 35, 0}},
           {"18446744073709551616.1.1", {0, 1, 1}},  // too large for 64 bits
           {"-1.2.3", {0, 2, 3}},
           {"", {0, 0, 0}},
       }) {
    EXPECT_EQ(parse_version_triple(c.text), c.triple) << c.text;
  }
  // The running version is 1.35.0. Every leading 'v' is stripped (so "vv1.35.1" reads as 1.35.1),
  // and parts are compared as numbers, so 1.100.0 is newer than 1.35.0.
  for (std::string_view tag : {"v1.36.0", "1.35.1", "v2", "vv1.35.1", "v1.100.0"}) {
    EXPECT_TRUE(is_newer_release(tag)) << tag;
  }
  // An equal version is not newer, and "v1.35.0-rc1" reads as 1.35.0. Tags that parse to 0.0.0
  // lose.
  for (std::string_view tag : {"v1.35.0", "1.35.0", "v1.34.9", "nightly", "v1.35.0-rc1", "v0.99.99", ""}) {
    EXPECT_FALSE(is_newer_release(tag)) << tag;
  }
  // release_base_name also strips both leading 'v's before the version goes into the file name.
  EXPECT_EQ(release_base_name("vv2"), std::string("kestrune-2-") + std::string(kReleaseTarget));
}

TEST(SelfUpdateRelease, ReadsTagAndAssetsAndRefusesMalformedAnswers) {
  // Unknown fields (id, size, draft) are ignored, and the fields of an asset may come in any
  // order.
  GithubRelease r = deserialize_github_release(
      R"({"id":1,"tag_name":"v1.36.0","assets":[{"name":"a","size":3,"browser_download_url":"http://x/a"},)"
      R"({"browser_download_url":"http://x/b","name":"b"},{"name":"a","browser_download_url":"http://x/a2"}],"draft":false})");
  EXPECT_EQ(r.tag_name, "v1.36.0");
  ASSERT_EQ(r.assets.size(), 3u);
  EXPECT_EQ(find_asset(r, "a")->browser_download_url, "http://x/a");  // first match wins
  EXPECT_EQ(find_asset(r, "b")->browser_download_url, "http://x/b");
  EXPECT_EQ(find_asset(r, "c"), nullptr);

  struct Case {
    std::string json;
    std::string message;
  };
  // The reader is strict: any missing or repeated required field, or a wrong JSON type, is
  // refused. For the last two cases the message is empty, so find("") matches any text and only
  // the refusal itself is checked.
  for (const Case& c : std::vector<Case>{
           {R"({"assets":[]})", "missing field `tag_name`"},
           {R"({"tag_name":"v1"})", "missing field `assets`"},
           {R"({"tag_name":"v1","tag_name":"v2","assets":[]})", "duplicate field `tag_name`"},
           {R"({"tag_name":"v1","assets":[],"assets":[]})", "duplicate field `assets`"},
           {R"({"tag_name":1,"assets":[]})", "invalid type"},
           {R"({"tag_name":"v1","assets":{}})", "invalid type"},
           {R"({"tag_name":"v1","assets":[{"name":"a"}]})", "missing field `browser_download_url`"},
           {R"({"tag_name":"v1","assets":[{"name":"a","name":"b","browser_download_url":"u"}]})",
            "duplicate field `name`"},
           {R"([])", "invalid type"},
           {R"(<html>)", ""},
           {R"({"tag_name":"v1","assets":[]} x)", ""},
       }) {
    try {
      deserialize_github_release(c.json);
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const types::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.json << " -> " << e.what();
    }
  }
}

TEST(SelfUpdateRelease, ApiBaseOverrideIsHonouredOnlyForLoopback) {
  // Without the override, the release metadata comes from the public GitHub API.
  EXPECT_EQ(latest_release_url(env_of({})), "https://api.github.com/repos/kestrune/kestrune/releases/latest");
  // A loopback override is used as the base, and its trailing slash does not double the one before
  // "repos".
  EXPECT_EQ(latest_release_url(env_of({{"KESTRUNE_RELEASE_API_BASE", "http://127.0.0.1:9/api/"}})),
            "http://127.0.0.1:9/api/repos/kestrune/kestrune/releases/latest");
  for (std::string base : {"https://evil.example", "http://127.0.0.1.evil.example:80", "api.github.com"}) {
    EXPECT_THROW(latest_release_url(env_of({{"KESTRUNE_RELEASE_API_BASE", base}})), types::Error) << base;
  }
}

TEST(SelfUpdateCosign, IdentityPatternIsAnchoredToTheReleaseWorkflow) {
  // The pattern is used with std::regex_search, so it must anchor itself to reject prefixed or
  // suffixed identities.
  std::regex pattern(certificate_identity_pattern(), std::regex::ECMAScript);
  const std::string workflow = "https://github.com/kestrune/kestrune/.github/workflows/release-tarball.yml";
  EXPECT_TRUE(std::regex_search(workflow + "@refs/tags/v1.36.0", pattern));
  EXPECT_TRUE(std::regex_search(workflow + "@refs/heads/main", pattern));
  // These are refused: a URL with another prefix, a '.' replaced by another character, another
  // repository owner, and the workflow without an "@ref" suffix.
  for (const std::string& other : std::vector<std::string>{
           "https://evil.example/" + workflow + "@refs/tags/v1",
           "https://githubXcom/kestrune/kestrune/.github/workflows/release-tarball.yml@x",
           "https://github.com/kestrune/kestrune/.github/workflows/release-tarballXyml@x",
           "https://github.com/other/kestrune/.github/workflows/release-tarball.yml@x",
           workflow,
       }) {
    EXPECT_FALSE(std::regex_search(other, pattern)) << other;
  }
}

// Sets up one directory per PATH case: "plain" holds a cosign without an executable bit, "isdir"
// holds a directory named cosign, and "good" holds an executable cosign.
TEST(SelfUpdateCosign, FoundOnlyAsExecutableRegularFileInAbsoluteEntries) {
  TempDir dir;
  fs::create_directories(dir.path() / "plain");
  fs::create_directories(dir.path() / "isdir" / "cosign");
  fs::create_directories(dir.path() / "good");
  write_text(dir.path() / "plain" / "cosign", "#!/bin/sh\n");
  write_text(dir.path() / "good" / "cosign", "#!/bin/sh\n", fs::perms::owner_all);
  std::string plain = (dir.path() / "plain").string();
  std::string isdir = (dir.path() / "isdir").string();
  std::string good = (dir.path() / "good").string();

  // With PATH unset, nothing is found.
  EXPECT_EQ(find_cosign(env_of({})), std::nullopt);
  const std::string missing = (dir.path() / "missing").string();
  // Empty entries, a missing directory, a file that is not executable and a directory named cosign
  // are all skipped, leaving no match.
  EXPECT_EQ(find_cosign(env_of({{"PATH", plain + ":" + isdir + "::" + missing}})), std::nullopt);
  // The search goes past the unusable entries and returns the full path in "good".
  EXPECT_EQ(find_cosign(env_of({{"PATH", plain + "::" + isdir + ":" + good}})), dir.path() / "good" / "cosign");

  // A relative entry is never searched, even when it names a usable file.
  std::string cwd = fs::current_path();
  // Makes "good" and "./good" resolve to the usable file relative to the working directory; the
  // previous directory is restored right after the check.
  fs::current_path(dir.path());
  EXPECT_EQ(find_cosign(env_of({{"PATH", "good:./good"}})), std::nullopt);
  fs::current_path(cwd);

  EXPECT_EQ(std::string(cosign_missing_error().what()),
            "cosign not found on PATH. Install cosign from https://github.com/sigstore/cosign/releases");
}

TEST(SelfUpdateExtract, TakesOnlyARegularNonEmptyMemberNamedKestrune) {
  // A member named kestrune is taken from any directory inside the archive.
  EXPECT_EQ(extract_release_binary(make_tarball({{"README", "r"}, {"dist/bin/kestrune", "BIN"}})), "BIN");
  // An empty "kestrune" is skipped, "kestrune-docs" does not match, and the non-empty "x/kestrune"
  // that follows is taken.
  EXPECT_EQ(extract_release_binary(make_tarball({{"kestrune", ""}, {"kestrune-docs", "d"}, {"x/kestrune", "NEW"}})),
            "NEW");

  const std::string missing = "could not find 'kestrune' binary in release tarball";
  struct Case {
    std::string name;
    std::vector<Member> members;
  };
  // A missing member, a directory, a symbolic link and an empty file all give the same message.
  for (const Case& c : std::vector<Case>{
           {"none", {{"README", "r"}, {"kestrune.sig", "s"}}},
           {"directory", {{"kestrune", "", AE_IFDIR}}},
           {"symbolic link", {{"kestrune", "/bin/sh", AE_IFLNK}}},
           {"empty", {{"kestrune", ""}}},
       }) {
    try {
      extract_release_binary(make_tarball(c.members));
      ADD_FAILURE() << c.name;
    } catch (const types::Error& e) {
      EXPECT_EQ(std::string(e.what()), missing) << c.name;
    }
  }
  try {
    // Input that is not gzip fails at decompression, before any member is read.
    extract_release_binary("not a tarball at all");
    ADD_FAILURE() << "garbage accepted";
  } catch (const types::Error& e) {
    EXPECT_EQ(std::string(e.what()), "decompress tarball");
  }
}

TEST(SelfUpdateReplace, WritesBesideTheTargetAndRefusesWhenTheModeCannotBeSet) {
  TempDir dir;
  fs::path target = dir.path() / "kestrune";
  write_text(target, "OLD", fs::perms::owner_all);

  // Stands in for the call that sets the new file's mode: it fails with EPERM, so the test can
  // show a failure at that step.
  auto refuse = [](int, mode_t) {
    errno = EPERM;
    return -1;
  };
  try {
    replace_executable(target, "NEW", refuse);
    ADD_FAILURE() << "a failed chmod was ignored";
  } catch (const types::Error& e) {
    EXPECT_EQ(std::string(e.what()), "set mode of new binary");
  }
  // After the refused mode change, the target still holds the old contents and the directory holds
  // nothing else, so the file written beside the target was removed.
  EXPECT_EQ(read_text(target), "OLD");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  // With the default mode setter, the contents are replaced, the mode becomes 0755 and no
  // temporary file is left behind.
  replace_executable(target, "NEW");
  EXPECT_EQ(read_text(target), "NEW");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  // Because the parent directory does not exist, the temporary file beside the target cannot be
  // created.
  fs::path missing_dir = dir.path() / "gone" / "kestrune";
  try {
    replace_executable(missing_dir, "NEW");
    ADD_FAILURE() << "no directory, yet replaced";
  } catch (const types::Error& e) {
    EXPECT_EQ(std::string(e.what()), "create temp file for new binary");
  }
}

TEST(SelfUpdateHttp, SendsTheUserAgentNamesTheStatusAndBoundsAStall) {
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(200, "body"));
  server.enqueue(ScriptedResponse::text(404, "nope"));
  async::Runtime rt;
  // The body is returned as it was sent; the next line checks the User-Agent the request carried.
  EXPECT_EQ(rt.run(http_get_bytes(server.url("/a"))), "body");
  EXPECT_EQ(server.wait_request(0).header("user-agent"), "kestrune/1.35.0");
  try {
    rt.run(http_get_bytes(server.url("/b")));
    ADD_FAILURE() << "404 accepted";
  } catch (const types::Error& e) {
    // A non-success status is reported with the URL and the status code and reason.
    EXPECT_EQ(std::string(e.what()), "GET " + server.url("/b") + " → HTTP 404 Not Found");
  }

  // A body that stalls after its first part. The head arrives within the
  // bound unless a loaded machine delays it past it: then the exchange is
  // made again under a longer bound.
  struct Stalled {
    std::string context;
    bool stalled_cause = false;
    std::string chain;
  };
  // The lambda returns an empty optional when this bound was too short for the head to arrive, and
  // a value otherwise.
  auto stalled = test_timing::in_growing_window(std::chrono::milliseconds(300), [&](std::chrono::milliseconds bound) {
    ScriptedResponse reply;
    // One body part is sent and then the connection is held open without ending the body.
    reply.parts = {"part"};
    reply.hold_open = true;
    server.enqueue(reply);
    Stalled out;
    try {
      rt.run(http_get_bytes(server.url("/c"), TransferLimits{.stall_timeout = bound}));
      out.context = "a stalled body was accepted";
      return std::optional(out);
    } catch (const types::Error& e) {
      out.context = e.what();
      out.chain = chain_text(e);
      try {
        // The outer error names the step that failed; its cause is rethrown to find out whether
        // the HTTP layer reported a stall.
        std::rethrow_exception(e.cause());
      } catch (const http::HttpError& inner) {
        out.stalled_cause = inner.is_stalled();
      } catch (...) {
      }
    }
    // The head itself came too late for the bound.
    if (out.context == "GET " + server.url("/c") && out.stalled_cause) return std::optional<Stalled>();
    // The outcome is kept even if nothing was thrown, so the assertions below report an accepted
    // body.
    return std::optional(out);
  });
  ASSERT_TRUE(stalled) << "the head never came within the bound";
  // The stall happened while the body was being read, not while the head was.
  EXPECT_EQ(stalled->context, "read response body") << stalled->chain;
  // The fixture holds the body open until the client goes: the stall bound
  // is what ended the transfer.
  EXPECT_TRUE(stalled->stalled_cause) << stalled->chain;
}

// The command run through a hard link to the built program in a private
// directory, with the release API pointed at a loopback fixture.
class SelfUpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // bin_ holds the program under test, fake_ the fake cosign, tmp_ serves as TMPDIR and work_ as
    // the working directory.
    bin_ = root_.path() / "bin";
    fake_ = root_.path() / "fake";
    tmp_ = root_.path() / "tmp";
    work_ = root_.path() / "work";
    for (const fs::path& d : {bin_, fake_, tmp_, work_}) fs::create_directories(d);
    exe_ = bin_ / "kestrune";
    std::error_code ec;
    // Links rather than copies when it can; if linking fails, a copy is used. In either case,
    // bin_/kestrune is the path the command replaces.
    fs::create_hard_link(kestrune::testing::kestrune_binary(), exe_, ec);
    if (ec) fs::copy_file(kestrune::testing::kestrune_binary(), exe_);
    // The inode is recorded so expect_unchanged can tell whether the executable at exe_ was
    // swapped for a new file.
    original_inode_ = inode(exe_);
    cosign_args_ = root_.path() / "cosign-args";
    set_cosign(0);
  }

  static ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }

  // The fake cosign writes each argument on its own line to cosign_args_ and exits with
  // exit_status; `perms` lets a test drop the executable bit.
  void set_cosign(int exit_status, fs::perms perms = fs::perms::owner_all) {
    write_text(fake_ / "cosign",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + cosign_args_.string() + "'\nexit " +
                   std::to_string(exit_status) + "\n",
               perms);
  }

  std::string base(std::string_view version) const {
    return "kestrune-" + std::string(version) + "-" + std::string(kReleaseTarget);
  }

  // The latest-release answer for `tag`, its assets served by the fixture.
  std::string release_json(std::string_view tag, bool with_pem = true) const {
    // Strips one leading 'v' from the tag, as the base name has no 'v'.
    std::string b = base(tag.substr(tag.starts_with('v') ? 1 : 0));
    std::string assets = R"({"name":")" + b + R"(.tar.gz","browser_download_url":")" + server_.url("/t") +
                         R"("},{"name":")" + b + R"(.tar.gz.sig","browser_download_url":")" + server_.url("/s") +
                         R"("})";
    // with_pem = false leaves out the certificate asset, which the command must detect before
    // downloading anything.
    if (with_pem) {
      assets += R"(,{"name":")" + b + R"(.tar.gz.pem","browser_download_url":")" + server_.url("/p") + R"("})";
    }
    return R"({"tag_name":")" + std::string(tag) + R"(","assets":[)" + assets + "]}";
  }

  // Queues the four answers in the order the command asks for them: metadata, tarball, signature
  // and certificate.
  void serve_release(std::string_view tag, const std::string& tarball) {
    server_.enqueue(ScriptedResponse::text(200, release_json(tag)));
    server_.enqueue(ScriptedResponse::text(200, tarball, "application/gzip"));
    server_.enqueue(ScriptedResponse::text(200, "SIG", "application/octet-stream"));
    server_.enqueue(ScriptedResponse::text(200, "PEM", "application/octet-stream"));
  }

  kestrune::testing::RunResult run(std::vector<std::string> args, std::string path = "") {
    kestrune::testing::RunOptions opts;
    opts.program = exe_.string();
    opts.working_dir = work_.string();
    // The release API points at the fixture, and TMPDIR at tmp_. By default, PATH puts the fake
    // cosign ahead of the system directories; a test can pass its own PATH instead.
    opts.env = {{"KESTRUNE_RELEASE_API_BASE", server_.url()},
                {"TMPDIR", tmp_.string()},
                {"PATH", path.empty() ? fake_.string() + ":/usr/bin:/bin" : path}};
    return kestrune::testing::run_kestrune(args, opts);
  }

  // Checks that a failed update exited with status 1, left the original inode at exe_, left no
  // file beside it, and removed its download directory.
  void expect_unchanged(const kestrune::testing::RunResult& r) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(inode(exe_), original_inode_) << "the executable was replaced";
    EXPECT_EQ(std::distance(fs::directory_iterator(bin_), fs::directory_iterator{}), 1) << "left a temp file";
    EXPECT_TRUE(fs::is_empty(tmp_)) << "left the download directory";
  }

  TempDir root_;
  FixtureServer server_;
  fs::path bin_, fake_, tmp_, work_, exe_, cosign_args_;
  ino_t original_inode_ = 0;
};

TEST_F(SelfUpdateCommand, UpToDateTagsAndCheckDownloadNothing) {
  // None of these tags is newer than 1.35.0, so each run only reads the metadata and reports the
  // latest tag as it was given.
  for (std::string tag : {"v1.35.0", "1.35.0", "v1.34.9", "nightly", "v1.35.0-rc1"}) {
    server_.enqueue(ScriptedResponse::text(200, release_json(tag)));
    kestrune::testing::RunResult r = run({"self-update"});
    EXPECT_EQ(r.status, 0) << tag << r.err;
    EXPECT_EQ(r.out, "Already up-to-date (running 1.35.0, latest is " + tag + ").\n");
  }
  server_.enqueue(ScriptedResponse::text(200, release_json("v1.36.0")));
  // --check reports the newer release without downloading it.
  kestrune::testing::RunResult r = run({"self-update", "--check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "New release available: v1.36.0 (running 1.35.0)\nRun without --check to apply the update.\n");

  std::vector<fixture::RecordedRequest> requests = server_.requests();
  // Five up-to-date runs plus the --check run make six requests, all for the metadata.
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.target, "/repos/kestrune/kestrune/releases/latest");
    EXPECT_EQ(req.header("user-agent"), "kestrune/1.35.0");
  }
  EXPECT_EQ(inode(exe_), original_inode_);
}

TEST_F(SelfUpdateCommand, MissingAssetAndFailedDownloadsStopBeforeAnyChange) {
  // The missing certificate asset is found from the metadata alone, so the only request is the
  // metadata one.
  server_.enqueue(ScriptedResponse::text(200, release_json("v1.36.0", false)));
  kestrune::testing::RunResult r = run({"self-update"});
  EXPECT_NE(r.err.find("no .pem asset for " + base("1.36.0")), std::string::npos) << r.err;
  EXPECT_EQ(server_.requests().size(), 1u);
  expect_unchanged(r);

  server_.enqueue(ScriptedResponse::text(200, release_json("v1.36.0")));
  // The metadata is fine, but the tarball download gets a 404; the error names both the step and
  // the HTTP status.
  server_.enqueue(ScriptedResponse::text(404, "missing"));
  r = run({"self-update"});
  EXPECT_NE(r.err.find("download tarball"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("GET " + server_.url("/t") + " → HTTP 404 Not Found"), std::string::npos) << r.err;
  expect_unchanged(r);

  // Metadata without an assets field fails to parse.
  server_.enqueue(ScriptedResponse::text(200, "{\"tag_name\":\"v1.36.0\"}"));
  r = run({"self-update"});
  EXPECT_NE(r.err.find("parse GitHub release JSON"), std::string::npos) << r.err;
  expect_unchanged(r);

  // A failing metadata request stops the command before anything else is fetched.
  server_.enqueue(ScriptedResponse::text(500, "down"));
  r = run({"self-update"});
  EXPECT_NE(r.err.find("fetch release metadata from GitHub"), std::string::npos) << r.err;
  expect_unchanged(r);
}

TEST_F(SelfUpdateCommand, VerifiedReleaseReplacesTheExecutable) {
  const std::string fresh = "#!/bin/sh\necho fresh build\n";
  // The binary sits inside a versioned directory in the archive, next to a README.
  serve_release("v1.36.0", make_tarball({{"README.md", "docs"}, {"kestrune-1.36.0/kestrune", fresh}}));
  kestrune::testing::RunResult r = run({"self-update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string b = base("1.36.0");
  // Each step is reported on standard output, in the order the command takes them.
  EXPECT_EQ(r.out, "New release available: v1.36.0 (running 1.35.0)\n"
                   "Downloading " + b + ".tar.gz…\n"
                   "Downloading signature artefacts…\n"
                   "Verifying cosign signature…\n"
                   "Signature verified OK.\n"
                   "Updated to v1.36.0 successfully.\n");
  EXPECT_EQ(read_text(exe_), fresh);
  // The replacement is executable (0755), no file is left beside it and the download directory is
  // gone.
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(bin_), fs::directory_iterator{}), 1);
  EXPECT_TRUE(fs::is_empty(tmp_));

  std::vector<std::string> args;
  std::istringstream in(read_text(cosign_args_));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // The fake cosign wrote one argument per line, so ten lines means ten arguments.
  ASSERT_EQ(args.size(), 10u) << read_text(cosign_args_);
  EXPECT_EQ(args[0], "verify-blob");
  EXPECT_EQ(args[1], "--certificate");
  EXPECT_EQ(fs::path(args[2]).filename(), b + ".tar.gz.pem");
  EXPECT_EQ(args[3], "--signature");
  EXPECT_EQ(fs::path(args[4]).filename(), b + ".tar.gz.sig");
  EXPECT_EQ(args[5], "--certificate-identity-regexp");
  // The identity regexp passed to cosign is the same pattern as the one tested above.
  EXPECT_EQ(args[6], certificate_identity_pattern());
  EXPECT_EQ(args[7], "--certificate-oidc-issuer");
  EXPECT_EQ(args[8], "https://token.actions.githubusercontent.com");
  EXPECT_EQ(fs::path(args[9]).filename(), b + ".tar.gz");
  // The three files sat together in one private directory under TMPDIR.
  EXPECT_EQ(fs::path(args[9]).parent_path().parent_path(), tmp_);
  // The certificate and the tarball were in the same directory.
  EXPECT_EQ(fs::path(args[2]).parent_path(), fs::path(args[9]).parent_path());
}

TEST_F(SelfUpdateCommand, RefusedSignatureMissingCosignOrBadTarballLeaveTheExecutable) {
  const std::string good = make_tarball({{"kestrune", "NEW"}});

  // Cosign exits with status 1, so verification is refused and nothing is replaced.
  set_cosign(1);
  serve_release("v1.36.0", good);
  kestrune::testing::RunResult r = run({"self-update"});
  EXPECT_NE(r.err.find("cosign verification"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cosign verification FAILED for "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Do not use this release."), std::string::npos) << r.err;
  expect_unchanged(r);

  const std::string missing = "cosign not found on PATH. Install cosign from";
  // A cosign without its executable bit counts as missing, even though it is first on PATH.
  set_cosign(0, fs::perms::owner_read | fs::perms::owner_write);  // no executable bit
  serve_release("v1.36.0", good);
  r = run({"self-update"});
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  expect_unchanged(r);

  // Moves the fake cosign to work_/fake, so it is reachable only through the relative PATH entry
  // "fake".
  set_cosign(0);
  fs::create_directories(work_ / "fake");
  fs::copy_file(fake_ / "cosign", work_ / "fake" / "cosign");
  fs::remove(fake_ / "cosign");
  serve_release("v1.36.0", good);
  r = run({"self-update"}, "fake:/usr/bin:/bin");  // relative to the working directory
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  expect_unchanged(r);
  // Puts the fake cosign back in fake_, so verification passes and the bad tarballs below reach
  // the extraction step.
  fs::copy_file(work_ / "fake" / "cosign", fake_ / "cosign");

  for (const auto& members : std::vector<std::vector<Member>>{{{"kestrune", "", AE_IFDIR}},
                                                              {{"kestrune", "/bin/sh", AE_IFLNK}},
                                                              {{"kestrune", ""}}}) {
    // Each bad archive passes the fake verification but fails at extraction with the same message
    // as in-process, leaving the executable as it was.
    serve_release("v1.36.0", make_tarball(members));
    r = run({"self-update"});
    EXPECT_NE(r.err.find("extract kestrune binary"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("could not find 'kestrune' binary in release tarball"), std::string::npos) << r.err;
    expect_unchanged(r);
  }
}

}  // namespace
}  // namespace kestrune::cli::self_update_tests
