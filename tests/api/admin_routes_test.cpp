// Provider administration, the provider probe and branding over a migrated
// store; the probe against a loopback OpenAI-compatible fake.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>

#include "api/admin_routes.h"
#include "api_fixture.h"
#include "repositories/store_and_lock_probe.h"
#include "types/json.h"
#include "web/error.h"
#include "web/live_server.h"

using namespace kestrune;
using namespace kestrune::testing_api;
using namespace kestrune::testing_web;
using types::Json;

namespace {

// Passed through build() as the KESTRUNE_AT_REST_KEY value; with it set, stored API keys start
// with "ksenc1:".
constexpr std::string_view kRingKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

struct Reply {
  int status = 0;
  std::string body;
  // Parses the body again on every call.
  Json json() const { return types::parse_json(body); }
};

class Admin : public ::testing::Test {
 protected:
  storage::testing::MigratedStore store;
  std::optional<web::Router> providers;
  std::optional<web::Router> branding;

  // Each test starts with no at-rest key and the default 20 s probe timeout.
  void SetUp() override { build({}); }

  // emplace replaces any routers built earlier, so a test can call build() again to change the key
  // or the timeout. Both routers use the same migrated store.
  void build(std::optional<std::string> ring_key, std::chrono::milliseconds probe_timeout = std::chrono::seconds(20)) {
    // The lookup answers only the at-rest key variable, with nullopt when no key was given; every
    // other name reads as unset.
    types::EnvLookup env = [ring_key](std::string_view name) -> std::optional<std::string> {
      if (name == "KESTRUNE_AT_REST_KEY") return ring_key;
      return std::nullopt;
    };
    providers.emplace(api::provider_admin_router(storage::open_llm_provider_repo(store.pool(), env),
                                                 {.env = env, .probe_timeout = probe_timeout}));
    branding.emplace(api::branding_router(std::make_shared<storage::SqliteAppSettingsRepository>(store.pool())));
  }

