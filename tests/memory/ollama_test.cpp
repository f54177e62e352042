/*
 * Checks the Ollama embedder and the builder that picks an embedder, against a scripted HTTP
 * server. Each embedder test queues canned responses on a FixtureServer, points an OllamaEmbedder
 * at its URL, runs one embed call and then checks both the parsed vector or error text and the
 * request the server recorded. The builder test passes settings and an optional environment value,
 * then reads back both the captured log line and the concrete embedder type behind the returned
 * store.
 */
#include <gtest/gtest.h>

#include "http/client.h"
#include "http/fixture_server.h"
#include "log/log_capture.h"
#include "memory/build.h"
#include "memory/embedders.h"
#include "memory/sqlite_store.h"
#include "memory_fixture.h"

namespace kestrune::memory {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using testing::failure_of;
using testing::run;

// The response mixes numbers with a string, a null and an object; each non-number becomes 0.0, so
// the vector keeps the length the server sent. The prompt's quote and newline must come out
// JSON-escaped in the request body.
TEST(OllamaEmbedder, PostsTheModelAndPromptAndReadsTheNumbers) {
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(200, R"({"embedding": [1, "x", null, 2.5, -3e2, {"n": 1}]})"));
  OllamaEmbedder embedder(server.url());
  auto v = run(embedder.embed("say \"hi\"\n"));
  EXPECT_EQ(v, (std::vector<float>{1.0F, 0.0F, 0.0F, 2.5F, -300.0F, 0.0F}));
  auto request = server.wait_request(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/embeddings");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.body, R"({"model":"all-minilm","prompt":"say \"hi\"\n"})");
}

// The base URL is joined as given, so a trailing slash yields a doubled slash in the target. An
// empty array gives an empty vector regardless of any dimension, and whitespace around the body
// and extra members are tolerated.
TEST(OllamaEmbedder, KeepsTheBaseAsGivenAndTheLengthAsSent) {
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(200, R"({"embedding": []})"));
  server.enqueue(ScriptedResponse::text(200, R"(  {"other": 1, "embedding": [0.1]}  )"));
  OllamaEmbedder slash(server.url("/"));
  EXPECT_TRUE(run(slash.embed("x")).empty());
  EXPECT_EQ(server.wait_request(0).target, "//api/embeddings");
  OllamaEmbedder plain(server.url());
  EXPECT_EQ(run(plain.embed("x")), std::vector<float>{0.1F});
}

// The four texts are the HTTP-status error, the missing-array error, the parse error here, and the
// transport error in the next test.
TEST(OllamaEmbedder, FailuresCarryTheirFourTexts) {
  const std::string missing =
      "embedding error: Ollama response missing `embedding` array — verify that the model supports embeddings "
      "(`ollama pull all-minilm`)";
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::string expected_prefix;
  } cases[] = {
      {"404 with a body", ScriptedResponse::text(404, "model not found", "text/plain"),
       "embedding error: Ollama returned HTTP 404 Not Found — check that the model is available "
       "(`ollama pull all-minilm`). Detail: model not found"},
      {"500 with invalid UTF-8", ScriptedResponse::text(500, "bad \xFF byte", "text/plain"),
       "embedding error: Ollama returned HTTP 500 Internal Server Error — check that the model is available "
       "(`ollama pull all-minilm`). Detail: bad \xEF\xBF\xBD byte"},
      {"array body", ScriptedResponse::text(200, "[1, 2]"), missing},
      {"no member", ScriptedResponse::text(200, R"({"embeddings": [1]})"), missing},
      {"member not an array", ScriptedResponse::text(200, R"({"embedding": "1,2"})"), missing},
      {"not JSON", ScriptedResponse::text(200, "{\"embedding\": [1,"), "embedding error: Ollama response parse error: "},
      {"text after the value", ScriptedResponse::text(200, R"({"embedding": []} x)"),
       "embedding error: Ollama response parse error: "},
  };
  // A fresh server per case keeps one case's queued response from being served to the next.
  for (auto& c : cases) {
    FixtureServer server;
    server.enqueue(c.response);
    OllamaEmbedder embedder(server.url());
    std::string failure = failure_of(embedder.embed("x"));
    EXPECT_EQ(failure.substr(0, c.expected_prefix.size()), c.expected_prefix) << c.name << ": " << failure;
    // Only parse errors are expected to report a position in the body.
    if (c.expected_prefix.ends_with("parse error: ")) {
      EXPECT_NE(failure.find(" at line 1 column "), std::string::npos) << failure;
    }
  }
}

