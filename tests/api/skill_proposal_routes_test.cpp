// The skill-proposal routes over a migrated store, proposals planted with
// the sqlite3 program: the wiring refusals, the status filter, approval
// writing the skill file and its audit entry, the 409s, refused names, a
// failing audit append, and racing decisions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>

#include "api/app_state.h"
#include "api/routes.h"
#include "api_fixture.h"
#include "repositories/sqlite3_tool.h"
#include "repositories/store_and_lock_probe.h"
#include "skill_author/service.h"
#include "skill_author/skill_file.h"
#include "web/router.h"

using namespace kestrune;
using storage::testing::sqlite3_tool;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using types::Json;

namespace skill_proposal_routes_test {

namespace fs = std::filesystem;

// Audit double for the skill author. Each entry is kept under a mutex because the racing test
// appends from several threads at once. With `fail` set, append throws a SkillAuthorError before
// storing anything, so a failed append leaves no entry.
class RecordingAudit final : public skill_author::SkillAuthorAudit {
 public:
  // Checked at the start of every append. The failed-append test sets it before its only request.
  bool fail = false;
  boost::asio::awaitable<void> append(audit::AuditEntry entry) override {
    if (fail) throw skill_author::SkillAuthorError::other("audit append: disk full");
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    co_return;
  }
  // Returns a copy taken under the lock, so a test can inspect it while other appends may still be
  // running.
  std::vector<audit::AuditEntry> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<audit::AuditEntry> entries_;
};

// A gate that admits every caller: check finishes at once and never throws, whatever string it
// gets.
class OpenGate final : public api::SkillAuthorGate {
 public:
  asio::awaitable<void> check(std::string) override { co_return; }
};

// Reads the file as raw bytes, so comparisons see the exact newlines written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each instance owns a fresh migrated store and a router built over the test state. Skill files go
// to `home/skills` beside the database file; that directory is not created here, so a test can
// check that nothing was written. With `wired` false, the four skill-author fields of the state
// stay unset.
class ProposalApi {
 public:
  explicit ProposalApi(bool wired = true) : state_(testing_api::test_state()) {
    // Derived from the database path, so every instance gets its own skills directory.
    dir_ = fs::path(db_.path()).parent_path() / "home" / "skills";
    state_.skills_dir = dir_;
    if (wired) {
      // The repository and the settings reader share the store's pool, so rows planted through
      // sqlite3 are the ones the routes read.
      state_.skill_proposals = std::make_shared<skill_author::SqliteSkillProposalRepository>(db_.pool());
      state_.skill_authoring = std::make_shared<skill_author::SqliteTenantSettingsReader>(db_.pool());
      state_.skill_author_gate = std::make_shared<OpenGate>();
      state_.skill_author_audit = audit_;
    }
    // Error-level log output is captured only while the router is built; the capture ends with the
    // constructor.
    testing_web::LogCapture quiet("error");
    // Members are built in declaration order, so db_ and audit_ already exist when this body runs.
    // The router sits in an optional because it can only be built once state_ is complete.
    router_.emplace(api::build_api_router(state_));
  }
  // Runs the handler to completion on the calling thread and returns its response.
  web::Response get(const std::string& target) { return run(router_->handle(make_request("GET", target))); }
  web::Response post(const std::string& target, const std::string& body) {
    return run(router_->handle(json_request("POST", target, body)));
  }
  // The default body carries only a decider. Passing "{}" leaves the decider out, which gives a
  // 422.
  web::Response approve(const std::string& id, const std::string& body = R"({"decided_by":"alice"})") {
    return post("/v1/skills/proposals/" + id + "/approve", body);
  }
  // The reason is pasted into the JSON text as is, so it must hold no quote or backslash. An empty
  // reason gives `"reason":""`.
  web::Response reject(const std::string& id, const std::string& reason = "duplicate of an existing skill") {
    return post("/v1/skills/proposals/" + id + "/reject",
                R"({"reason":")" + reason + R"(","decided_by":"alice"})");
  }
  // Plants a pending proposal; `created` orders the list.
  void seed(const std::string& id, const std::string& name, const std::string& version,
            const std::string& created = "2026-03-01T10:00:00Z", const std::string& status = "pending") {
    // Every planted proposal shares this description, two-line prompt and tool allowlist. Only
    // name and version vary, and approval turns them into the file name `name-version.yaml`.
    skill_author::SkillManifest m{name, "Summarise a PDF", version, "Read the PDF.\nCite page numbers.",
                                  {"read_file", "web_search"}};
    std::string json = skill_author::manifest_json(m);
    // Doubles each single quote so the value can sit in an SQL literal. For example, `it's` has a
    // quote at index 2; a second one is inserted and the scan resumes at 4, giving `'it''s'`.
    auto quote = [](std::string s) {
      for (size_t i = 0; (i = s.find('\'', i)) != std::string::npos; i += 2) s.insert(i, "'");
      return "'" + s + "'";
    };
    // The row is written by the sqlite3 program, not the repository. Status and created_at are
    // pasted in without doubling quotes, so callers pass plain words and timestamps.
    sql("INSERT INTO skill_proposals (id, proposed_by, name, version, manifest_json, status, created_at) VALUES (" +
        quote(id) + ", 'agent', " + quote(name) + ", " + quote(version) + ", " + quote(json) + ", '" + status +
        "', '" + created + "');");
  }
  // Reads the status straight from the table, bypassing the routes.
  std::string status_of(const std::string& id) {
    return sql("SELECT status FROM skill_proposals WHERE id = '" + id + "';");
  }
  // Each call runs its own sqlite3 process against the database file.
  std::string sql(const std::string& text) const { return sqlite3_tool(db_.path(), text); }
  const fs::path& dir() const { return dir_; }
  RecordingAudit& audit() { return *audit_; }

