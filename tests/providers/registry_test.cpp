// The provider registry: backends per kind, keys from rows and the
// environment, order, routes, default model and warnings; the Ollama address
// override; and the router built over the rows a fresh store is seeded with.
#include "llm_registry/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/fixture_server.h"
#include "log/log_capture.h"
#include "providers/support.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "storage/support.h"

namespace kestrune::providers_test {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using llm_registry::build_llm_router;
using llm_registry::LlmProviderRecord;
using types::ProviderKind;

using Env = std::map<std::string, std::string>;

// Returns nullopt only for a name missing from the map. A name mapped to "" still yields Some(""),
// so the tests can set a variable to empty or blank and check that the registry treats it as no
// key.
types::EnvLookup lookup(Env env) {
  // The map is moved into the lambda, so the lookup owns its copy and outlives the caller's map.
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Builds a minimal row. The name is "name-" plus the id, which is how the expected warnings name
// each row. The endpoint is a remote address, which matters for keyless openai_compat rows.
// `models` feeds the default model, and `defaults` (`default_for_models`) feeds the routes.
LlmProviderRecord row(std::string id, ProviderKind kind, int32_t order, std::vector<std::string> models = {},
                      std::vector<std::string> defaults = {}) {
  LlmProviderRecord r;
  r.id = id;
  r.name = "name-" + id;
  r.kind = kind;
  r.endpoint = "https://vendor.example/v1";
  r.models = std::move(models);
  r.default_for_models = std::move(defaults);
  r.fallback_order = order;
  // A fixed creation time, so rows with equal `fallback_order` tie on creation too unless
  // `created()` changes it. The optional from `from_civil` is dereferenced unchecked.
  r.created_at = *types::Timestamp::from_civil(2025, 1, 1, 0, 0, 0, 0);
  return r;
}

// These helpers and the three below take the row by value and return the changed copy, so they
// nest, as in `with_env(with_key(at_endpoint(row(...))))`.
LlmProviderRecord with_env(LlmProviderRecord r, std::string var) {
  r.api_key_env = std::move(var);
  return r;
}
LlmProviderRecord with_key(LlmProviderRecord r, std::string key) {
  r.api_key = std::move(key);
  return r;
}
LlmProviderRecord at_endpoint(LlmProviderRecord r, std::string endpoint) {
  r.endpoint = std::move(endpoint);
  return r;
}
// Keeps the fixed creation time but sets its seconds field, giving rows with equal
// `fallback_order` a defined creation order.
LlmProviderRecord created(LlmProviderRecord r, int second) {
  r.created_at = *types::Timestamp::from_civil(2025, 1, 1, 0, 0, second, 0);
  return r;
}

// Brace-initialised positionally in the order fallback_order, routes, default_model, backends,
// warnings, so `{}` expects an empty router with no warnings.
struct Expected {
  std::vector<std::string> fallback_order;
  std::map<std::string, std::string> routes;
  std::optional<std::string> default_model;
  std::map<std::string, std::string> backends;  // id → backend name
  std::vector<std::string> warnings;
};

// Builds the router from the rows and the fake environment and compares its config field by field.
// A router must exist even with no rows. Backends are reduced to id → `backend_name()` so the map
// compares by value.
void expect_build(const std::string& name, std::vector<LlmProviderRecord> rows, Env env, const Expected& want) {
  SCOPED_TRACE(name);
  auto built = build_llm_router(std::move(rows), lookup(std::move(env)));
  ASSERT_TRUE(built.router);
  const auto& config = built.router->config();
  EXPECT_EQ(config.fallback_order, want.fallback_order);
  EXPECT_EQ(config.routes, want.routes);
  EXPECT_EQ(config.default_model, want.default_model);
  std::map<std::string, std::string> backends;
  for (const auto& [id, b] : config.backends) backends[id] = std::string(b->backend_name());
  EXPECT_EQ(backends, want.backends);
  EXPECT_EQ(built.warnings, want.warnings);
  // Routers built this way carry no breaker and no usage recorder.
  EXPECT_EQ(config.breaker, nullptr);
  EXPECT_EQ(config.usage, nullptr);
}

TEST(Registry, OrderRoutesAndDefaultModel) {
  // With no rows: empty order, no routes, a nullopt default and no warnings.
  expect_build("no rows", {}, {}, {});

  // Fallback order sorts by `fallback_order` ascending, not by input order: "a" (1) precedes "b"
  // (10). The default model is the first model of the row that sorts first, "m-a1".
  expect_build("lower fallback first; it gives the default model",
               {row("b", ProviderKind::Ollama, 10, {"m-b"}), row("a", ProviderKind::Ollama, 1, {"m-a1", "m-a2"})}, {},
               {{"a", "b"}, {}, "m-a1", {{"a", "ollama"}, {"b", "ollama"}}, {}});

  // All three tie at 5. Creation second 1 beats 9, so "late" goes last, and x precedes y as given.
  // No row lists models, so the default model is nullopt.
  expect_build("equal fallback: earlier creation first, then input order",
               {created(row("late", ProviderKind::Ollama, 5), 9), created(row("x", ProviderKind::Ollama, 5), 1),
                created(row("y", ProviderKind::Ollama, 5), 1)},
               {}, {{"x", "y", "late"}, {}, std::nullopt, {{"late", "ollama"}, {"x", "ollama"}, {"y", "ollama"}}, {}});

  // Only `default_for_models` creates routes. "gpt-4o" is claimed by both rows and goes to "first"
  // (order 10). The default model comes from "second"'s models because "first" lists none. In
  // these cases it is the first model of the earliest-sorting row that lists any.
  expect_build("a model routed by two rows goes to the one that sorts first; models alone route nothing",
               {row("second", ProviderKind::Ollama, 20, {"gpt-4o"}, {"gpt-4o", "only-second"}),
                row("first", ProviderKind::Ollama, 10, {}, {"gpt-4o"})},
               {},
               {{"first", "second"},
                {{"gpt-4o", "first"}, {"only-second", "second"}},
                "gpt-4o",
                {{"first", "ollama"}, {"second", "ollama"}},
                {}});

  // Both "dup" rows stay in the fallback order at 5 and 9, but the backends map keeps one entry,
  // built from the later Groq row. Route "g" comes from that later row, while "m1", the default
  // model, comes from the earlier one.
  expect_build("duplicate ids: one warning, the later backend, both rows ordered",
               {row("dup", ProviderKind::Ollama, 5, {"m1"}), row("other", ProviderKind::Ollama, 7),
                with_key(row("dup", ProviderKind::Groq, 9, {}, {"g"}), "k")},
               {},
               {{"dup", "other", "dup"},
                {{"g", "dup"}},
                "m1",
                {{"dup", "groq"}, {"other", "ollama"}},
                {"duplicate provider id dup — keeping the last one"}});
}

TEST(Registry, KeysAndWarnings) {
  // Shared prefix of the warning for a named variable that yields no usable key.
  const std::string unset = "env var MISSING is unset and no stored api_key; ";
  // An empty or blank key, stored or from a variable, is no key.
  const Env keys = {{"EMPTY", ""}, {"BLANK", " \t\xE3\x80\x80"}, {"SET", "key"}, {"BAD", "\xff"}};
  // A loopback endpoint on a Groq row shows that the loopback exemption does not apply to kinds
  // that require a key.
  const std::string loopback = "http://127.0.0.1:1234/v1";
  // Every row still gets a backend. Only `mistral-stored` (its stored key wins over an unset
  // variable) and `mm-empty-stored` (its empty stored key gives way to SET) enter fallback. The
  // excluded groq-empty's route "gq" is dropped. A blank or non-UTF-8 variable gets the same "is
  // unset" wording. All key warnings come first in input order, then all exclusions in input
  // order.
  expect_build(
      "kinds that need a key",
      {
          row("az-none", ProviderKind::AzureOpenai, 1, {"az"}),
          with_env(row("mm-unset", ProviderKind::Minimax, 2, {"mm"}), "MISSING"),
          with_env(row("groq-empty", ProviderKind::Groq, 3, {"gq"}, {"gq"}), "EMPTY"),
          with_env(at_endpoint(row("groq-blank-local", ProviderKind::Groq, 4, {"gl"}), loopback), "BLANK"),
          with_env(with_key(row("mistral-stored", ProviderKind::Mistral, 5, {}, {"ms"}), "k"), "MISSING"),
          with_env(with_key(row("mm-empty-stored", ProviderKind::Minimax, 6, {"m6"}), ""), "SET"),
          with_env(with_key(row("mm-blank-stored", ProviderKind::Minimax, 7), " \n"), "BLANK"),
          with_env(row("bad-utf8", ProviderKind::Groq, 8), "BAD"),
      },
      keys,
      {{"mistral-stored", "mm-empty-stored"},
       {{"ms", "mistral-stored"}},
       "m6",
       {{"az-none", "azure_openai"},
        {"mm-unset", "minimax"},
        {"groq-empty", "groq"},
        {"groq-blank-local", "groq"},
        {"mistral-stored", "mistral"},
        {"mm-empty-stored", "minimax"},
        {"mm-blank-stored", "minimax"},
        {"bad-utf8", "groq"}},
       {
           "provider name-az-none (az-none): no api_key or api_key_env set for azure_openai provider",
           "provider name-mm-unset (mm-unset): " + unset + "backend will be unauthenticated",
           "provider name-groq-empty (groq-empty): env var EMPTY is unset and no stored api_key; backend will be "
           "unauthenticated",
           "provider name-groq-blank-local (groq-blank-local): env var BLANK is unset and no stored api_key; backend "
           "will be unauthenticated",
           "provider name-mm-blank-stored (mm-blank-stored): env var BLANK is unset and no stored api_key; backend "
           "will be unauthenticated",
           "provider name-bad-utf8 (bad-utf8): env var BAD is unset and no stored api_key; backend will be "
           "unauthenticated",
           "provider name-az-none (az-none): azure_openai requires an API key but none is configured; excluded from "
           "default/fallback routing (configure a key to enable it)",
           "provider name-mm-unset (mm-unset): minimax requires an API key but none is configured; excluded from "
           "default/fallback routing (configure a key to enable it)",
           "provider name-groq-empty (groq-empty): groq requires an API key but none is configured; excluded from "
           "default/fallback routing (configure a key to enable it)",
           "provider name-groq-blank-local (groq-blank-local): groq requires an API key but none is configured; "
           "excluded from default/fallback routing (configure a key to enable it)",
           "provider name-mm-blank-stored (mm-blank-stored): minimax requires an API key but none is configured; "
           "excluded from default/fallback routing (configure a key to enable it)",
           "provider name-bad-utf8 (bad-utf8): groq requires an API key but none is configured; excluded from "
           "default/fallback routing (configure a key to enable it)",
       }});

  // Without a usable key an openai_compat row runs unauthenticated, which
  // only a server on this machine may see: whatever the reason it has no
  // key, a remote endpoint takes no part in routing.
  const std::string off_machine =
      "excluded from default/fallback routing so that conversations are not sent unauthenticated to an endpoint off "
      "this machine ";
  expect_build(
      "openai_compat: optional key, but never unauthenticated to a remote endpoint",
      {
          row("oc-nothing", ProviderKind::OpenaiCompat, 1, {"n"}),
          with_env(row("oc-remote", ProviderKind::OpenaiCompat, 2, {"r"}, {"r"}), "MISSING"),
          with_env(row("oc-empty", ProviderKind::OpenaiCompat, 3, {"e0"}), "EMPTY"),
          with_env(row("oc-blank", ProviderKind::OpenaiCompat, 4), "BLANK"),
          with_key(row("oc-blank-stored", ProviderKind::OpenaiCompat, 5), "\t"),
          at_endpoint(row("oc-local-nothing", ProviderKind::OpenaiCompat, 6, {"l0"}), "http://localhost:8000/v1"),
          with_env(at_endpoint(row("oc-local", ProviderKind::OpenaiCompat, 7, {"l"}), loopback), "MISSING"),
          with_env(at_endpoint(row("oc-local-blank", ProviderKind::OpenaiCompat, 8), "http://[::1]:9/v1"), "BLANK"),
          with_env(row("oc-env", ProviderKind::OpenaiCompat, 9, {}, {"e"}), "SET"),
          with_env(with_key(row("oc-stored", ProviderKind::OpenaiCompat, 10), "sk"), "EMPTY"),
      },
      keys,
      {{"oc-local-nothing", "oc-local", "oc-local-blank", "oc-env", "oc-stored"},
       {{"e", "oc-env"}},
       "l0",
       {{"oc-nothing", "openai_compat"},
        {"oc-remote", "openai_compat"},
        {"oc-empty", "openai_compat"},
        {"oc-blank", "openai_compat"},
        {"oc-blank-stored", "openai_compat"},
        {"oc-local-nothing", "openai_compat"},
        {"oc-local", "openai_compat"},
        {"oc-local-blank", "openai_compat"},
        {"oc-env", "openai_compat"},
        {"oc-stored", "openai_compat"}},
       {
           "provider name-oc-local (oc-local): " + unset + "backend will run unauthenticated",
           "provider name-oc-local-blank (oc-local-blank): env var BLANK is unset and no stored api_key; backend "
           "will run unauthenticated",
           "provider name-oc-nothing (oc-nothing): no api_key or api_key_env set; " + off_machine +
               "(store a key or name a variable in api_key_env to enable it)",
           "provider name-oc-remote (oc-remote): " + unset + off_machine +
               "(set the variable or store a key to enable it)",
           "provider name-oc-empty (oc-empty): env var EMPTY is unset and no stored api_key; " + off_machine +
               "(set the variable or store a key to enable it)",
           "provider name-oc-blank (oc-blank): env var BLANK is unset and no stored api_key; " + off_machine +
               "(set the variable or store a key to enable it)",
           "provider name-oc-blank-stored (oc-blank-stored): no api_key or api_key_env set; " + off_machine +
               "(store a key or name a variable in api_key_env to enable it)",
       }});

  // Anthropic with a stored key and Gemini with a set variable are routed. Keyless Gemini gets
  // both warnings. Ollama needs no key and warns nothing.
  expect_build(
      "anthropic and gemini need a key",
      {with_key(row("claude", ProviderKind::Anthropic, 1, {"c"}, {"c"}), "k"), row("gem", ProviderKind::Gemini, 2, {"g"}),
       with_env(row("gem-env", ProviderKind::Gemini, 3, {}, {"g2"}), "SET"), row("ol", ProviderKind::Ollama, 5)},
      keys,
      {{"claude", "gem-env", "ol"},
       {{"c", "claude"}, {"g2", "gem-env"}},
       "c",
       {{"claude", "anthropic"}, {"gem", "gemini"}, {"gem-env", "gemini"}, {"ol", "ollama"}},
       {"provider name-gem (gem): no api_key or api_key_env set for gemini provider",
        "provider name-gem (gem): gemini requires an API key but none is configured; excluded from "
        "default/fallback routing (configure a key to enable it)"}});

  // Bedrock signs with the AWS variables, yet routing looks at api_key and
  // api_key_env alone; empty or blank AWS values count as unset.
  const std::string aws_unset = " unset; Bedrock calls will fail";
  // The secret is blank, so every Bedrock row warns about it, yet `br-env` and `br-key` are routed
  // because routing looks only at `api_key` and `api_key_env`. `AWS_ACCESS_KEY_ID` is set, so no
  // row warns about it. `br-key`'s endpoint is a region.
  expect_build(
      "bedrock",
      {row("br-none", ProviderKind::Bedrock, 1, {"b0"}), with_env(row("br-env", ProviderKind::Bedrock, 2, {"b"}), "SET"),
       with_key(at_endpoint(row("br-key", ProviderKind::Bedrock, 3, {}, {"bk"}), "eu-west-1"), "x")},
      {{"SET", "key"}, {"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", " "}},
      {{"br-env", "br-key"},
       {{"bk", "br-key"}},
       "b",
       {{"br-none", "bedrock"}, {"br-env", "bedrock"}, {"br-key", "bedrock"}},
       {"provider name-br-none (br-none): AWS_SECRET_ACCESS_KEY" + aws_unset,
        "provider name-br-env (br-env): AWS_SECRET_ACCESS_KEY" + aws_unset,
        "provider name-br-key (br-key): AWS_SECRET_ACCESS_KEY" + aws_unset,
        "provider name-br-none (br-none): bedrock requires an API key but none is configured; excluded from "
        "default/fallback routing (configure a key to enable it)"}});
  // With neither AWS variable, each row gets two warnings, access key before secret, and the row
  // is still routed because of its stored key.
  expect_build("bedrock without any AWS variable", {with_key(row("br", ProviderKind::Bedrock, 1), "x")}, {},
               {{"br"},
                {},
                std::nullopt,
                {{"br", "bedrock"}},
                {"provider name-br (br): AWS_ACCESS_KEY_ID" + aws_unset, "provider name-br (br): AWS_SECRET_ACCESS_KEY" + aws_unset}});
}

// Endpoints and keys reach the wire: each row's backend sends its request to
// the row's endpoint with the key the rules chose.
TEST(Registry, BackendsUseTheRowsEndpointAndResolvedKey) {
  // One server for all cases. Responses and recorded requests are matched by position, so each
  // case must send exactly one request, in order.
  FixtureServer server;
  struct Case {
    LlmProviderRecord row;
    std::string target;
    std::string header;
    // nullopt means the header must be absent.
    std::optional<std::string> value;
  };
  // The endpoint's path is kept and each kind appends its own suffix: Groq's "/openai" becomes
  // "/openai/v1/chat/completions", and Azure adds an api-version query. Azure's stored key beats
  // OC_KEY, and Anthropic and Gemini use their own key headers. `oc-blank` sends no authorization
  // header at all.
  std::vector<Case> cases = {
      {at_endpoint(row("ol", ProviderKind::Ollama, 1), server.url("/")), "/api/chat", "authorization", std::nullopt},
      {with_env(at_endpoint(row("oc", ProviderKind::OpenaiCompat, 1), server.url("/v1")), "OC_KEY"),
       "/v1/chat/completions", "authorization", "Bearer from-env"},
      {with_env(with_key(at_endpoint(row("az", ProviderKind::AzureOpenai, 1), server.url("/dep")), "stored"),
                "OC_KEY"),
       "/dep/chat/completions?api-version=2024-10-21", "api-key", "stored"},
      {with_env(at_endpoint(row("gq", ProviderKind::Groq, 1), server.url("/openai")), "OC_KEY"),
       "/openai/v1/chat/completions", "authorization", "Bearer from-env"},
      {with_key(at_endpoint(row("ms", ProviderKind::Mistral, 1), server.url()), "m"), "/v1/chat/completions",
       "authorization", "Bearer m"},
      {with_key(at_endpoint(row("mm", ProviderKind::Minimax, 1), server.url()), "x"), "/v1/chat/completions",
       "authorization", "Bearer x"},
      {with_env(at_endpoint(row("an", ProviderKind::Anthropic, 1), server.url("/")), "OC_KEY"), "/v1/messages",
       "x-api-key", "from-env"},
      {with_key(at_endpoint(row("ge", ProviderKind::Gemini, 1), server.url("/g")), "gk"),
       "/g/v1beta/models/m:streamGenerateContent?alt=sse", "x-goog-api-key", "gk"},
      // A blank key is never sent; a blank stored key gives way to the variable.
      {with_env(at_endpoint(row("oc-blank", ProviderKind::OpenaiCompat, 1), server.url("/v1")), "BLANK"),
       "/v1/chat/completions", "authorization", std::nullopt},
      {with_env(with_key(at_endpoint(row("ms-blank", ProviderKind::Mistral, 1), server.url()), " "), "OC_KEY"),
       "/v1/chat/completions", "authorization", "Bearer from-env"},
  };
  std::vector<LlmProviderRecord> rows;
  for (const auto& c : cases) rows.push_back(c.row);
  // One router over every case. Ids are unique, so each backend can be fetched by id.
  auto built = build_llm_router(rows, lookup({{"OC_KEY", "from-env"}, {"BLANK", " "}}));
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.row.id);
    // Each kind gets the smallest stream its backend accepts as finished: an NDJSON done line,
    // `message_stop`, a STOP finish reason, or `[DONE]`.
    if (c.row.kind == ProviderKind::Ollama) {
      server.enqueue(ScriptedResponse::text(200, "{\"done\":true}\n", "application/x-ndjson"));
    } else if (c.row.kind == ProviderKind::Anthropic) {
      server.enqueue(ScriptedResponse::event_stream("data: {\"type\":\"message_stop\"}\n\n"));
    } else if (c.row.kind == ProviderKind::Gemini) {
      server.enqueue(ScriptedResponse::event_stream("data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n"));
    } else {
      server.enqueue(ScriptedResponse::event_stream("data: [DONE]\n\n"));
    }
    llm::ChatRequest request;
    request.model = "m";
    request.messages = {llm::Message::user("hi")};
    // The backend is called directly, not through routing, so rows left out of fallback, such as
    // `oc-blank`, still send their request.
    ask(rt, built.router->config().backends.at(c.row.id), request);
    auto sent = server.wait_request(i);
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.header(c.header), c.value);
  }
}