// The port comes from unused_port, so the connection is expected to be refused and the error must
// name the base URL it tried.
TEST(OllamaEmbedder, AClosedPortNamesTheBase) {
  std::string base = "http://127.0.0.1:" + std::to_string(fixture::unused_port());
  OllamaEmbedder embedder(base);
  std::string failure = failure_of(embedder.embed("x"));
  const std::string prefix = "embedding error: Ollama HTTP request failed (is Ollama running at " + base + "?): ";
  EXPECT_EQ(failure.substr(0, prefix.size()), prefix) << failure;
  EXPECT_GT(failure.size(), prefix.size());

  // A store over it fails inserts and recalls with that text and writes nothing.
  testing::MigratedStore db;
  // The store gets the same unreachable embedder, so its calls fail inside the embed step.
  SqliteMemoryStore store(db.pool(), std::make_shared<OllamaEmbedder>(base));
  // The transport's own text carries how long the attempt took, so only the
  // part before it is compared.
  std::string insert_failure = failure_of(store.insert_memory(NewMemory{MemoryKind::Facts, "x", {}, std::nullopt}));
  EXPECT_EQ(insert_failure.substr(0, prefix.size()), prefix) << insert_failure;
  EXPECT_NE(insert_failure.find("Couldn't connect to server"), std::string::npos) << insert_failure;
  // Embedding comes before the row is written, so a failed embed leaves the table empty.
  EXPECT_EQ(db.count("SELECT count(*) FROM memories"), 0);
}

// Precedence traced by the cases: a non-blank environment value, after trimming, overrides the
// settings, keeping a trailing slash. Otherwise an Ollama setting is used with its host trimmed,
// and a blank host falls back to InMemory.
TEST(BuildMemoryStore, ChoosesTheEmbedderAndLogsTheChoice) {
  using settings::EmbedderSettings;
  struct Case {
    std::string name;
    std::optional<std::string> env;
    EmbedderSettings settings;
    std::string choice;
  } cases[] = {
      {"unset, default", std::nullopt, EmbedderSettings::in_memory(), "InMemory"},
      {"unset, ollama", std::nullopt, EmbedderSettings::ollama(" http://cfg:1 "), R"(Ollama("http://cfg:1"))"},
      {"unset, blank ollama host", std::nullopt, EmbedderSettings::ollama(" \t"), "InMemory"},
      {"blank, ollama", std::string(" \xC2\xA0 "), EmbedderSettings::ollama("http://cfg:1"),
       R"(Ollama("http://cfg:1"))"},
      {"blank, in memory", std::string("  "), EmbedderSettings::in_memory(), "InMemory"},
      {"padded wins", std::string(" http://env:2/ "), EmbedderSettings::ollama("http://cfg:1"),
       R"(Ollama("http://env:2/"))"},
      {"set, in memory", std::string("http://env:2"), EmbedderSettings::in_memory(), R"(Ollama("http://env:2"))"},
  };
  testing::MigratedStore db;
  for (const auto& c : cases) {
    testing_log::LogCapture capture("info");
    std::optional<std::string_view> env;
    if (c.env) env = *c.env;
    // `env` views into `c.env`, which outlives this call because `cases` lives for the whole test.
    auto store = build_memory_store(db.pool(), c.settings, env);
    auto lines = capture.matching("memory: selected embedding backend");
    // Each build must log its choice exactly once.
    ASSERT_EQ(lines.size(), 1U) << c.name;
    EXPECT_NE(lines[0].find("kestrune_core::memory_bridge"), std::string::npos) << lines[0];
    // The log writes a value holding quotes quoted, with its quotes escaped.
    std::string logged = c.choice;
    if (logged != "InMemory") {
      std::string escaped;
      for (char ch : logged) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
      logged = "\"" + escaped + "\"";
    }
    EXPECT_NE(lines[0].find("choice=" + logged), std::string::npos) << c.name << ": " << lines[0];

    auto* sqlite = dynamic_cast<SqliteMemoryStore*>(store.get());
    ASSERT_NE(sqlite, nullptr);
    auto* ollama = dynamic_cast<const OllamaEmbedder*>(sqlite->embedder().get());
    if (c.choice == "InMemory") {
      EXPECT_EQ(ollama, nullptr) << c.name;
      // The default embedder's vectors have 384 cells.
      EXPECT_EQ(sqlite->embedder()->dimension(), 384U);
    } else {
      ASSERT_NE(ollama, nullptr) << c.name;
      EXPECT_EQ("Ollama(\"" + ollama->base_url() + "\")", c.choice);
    }
  }
}

}  // namespace
}  // namespace kestrune::memory