 private:
  storage::testing::MigratedStore db_;
  // Created even for an unwired instance; only the wired constructor hands it to the state.
  std::shared_ptr<RecordingAudit> audit_ = std::make_shared<RecordingAudit>();
  fs::path dir_;
  api::AppState state_;
  std::optional<web::Router> router_;
};

// Parses the JSON error body and returns its "message" field.
std::string message_of(const web::Response& r) { return types::parse_json(r.body)["message"].get<std::string>(); }

// Body validation comes before the wiring check. The three well-formed requests get 503, but an
// approve with no decider and a reject with no reason get 422 even with nothing wired.
TEST(SkillProposalRoutes, UnwiredRoutesAnswer503AfterReadingTheirInput) {
  ProposalApi api(false);
  const std::string unwired = "service unavailable: skill proposals not wired";
  for (const auto& r : {api.get("/v1/skills/proposals"), api.approve("p1"), api.reject("p1")}) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(message_of(r), unwired);
  }
  EXPECT_EQ(api.approve("p1", "{}").status, 422);
  EXPECT_EQ(api.post("/v1/skills/proposals/p1/reject", R"({"decided_by":"x"})").status, 422);
}

TEST(SkillProposalRoutes, ListFiltersByExactStatus) {
  ProposalApi api;
  // An empty store lists as an empty JSON array.
  EXPECT_EQ(api.get("/v1/skills/proposals").body, "[]");
  // The list is ordered newest first, so the three rows come back as "done", "new", "old".
  api.seed("old", "a", "1", "2026-03-01T10:00:00Z");
  // A half-second fraction comes back with exactly three digits, as `.500`.
  api.seed("new", "b", "1", "2026-03-02T10:00:00.5Z");
  // An installed row appears in the unfiltered list but not under status=pending.
  api.seed("done", "c", "1", "2026-03-03T10:00:00Z", "installed");
  auto all = types::parse_json(api.get("/v1/skills/proposals").body);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], "done");
  EXPECT_EQ(all[1]["created_at"], "2026-03-02T10:00:00.500Z");
  EXPECT_TRUE(all[1]["decided_at"].is_null());
  EXPECT_EQ(all[1]["manifest"]["tool_allowlist"], Json::array({"read_file", "web_search"}));
  auto pending = types::parse_json(api.get("/v1/skills/proposals?status=pending").body);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["id"], "new");
  EXPECT_EQ(types::parse_json(api.get("/v1/skills/proposals?status=installed").body).size(), 1u);
  // The filter takes exact lowercase words only. "Pending" and an empty value both get 400, and
  // the message echoes the value given.
  for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"Pending", "invalid request: unknown status Pending"}, {"", "invalid request: unknown status "}}) {
    auto r = api.get("/v1/skills/proposals?status=" + query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(message_of(r), message);
  }
}