// A provider that quotes the key it was sent in its refusal: the key shows
// neither in the router's warning nor in the error the caller gets (what
// the probe answers and a turn reports). The key has none of the shapes the
// redaction knows, so only the backend's own key list can catch it.
TEST(Registry, KeyEchoedByTheProviderIsMasked) {
  // Plain letters and digits, matching no shape the redaction recognises.
  const std::string key = "Plain-Key-8f3k2q";
  FixtureServer server;
  // Two rows store the key and the Anthropic row reads it from AN_KEY, so keys from both sources
  // must be masked.
  std::vector<LlmProviderRecord> rows = {
      with_key(at_endpoint(row("oc", ProviderKind::OpenaiCompat, 1), server.url("/v1")), key),
      with_env(at_endpoint(row("an", ProviderKind::Anthropic, 2), server.url("/")), "AN_KEY"),
      with_key(at_endpoint(row("ge", ProviderKind::Gemini, 3), server.url("/g")), key),
  };
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    // One row per router, as the probe builds it.
    auto built = build_llm_router({r}, lookup({{"AN_KEY", key}}));
    // The refusal quotes the key twice, once bare and once after "Bearer ", both of which must be
    // masked.
    server.enqueue(ScriptedResponse::text(
        401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"(. Bearer )" + key + R"("}})"));
    // Captures warn-level log lines for this iteration only, so each row's warnings are checked
    // separately.
    testing_log::LogCapture logs("warn");
    llm::ChatRequest request;
    request.model = "m";
    request.messages = {llm::Message::user("hi")};
    llm::RouteContext context;
    // Pins the call to this row, so the router uses it and has no other backend to try.
    context.pinned_provider = r.id;
    std::string error;
    try {
      // `route_chat` must throw; if it returns, the test records a failure.
      rt.run(built.router->route_chat(std::move(request), std::move(context)));
      ADD_FAILURE() << "the call did not fail";
    } catch (const LlmError& e) {
      error = e.display();
    }
    EXPECT_NE(error.find("401"), std::string::npos) << error;
    // The key is replaced in place and the surrounding provider text is kept.
    EXPECT_NE(error.find("Incorrect API key provided: [redacted-token]."), std::string::npos) << error;
    EXPECT_EQ(error.find(key), std::string::npos) << error;
    // Even with one backend, the failure is logged once as "trying next", and that line must carry
    // the masked body.
    auto warned = logs.matching("backend failed; trying next");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("[redacted-token]"), std::string::npos) << warned[0];
    // No captured line may contain the key in any form.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
}

