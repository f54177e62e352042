/*
 * Exercises the memory HTTP routes end to end through a router built from test app state. The app
 * state is backed by a migrated SQLite memory store wrapped in a recorder, either an in-memory or
 * an always-throwing embedder, and an in-memory audit sink. Each test builds a MemoryApi and sends
 * requests synchronously through its router. It then checks status codes, JSON bodies, the
 * arguments that reached the store, raw database row counts and audit entries. The recorder's
 * vectors and the sink's entries are the shared state the assertions read back, and both are
 * appended under a mutex.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "api/app_state.h"
#include "api/routes.h"
#include "api_fixture.h"
#include "memory/embedders.h"
#include "memory/sqlite_store.h"
#include "repositories/store_and_lock_probe.h"
#include "web/router.h"

using namespace kestrune;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using types::Json;

namespace memory_routes_test {

// Keeps every audit entry the routes append, in arrival order, so tests can count export and
// import audits and read their details; append always reports success.
class MemoryAuditSink final : public audit::HotlAuditSink {
 public:
  std::string describe() const override { return "MemoryAuditSink"; }
  asio::awaitable<audit::AuditAppendResult> append(audit::AuditEntry entry) override {
    // Locks the same mutex as taken, so a read never sees the vector in the middle of a push.
    std::lock_guard lk(mu);
    entries.push_back(std::move(entry));
    co_return audit::AuditAppendResult::success();
  }
  // Returns a copy made under the lock, so the caller can index it without holding the mutex.
  std::vector<audit::AuditEntry> taken() {
    std::lock_guard lk(mu);
    return entries;
  }
  std::mutex mu;
  std::vector<audit::AuditEntry> entries;
};

// The SQLite store, recording what the routes ask of it; `fail_embedding`
// makes every embedding fail.
class RecordingMemoryStore final : public memory::MemoryStore {
 public:
  // Takes shared ownership of the real store; every override forwards to it, so results and side
  // effects are the inner store's own.
  explicit RecordingMemoryStore(std::shared_ptr<memory::MemoryStore> inner) : inner_(std::move(inner)) {}

  // One list_memories call as received, so tests can check the defaults the route filled in and
  // how it split the tags query.
  struct ListCall {
    std::optional<memory::MemoryKind> kind;
    std::vector<std::string> tags;
    uint64_t limit = 0;
    uint64_t offset = 0;
  };
  // Guards the three recording vectors; they and the mutex are mutable because the recording
  // overrides are const.
  mutable std::mutex mu;
  mutable std::vector<ListCall> lists;
  mutable std::vector<uint64_t> similar_top_k;
  mutable std::vector<memory::RecallQuery> recalls;

  async::Task<std::vector<memory::MemoryRecord>> list_memories(std::optional<memory::MemoryKind> kind,
                                                               std::vector<std::string> tags, uint64_t limit,
                                                               uint64_t offset) const override {
    {
      // The call is recorded before the inner store is awaited, so it counts even if the store
      // throws; tags are copied here and only then moved on.
      std::lock_guard lk(mu);
      lists.push_back({kind, tags, limit, offset});
    }
    co_return co_await inner_->list_memories(kind, std::move(tags), limit, offset);
  }
  // The remaining methods forward without recording; tests observe them through responses and row
  // counts.
  async::Task<memory::MemoryRecord> get_memory(memory::MemoryId id) const override {
    co_return co_await inner_->get_memory(id);
  }
  async::Task<memory::MemoryRecord> insert_memory(memory::NewMemory m) const override {
    co_return co_await inner_->insert_memory(std::move(m));
  }
  async::Task<memory::MemoryRecord> update_memory(memory::MemoryId id, memory::MemoryPatch patch) const override {
    co_return co_await inner_->update_memory(id, std::move(patch));
  }
  async::Task<void> delete_memory(memory::MemoryId id) const override { co_await inner_->delete_memory(id); }
  async::Task<std::vector<memory::RecallHit>> recall_memories(memory::RecallQuery query) const override {
    {
      std::lock_guard lk(mu);
      // The query is copied into the record before it is moved to the inner store.
      recalls.push_back(query);
    }
    co_return co_await inner_->recall_memories(std::move(query));
  }
  async::Task<std::vector<memory::RecallHit>> similar_memories(memory::MemoryId id, uint64_t top_k) const override {
    {
      std::lock_guard lk(mu);
      similar_top_k.push_back(top_k);
    }
    co_return co_await inner_->similar_memories(id, top_k);
  }
  async::Task<uint64_t> purge_expired_memories() const override { co_return co_await inner_->purge_expired_memories(); }

 private:
  std::shared_ptr<memory::MemoryStore> inner_;
};

// Throws an embedding MemoryError on every call, so each store operation that needs an embedding
// fails.
class FailingEmbedder final : public memory::Embedder {
 public:
  async::Task<std::vector<float>> embed(std::string) const override {
    throw memory::MemoryError::embedding("Ollama HTTP request failed (is Ollama running at http://127.0.0.1:9?)");
    // Never reached, but its co_return makes embed a coroutine, so the throw happens inside the
    // coroutine body rather than at the call.
    co_return std::vector<float>{};
  }
  // Reports the shared embedding dimension even though no vector is ever produced.
  size_t dimension() const override { return memory::kEmbeddingDimension; }
};

// Builds one isolated app per test: a fresh migrated database, a recording store over the SQLite
// store, an audit sink and the API router.
class MemoryApi {
 public:
  // wired=false leaves state_.memory unset so every route meets an unconfigured store;
  // failing=true swaps in FailingEmbedder. The store and audit sink are built either way.
  explicit MemoryApi(bool wired = true, bool failing = false) : state_(testing_api::test_state()) {
    std::shared_ptr<const memory::Embedder> embedder;
    if (failing) {
      embedder = std::make_shared<FailingEmbedder>();
    } else {
      embedder = std::make_shared<memory::InMemoryEmbedder>();
    }
    store = std::make_shared<RecordingMemoryStore>(std::make_shared<memory::SqliteMemoryStore>(db_.pool(), embedder));
    if (wired) state_.memory = store;
    state_.audit = audit;
    // Error-level log output is captured only while the router is built, since quiet is destroyed
    // when the constructor ends.
    testing_web::LogCapture quiet("error");
    // The router is emplaced last, after memory and audit are set in state_; router_ is optional
    // so it can wait for that.
    router_.emplace(api::build_api_router(state_));
  }

  // run drives the router's coroutine to completion, so every helper returns a finished response.
  web::Response send(web::Request request) { return run(router_->handle(std::move(request))); }
  web::Response get(const std::string& target) { return send(make_request("GET", target)); }
  web::Response json(const std::string& method, const std::string& target, const std::string& body) {
    return send(json_request(method, target, body));
  }
  // Sends the body without the JSON content type that json adds, as raw JSON lines.
  web::Response import(std::string body) { return send(make_request("POST", "/v1/memories/import", {}, body)); }
  // Creates a memory through the route; its JSON object.
  Json create(const std::string& body) {
    auto r = json("POST", "/v1/memories", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return types::parse_json(r.body)["data"];
  }
  // Counts rows with raw SQL on the test database, independently of the store API.
  int64_t count(const std::string& sql) const { return db_.count(sql); }

  std::shared_ptr<RecordingMemoryStore> store;
  std::shared_ptr<MemoryAuditSink> audit = std::make_shared<MemoryAuditSink>();

 private:
  // Constructed before the constructor body runs, which builds the SQLite store on this database's
  // pool.
  storage::testing::MigratedStore db_;
  api::AppState state_;
  std::optional<web::Router> router_;
};

Json body_of(const web::Response& r) { return types::parse_json(r.body); }

// The JSON error's message, or the whole plain-text body of a refusal.
std::string message_of(const web::Response& r) {
  // Extractor refusals such as 400, 413 and 415 answer plain text, so any non-JSON body is
  // returned whole; a JSON body without message also falls back to the raw body.
  if (testing_web::header(r, "content-type") != "application/json") return r.body;
  auto j = body_of(r);
  return j.contains("message") ? j["message"].get<std::string>() : r.body;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  // Collects keys in the order the Json object iterates them; the assertions compare this with the
  // expected serialized field order.
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Create answers 201 with a data member holding the full stored record, then refuses bad bodies at
// the matching validation stage.
TEST(MemoryRoutes, CreateAnswersTheStoredObjectAndRefusesBadBodies) {
  MemoryApi api;
  auto created = api.json("POST", "/v1/memories", R"({"kind":"facts","content":"x"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(testing_web::header(created, "content-type"), "application/json");
  Json top = body_of(created);
  EXPECT_EQ(keys_of(top), std::vector<std::string>{"data"});
  const Json& m = top["data"];
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"id", "kind", "content", "content_embedding", "tags", "ttl_at",
                                                   "created_at", "last_recalled_at", "recall_count"}));
  // The stored embedding has 384 entries, and the id is a 36-character hyphenated UUID string.
  EXPECT_EQ(m["content_embedding"].size(), 384u);
  EXPECT_EQ(m["tags"], Json::array());
  EXPECT_TRUE(m["ttl_at"].is_null());
  EXPECT_TRUE(m["last_recalled_at"].is_null());
  EXPECT_EQ(m["recall_count"], 0);
  EXPECT_EQ(m["id"].get<std::string>().size(), 36u);
  // A body with no space shows the JSON is serialized compactly.
  EXPECT_EQ(created.body.find(' '), std::string::npos);

  // The +02:00 offset is folded into UTC, giving a time two hours earlier, and the half second is
  // kept as .500 with millisecond precision.
  Json later = api.create(R"({"content":"y","ttl_at":"2030-05-01T12:00:00.5+02:00","kind":"episodes","tags":["a"]})");
  EXPECT_EQ(later["ttl_at"], "2030-05-01T10:00:00.500Z");
  EXPECT_EQ(later["tags"], Json::array({"a"}));
  // The array form fills fields by position (kind, content, tags, ttl_at); a null ttl_at leaves
  // the expiry unset.
  Json as_array = api.create(R"(["preferences","z",["t"],null])");
  EXPECT_EQ(as_array["kind"], "preferences");

  struct Case {
    std::string body;
    uint16_t status;
    std::string message;  // prefix
  };
  // Messages are matched as prefixes. Route checks on size and kind answer 400. Deserialization
  // failures (missing field, null tags, bad time, duplicate key, short array) answer 422. A syntax
  // error answers 400. 16385 bytes is one over the 16384-byte cap.
  const std::vector<Case> cases = {
      {R"({"kind":"facts","content":")" + std::string(16385, 'a') + "\"}", 400,
       "bad request: content is 16385 bytes; the maximum is 16384 bytes (16 KiB)"},
      {R"({"kind":"Facts","content":"x"})", 400, "bad request: unknown kind: Facts"},
      {R"({"kind":"","content":"x"})", 400, "bad request: unknown kind: "},
      {R"({"content":"x"})", 422, "Failed to deserialize the JSON body into the target type: missing field `kind`"},
      {R"({"kind":"facts","content":"x","tags":null})", 422, "Failed to deserialize the JSON body"},
      {R"({"kind":"facts","content":"x","ttl_at":"tomorrow"})", 422, "Failed to deserialize the JSON body"},
      {R"({"kind":"facts","content":"x","kind":"facts"})", 422, "Failed to deserialize the JSON body"},
      {R"(["facts","x",[]])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct CreateMemoryBody "
       "with 4 elements"},
      {R"({"kind":)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    auto r = api.json("POST", "/v1/memories", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_TRUE(starts_with(message_of(r), c.message)) << message_of(r).substr(0, 200);
  }
  // Only the three successful creates were stored; no refused body reached the database.
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM memories"), 3);
  // Without the JSON content type the body is refused with 415 before it is parsed.
  EXPECT_EQ(api.send(make_request("POST", "/v1/memories", {}, R"({"kind":"facts","content":"x"})")).status, 415);
  // Exactly 16384 bytes is stored.
  EXPECT_EQ(api.json("POST", "/v1/memories", R"({"kind":"facts","content":")" + std::string(16384, 'a') + "\"}").status,
            201);
}

// List parses and validates its whole query before calling the store, and splits comma-separated
// tags, dropping blank items.
TEST(MemoryRoutes, ListReadsItsQueryBeforeTheStoreAndSplitsTags) {
  MemoryApi api;
  api.create(R"({"kind":"facts","content":"one","tags":["a","b"]})");
  api.create(R"({"kind":"facts","content":"two","tags":["a"]})");
  api.create(R"({"kind":"episodes","content":"three","tags":["a","b","c"]})");

  auto all = api.get("/v1/memories");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(body_of(all)["data"].size(), 3u);
  EXPECT_EQ(body_of(all)["data"][0]["content"], "three");  // newest first
  ASSERT_EQ(api.store->lists.size(), 1u);
  // With no query the route passes limit 50, offset 0, no kind and no tags.
  EXPECT_EQ(api.store->lists[0].limit, 50u);
  EXPECT_EQ(api.store->lists[0].offset, 0u);
  EXPECT_FALSE(api.store->lists[0].kind);
  EXPECT_TRUE(api.store->lists[0].tags.empty());

  // a,,b,%20 splits on commas, and the empty item and the space-only item are dropped, leaving a
  // and b. The repeated unknown key other is ignored, and limit=0 passes through unchanged.
  auto tagged = api.get("/v1/memories?tags=a,,b,%20&other=1&other=2&limit=0");
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  EXPECT_EQ(api.store->lists.back().tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(api.store->lists.back().limit, 0u);
  // Memory two carries only tag a, so a record must hold every filter tag to match; adding
  // kind=episodes narrows the match to three.
  EXPECT_EQ(api.get("/v1/memories?tags=a,b").body.find("\"two\""), std::string::npos);
  EXPECT_EQ(body_of(api.get("/v1/memories?tags=a,b&kind=episodes&offset=0&limit=5"))["data"].size(), 1u);
  // A tags value made only of blanks becomes an empty filter, so all three memories come back.
  EXPECT_EQ(body_of(api.get("/v1/memories?tags=%20,%20,"))["data"].size(), 3u);
  EXPECT_TRUE(api.store->lists.back().tags.empty());

  // Remembers the call count so the end of the test can prove that refused queries never reach the
  // store.
  const size_t asked = api.store->lists.size();
  // A negative, non-numeric or repeated value, a number above the 64-bit range, or a duplicated
  // field is refused by the query deserializer.
  for (std::string q : {"limit=-1", "limit=ten", "limit=1&limit=2", "tags=a&tags=b", "offset=99999999999999999999",
                        "kind=facts&kind=facts"}) {
    auto r = api.get("/v1/memories?" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_TRUE(starts_with(r.body, "Failed to deserialize query string: ")) << r.body;
  }
  EXPECT_EQ(message_of(api.get("/v1/memories?tags=a&tags=b")),
            "Failed to deserialize query string: duplicate field `tags`");
  // Kind is case sensitive and an empty kind is unknown; both fail in the route's own check with
  // the bad request prefix.
  for (std::string kind : {"Facts", ""}) {
    auto r = api.get("/v1/memories?kind=" + kind);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(message_of(r), "bad request: unknown kind: " + kind);
  }
  EXPECT_EQ(api.store->lists.size(), asked);  // none of them reached the store
}

TEST(MemoryRoutes, GetUpdateAndDeleteByPathId) {
  MemoryApi api;
  Json m = api.create(R"({"kind":"facts","content":"keep","tags":["t"],"ttl_at":"2031-01-01T00:00:00Z"})");
  std::string id = m["id"];
  std::string upper = id;
  // Upper-cases the hex digits so the requests below show that path ids are parsed
  // case-insensitively.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto got = api.get("/v1/memories/" + upper);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(body_of(got)["data"], m);

  // An empty patch, a null ttl_at, a kind field and an all-null three-slot array leave the record
  // unchanged: update neither changes kind nor clears the expiry through null.
  for (std::string body : {"{}", R"({"ttl_at":null})", R"({"kind":"episodes"})", "[null,null,null]"}) {
    auto r = api.json("PUT", "/v1/memories/" + id, body);
    ASSERT_EQ(r.status, 200) << body;
    EXPECT_EQ(body_of(r)["data"], m) << body;  // kind and expiry kept
  }
  // New content yields a new embedding, and the +01:00 offset is normalized to UTC; a whole-second
  // time serializes without a fraction.
  auto changed = api.json("PUT", "/v1/memories/" + id, R"({"content":"new","tags":[],"ttl_at":"2032-01-01T01:00:00+01:00"})");
  ASSERT_EQ(changed.status, 200);
  Json c = body_of(changed)["data"];
  EXPECT_EQ(c["content"], "new");
  EXPECT_EQ(c["tags"], Json::array());
  EXPECT_EQ(c["ttl_at"], "2032-01-01T00:00:00Z");
  EXPECT_NE(c["content_embedding"], m["content_embedding"]);
  // Update enforces the same 16384-byte content cap as create.
  auto too_big = api.json("PUT", "/v1/memories/" + id, R"({"content":")" + std::string(16385, 'b') + "\"}");
  EXPECT_EQ(message_of(too_big), "bad request: content is 16385 bytes; the maximum is 16384 bytes (16 KiB)");

  auto bad = api.get("/v1/memories/abc");
  EXPECT_EQ(bad.status, 400);
  // The path id is checked before the body, so malformed JSON still yields the invalid URL
  // refusal.
  EXPECT_TRUE(starts_with(bad.body, "Invalid URL: UUID parsing failed: ")) << bad.body;
  // A bad path id wins over a bad body.
  EXPECT_TRUE(starts_with(api.json("PUT", "/v1/memories/abc", "{").body, "Invalid URL: "));

  // Delete answers 204 and then 404 on repeat; the not-found message carries the id in lower case
  // although the request used upper case.
  EXPECT_EQ(api.send(make_request("DELETE", "/v1/memories/" + upper)).status, 204);
  auto again = api.send(make_request("DELETE", "/v1/memories/" + upper));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(body_of(again), Json::parse(R"({"code":"not_found","message":"memory not found: )" + id + "\"}"));
  EXPECT_EQ(message_of(api.get("/v1/memories/" + upper)), "memory not found: " + id);
  // Updating a deleted id is also a 404.
  EXPECT_EQ(api.json("PUT", "/v1/memories/" + id, "{}").status, 404);
}

// Similar and recall fill in their defaults when the client gives none, and answer hits made of a
// memory and a score.
TEST(MemoryRoutes, SimilarAndRecallPassTheirDefaultsAndAnswerHits) {
  MemoryApi api;
  Json a = api.create(R"({"kind":"facts","content":"the cat sat on the mat"})");
  api.create(R"({"kind":"facts","content":"the cat sat on a mat"})");
  api.create(R"({"kind":"episodes","content":"quarterly revenue figures"})");

  // The repeated unknown key x is ignored and, with no top_k, 5 is passed to the store; three
  // memories yield two hits, the nearest text first.
  auto similar = api.get("/v1/memories/similar/" + a["id"].get<std::string>() + "?x=1&x=2");
  ASSERT_EQ(similar.status, 200) << similar.body;
  EXPECT_EQ(api.store->similar_top_k, std::vector<uint64_t>{5});
  Json hits = body_of(similar)["data"];
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(keys_of(hits[0]), (std::vector<std::string>{"memory", "score"}));
  EXPECT_EQ(hits[0]["memory"]["content"], "the cat sat on a mat");
  // top_k=0 is passed through to the store unchanged.
  api.get("/v1/memories/similar/" + a["id"].get<std::string>() + "?top_k=0");
  EXPECT_EQ(api.store->similar_top_k.back(), 0u);
  for (std::string q : {"top_k=-1", "top_k=many", "top_k=1&top_k=2"}) {
    auto r = api.get("/v1/memories/similar/" + a["id"].get<std::string>() + "?" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_TRUE(starts_with(r.body, "Failed to deserialize query string: ")) << r.body;
  }
  // An unknown id written in upper case answers 404 with the id lower-cased in the message.
  const std::string unknown = "0b7c5a1e-0000-4000-8000-00000000000A";
  auto missing = api.get("/v1/memories/similar/" + unknown);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(message_of(missing), "memory not found: 0b7c5a1e-0000-4000-8000-00000000000a");
  EXPECT_EQ(api.get("/v1/memories/similar/nope").status, 400);

  // Recall's defaults are top_k 5, no kind, no session and no tags; all three memories come back
  // with numeric scores.
  auto recall = api.json("POST", "/v1/memories/recall", R"({"query":"cat on the mat"})");
  ASSERT_EQ(recall.status, 200) << recall.body;
  ASSERT_EQ(api.store->recalls.size(), 1u);
  const auto& q = api.store->recalls[0];
  EXPECT_EQ(q.top_k, 5u);
  EXPECT_FALSE(q.kind_filter);
  EXPECT_FALSE(q.session_id);
  EXPECT_TRUE(q.tag_filter.empty());
  EXPECT_EQ(body_of(recall)["data"].size(), 3u);
  EXPECT_TRUE(body_of(recall)["data"][0]["score"].is_number());

  // The array form is positional: query, top_k, kind filter, tag list and a session UUID.
  auto filtered = api.json("POST", "/v1/memories/recall",
                           R"(["x",1,"episodes",[],"6f1c2d4e-1111-4222-8333-444455556666"])");
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  EXPECT_EQ(api.store->recalls.back().kind_filter, memory::MemoryKind::Episodes);
  EXPECT_TRUE(api.store->recalls.back().session_id);
  // An explicit null kind_filter means no filter.
  EXPECT_EQ(api.json("POST", "/v1/memories/recall", R"({"query":"x","kind_filter":null})").status, 200);
  EXPECT_FALSE(api.store->recalls.back().kind_filter);

  // The kind filter is checked after deserialization, so it answers 400; a missing query, a
  // negative top_k or a too-short array fails deserialization with 422.
  auto caps = api.json("POST", "/v1/memories/recall", R"({"query":"x","kind_filter":"Facts"})");
  EXPECT_EQ(caps.status, 400);
  EXPECT_EQ(message_of(caps), "bad request: unknown kind filter: Facts");
  EXPECT_EQ(api.json("POST", "/v1/memories/recall", R"({"top_k":3})").status, 422);
  EXPECT_EQ(api.json("POST", "/v1/memories/recall", R"({"query":"x","top_k":-1})").status, 422);
  EXPECT_EQ(api.json("POST", "/v1/memories/recall", R"(["x",1])").status, 422);
  // Only the three accepted recalls reached the store, and each left one row in recall_traces.
  EXPECT_EQ(api.store->recalls.size(), 3u);
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM recall_traces"), 3);
}

// Export answers the memories as JSON lines and audits how many it exported.
TEST(MemoryRoutes, ExportAnswersJsonLinesAndAuditsItsCount) {
  MemoryApi api;
  // An empty store exports an empty plain-text body, which is still audited with count 0.
  auto empty = api.get("/v1/memories/export");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(testing_web::header(empty, "content-type"), "text/plain; charset=utf-8");

  api.create(R"({"kind":"facts","content":"first","tags":["x"]})");
  api.create(R"({"kind":"episodes","content":"second","ttl_at":"2040-01-01T00:00:00Z"})");
  auto all = api.get("/v1/memories/export");
  ASSERT_EQ(all.status, 200);
  ASSERT_FALSE(all.body.empty());
  EXPECT_EQ(all.body.back(), '\n');
  EXPECT_EQ(std::count(all.body.begin(), all.body.end(), '\n'), 2);
  // One JSON line per memory, newest first, each starting with kind, content, tags and ttl_at
  // before more fields.
  EXPECT_TRUE(starts_with(all.body, R"({"kind":"episodes","content":"second","tags":[],"ttl_at":"2040-01-01T00:00:00Z",)"))
      << all.body;
  // Export asks the store for UINT64_MAX rows, so nothing is paged out.
  EXPECT_EQ(api.store->lists.back().limit, UINT64_MAX);
  std::string facts = api.get("/v1/memories/export?kind=facts").body;
  EXPECT_EQ(std::count(facts.begin(), facts.end(), '\n'), 1);
  // An unknown or repeated kind answers 400 and is not audited, which is why only three entries
  // follow.
  EXPECT_EQ(api.get("/v1/memories/export?kind=nope").status, 400);
  EXPECT_EQ(api.get("/v1/memories/export?kind=a&kind=b").status, 400);

  auto entries = api.audit->taken();
  ASSERT_EQ(entries.size(), 3u);  // the empty, the full and the kind=facts export
  EXPECT_EQ(entries[0].action, "memory.export");
  EXPECT_EQ(entries[0].actor, "owner");
  EXPECT_EQ(entries[0].resource, "memories");
  EXPECT_EQ(types::to_json_text(entries[0].details), R"({"count":0})");
  EXPECT_EQ(types::to_json_text(entries[1].details), R"({"count":2})");
  EXPECT_EQ(types::to_json_text(entries[2].details), R"({"count":1})");
}

// Import reports its imported and skipped lines, audits each run, and can take back an export.
TEST(MemoryRoutes, ImportReportsLinesAuditsAndRoundTripsAnExport) {
  MemoryApi api;
  // Of three lines, the malformed second is skipped with its 1-based line number; the array line
  // gives only kind and content.
  auto report = api.import("{\"kind\":\"facts\",\"content\":\"a\"}\n{oops\n[\"episodes\",\"b\"]\n");
  ASSERT_EQ(report.status, 200);
  EXPECT_EQ(testing_web::header(report, "content-type"), "application/json");
  Json r = body_of(report);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"imported", "skipped"}));
  EXPECT_EQ(r["imported"], 2);
  ASSERT_EQ(r["skipped"].size(), 1u);
  EXPECT_EQ(r["skipped"][0]["line"], 2);
  EXPECT_TRUE(starts_with(r["skipped"][0]["reason"], "invalid JSON: ")) << r;
  auto entries = api.audit->taken();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, "memory.import");
  // The audit counts skipped lines rather than listing them, and records that the import ran to
  // the end.
  EXPECT_EQ(types::to_json_text(entries[0].details), R"({"imported":2,"skipped":1,"aborted":false})");

  // An export imported again: new ids, the source tag, same kinds and texts.
  std::string exported = api.get("/v1/memories/export").body;
  auto again = api.import(exported);
  EXPECT_EQ(body_of(again)["imported"], 2);
  // Every re-imported line got a fresh id, and all four rows hold exactly the source:imported tag,
  // so the tag is not doubled on re-import.
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM memories WHERE tags = '[\"source:imported\"]'"), 4);
  EXPECT_EQ(api.count("SELECT COUNT(DISTINCT id) FROM memories"), 4);

  std::string lines;
  // 10001 lines is one over the per-call cap; the whole import is refused and the row count stays
  // at 4.
  for (int i = 0; i < 10001; ++i) lines += "[\"facts\",\"x\"]\n";
  auto too_many = api.import(lines);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(message_of(too_many),
            "bad request: import has 10001 lines; the maximum per call is 10000 — split the document into smaller "
            "batches");
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM memories"), 4);

  // body_too_large makes the body extractor refuse with a plain-text 413 before the route runs.
  auto oversized = make_request("POST", "/v1/memories/import", {}, "x");
  oversized.body_too_large = true;
  auto refused = api.send(oversized);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  // The invalid UTF-8 byte is refused with 400 before any line is parsed.
  auto not_utf8 = api.import("[\"facts\",\"\xff\"]\n");
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_TRUE(starts_with(not_utf8.body, "Request body didn't contain valid UTF-8")) << not_utf8.body;
  // Refused imports leave no audit entry; the three entries are the first import, the export and
  // the re-import.
  EXPECT_EQ(api.audit->taken().size(), 3u);  // one more import and the export; no refused one

  // An empty body is a valid import of zero lines, and the report then has no aborted key.
  auto empty = api.import("");
  EXPECT_EQ(empty.body, R"({"imported":0,"skipped":[]})");
}

// With the always-failing embedder, store errors become a generic 500 whose detail reaches only
// the error log.
TEST(MemoryRoutes, StoreFailuresAnswer500AndAnAbortedImportIsAudited) {
  MemoryApi api(true, true);
  testing_web::LogCapture logs("error");
  auto create = api.json("POST", "/v1/memories", R"({"kind":"facts","content":"x"})");
  EXPECT_EQ(create.status, 500);
  EXPECT_EQ(body_of(create), Json::parse(R"({"code":"internal_error","message":"internal error"})"));
  EXPECT_TRUE(logs.contains("memory endpoint: embedding error: Ollama HTTP request failed"));

  // 25 lines: after 20 consecutive failures the import stops, reports the abort and leaves the
  // last 5 lines unattempted.
  std::string lines;
  for (int i = 0; i < 25; ++i) lines += "[\"facts\",\"x\"]\n";
  Json r = body_of(api.import(lines));
  EXPECT_EQ(r["imported"], 0);
  EXPECT_EQ(r["skipped"].size(), 20u);
  EXPECT_EQ(r["aborted"],
            "aborted at line 20: 20 consecutive store failures (embedder or store likely unavailable); remaining lines "
            "were not attempted");
  // The audit entry records that the import aborted.
  EXPECT_EQ(types::to_json_text(api.audit->taken().back().details), R"({"imported":0,"skipped":20,"aborted":true})");
}

// With no store configured, every route answers 503, but extractor refusals of content type,
// query, body, path and size come first.
TEST(MemoryRoutes, WithoutAStoreEveryRouteAnswers503AfterItsInputRefusals) {
  MemoryApi api(false);
  const std::string id = "6f1c2d4e-1111-4222-8333-444455556666";
  struct Case {
    web::Request request;
    uint16_t status;
  };
  auto too_large = make_request("POST", "/v1/memories/import", {}, "x");
  too_large.body_too_large = true;
  std::vector<Case> cases = {
      {make_request("GET", "/v1/memories"), 503},
      {json_request("POST", "/v1/memories", R"({"kind":"facts","content":"x"})"), 503},
      {make_request("GET", "/v1/memories/" + id), 503},
      {json_request("PUT", "/v1/memories/" + id, "{}"), 503},
      {make_request("DELETE", "/v1/memories/" + id), 503},
      {make_request("GET", "/v1/memories/similar/" + id), 503},
      {json_request("POST", "/v1/memories/recall", R"({"query":"q"})"), 503},
      {make_request("GET", "/v1/memories/export"), 503},
      {make_request("POST", "/v1/memories/import", {}, "[\"facts\",\"x\"]"), 503},
      // The extractors' refusals come first.
      {make_request("POST", "/v1/memories", {}, "{}"), 415},
      {make_request("GET", "/v1/memories?limit=x"), 400},
      {json_request("POST", "/v1/memories", R"({"kind":"facts"})"), 422},
      {json_request("POST", "/v1/memories/recall", "{"), 400},
      {make_request("GET", "/v1/memories/similar/xyz"), 400},
      {make_request("GET", "/v1/memories/export?kind=a&kind=b"), 400},
      {std::move(too_large), 413},
  };
  // Each request is moved out of its case, so the vector can be used only once.
  for (auto& c : cases) {
    std::string what = c.request.method + " " + c.request.path;
    auto r = api.send(std::move(c.request));
    EXPECT_EQ(r.status, c.status) << what;
    // Every 503 carries the same JSON body naming the missing memory_store.
    if (c.status == 503) {
      EXPECT_EQ(body_of(r), Json::parse(R"({"code":"service_unavailable",
        "message":"service unavailable: memory_store not configured"})"))
          << what;
    }
  }
}

}  // namespace memory_routes_test