TEST(SkillProposalRoutes, ApproveWritesTheFileRecordsAndAudits) {
  ProposalApi api;
  api.seed("p1", "pdf-digest", "0.1.0");
  // An unknown "note" field is accepted and has no effect.
  auto r = api.approve("p1", R"({"decided_by":"alice","note":"ignored"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto view = types::parse_json(r.body);
  EXPECT_EQ(view["status"], "installed");
  EXPECT_EQ(view["decided_by"], "alice");
  EXPECT_TRUE(view["reason"].is_null());
  // decided_at is a UTC timestamp ending in Z.
  EXPECT_EQ(view["decided_at"].get<std::string>().back(), 'Z');
  fs::path file = api.dir() / "pdf-digest-0.1.0.yaml";
  // The prompt becomes a literal block with strip chomping (`|-`), each line indented two spaces.
  // The allowlist becomes a block sequence.
  EXPECT_EQ(slurp(file),
            "name: pdf-digest\ndescription: Summarise a PDF\nversion: 0.1.0\nsystem_prompt: |-\n  Read the PDF.\n"
            "  Cite page numbers.\ntool_allowlist:\n- read_file\n- web_search\n");
  auto entries = api.audit().entries();
  ASSERT_EQ(entries.size(), 1u);
  // The actor is always "owner"; the body's decider goes into details instead.
  EXPECT_EQ(entries[0].actor, "owner");
  EXPECT_EQ(entries[0].action, "skill.approve");
  EXPECT_EQ(entries[0].resource, std::optional<std::string>("skill:pdf-digest@0.1.0"));
  Json details = Json::object();
  details["proposal_id"] = "p1";
  details["name"] = "pdf-digest";
  details["version"] = "0.1.0";
  details["path"] = file.string();
  details["decided_by"] = "alice";
  // Comparing the dumps checks key order as well: proposal_id, name, version, path, decided_by.
  EXPECT_EQ(entries[0].details.dump(), details.dump());

  // Once decided, both approve and reject answer 409 and append no further audit entry.
  auto again = api.approve("p1");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(message_of(again), "conflict: proposal is not pending (already decided)");
  EXPECT_EQ(api.reject("p1").status, 409);
  EXPECT_EQ(api.audit().entries().size(), 1u);
  // An unknown id gets the generic 404 body.
  auto missing = api.approve("nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"not_found","message":"not found"})");
}

// A file already at the target path makes approve answer 409. The file keeps its content, the
// proposal stays pending, and it can still be rejected.
TEST(SkillProposalRoutes, TakenFileLeavesTheProposalPendingAndRejectable) {
  ProposalApi api;
  api.seed("p1", "digest", "3");
  fs::create_directories(api.dir());
  // Creates the directory and a foreign file at exactly `digest-3.yaml`.
  std::ofstream(api.dir() / "digest-3.yaml") << "mine";
  auto r = api.approve("p1");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(message_of(r), "conflict: a skill with this name and version already exists on disk");
  EXPECT_EQ(slurp(api.dir() / "digest-3.yaml"), "mine");
  EXPECT_EQ(api.status_of("p1"), "pending");
  auto rejected = api.reject("p1", "");
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  auto view = types::parse_json(rejected.body);
  EXPECT_EQ(view["status"], "rejected");
  EXPECT_EQ(view["reason"], "");
  auto entries = api.audit().entries();
  // The refused approve appended nothing, so the only entry is the reject's.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, "skill.reject");
  EXPECT_EQ(entries[0].actor, "owner");
  // Reject details hold the proposal id, the reason (empty here) and the decider, in that order.
  EXPECT_EQ(entries[0].details.dump(), R"({"proposal_id":"p1","reason":"","decided_by":"alice"})");
}

// A name with `../` or a backslash, or a version ending in a dot, gets 500. The proposal stays
// pending and the skills directory is not even created. Each case builds a fresh ProposalApi so
// the directory check holds per case.
TEST(SkillProposalRoutes, RefusedNamesAnswer500AndCreateNothing) {
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"../evil", "1"}, {"x", "1.0."}, {"a\\b", "1"}}) {
    ProposalApi api;
    api.seed("p1", name, version);
    auto r = api.approve("p1");
    EXPECT_EQ(r.status, 500) << name;
    EXPECT_EQ(message_of(r), "internal error");
    EXPECT_EQ(api.status_of("p1"), "pending");
    EXPECT_FALSE(fs::exists(api.dir()));
  }
}

