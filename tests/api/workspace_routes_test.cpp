// The workspace routes: the readers refuse before the missing store answers
// 503, and with a store present its results and errors become answers.
#include <gtest/gtest.h>

#include "api/routes.h"
#include "api/services/workspaces.h"
#include "api_fixture.h"
#include "web/router.h"

using namespace kestrune;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using types::Json;

namespace workspace_routes_test {

// Fixed id used in the PUT and DELETE paths. The fake ignores the id it receives, so responses
// carry the id that row builds, not this one.
constexpr const char* kId = "00000000-0000-4000-8000-000000000001";

// Records the calls; throws `failure` when set.
class FakeWorkspaces final : public api::WorkspaceStore {
 public:
  // When set, each noted call throws this error after it has been recorded. get is never noted, so
  // it never throws.
  std::optional<api::WorkspaceError> failure;
  // Each entry is the method name plus its arguments as the fake renders them, e.g. "update -
  // false" for a patch with no name and archived false.
  std::vector<std::string> calls;

  async::Task<api::Workspace> get(api::WorkspaceId) override { co_return row("g"); }
  async::Task<std::vector<api::Workspace>> list(bool include_archived) override {
    note(std::string("list ") + (include_archived ? "true" : "false"));
    co_return std::vector<api::Workspace>{row("a")};
  }
  async::Task<api::Workspace> create(std::string name) override {
    note("create " + name);
    co_return row(name);
  }
  async::Task<api::Workspace> update(api::WorkspaceId, api::UpdateWorkspaceRequest patch) override {
    // An absent optional is written as "-". A JSON null that reaches the store as "absent" is
    // therefore logged the same as a missing field.
    note("update " + patch.name.value_or("-") + " " + (patch.archived ? (*patch.archived ? "true" : "false") : "-"));
    co_return row(patch.name.value_or("same"));
  }
  async::Task<void> delete_workspace(api::WorkspaceId) override {
    note("delete");
    co_return;
  }