  Reply send(web::Router& router, web::Request request) {
    // run() drives the router's task to completion, so each call is synchronous for the test.
    auto r = run(router.handle(std::move(request)));
    return {r.status, r.body};
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    // An empty body sends a plain request with no JSON body at all.
    if (body.empty()) return send(*providers, make_request(method, path));
    return send(*providers, json_request(method, path, body));
  }
  Reply brand(const std::string& method, const std::string& body = "") {
    if (body.empty()) return send(*branding, make_request(method, "/v1/branding"));
    return send(*branding, json_request(method, "/v1/branding", body));
  }
  std::string create(const std::string& body) {
    auto r = call("POST", "/v1/admin/providers", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["id"].get<std::string>();
  }
  Json view(const std::string& id) {
    for (auto& p : call("GET", "/v1/admin/providers").json()) {
      // Returns the listing entry for id, or JSON null when no entry has it, which the delete test
      // relies on.
      if (p["id"] == id) return p;
    }
    return nullptr;
  }
  // The count is read back as text so before and after can be compared as strings.
  std::string provider_rows() { return store.text("SELECT CAST(COUNT(*) AS TEXT) FROM llm_providers"); }
};

std::string message_of(const Reply& r) { return r.json()["message"].get<std::string>(); }

}  // namespace

TEST_F(Admin, CreateChecksKindEndpointAndNameInOrder) {
  const std::string before = provider_rows();
  const std::string kinds = "ollama, openai_compat, anthropic, gemini, bedrock, azure_openai, mistral, groq, minimax";
  struct Case {
    std::string body;
    std::string message;
  } refusals[] = {
      {R"({"name":"a","kind":"Ollama","endpoint":"http://x"})",
       "bad request: unknown provider kind 'Ollama'; one of: " + kinds},
      {R"({"name":"a","kind":" ollama","endpoint":"http://x"})",
       "bad request: unknown provider kind ' ollama'; one of: " + kinds},
      {R"({"name":"","kind":"ollama","endpoint":"ftp://x"})", "bad request: endpoint must be an http(s) URL"},
      {R"({"name":"a","kind":"ollama","endpoint":"HTTP://x"})", "bad request: endpoint must be an http(s) URL"},
      {R"({"name":"a","kind":"mistral","endpoint":" \u3000 "})",
       "bad request: endpoint is required (a local URL or a hosted API base URL)"},
      {R"({"name":"a","kind":"openai_compat","endpoint":"us-east-1"})", "bad request: endpoint must be an http(s) URL"},
      {R"({"name":" \u00a0","kind":"ollama","endpoint":"http://x"})", "bad request: name is required"},
  };
  for (const auto& c : refusals) {
    auto r = call("POST", "/v1/admin/providers", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(message_of(r), c.message) << c.body;
  }
  // Unreadable bodies: the reader's refusals.
  for (std::string body : {R"({"kind":"ollama","endpoint":"http://x"})",
                           R"({"name":"a","kind":"ollama","endpoint":"http://x","models":null})",
                           R"({"name":"a","kind":"ollama","endpoint":"http://x","fallback_order":3000000000})",
                           R"({"name":"a","name":"b","kind":"ollama","endpoint":"http://x"})"}) {
    EXPECT_EQ(call("POST", "/v1/admin/providers", body).status, 422) << body;
  }
  // No refused body created a row.
  EXPECT_EQ(provider_rows(), before);

  // Bedrock takes an empty endpoint or a region; "http://" alone passes the prefix test.
  for (std::string body : {R"({"name":"b1","kind":"bedrock","endpoint":""})",
                           R"({"name":"b2","kind":"bedrock","endpoint":" us-east-1 "})",
                           R"({"name":"h","kind":"ollama","endpoint":"http://"})"}) {
    EXPECT_EQ(call("POST", "/v1/admin/providers", body).status, 201) << body;
  }
  // The name is trimmed before the uniqueness check, so "  b1 " clashes with "b1", and the message
  // shows the trimmed form.
  auto taken = call("POST", "/v1/admin/providers", R"({"name":"  b1 ","kind":"ollama","endpoint":"http://x"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(message_of(taken), "conflict: a provider named 'b1' already exists");
}

TEST_F(Admin, ViewsShowTheRowInOrderAndNeverTheKey) {
  auto r = call("POST", "/v1/admin/providers",
                R"({"name":" Local ","kind":"openai_compat","endpoint":" http://127.0.0.1:9/v1 ","models":["b","a","b"],)"
                R"("default_for_models":["zz"],"api_key":" sk-secret-value ","ignored":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body.find("sk-secret-value"), std::string::npos);
  Json v = r.json();
  const std::string id = v["id"].get<std::string>();
  // 37 characters: the 5-character "prov_" prefix plus 32 more.
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(id.rfind("prov_", 0), 0u);
  // Name and endpoint are trimmed, models keep their order and duplicates, the unknown "ignored"
  // field is dropped, fallback_order defaults to 100, and the key shows up only as has_api_key.
  EXPECT_EQ(r.body, R"({"id":")" + id +
                        R"(","name":"Local","kind":"openai_compat","endpoint":"http://127.0.0.1:9/v1","models":["b","a","b"],)"
                        R"("default_for_models":["zz"],"verified_models":null,"fallback_order":100,"api_key_env":null,)"
                        R"("has_api_key":true})");
  // Create keeps the key as sent, untrimmed.
  EXPECT_EQ(store.text("SELECT api_key FROM llm_providers WHERE id = '" + id + "'"), " sk-secret-value ");

  auto blank = call("POST", "/v1/admin/providers",
                    R"({"name":"env","kind":"groq","endpoint":"https://g","api_key":"  ","api_key_env":"GROQ_KEY"})");
  // A whitespace-only key counts as no key even when api_key_env is set.
  EXPECT_FALSE(blank.json()["has_api_key"].get<bool>());
  EXPECT_EQ(blank.json()["api_key_env"], "GROQ_KEY");

  auto listing = call("GET", "/v1/admin/providers");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body.find("sk-secret-value"), std::string::npos);
  auto updated = call("PUT", "/v1/admin/providers/" + id, R"({"api_key":"  sk-other  "})");
  EXPECT_EQ(updated.body.find("sk-other"), std::string::npos);
  // Unlike create, an update trims the key before storing it.
  EXPECT_EQ(store.text("SELECT api_key FROM llm_providers WHERE id = '" + id + "'"), "sk-other");
}

TEST_F(Admin, KeysAreSealedWhenARingIsConfigured) {
  build(std::string(kRingKey));
  auto id = create(R"({"name":"sealed","kind":"mistral","endpoint":"https://m","api_key":"sk-live"})");
  auto stored = store.text("SELECT api_key FROM llm_providers WHERE id = '" + id + "'");
  // Even when sealed, the key still reports as present.
  EXPECT_EQ(stored.rfind("ksenc1:", 0), 0u) << stored;
  EXPECT_TRUE(view(id)["has_api_key"].get<bool>());
}

TEST_F(Admin, UpdateMergesAndResetsVerifiedModelsOnlyForRelevantChanges) {
  auto id = create(R"({"name":"p","kind":"openai_compat","endpoint":"http://h/v1","models":["a","b"],"api_key":"k",)"
                   R"("api_key_env":"P_KEY"})");
  create(R"({"name":"other","kind":"ollama","endpoint":"http://o"})");
  // Run before every case, so each case starts with verified_models set and shows whether it
  // clears them.
  auto probed = [&] { store.exec("UPDATE llm_providers SET verified_models = '[\"a\"]' WHERE id = '" + id + "'"); };
  struct Case {
    std::string body;
    bool keeps_verified;
  } cases[] = {
      {"{}", true},
      {R"({"endpoint":" http://h/v1 "})", true},
      {R"({"endpoint":"http://h2/v1"})", false},
      {R"({"models":["b","a"]})", false},
      {R"({"models":["b","a"]})", true},  // the same list again
      {R"({"api_key":""})", true},
      {R"({"api_key":"k"})", false},  // a key, even the stored one
      {R"({"name":" p2 ","default_for_models":["a"],"fallback_order":-4,"api_key_env":""})", true},
      {R"({"name":null,"endpoint":null,"models":null})", true},
  };
  for (const auto& c : cases) {
    probed();
    auto r = call("PUT", "/v1/admin/providers/" + id, c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    EXPECT_EQ(r.json()["verified_models"].is_null(), !c.keeps_verified) << c.body;
    // Each update response equals what the listing then shows.
    EXPECT_EQ(view(id), r.json()) << c.body;
  }
  Json v = view(id);
  EXPECT_EQ(v["name"], "p2");
  EXPECT_EQ(v["endpoint"], "http://h2/v1");
  EXPECT_EQ(v["models"], Json::parse(R"(["b","a"])"));
  EXPECT_EQ(v["default_for_models"], Json::parse(R"(["a"])"));
  EXPECT_EQ(v["fallback_order"], -4);
  EXPECT_TRUE(v["api_key_env"].is_null());
  EXPECT_TRUE(v["has_api_key"].get<bool>());

  // Renames: onto another provider's name refused with nothing changed; onto its own name fine.
  auto clash = call("PUT", "/v1/admin/providers/" + id, R"({"name":"other","endpoint":"http://h3/v1"})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(message_of(clash), "conflict: a provider named 'other' already exists");
  // The refused rename also left the endpoint change in the same body unapplied.
  EXPECT_EQ(view(id)["endpoint"], "http://h2/v1");
  EXPECT_EQ(view(id)["name"], "p2");
  // Renaming onto the row's own name is not a clash.
  EXPECT_EQ(call("PUT", "/v1/admin/providers/" + id, R"({"name":"p2"})").status, 200);

  struct Refusal {
    std::string target, body;
    int status;
    std::string message;
  } refusals[] = {
      {"/v1/admin/providers/" + id, R"({"name":"  "})", 400, "bad request: name must not be empty"},
      {"/v1/admin/providers/" + id, R"({"endpoint":"ftp://x"})", 400, "bad request: endpoint must be an http(s) URL"},
      {"/v1/admin/providers/" + id, R"({"endpoint":""})", 400,
       "bad request: endpoint is required (a local URL or a hosted API base URL)"},
      {"/v1/admin/providers/prov_missing", "{}", 404, "provider not found"},
  };
  for (const auto& c : refusals) {
    auto r = call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(message_of(r), c.message) << c.body;
  }
  // The body is read before the row is looked up.
  EXPECT_EQ(call("PUT", "/v1/admin/providers/prov_missing", R"({"models":"a"})").status, 422);
}

TEST_F(Admin, DeleteRemovesTheRowAndAnUnknownIdIsNotFound) {
  auto id = create(R"({"name":"gone","kind":"ollama","endpoint":"http://x"})");
  auto r = call("DELETE", "/v1/admin/providers/" + id);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(view(id).is_null());
  // LogCapture is set at "error" to check that deleting an unknown id is answered with 404 and
  // logs no provider-endpoint error.
  LogCapture logs("error");
  auto again = call("DELETE", "/v1/admin/providers/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(message_of(again), "provider not found");
  EXPECT_EQ(logs.count("provider endpoint: "), 0u);
}

namespace {

// A loopback OpenAI-compatible server answering by model name: "hang" never
// answers, "unknown" is refused with 404, any other model opens a stream.
class FakeModels {
 public:
  FakeModels() {
    web::Router router;
    router.route(
        "/v1/chat/completions",
        web::MethodRouter().post([this](web::Request r) { return answer(std::move(r)); }).cancel_on_departure());
    server_.emplace(std::move(router));
  }
  std::string endpoint() const { return server_->url("/v1"); }
  struct Arrival {
    std::string model;
    std::chrono::steady_clock::time_point at;
    Json body;
  };
  // Returns a copy taken under the lock, since the server handler appends while the test reads.
  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  async::Task<web::Response> answer(web::Request request) {
    Json body = types::parse_json(request.body);
    std::string model = body["model"].get<std::string>();
    {
      std::lock_guard lock(mu_);
      // The arrival is recorded before any delay, so a hanging request is timestamped when it
      // comes in.
      arrivals_.push_back({model, std::chrono::steady_clock::now(), body});
    }
    if (model == "hang") {
      // Five minutes is far beyond any probe timeout used here, so the probe's timeout is what
      // ends this request.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::minutes(5));
      co_await forever.async_wait(asio::use_awaitable);
    }
    if (model == "unknown") co_return web::Response::json(404, Json::parse(R"({"error":{"message":"no such model"}})"));
    co_return web::Response::text(200, "data: [DONE]\n\n", "text/event-stream");
  }

  mutable std::mutex mu_;
  std::vector<Arrival> arrivals_;
  std::optional<LiveServer> server_;
};

}  // namespace

TEST_F(Admin, ProbeReportsEveryModelInOrderAndRecordsTheVerifiedOnes) {
  FakeModels fake;
  auto id = create(R"({"name":"fake","kind":"openai_compat","endpoint":")" + fake.endpoint() +
                   R"(","models":["m1","unknown","m2"]})");
  auto r = call("POST", "/v1/admin/providers/" + id + "/probe");
  ASSERT_EQ(r.status, 200) << r.body;
  Json out = r.json();
  ASSERT_EQ(out["results"].size(), 3u);
  std::vector<std::string> keys;
  // The key order of a successful result is fixed: model, ok, latency_ms, and no error key.
  for (auto it = out["results"][0].begin(); it != out["results"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "ok", "latency_ms"}));
  EXPECT_EQ(out["results"][0]["model"], "m1");
  EXPECT_TRUE(out["results"][0]["ok"].get<bool>());
  EXPECT_EQ(out["results"][1]["model"], "unknown");
  EXPECT_FALSE(out["results"][1]["ok"].get<bool>());
  EXPECT_EQ(out["results"][1]["error"].get<std::string>().rfind(
                "no provider available: all candidates failed; last error: provider returned error: ", 0),
            0u)
      << out["results"][1]["error"];
  EXPECT_TRUE(out["results"][2]["ok"].get<bool>());
  // Only the models that answered are listed as verified and written to the row, in the order they
  // were configured.
  EXPECT_EQ(out["verified"], Json::parse(R"(["m1","m2"])"));
  EXPECT_EQ(view(id)["verified_models"], out["verified"]);

  // The request each model got: one user "ping", 16 tokens, no tools.
  auto arrivals = fake.arrivals();
  ASSERT_EQ(arrivals.size(), 3u);
  const Json& sent = arrivals[0].body;
  EXPECT_EQ(sent["messages"], Json::parse(R"([{"role":"user","content":"ping"}])"));
  EXPECT_EQ(sent["max_tokens"], 16);
  EXPECT_FALSE(sent.contains("tools"));

  // A provider without models is probed as having none that work.
  auto none = create(R"({"name":"none","kind":"openai_compat","endpoint":")" + fake.endpoint() + R"("})");
  auto empty = call("POST", "/v1/admin/providers/" + none + "/probe");
  EXPECT_EQ(empty.body, R"({"results":[],"verified":[]})");
  // With no models the row gets an empty list "[]", not NULL.
  EXPECT_EQ(store.text("SELECT verified_models FROM llm_providers WHERE id = '" + none + "'"), "[]");

  auto unknown = call("POST", "/v1/admin/providers/prov_missing/probe");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(message_of(unknown), "provider not found");
}

TEST_F(Admin, AHangingModelHoldsItsPlaceInTheWindowUntilItTimesOut) {
  const auto timeout = std::chrono::seconds(2);
  build({}, timeout);
  FakeModels fake;
  auto id = create(R"({"name":"slow","kind":"openai_compat","endpoint":")" + fake.endpoint() +
                   R"(","models":["hang","a","b","c","d"]})");
  auto r = call("POST", "/v1/admin/providers/" + id + "/probe");
  ASSERT_EQ(r.status, 200) << r.body;
  Json out = r.json();
  std::vector<std::string> order;
  for (auto& item : out["results"]) order.push_back(item["model"].get<std::string>());
  // Results keep the configured order even though the hanging model finishes last.
  EXPECT_EQ(order, (std::vector<std::string>{"hang", "a", "b", "c", "d"}));
  EXPECT_EQ(out["results"][0]["error"], "probe timed out after 2s");
  EXPECT_GE(out["results"][0]["latency_ms"].get<uint64_t>(), 2000u);
  EXPECT_EQ(out["verified"], Json::parse(R"(["a","b","c","d"])"));

  // The fifth model went out only after the first had timed out (its
  // request reached the fake a little after its probe had started).
  auto arrivals = fake.arrivals();
  ASSERT_EQ(arrivals.size(), 5u);
  EXPECT_EQ(arrivals.back().model, "d");
  auto first = std::find_if(arrivals.begin(), arrivals.end(), [](auto& a) { return a.model == "hang"; });
  ASSERT_NE(first, arrivals.end());
  // The timeout is 2 s, so d had to arrive at least 1 s after hang; fewer than five probes were
  // therefore in flight at once.
  EXPECT_GE(arrivals.back().at - first->at, timeout / 2);
  for (size_t i = 0; i + 1 < arrivals.size(); ++i) EXPECT_NE(arrivals[i].model, "d");
}

TEST_F(Admin, BrandingTrimsLimitsAndReadsDamagedDocumentsAsUnset) {
  EXPECT_EQ(brand("GET").body, R"({"assistant_name":""})");
  auto put = brand("PUT", R"({"assistant_name":"  word  "})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"assistant_name":"word"})");
  EXPECT_EQ(brand("GET").body, R"({"assistant_name":"word"})");

  std::string cjk;
  // 64 copies of a three-byte character: the limit counts characters, not bytes, and the trailing
  // U+3000 is trimmed away before the check.
  for (int i = 0; i < 64; ++i) cjk += "\u754c";
  EXPECT_EQ(brand("PUT", R"({"assistant_name":"  )" + cjk + "\u3000\"}").status, 200);
  EXPECT_EQ(brand("GET").json()["assistant_name"], cjk);
  // 65 characters are refused with 400, and the stored name is left unchanged.
  auto long_name = brand("PUT", R"({"assistant_name":")" + cjk + "x\"}");
  EXPECT_EQ(long_name.status, 400);
  EXPECT_EQ(message_of(long_name), "bad request: assistant_name too long (max 64 chars)");
  EXPECT_EQ(brand("GET").json()["assistant_name"], cjk);

  EXPECT_EQ(brand("PUT", R"({"assistant_name":null})").status, 422);
  // An empty object resets the name to "" and stores exactly that document.
  EXPECT_EQ(brand("PUT", "{}").body, R"({"assistant_name":""})");
  EXPECT_EQ(store.text("SELECT value FROM app_settings WHERE key = 'branding'"), R"({"assistant_name":""})");

  // Values that are not JSON, not an object, hold a name of the wrong type or have trailing text
  // all read back as an unset name.
  for (std::string stored : {"not json", "42", R"({"assistant_name":7})", R"({"assistant_name":"a"} x)"}) {
    store.exec("UPDATE app_settings SET value = '" + stored + "' WHERE key = 'branding'");
    auto r = brand("GET");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"assistant_name":""})") << stored;
  }
  // Surrounding whitespace and extra keys are tolerated on read; the PUT that follows writes back
  // only assistant_name, dropping colour.
  store.exec(R"(UPDATE app_settings SET value = ' {"colour":"red","assistant_name":"x"} ' WHERE key = 'branding')");
  EXPECT_EQ(brand("GET").body, R"({"assistant_name":"x"})");
  brand("PUT", R"({"assistant_name":"y","colour":"blue"})");
  EXPECT_EQ(store.text("SELECT value FROM app_settings WHERE key = 'branding'"), R"({"assistant_name":"y"})");
}