// The append fails after both the file write and the status change, and neither is undone. The
// request answers 500 while the file and the installed status stay in place.
TEST(SkillProposalRoutes, FailedAuditAppendLeavesFileAndInstallation) {
  ProposalApi api;
  api.seed("p1", "digest", "1");
  api.audit().fail = true;
  auto r = api.approve("p1");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(fs::exists(api.dir() / "digest-1.yaml"));
  EXPECT_EQ(api.status_of("p1"), "installed");
}

// Five rounds, each on a fresh store, of four requests released together.
TEST(SkillProposalRoutes, RacingDecisionsHaveOneWinner) {
  for (int round = 0; round < 5; ++round) {
    ProposalApi api;
    api.seed("p1", "race", "1");
    // Name "a-b" with version "c" and name "a" with version "b-c" both map to `a-b-c.yaml`. The
    // two approvals therefore compete for one file: one gets 200, the other the on-disk 409.
    api.seed("a", "a-b", "c", "2026-03-01T10:00:00Z");
    api.seed("b", "a", "b-c", "2026-03-01T10:00:01Z");
    // Each of the four tasks arrives and waits, so no request starts before all four threads are
    // running.
    std::latch start(4);
    auto go = [&](auto call) {
      // launch::async forces a thread per call. The lambda captures the latch by reference and the
      // route call by value.
      return std::async(std::launch::async, [&start, call] {
        start.arrive_and_wait();
        return call().status;
      });
    };
    auto approve = go([&] { return api.approve("p1"); });
    auto reject = go([&] { return api.reject("p1"); });
    auto first = go([&] { return api.approve("a"); });
    auto second = go([&] { return api.approve("b"); });
    // On p1, whichever of approve and reject lands first wins with 200; the other finds it no
    // longer pending and gets 409.
    EXPECT_EQ((std::multiset<int>{approve.get(), reject.get()}), (std::multiset<int>{200, 409}));
    EXPECT_EQ((std::multiset<int>{first.get(), second.get()}), (std::multiset<int>{200, 409}));
    std::string status = api.status_of("p1");
    // The file exists exactly when approve won p1; a winning reject leaves no file.
    EXPECT_EQ(fs::exists(api.dir() / "race-1.yaml"), status == "installed") << status;
    // Two entries: one for p1's winning decision and one for the winning a-b-c approval. The
    // losers append nothing.
    EXPECT_EQ(api.audit().entries().size(), 2u);
  }
}

}  // namespace skill_proposal_routes_test
