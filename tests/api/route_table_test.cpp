/*
 * Checks the router that api::build_api_router assembles from an AppState. It checks the exact
 * table of path patterns and methods, each route's body limit and self-guard flag, and how owner
 * authentication, method checks, CORS preflight and the optional MCP endpoint behave with and
 * without credentials. Each test builds a fresh router, drives requests through
 * run(router.handle(...)) and counts the warnings the build logs through LogCapture. Services
 * missing from the test state answer 503 with their own message, and only after the request body
 * has been read.
 */
#include <gtest/gtest.h>

#include <map>

#include "api/routes.h"
#include "api_fixture.h"
#include "types/base64.h"

using namespace kestrune;
using testing_web::header;
using testing_web::json_request;
using testing_web::LogCapture;
using testing_web::make_request;
using testing_web::run;

namespace {

// Every path of the API with its methods.
const std::map<std::string, std::vector<std::string>>& expected_table() {
  // Function-local static, built once on first use. It is compared with std::map equality, so the
  // order in which routes were registered does not matter, but each pattern string and the order
  // of each method list must match exactly.
  static const std::map<std::string, std::vector<std::string>> table{
      {"/healthz", {"GET"}},
      {"/v1/sessions", {"GET", "POST"}},
      {"/v1/sessions/{id}", {"GET", "PATCH"}},
      {"/v1/sessions/{id}/messages", {"GET", "POST"}},
      {"/v1/sessions/{session_id}/messages/{message_id}", {"DELETE"}},
      {"/v1/sessions/{id}/cancel", {"POST"}},
      {"/v1/sessions/{id}/status", {"GET"}},
      {"/v1/mcp/servers", {"GET"}},
      {"/v1/experts", {"GET"}},
      {"/v1/mcp/marketplace", {"GET"}},
      {"/v1/mcp/marketplace/install", {"POST"}},
      {"/v1/admin/audit", {"GET"}},
      {"/v1/admin/audit/verify", {"GET"}},
      {"/v1/audit/exports", {"POST"}},
      {"/v1/admin/today", {"GET"}},
      {"/v1/admin/eval/suites", {"GET"}},
      {"/v1/admin/eval/run", {"POST"}},
      {"/v1/admin/eval/case-from-session", {"POST"}},
      {"/v1/admin/scheduler/webhooks/{route_id}", {"POST"}},
      {"/v1/admin/scheduler/jobs/compile", {"POST"}},
      {"/v1/admin/scheduler/jobs", {"GET", "POST"}},
      {"/v1/admin/scheduler/jobs/{id}/fire-now", {"POST"}},
      {"/v1/admin/scheduler/tokens", {"GET", "POST"}},
      {"/v1/admin/scheduler/tokens/{token}", {"DELETE"}},
      {"/v1/sessions/{id}/fork", {"POST"}},
      {"/v1/usage", {"GET"}},
      {"/v1/loops", {"GET", "POST"}},
      {"/v1/loops/{id}", {"GET", "DELETE"}},
      {"/v1/loops/{id}/resume", {"POST"}},
      {"/v1/hotl/policies", {"GET", "POST"}},
      {"/v1/hotl/policies/{id}", {"GET", "PUT", "PATCH", "DELETE"}},
      {"/v1/hotl/decisions", {"POST"}},
      {"/v1/hotl/pending", {"GET"}},
      {"/v1/outcomes", {"GET", "POST"}},
      {"/v1/outcomes/summary", {"GET"}},
      {"/v1/outcomes/timeseries", {"GET"}},
      {"/v1/skills/catalog", {"GET"}},
      {"/v1/skills/installed", {"GET"}},
      {"/v1/skills/install", {"POST"}},
      {"/v1/skills/install/{id}", {"DELETE"}},
      {"/v1/admin/skills/rescan", {"POST"}},
      {"/v1/skills/proposals", {"GET"}},
      {"/v1/skills/proposals/{id}/approve", {"POST"}},
      {"/v1/skills/proposals/{id}/reject", {"POST"}},
      {"/v1/memories", {"GET", "POST"}},
      {"/v1/memories/recall", {"POST"}},
      {"/v1/memories/export", {"GET"}},
      {"/v1/memories/import", {"POST"}},
      {"/v1/memories/similar/{id}", {"GET"}},
      {"/v1/memories/{id}", {"GET", "PUT", "DELETE"}},
      {"/v1/workspaces", {"GET", "POST"}},
      {"/v1/workspaces/{id}", {"PUT", "DELETE"}},
      {"/v1/personas", {"GET", "POST"}},
      {"/v1/personas/{id}", {"GET", "PATCH", "DELETE"}},
      {"/v1/sessions/{id}/persona", {"GET", "PUT", "DELETE"}},
      {"/v1/teams", {"GET", "POST"}},
      {"/v1/teams/{id}", {"GET", "PATCH", "DELETE"}},
      {"/v1/sessions/{id}/team", {"GET", "PUT", "DELETE"}},
      {"/v1/incidents", {"GET", "POST"}},
      {"/v1/incidents/{id}", {"GET"}},
      {"/v1/incidents/{id}/analyze", {"POST"}},
      {"/v1/incidents/{id}/approve-repair", {"POST"}},
      {"/v1/incidents/{id}/dismiss", {"POST"}},
      {"/v1/incidents/{id}/report", {"GET"}},
      {"/v1/experts/suggest", {"POST"}},
      {"/v1/sessions/{id}/orchestrate", {"POST"}},
      {"/v1/watchers", {"GET"}},
      {"/v1/watchers/{id}/pause", {"POST"}},
      {"/v1/watchers/{id}/resume", {"POST"}},
      {"/v1/anomaly/run", {"POST"}},
      {"/v1/anomaly/test", {"POST"}},
      {"/v1/scheduler/webhooks/{route_id}", {"POST"}},
      {"/v1/incidents/ingest/{source}", {"POST"}},
  };
  return table;
}

// The usual test state plus Basic owner auth for user "owner" with password "pw", which makes the
// /v1 routes demand credentials.
api::AppState state_with_auth() {
  api::AppState st = testing_api::test_state();
  st.owner_auth = std::make_shared<web::BasicOwnerAuth>("owner", "pw");
  return st;
}

// Produces the Authorization header that state_with_auth accepts: "Basic " followed by the
// standard, padded base64 of "owner:pw".
std::pair<std::string, std::string> owner_credentials() {
  return {"Authorization", "Basic " + types::encode_base64("owner:pw", types::Base64Alphabet::Standard,
                                                           types::Base64Padding::Canonical)};
}

}  // namespace

