// The model backend serve builds writes a token-usage row per reply, with
// estimated counts, under the provider that answered.
#include <gtest/gtest.h>

#include <cstdlib>

#include "async/runtime.h"
#include "core/serve_steps.h"
#include "core/usage_writer.h"
#include "http/fixture_server.h"
#include "llm_registry/registry.h"
#include "server_process.h"
#include "storage/repositories/token_usage.h"

using namespace kestrune;
using kestrune::testing::TempDir;

namespace {

// Builds a two-line NDJSON Ollama stream: one chunk carrying the text, then a done line with
// reason stop. The text is pasted into the JSON unescaped, so it must not contain quotes or
// backslashes.
fixture::ScriptedResponse ollama_reply(const std::string& text) {
  fixture::ScriptedResponse r;
  r.headers = {{"content-type", "application/x-ndjson"}};
  r.parts = {R"({"message":{"role":"assistant","content":")" + text + R"("},"done":false})" "\n",
             R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})" "\n"};
  return r;
}

}  // namespace

// The mock variable is cleared so that serve picks a real backend, here the local Ollama row aimed
// at the fixture.
TEST(ServeUsage, RepliesThroughServesBackendLeaveUsageRows) {
  unsetenv("KESTRUNE_LLM__MOCK");
  fixture::FixtureServer ollama;
  ollama.enqueue(ollama_reply("hello"));
  TempDir dir;
  settings::Settings s;
  s.database.url = dir.path() + "/data.db";
  // OLLAMA_HOST moves the seeded local Ollama row to the fixture.
  types::EnvLookup env = [url = ollama.url()](std::string_view name) -> std::optional<std::string> {
    if (name == "OLLAMA_HOST") return url;
    return std::nullopt;
  };

  async::Runtime rt({2, 2});
  auto rows = rt.run([&]() -> async::Task<std::vector<storage::TokenUsageRecord>> {
    core::ServeContext ctx(s, co_await asio::this_coro::executor, env);
    co_await core::open_store_step(ctx);
    co_await core::open_provider_table_step(ctx);
    co_await core::list_providers_step(ctx);
    // Only the local Ollama row takes part.
    std::erase_if(ctx.provider_rows, [](const auto& r) { return r.id != "ollama-local"; });
    co_await core::choose_llm_backend_step(ctx);
    // Even with a single provider row, serve wraps the backend in the router.
    EXPECT_EQ(ctx.llm->backend_name(), "router");

    llm::ChatRequest request;
    request.model = ctx.default_model;
    request.messages = {types::Message::user("say hello")};
    request.session_id = "sess_1";
    // The stream is read to its end and released before the shutdown tasks run. The usage rows are
    // queried only after every task has been awaited.
    auto stream = co_await ctx.llm->stream_chat(request);
    while (co_await stream->next()) {
    }
    stream.reset();
    for (auto& work : ctx.on_shutdown) co_await work();
    storage::SqliteTokenUsageRepository repo(*ctx.pool);
    co_return co_await repo.recent_token_usage(10);
  }());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider_id, "ollama-local");
  EXPECT_EQ(rows[0].session_id, "sess_1");
  // The expected counts fit 4 plus characters divided by four, rounded up: "say hello" gives 4 + 3
  // = 7 and "hello" gives 4 + 2 = 6, for a total of 13.
  EXPECT_EQ(rows[0].prompt_tokens, 4 + 3);  // "say hello": 9 characters
  EXPECT_EQ(rows[0].completion_tokens, 4 + 2);
  EXPECT_EQ(rows[0].total_tokens, 13);
}

TEST(ServeUsage, TheMockRecordsUnderItsOwnName) {
  // The variable is set for the whole process and cleared right after the runtime returns, before
  // any assertion can stop the test.
  setenv("KESTRUNE_LLM__MOCK", "1", 1);
  TempDir dir;
  settings::Settings s;
  s.database.url = dir.path() + "/data.db";
  async::Runtime rt({2, 2});
  auto rows = rt.run([&]() -> async::Task<std::vector<storage::TokenUsageRecord>> {
    core::ServeContext ctx(s, co_await asio::this_coro::executor, llm_registry::process_env_lookup());
    co_await core::open_store_step(ctx);
    co_await core::open_provider_table_step(ctx);
    co_await core::list_providers_step(ctx);
    co_await core::choose_llm_backend_step(ctx);
    EXPECT_EQ(ctx.default_model, "mock");
    EXPECT_EQ(ctx.llm->backend_name(), "mock");
    // Three replies produce three rows, each recorded under the mock's own name and model.
    for (int i = 0; i < 3; ++i) {
      llm::ChatRequest request;
      request.model = "mock";
      request.messages = {types::Message::user("hi")};
      auto stream = co_await ctx.llm->stream_chat(request);
      while (co_await stream->next()) {
      }
    }
    for (auto& work : ctx.on_shutdown) co_await work();
    storage::SqliteTokenUsageRepository repo(*ctx.pool);
    co_return co_await repo.recent_token_usage(10);
  }());
  unsetenv("KESTRUNE_LLM__MOCK");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.provider_id, "mock");
    EXPECT_EQ(r.model, "mock");
    ASSERT_TRUE(r.total_tokens.has_value());
    // Totals are checked only as the sum of the other two counts.
    EXPECT_EQ(*r.total_tokens, *r.prompt_tokens + *r.completion_tokens);
  }
}