// A bedrock row's endpoint is its region: one that cannot name an endpoint
// is refused before anything is sent.
TEST(Registry, BedrockEndpointIsTheRegion) {
  // The region contains dots and a slash. AWS credentials and a key are set, so the refusal can
  // only come from the region check. No fixture server exists here, so nothing could be answered.
  auto built = build_llm_router({with_key(at_endpoint(row("br", ProviderKind::Bedrock, 1), "us-east-1.evil.example/x"), "k")},
                                lookup({{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s"}}));
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  llm::ChatRequest request;
  request.model = "anthropic.claude-v2";
  request.messages = {llm::Message::user("hi")};
  auto e = ask_fails(rt, built.router->config().backends.at("br"), request);
  // The error quotes the rejected value and the allowed characters.
  EXPECT_EQ(e, LlmError::invalid_request(
                   "invalid Bedrock region \"us-east-1.evil.example/x\": expected letters, digits and hyphens"));
}

TEST(Registry, LoopbackEndpoints) {
  for (std::string e : {"http://localhost:11434", "http://LOCALHOST", "http://127.0.0.1:8080/v1", "https://127.8.9.10",
                        "http://user:pw@localhost/v1", "http://[::1]:11434/", "http://[::ffff:127.0.0.1]/",
                        "http://localhost?x", "http://localhost#f"}) {
    EXPECT_TRUE(llm_registry::is_loopback_endpoint(e)) << e;
  }
  for (std::string e : {"", "localhost:11434", "http://api.openai.com/v1", "http://10.0.0.1", "http://128.0.0.1",
                        "http://localhost.evil.example/", "http://127.0.0.1.evil.example", "http://evil@example.com",
                        "http://[::2]/", "http://[::1", "http://0.0.0.0", "http://localhost@api.example.com/",
                        "http://[::1]x/", "http://127.1/"}) {
    EXPECT_FALSE(llm_registry::is_loopback_endpoint(e)) << e;
  }
}

TEST(Registry, OllamaHostOverride) {
  // A fresh pair of rows per case, because the override edits the list in place.
  auto rows = [] {
    return std::vector<LlmProviderRecord>{at_endpoint(row("ollama-local", ProviderKind::Ollama, 1), "http://127.0.0.1:11434"),
                                          at_endpoint(row("ollama-2", ProviderKind::Ollama, 2), "http://other:1")};
  };
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> applied;
  };
  // A value that is only blanks, including non-ASCII ones, or that is not valid UTF-8 is ignored.
  // Otherwise blanks are trimmed at both ends before the value is applied.
  std::vector<Case> cases = {
      {"unset", std::nullopt, std::nullopt},
      {"blanks only", " \t\xC2\xA0", std::nullopt},
      {"not UTF-8", "http://\xff", std::nullopt},
      {"trimmed, Unicode blanks too", "\xE3\x80\x80 http://gpu-box:11434 \n", "http://gpu-box:11434"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = rows();
    Env env;
    if (c.value) env["OLLAMA_HOST"] = *c.value;
    // Returns the applied endpoint or nullopt. Only the first row changes, and only when a value
    // is applied.
    EXPECT_EQ(llm_registry::apply_ollama_host_override(list, lookup(env)), c.applied);
    EXPECT_EQ(list[0].endpoint, c.applied.value_or("http://127.0.0.1:11434"));
    EXPECT_EQ(list[1].endpoint, "http://other:1");
  }
  // Also an Ollama row, but with a different id, so the override leaves it alone.
  std::vector<LlmProviderRecord> none = {row("generated-id", ProviderKind::Ollama, 1)};
  EXPECT_EQ(llm_registry::apply_ollama_host_override(none, lookup({{"OLLAMA_HOST", "http://x"}})), std::nullopt);
  EXPECT_EQ(none[0].endpoint, "https://vendor.example/v1");
}

TEST(Registry, DerivedDefaultModel) {
  using llm_registry::derive_default_model;
  // With no rows the result is "", not nullopt.
  EXPECT_EQ(derive_default_model({}), "");
  // A `default_for_models` entry on a later row beats the first row's models.
  EXPECT_EQ(derive_default_model({row("a", ProviderKind::Ollama, 1, {"M1"}), row("b", ProviderKind::Groq, 2, {}, {"M2"})}),
            "M2");
  EXPECT_EQ(derive_default_model({row("a", ProviderKind::Ollama, 1, {"M1"}), row("b", ProviderKind::Groq, 2)}), "M1");
  // Only the first row's models count: if it lists none, a later row's "M3" is not used.
  EXPECT_EQ(derive_default_model({row("a", ProviderKind::Ollama, 1), row("b", ProviderKind::Groq, 2, {"M3"})}), "");
}

// The rows a fresh store is seeded with.
class SeededStore : public ::testing::Test {
 protected:
  // Opens a new database file in the temp directory. The migrations seed the rows, which are read
  // back through the repository with an empty environment.
  std::vector<LlmProviderRecord> list() {
    auto pool = storage::open_store_blocking(dir.file("data.db"), 2);
    storage::run_migrations_blocking(pool);
    auto repo = storage::open_llm_provider_repo(pool, lookup({}));
    return rt.run(repo->list_llm_providers());
  }

  // Holds the database file for the fixture's lifetime.
  storage::testing::TempDir dir;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
};

// The seed holds twelve rows: the local Ollama row, the MiniMax row and ten openai_compat rows at
// remote endpoints.
TEST_F(SeededStore, RouterOverTheSeededRows) {
  auto rows = list();
  ASSERT_EQ(rows.size(), 12u);
  const std::vector<std::string> remote = {"openai-gpt-4o",        "openai-gpt-4o-mini",         "anthropic-claude-sonnet-4-6",
                                           "anthropic-claude-haiku-4-5", "anthropic-claude-opus-4-7", "deepseek-chat",
                                           "qwen-max",             "glm-4",                      "gemini-2.5-pro",
                                           "gemini-2.0-flash"};
  // Every seeded row gets a backend whatever keys are set.
  std::map<std::string, std::string> all_backends = {{"ollama-local", "ollama"}, {"minimax-system", "minimax"}};
  for (const auto& id : remote) all_backends[id] = "openai_compat";

  // Builds the off-machine exclusion warning from the seeded row's name, id and variable. It
  // dereferences `api_key_env`, so each remote seeded row must name one. An unknown id gives text
  // that matches no warning.
  auto excluded = [&](const std::string& id) {
    for (const auto& r : rows) {
      if (r.id == id) {
        return fmt::format("provider {} ({}): env var {} is unset and no stored api_key; excluded from "
                           "default/fallback routing so that conversations are not sent unauthenticated to an "
                           "endpoint off this machine (set the variable or store a key to enable it)",
                           r.name, r.id, *r.api_key_env);
      }
    }
    return std::string("no row ") + id;
  };
  // MiniMax requires a key, so without `MINIMAX_API_KEY` it warns twice: this in the key pass,
  // then the exclusion.
  const std::string minimax_unset =
      "provider minimax (minimax-system): env var MINIMAX_API_KEY is unset and no stored api_key; backend will be "
      "unauthenticated";
  const std::string minimax_excluded =
      "provider minimax (minimax-system): minimax requires an API key but none is configured; excluded from "
      "default/fallback routing (configure a key to enable it)";

  // Without any key: only the local Ollama server takes conversations.
  {
    // The MiniMax key warning comes first. The exclusions follow in the order of `remote`, and
    // MiniMax's exclusion comes last among them.
    std::vector<std::string> warnings = {minimax_unset};
    for (const auto& id : remote) warnings.push_back(excluded(id));
    warnings.push_back(minimax_excluded);
    // Only `ollama-local` is routed. It routes `qwen2.5-coder` and supplies the default model.
    expect_build("no keys", rows, {}, {{"ollama-local"}, {{"qwen2.5-coder", "ollama-local"}}, "qwen2.5-coder",
                                       all_backends, warnings});
  }

  // With the OpenAI and MiniMax keys: those join in fallback order.
  {
    // With both keys set, only the non-OpenAI remote rows still warn, and MiniMax warns nothing.
    std::vector<std::string> warnings;
    for (const auto& id : remote) {
      if (!id.starts_with("openai-")) warnings.push_back(excluded(id));
    }
    // The keyed rows join after `ollama-local`, with MiniMax last. The OpenAI rows add routes for
    // their models.
    expect_build("OpenAI and MiniMax keys", rows, {{"OPENAI_API_KEY", "sk-o"}, {"MINIMAX_API_KEY", "mm"}},
                 {{"ollama-local", "openai-gpt-4o", "openai-gpt-4o-mini", "minimax-system"},
                  {{"qwen2.5-coder", "ollama-local"}, {"gpt-4o", "openai-gpt-4o"}, {"gpt-4o-mini", "openai-gpt-4o-mini"}},
                  "qwen2.5-coder",
                  all_backends,
                  warnings});
  }

  // The server's default model and the Ollama address override.
  EXPECT_EQ(llm_registry::derive_default_model(rows), "qwen2.5-coder");
  // The seeded Ollama row carries the id the override looks for, so the trimmed address is applied
  // and returned.
  EXPECT_EQ(llm_registry::apply_ollama_host_override(rows, lookup({{"OLLAMA_HOST", " http://gpu:11434 "}})),
            "http://gpu:11434");
}

}  // namespace
}  // namespace kestrune::providers_test