TEST(ApiRouter, RegistersEveryPathOnceWithItsMethods) {
  LogCapture logs;
  web::Router router = api::build_api_router(testing_api::test_state());
  std::map<std::string, std::vector<std::string>> actual;
  for (const auto& r : router.routes()) {
    // emplace returns false when the pattern is already in the map, so a pattern registered twice
    // fails here and the failure names it.
    EXPECT_TRUE(actual.emplace(r.pattern, r.methods).second) << r.pattern;
    // Only the memories import route gets 8 << 20 = 8,388,608 bytes; every other route must keep 2
    // << 20 = 2,097,152 bytes.
    EXPECT_EQ(r.body_limit, r.pattern == "/v1/memories/import" ? size_t{8} << 20 : size_t{2} << 20) << r.pattern;
    // rfind(prefix, 0) == 0 is a starts-with test. Only the public webhook and incident-ingest
    // routes are self-guarded; /v1/admin/scheduler/webhooks does not start with
    // /v1/scheduler/webhooks, so it stays unguarded.
    EXPECT_EQ(r.self_guarded,
              r.pattern.rfind("/v1/scheduler/webhooks", 0) == 0 || r.pattern.rfind("/v1/incidents/ingest", 0) == 0)
        << r.pattern;
  }
  // Checking the size separately gives a clear failure before the full table comparison.
  EXPECT_EQ(actual.size(), 73u);
  EXPECT_EQ(actual, expected_table());
}

TEST(ApiRouter, WithoutOwnerCredentialsEverythingIsOpenAndOneWarningIsLogged) {
  LogCapture logs("warn");
  web::Router router = api::build_api_router(testing_api::test_state());
  // Without owner_auth the build logs the disabled-auth warning exactly once, and no MCP warning
  // because this state does not enable MCP publishing.
  EXPECT_EQ(logs.count("owner auth is DISABLED — ALL /v1 endpoints"), 1u);
  EXPECT_EQ(logs.count("MCP publishing is ENABLED"), 0u);
  // An open router lets an unauthenticated POST reach the cancel handler, which answers 200.
  auto res = run(router.handle(make_request("POST", "/v1/sessions/s1/cancel")));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"cancelled":false})");
}