 private:
  // Records first and throws second, so failing calls still leave an entry in calls.
  void note(std::string call) {
    calls.push_back(std::move(call));
    if (failure) throw *failure;
  }
  static api::Workspace row(std::string name) {
    api::Workspace w;
    // Sets only byte 15 of the id. The expected listing shows this as the final digit of the id
    // string.
    w.id[15] = 1;
    w.name = std::move(name);
    // The 500000000 nanoseconds become the .500 fraction in the listed created_at.
    w.created_at = *types::Timestamp::from_unix(1700000000, 500000000);
    return w;
  }
};

struct WorkspaceApi {
  api::AppState state = testing_api::test_state();
  // Builds a fresh router from state on every call and captures error logs while the request runs.
  web::Response send(web::Request request) {
    testing_web::LogCapture quiet("error");
    web::Router router = api::build_api_router(state);
    return run(router.handle(std::move(request)));
  }
};

// With no store wired, a well-formed request gets 503. Requests that fail query, body or path
// parsing get 400, 415 or 422 instead, so validation answers before the store is looked up.
TEST(WorkspaceRoutes, ReadersRefuseBeforeTheMissingStore) {
  WorkspaceApi api;
  struct Case {
    web::Request request;
    uint16_t status;
  };
  std::vector<Case> cases;
  cases.push_back({make_request("GET", "/v1/workspaces"), 503});
  // The unknown parameter is ignored, so this request still reaches the 503.
  cases.push_back({make_request("GET", "/v1/workspaces?include_archived=true&other=1"), 503});
  cases.push_back({json_request("POST", "/v1/workspaces", R"({"name":"w"})"), 503});
  cases.push_back({json_request("PUT", std::string("/v1/workspaces/") + kId, "{}"), 503});
  cases.push_back({make_request("DELETE", std::string("/v1/workspaces/") + kId), 503});
  cases.push_back({make_request("GET", "/v1/workspaces?include_archived=yes"), 400});
  // Repeating include_archived is refused even when both values agree.
  cases.push_back({make_request("GET", "/v1/workspaces?include_archived=true&include_archived=true"), 400});
  // Valid JSON with a missing or non-string name is 422, while truncated JSON further down is 400.
  cases.push_back({json_request("POST", "/v1/workspaces", "{}"), 422});
  cases.push_back({json_request("POST", "/v1/workspaces", R"({"name":1})"), 422});
  // The same body without a JSON content type gets 415.
  cases.push_back({make_request("POST", "/v1/workspaces", {}, R"({"name":"w"})"), 415});
  cases.push_back({json_request("POST", "/v1/workspaces", R"({"name":)"), 400});
  cases.push_back({json_request("PUT", "/v1/workspaces/not-a-uuid", "{}"), 400});
  cases.push_back({make_request("DELETE", "/v1/workspaces/not-a-uuid"), 400});
  for (auto& c : cases) {
    // Built before the request is moved into send, so the failure message can still name it.
    std::string target = c.request.method + " " + c.request.target();
    web::Response r = api.send(std::move(c.request));
    EXPECT_EQ(r.status, c.status) << target << " " << r.body;
    if (c.status == 503) {
      EXPECT_EQ(types::parse_json(r.body),
                Json({{"code", "service_unavailable"}, {"message", "service unavailable: workspace repository not wired"}}));
    }
  }
}

// With a fake store wired, each route's arguments reach the store in the recorded form. Each
// WorkspaceError kind maps to its own status and error body.
TEST(WorkspaceRoutes, StoreResultsAndErrorsBecomeAnswers) {
  WorkspaceApi api;
  auto store = std::make_shared<FakeWorkspaces>();
  api.state.workspaces = store;

  // No include_archived means the store is asked with false; the unknown parameter changes
  // nothing.
  web::Response listed = api.send(make_request("GET", "/v1/workspaces?other=x"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"([{"id":"00000000-0000-0000-0000-000000000001","name":"a","archived":false,"created_at":"2023-11-14T22:13:20.500Z"}])");
  // An empty name is accepted by the route and reaches the store as "create " with a trailing
  // space.
  EXPECT_EQ(api.send(json_request("POST", "/v1/workspaces", R"({"name":""})")).status, 201);
  EXPECT_EQ(api.send(json_request("PUT", std::string("/v1/workspaces/") + kId, R"({"name":null,"archived":null})")).status,
            200);
  EXPECT_EQ(api.send(json_request("PUT", std::string("/v1/workspaces/") + kId, R"({"archived":false})")).status, 200);
  EXPECT_EQ(api.send(make_request("DELETE", std::string("/v1/workspaces/") + kId)).status, 204);
  api.send(make_request("GET", "/v1/workspaces?include_archived=true"));
  // The last entry, "list true", comes from the unchecked GET just above. The order matches the
  // order the requests were sent.
  EXPECT_EQ(store->calls, (std::vector<std::string>{"list false", "create ", "update - -", "update - false", "delete",
                                                     "list true"}));

  struct Case {
    api::WorkspaceError error;
    uint16_t status;
    std::string code;
    std::string message;
  };
  // invalid_input's detail is carried into the message, but backend's "disk full" is not exposed.
  const std::vector<Case> cases = {
      {api::WorkspaceError::not_found(), 404, "not_found", "not found"},
      {api::WorkspaceError::duplicate_name(), 409, "conflict", "conflict: workspace name already exists"},
      {api::WorkspaceError::invalid_input("name too long"), 400, "invalid_request", "invalid request: name too long"},
      {api::WorkspaceError::backend("disk full"), 500, "internal_error", "internal error"},
  };
  for (const Case& c : cases) {
    // Stays set for the rest of the loop, so each POST's create call throws the current case's
    // error.
    store->failure = c.error;
    web::Response r = api.send(json_request("POST", "/v1/workspaces", R"({"name":"w"})"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(types::parse_json(r.body), Json({{"code", c.code}, {"message", c.message}}));
  }
}

}  // namespace workspace_routes_test
