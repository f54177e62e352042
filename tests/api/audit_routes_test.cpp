/*
 * Drives the audit list, verify and export routes through the API router, both in-process and over
 * curl. AuditApi backs all three audit services with one SqliteAuditBridge over an AuditStore. Its
 * export clock is fixed, so bundles can be compared byte for byte with the golden files that
 * golden() reads. router_of builds a fresh router for each request. Cases cover chain tampering
 * caught by export and verify, list windows and limit clamping, the order of export refusals, 503
 * when a service is not wired, and a generic 500 whose detail goes only to the log.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/routes.h"
#include "api/routes/audit.h"
#include "api_fixture.h"
#include "audit/chain_fixture.h"
#include "test_paths.h"
#include "web/live_server.h"

namespace kestrune {
namespace {

using audit::testing::AuditStore;
using audit::testing::at_second;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;

// The exporter's clock returns this fixed instant, so each bundle's header matches the golden
// files.
const types::Timestamp kGeneratedAt = *types::Timestamp::from_civil(2026, 3, 1, 12, 0, 30, 123000000);

// Read in binary and whole, so the PDF bundle is compared byte for byte.
std::string golden(const std::string& name) {
  std::ifstream in(kestrune::testing::source_dir() + "/tests/audit/golden/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the router while a LogCapture at "error" is in scope.
web::Router router_of(api::AppState state) {
  testing_web::LogCapture quiet("error");
  return api::build_api_router(std::move(state));
}

// The API over a real chain: the three services from one bridge whose
// export clock is fixed, as serve wires them with a key.
class AuditApi {
 public:
  AuditApi() {
    // One bridge object serves as reader, verifier and exporter, so all three see the same chain.
    // The row limit is kExportRowLimit, and the clock always returns kGeneratedAt.
    auto bridge = std::make_shared<audit::SqliteAuditBridge>(
        store.sink(), audit::ExportOptions{audit::kExportRowLimit, [] { return kGeneratedAt; }});
    state.audit_reader = bridge;
    state.audit_verifier = bridge;
    state.audit_exporter = bridge;
  }
  AuditStore store;
  api::AppState state = testing_api::test_state();
  // A router is built on each call from the current state, so services swapped into state after
  // construction take effect.
  web::Response get(const std::string& target) { return run(router_of(state).handle(make_request("GET", target))); }
  web::Response post(const std::string& body) {
    return run(router_of(state).handle(json_request("POST", "/v1/audit/exports", body)));
  }
};

// format_member must begin with a comma because it is spliced in after the framework member. The
// window bounds are the same for every export, and the upper one is written with a +01:00 offset.
std::string export_body(const std::string& framework, const std::string& format_member = "") {
  return R"({"framework":")" + framework + R"(")" + format_member +
         R"(,"from":"2026-03-01T09:15:02.250Z","to":"2026-03-01T10:15:09+01:00"})";
}

TEST(AuditRoutes, ExportsOverCurlMatchTheGoldenBundles) {
  AuditApi api;
  audit::testing::write_fixture_chain(api.store);
  testing_web::LiveServer server(router_of(api.state));
  auto post = [&](const std::string& body) {
    return testing_web::curl(
        {"-X", "POST", "-H", "content-type: application/json", "-d", body, server.url("/v1/audit/exports")});
  };

  // Framework names match regardless of case: Soc2, soc2 and HIPAA all export, and the format name
  // "CSV" is accepted in upper case.
  auto json = post(export_body("Soc2"));
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_EQ(json.body, golden("soc2_bundle.json"));

  auto csv = post(export_body("soc2", R"(,"format":"CSV")"));
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("content-type"), "text/csv");
  EXPECT_EQ(csv.body, golden("soc2_bundle.csv"));

  auto pdf = post(export_body("HIPAA", R"(,"format":"pdf")"));
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.header("content-type"), "application/pdf");
  EXPECT_EQ(pdf.body, golden("hipaa_bundle.pdf"));

  // An edited row inside the window: the export refuses at that row, and
  // the verifier reports it as data.
  audit::testing::sqlite3_cli(api.store.path(), "UPDATE audit_log SET details = json_object('scope', 'x') WHERE id = 3");
  // The sqlite3 command line changes only the details column, so the row's stored hmac no longer
  // matches what the chain checks recompute at id 3.
  auto broken = post(export_body("gdpr"));
  EXPECT_EQ(broken.status, 409);
  EXPECT_EQ(broken.header("content-type"), "application/json");
  EXPECT_EQ(broken.body, R"({"error":"chain_broken","first_broken_id":3,"first_broken_ts":"2026-03-01T09:15:03Z"})");
  auto verify = testing_web::curl({server.url("/v1/admin/audit/verify")});
  EXPECT_EQ(verify.status, 200);
  EXPECT_EQ(verify.body, R"({"ok":false,"broken_at":3})");
}

TEST(AuditRoutes, ListAndVerifyOverTheChain) {
  AuditApi api;
  // An empty chain verifies with a count of zero and lists as an empty array.
  EXPECT_EQ(api.get("/v1/admin/audit/verify").body, R"({"ok":true,"verified_count":0})");
  EXPECT_EQ(api.get("/v1/admin/audit").body, "[]");
  api.store.append_numbered(150);

  auto all = api.get("/v1/admin/audit");
  ASSERT_EQ(all.status, 200);
  auto entries = types::parse_json(all.body);
  // Without a limit the list returns the first 100 of the 150 rows, in ascending id order.
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries[0]["id"], 1);
  EXPECT_EQ(entries[99]["id"], 100);
  // The first row's prev_hmac is 64 zero characters, and each row's hmac equals the next row's
  // prev_hmac, which links the chain.
  EXPECT_EQ(types::to_json_text(entries[0]),
            R"({"id":1,"ts":"2026-03-01T09:15:01Z","actor":"owner","action":"act.1","resource":"res:1",)"
            R"("details":{"n":1},"prev_hmac":")" + std::string(64, '0') + R"(","hmac":")" +
                entries[1]["prev_hmac"].get<std::string>() + R"("})");

  // Bounds equal to a row's time include it ("+" written as %2B in a query).
  auto window = types::parse_json(
      api.get("/v1/admin/audit?since=2026-03-01T09:15:03Z&until=2026-03-01T09%3A15%3A04%2B00%3A00").body);
  // Rows 3 and 4 sit exactly on the since and until bounds, and both are returned.
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0]["id"], 3);
  EXPECT_EQ(window[1]["id"], 4);
  // Bounds in reverse order give an empty list, not an error.
  EXPECT_EQ(api.get("/v1/admin/audit?since=2026-03-01T09:15:04Z&until=2026-03-01T09:15:03Z").body, "[]");
  // A negative limit is raised to 1 rather than refused.
  EXPECT_EQ(types::parse_json(api.get("/v1/admin/audit?limit=-3").body).size(), 1u);

  // Verify walks all 150 rows, not only the 100 that a default list returns.
  EXPECT_EQ(api.get("/v1/admin/audit/verify").body, R"({"ok":true,"verified_count":150})");
}

// Records the limit it is asked for.
class RecordingReader final : public audit::AuditReader {
 public:
  // Ignores the time bounds and returns no entries, so each case shows only the limit the route
  // computed.
  asio::awaitable<std::vector<audit::AuditEntryView>> list_audit_entries(std::optional<types::Timestamp>,
                                                                         std::optional<types::Timestamp>,
                                                                         int64_t limit) override {
    limits.push_back(limit);
    co_return std::vector<audit::AuditEntryView>{};
  }
  std::vector<int64_t> limits;
};

TEST(AuditRoutes, ListLimitsAndQueryRefusals) {
  auto reader = std::make_shared<RecordingReader>();
  api::AppState state = testing_api::test_state();
  state.audit_reader = reader;
  web::Router router = router_of(state);
  struct Case {
    std::string query;
    uint16_t status;
    std::optional<int64_t> limit;  // what the reader was asked for
  };
  // Worked clamping: no limit means 100, 5000 is cut to 1000, and 0 and -3 are raised to 1. %2B7
  // decodes to +7 and reads as 7. A non-number, an empty value, a repeated limit, a bad since, or
  // an until whose raw + decodes to a space is refused with 400 before the reader is called.
  const Case cases[] = {
      {"", 200, 100},           {"?limit=5000", 200, 1000}, {"?limit=1000", 200, 1000}, {"?limit=0", 200, 1},
      {"?limit=-3", 200, 1},    {"?limit=%2B7", 200, 7},    {"?other=x&limit=2", 200, 2},
      {"?limit=ten", 400, {}},  {"?limit=", 400, {}},       {"?limit=1&limit=2", 400, {}},
      {"?since=yesterday", 400, {}}, {"?until=2026-03-01T09:15:00+00:00", 400, {}},
  };
  for (const auto& c : cases) {
    // Cleared per case, so each expectation sees only that request's call.
    reader->limits.clear();
    auto res = run(router.handle(make_request("GET", "/v1/admin/audit" + c.query)));
    EXPECT_EQ(res.status, c.status) << c.query << " " << res.body;
    if (c.limit) {
      EXPECT_EQ(reader->limits, std::vector<int64_t>{*c.limit}) << c.query;
    } else {
      EXPECT_TRUE(reader->limits.empty()) << c.query;
    }
  }
}

TEST(AuditRoutes, ExportRefusalsInTheirOrder) {
  AuditApi api;
  api.store.append_numbered(3);
  struct Case {
    const char* name;
    std::string body;
    uint16_t status;
    std::string answer;
  };
  // A framework of spaces is not trimmed to empty, so it counts as unknown rather than empty. The
  // format is lowercased before it appears in the message, and an empty format is refused instead
  // of meaning the default.
  const Case cases[] = {
      {"empty framework", export_body(""), 400,
       R"({"code":"invalid_request","message":"invalid request: framework must not be empty"})"},
      {"framework of blanks", export_body("  "), 400,
       R"({"code":"invalid_request","message":"invalid request: unknown framework:   "})"},
      {"the id form of SOC2", export_body("soc2-cc72"), 400,
       R"({"code":"invalid_request","message":"invalid request: unknown framework: soc2-cc72"})"},
      {"unknown format", export_body("soc2", R"(,"format":"XML")"), 400,
       R"x({"code":"invalid_request","message":"invalid request: unknown format: xml (expected json|csv|pdf)"})x"},
      {"empty format", export_body("soc2", R"(,"format":"")"), 400,
       R"x({"code":"invalid_request","message":"invalid request: unknown format:  (expected json|csv|pdf)"})x"},
      {"from after to",
       R"({"framework":"soc2","from":"2026-03-01T09:15:03Z","to":"2026-03-01T09:15:02Z"})", 400,
       R"x({"code":"invalid_request","message":"invalid request: from must be <= to (RFC3339 timestamps)"})x"},
      // The format check comes after the window check, the framework after both.
      {"unknown framework and format", export_body("nope", R"(,"format":"xml")"), 400,
       R"x({"code":"invalid_request","message":"invalid request: unknown format: xml (expected json|csv|pdf)"})x"},
  };
  for (const auto& c : cases) {
    auto res = api.post(c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  // Equal bounds run; no format answers JSON.
  auto equal = api.post(R"({"framework":"soc2","from":"2026-03-01T09:15:02Z","to":"2026-03-01T09:15:02Z"})");
  EXPECT_EQ(equal.status, 200);
  EXPECT_EQ(testing_web::header(equal, "content-type"), "application/json");
  EXPECT_EQ(types::parse_json(equal.body)["header"]["chain_proof"]["count"], 1);
}

TEST(AuditRoutes, WithoutASigningKeyTheRoutesAnswer503AfterReadingTheRequest) {
  web::Router router = router_of(testing_api::test_state());
  // Each route answers 503 naming its own missing service.
  auto list = run(router.handle(make_request("GET", "/v1/admin/audit")));
  EXPECT_EQ(list.status, 503);
  EXPECT_EQ(list.body, R"({"code":"service_unavailable","message":"service unavailable: audit reader not wired"})");
  auto verify = run(router.handle(make_request("GET", "/v1/admin/audit/verify")));
  EXPECT_EQ(verify.body,
            R"({"code":"service_unavailable","message":"service unavailable: audit verifier not wired"})");
  auto exp = run(router.handle(json_request("POST", "/v1/audit/exports", export_body("soc2"))));
  EXPECT_EQ(exp.status, 503);
  EXPECT_EQ(exp.body,
            R"({"code":"service_unavailable","message":"service unavailable: audit chain exporter not wired"})");

  // A malformed request is refused by the frame first.
  EXPECT_EQ(run(router.handle(make_request("GET", "/v1/admin/audit?limit=ten"))).status, 400);
  // Without the JSON content type the body is refused with 415. Broken JSON gets 400, while JSON
  // missing from and to, or with an unparseable from, gets 422.
  EXPECT_EQ(run(router.handle(make_request("POST", "/v1/audit/exports", {}, export_body("soc2")))).status, 415);
  EXPECT_EQ(run(router.handle(json_request("POST", "/v1/audit/exports", "{"))).status, 400);
  EXPECT_EQ(run(router.handle(json_request("POST", "/v1/audit/exports", R"({"framework":"soc2"})"))).status, 422);
  EXPECT_EQ(run(router.handle(json_request("POST", "/v1/audit/exports",
                                           R"({"framework":"soc2","from":"today","to":"2026-03-01T09:15:02Z"})")))
                .status,
            422);
}

TEST(AuditRoutes, ServiceFailuresAnswer500WithTheDetailInTheLogOnly) {
  AuditApi api;
  api.store.append_numbered(2);
  // Overwriting row 2's details with non-JSON text makes the details fail to decode during
  // canonical encoding.
  audit::testing::sqlite3_cli(api.store.path(), "UPDATE audit_log SET details = 'x' WHERE id = 2");
  web::Router router = router_of(api.state);
  // The capture starts here, so the log lines checked below come from the three requests.
  testing_web::LogCapture logs("error");
  const std::string internal = R"({"code":"internal_error","message":"internal error"})";
  EXPECT_EQ(run(router.handle(make_request("GET", "/v1/admin/audit"))).body, internal);
  EXPECT_EQ(run(router.handle(make_request("GET", "/v1/admin/audit/verify"))).body, internal);
  auto exp = run(router.handle(json_request("POST", "/v1/audit/exports",
                                            R"({"framework":"soc2","from":"2026-03-01T09:15:00Z","to":"2026-03-01T09:16:00Z"})")));
  EXPECT_EQ(exp.status, 500);
  EXPECT_EQ(exp.body, internal);
  // Each log line carries its route's prefix: list and verify name themselves, while export shows
  // only its backend.
  EXPECT_TRUE(logs.contains("audit list: audit backend: canonical encoding failed: details decode: "));
  EXPECT_TRUE(logs.contains("audit verify: audit backend: canonical encoding failed: details decode: "));
  EXPECT_TRUE(logs.contains("export backend: canonical encoding failed: details decode: "));
}

}  // namespace
}  // namespace kestrune