TEST(ApiRouter, GroupsAndTheirGuards) {
  LogCapture logs("warn");
  web::Router router = api::build_api_router(state_with_auth());
  // Configuring owner auth suppresses the disabled-auth warning entirely.
  EXPECT_EQ(logs.count("owner auth is DISABLED"), 0u);
  struct Case {
    const char* name;
    web::Request request;
    uint16_t status;
  };
  // Authentication comes before method matching: PUT /v1/sessions gets 401 without credentials and
  // 405 only with them. Unknown paths answer 404 either way, so credentials are never demanded for
  // unmatched paths. The webhook and ingest routes answer 503 without credentials, which shows
  // they bypass owner auth. An OPTIONS preflight carrying an Origin succeeds unauthenticated.
  Case cases[] = {
      {"health never asks", make_request("GET", "/healthz"), 200},
      {"protected without credentials", make_request("POST", "/v1/sessions/s1/cancel"), 401},
      {"protected with credentials", make_request("POST", "/v1/sessions/s1/cancel", {owner_credentials()}), 200},
      {"405 only after authentication", make_request("PUT", "/v1/sessions"), 401},
      {"405 with credentials", make_request("PUT", "/v1/sessions", {owner_credentials()}), 405},
      {"unknown path without credentials", make_request("GET", "/v1/x"), 404},
      {"unknown path with credentials", make_request("GET", "/v1/x", {owner_credentials()}), 404},
      {"public scheduler webhook", json_request("POST", "/v1/scheduler/webhooks/r1", "{}"), 503},
      {"public incident ingest", json_request("POST", "/v1/incidents/ingest/grafana", "{}"), 503},
      {"preflight never asks", make_request("OPTIONS", "/v1/hotl/decisions", {{"Origin", "http://localhost:3000"}}),
       200},
      {"no MCP endpoint unless published", make_request("POST", "/v1/mcp/serve", {owner_credentials()}), 404},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request is moved out of its case, so the array is good for a single pass.
    auto res = run(router.handle(std::move(c.request)));
    EXPECT_EQ(res.status, c.status);
    // Every 401 carries the Basic challenge for realm kestrune and an empty body; every 404 also
    // has an empty body.
    if (c.status == 401) {
      EXPECT_EQ(header(res, "www-authenticate"), "Basic realm=\"kestrune\"");
      EXPECT_EQ(res.body, "");
    }
    if (c.status == 404) {
      EXPECT_EQ(res.body, "");
    }
  }
  // The Allow header lists HEAD beside GET because GET routes also answer HEAD.
  auto not_allowed = run(router.handle(make_request("PUT", "/v1/sessions", {owner_credentials()})));
  EXPECT_EQ(header(not_allowed, "allow"), "GET,HEAD,POST");
  // HEAD on the health route needs no credentials and returns an empty body.
  auto head = run(router.handle(make_request("HEAD", "/healthz")));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(ApiRouter, PublishedMcpEndpointSitsOutsideCorsAndTracing) {
  // Every MCP request in this test carries the same Host header.
  const std::pair<std::string, std::string> host{"Host", "localhost:7600"};
  {
    // Without owner auth the endpoint is mounted only on the explicit override.
    LogCapture logs("warn");
    api::AppState st = testing_api::test_state();
    // Publishing is requested but the unauthenticated override is not set, so the endpoint is left
    // unmounted. The log names the environment variable that enables it, and a GET falls through
    // to 404.
    st.mcp_publish = true;
    web::Router closed = api::build_api_router(st);
    EXPECT_EQ(logs.count("/v1/mcp/serve is NOT mounted"), 1u);
    EXPECT_EQ(logs.count("KESTRUNE_MCP_PUBLISH_ALLOW_UNAUTHENTICATED=1"), 1u);
    EXPECT_EQ(logs.count("MCP publishing is ENABLED"), 0u);
    EXPECT_EQ(run(closed.handle(make_request("GET", "/v1/mcp/serve", {host}))).status, 404);
  }
  {
    LogCapture logs("warn");
    api::AppState st = testing_api::test_state();
    st.mcp_publish = true;
    // With the override the endpoint is mounted and a different warning is logged in place of the
    // NOT mounted one.
    st.mcp_publish_allow_unauthenticated = true;
    web::Router router = api::build_api_router(st);
    EXPECT_EQ(logs.count("MCP publishing is ENABLED (/v1/mcp/serve) but no owner auth is configured"), 1u);
    EXPECT_EQ(logs.count("NOT mounted"), 0u);
    auto res = run(router.handle(make_request("GET", "/v1/mcp/serve", {host, {"Origin", "http://localhost:3000"}})));
    // A 405 with neither vary nor access-control-allow-origin shows that the request never went
    // through the CORS layer, even though it carried an Origin.
    EXPECT_EQ(res.status, 405);
    EXPECT_FALSE(res.headers.contains("vary"));
    EXPECT_FALSE(res.headers.contains("access-control-allow-origin"));
    // A deeper path under /v1/mcp/serve reaches the mounted endpoint and gets 400 instead of the
    // router's 404.
    EXPECT_EQ(run(router.handle(make_request("DELETE", "/v1/mcp/serve/sub/path", {host}))).status, 400);
  }
  LogCapture logs("warn");
  api::AppState st = state_with_auth();
  st.mcp_publish = true;
  web::Router router = api::build_api_router(st);
  // With owner auth configured, publishing logs nothing.
  EXPECT_EQ(logs.count("MCP publishing"), 0u);
  // The endpoint then sits behind owner auth: a POST without credentials gets 401, and an
  // authenticated GET gets 405 from the endpoint itself.
  EXPECT_EQ(run(router.handle(make_request("POST", "/v1/mcp/serve", {host}))).status, 401);
  EXPECT_EQ(run(router.handle(make_request("GET", "/v1/mcp/serve", {host, owner_credentials()}))).status, 405);
}

TEST(ApiRouter, UnwiredRowsReadTheirBodiesFirst) {
  LogCapture logs("warn");
  web::Router router = api::build_api_router(testing_api::test_state());
  // A body without Content-Type is refused with 415 before the route's unwired check can answer.
  auto no_type = run(router.handle(make_request("POST", "/v1/skills/proposals/p1/approve", {}, "{}")));
  EXPECT_EQ(no_type.status, 415);
  // A valid JSON body gets past extraction and only then meets the 503 for the missing proposals
  // service.
  auto ok = run(router.handle(json_request("POST", "/v1/skills/proposals/p1/approve", R"({"decided_by":"o"})")));
  EXPECT_EQ(ok.status, 503);
  EXPECT_EQ(ok.body,
            R"({"code":"service_unavailable","message":"service unavailable: skill proposals not wired"})");
  // The workspace DELETE has no body to read, so it goes straight to its own 503 message.
  auto workspaces = run(router.handle(make_request("DELETE", "/v1/workspaces/00000000-0000-4000-8000-000000000001")));
  EXPECT_EQ(workspaces.status, 503);
  EXPECT_EQ(workspaces.body,
            R"({"code":"service_unavailable","message":"service unavailable: workspace repository not wired"})");
}

TEST(ApiRouter, WatcherRoutes) {
  LogCapture logs("warn");
  api::AppState st = testing_api::test_state();
  web::Router unwired = api::build_api_router(st);
  // With no watcher store in the state, listing answers 503 with the introspector message.
  auto missing = run(unwired.handle(make_request("GET", "/v1/watchers?session_id=s1")));
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body,
            R"({"code":"service_unavailable","message":"service unavailable: watcher introspector not configured"})");
  // An empty store makes listing return [] and makes pause and resume answer 404 naming the
  // watcher id.
  st.watchers = std::make_shared<api::EmptyWatcherStore>();
  web::Router router = api::build_api_router(st);
  EXPECT_EQ(run(router.handle(make_request("GET", "/v1/watchers?session_id=s1"))).body, "[]");
  for (const char* action : {"pause", "resume"}) {
    auto res = run(router.handle(make_request("POST", std::string("/v1/watchers/abc/") + action)));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"code":"not_found","message":"watcher not found: abc"})");
  }
}
