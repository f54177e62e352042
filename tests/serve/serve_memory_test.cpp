// `kestrune serve` with its memory store: the embedder choice at start-up,
// the /v1/memories routes on the served store, and the audit entries of an
// export and an import in the signed chain.
#include <gtest/gtest.h>

#include "serve_e2e_support.h"
#include "types/json.h"

using namespace kestrune::testing;

namespace {

// Always sends the body with a Content-Type that defaults to JSON, so an import can post the
// export text as text/plain.
ParsedResponse send_memory_request(uint16_t port, const std::string& method, const std::string& target,
                                   const std::string& body, const std::string& content_type = "application/json") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + content_type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return parse_response(raw_http("127.0.0.1", port, req));
}

// Uses EXPECT because ASSERT cannot return from a function that yields a value. If start-up fails,
// the test goes on against port 0.
uint16_t serve_started(ServerProcess& p) {
  EXPECT_TRUE(p.wait_for_output("running at")) << p.err();
  return p.port().value_or(0);
}

}  // namespace

TEST(ServeMemory, TheServedStoreEmbedsExportsImportsAndAudits) {
  ServeEnv e;
  auto env = e.env();
  // With a signing key set, the export and import entries land in the audit chain that is queried
  // at the end.
  env["KESTRUNE_AUDIT_SIGNING_KEY"] = "memory-test-signing-key-0123456789";
  ServerProcess p({"serve", "--port", "0"}, env);
  const uint16_t port = serve_started(p);

  auto created = send_memory_request(port, "POST", "/v1/memories",
                                     R"({"kind":"facts","content":"the owner drinks tea","tags":["drink"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto data = kestrune::types::parse_json(created.body)["data"];
  // Without OLLAMA_HOST the chosen backend stores a 384-value embedding with each created memory.
  EXPECT_EQ(data["content_embedding"].size(), 384u);

  auto exported = parse_response(http_request(port, "GET", "/v1/memories/export"));
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("content-type"), "text/plain; charset=utf-8");
  // The export body goes straight back into import. The one exported memory counts as imported
  // rather than skipped.
  auto imported = send_memory_request(port, "POST", "/v1/memories/import", exported.body, "text/plain");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.body, R"({"imported":1,"skipped":[]})");

  // The tag filter returns both the original and its imported copy: 2 entries.
  auto listed = kestrune::types::parse_json(parse_response(http_request(port, "GET", "/v1/memories?tags=drink")).body);
  ASSERT_EQ(listed["data"].size(), 2u);
  // The first listed entry is the imported copy, marked by the extra "source:imported" tag.
  EXPECT_EQ(listed["data"][0]["tags"], kestrune::types::parse_json(R"(["drink","source:imported"])"));

  p.interrupt();
  // The log and audit checks run only after exit, when standard error is complete and the server
  // no longer writes to the store.
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_NE(p.err().find("memory: selected embedding backend"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("InMemory"), std::string::npos) << p.err();
  // Rows are ordered by id, so the export entry must come before the import entry; both are
  // recorded with actor "owner" and their counts as JSON details.
  EXPECT_EQ(e.sql("SELECT actor || ' ' || action || ' ' || resource || ' ' || details FROM audit_log WHERE action "
                  "LIKE 'memory.%' ORDER BY id"),
            "owner memory.export memories {\"count\":1}\n"
            "owner memory.import memories {\"imported\":1,\"skipped\":0,\"aborted\":false}\n");
}

TEST(ServeMemory, OllamaHostChoosesTheOllamaEmbedder) {
  ServeEnv e;
  auto env = e.env();
  env["OLLAMA_HOST"] = " http://127.0.0.1:9 ";
  ServerProcess p({"serve", "--port", "0"}, env);
  const uint16_t port = serve_started(p);
  auto created = send_memory_request(port, "POST", "/v1/memories", R"({"kind":"facts","content":"x"})");
  // The embedding request fails, so creating a memory answers 500 instead of 201.
  EXPECT_EQ(created.status, 500);
  p.interrupt();
  // A failed embedding does not stop the server from exiting with status 0.
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.err().find(R"x(choice="Ollama(\"http://127.0.0.1:9\")")x"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("memory endpoint: embedding error: Ollama HTTP request failed (is Ollama running at "
                         "http://127.0.0.1:9?)"),
            std::string::npos)
      << p.err();
}
