// Watch sources: rows from the store through the read-only runner, rows
// from JSON documents served on loopback, and the constructors' texts.
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "http/fixture_server.h"
#include "repositories/store_and_lock_probe.h"
#include "watch/source.h"

namespace kestrune::watch {
namespace {

using storage::testing::MigratedStore;
using types::Json;
using types::parse_json;

async::Runtime& watch_runtime() {
  // The runtime is made once and never destroyed, so every test in the process shares it.
  static auto* rt = new async::Runtime(async::RuntimeOptions{2, 4});
  return *rt;
}

// Blocks on the source's poll through the shared runtime and returns its rows; a WatchSourceError
// from the poll passes out of here, which poll_error relies on.
std::vector<Json> poll(WatchSource& source) { return watch_runtime().run(source.poll()); }

// The display text of the poll's error; "" when it succeeds.
std::string poll_error(WatchSource& source) {
  try {
    poll(source);
  } catch (const WatchSourceError& e) {
    return e.display();
  }
  return "";
}

// Rows are gathered into one JSON array, so a whole result compares as a single string.
std::string dump(const std::vector<Json>& rows) {
  Json array = Json::array();
  for (const auto& row : rows) array.push_back(row);
  return types::to_json_text(array);
}

types::WatchSourceSpec sql_spec(std::string query) { return {types::WatchSourceSpec::Sql{std::move(query)}}; }
// method defaults to "GET", so callers pass one only when they test another.
types::WatchSourceSpec http_spec(std::string url, std::string jsonpath, std::string method = "GET") {
  return {types::WatchSourceSpec::Http{std::move(url), std::move(jsonpath), std::move(method)}};
}

// ---------------------------------------------------------------------------
// SQL

TEST(SqlSource, OneObjectPerRowWithCellsByStorageClass) {
  MigratedStore store;
  auto rows_for = [&](const std::string& query) {
    auto source = sql_source_from_spec(store.pool(), sql_spec(query));
    return dump(poll(*source));
  };
  // Cells map by storage class. NULL and blobs become null, and integers and reals become numbers.
  // Text is parsed as JSON when it holds a document, even with spaces around it, so '42' and
  // 'true' become 42 and true; otherwise it stays a string, as '' does.
  EXPECT_EQ(rows_for("SELECT NULL AS a, 5 AS b, 2.5 AS c, 'abc' AS d, '{\"x\":1}' AS e, ' [1,2] ' AS f, '42' AS g, "
                     "'true' AS h, '' AS i, x'00' AS j"),
            R"([{"a":null,"b":5,"c":2.5,"d":"abc","e":{"x":1},"f":[1,2],"g":42,"h":true,"i":"","j":null}])");
  // A repeated column keeps its last value at the place of its first appearance, as "a":3 before
  // "b":2 in the next case shows.
  EXPECT_EQ(rows_for("SELECT 1 AS a, 2 AS a"), R"([{"a":2}])");
  EXPECT_EQ(rows_for("SELECT 1 AS a, 2 AS b, 3 AS a"), R"([{"a":3,"b":2}])");
  EXPECT_EQ(rows_for("SELECT id FROM sessions"), "[]");
  // Infinite reals have no JSON number, so they become null.
  EXPECT_EQ(rows_for("SELECT 1e999 AS inf, -1e999 AS neg"), R"([{"inf":null,"neg":null}])");
  EXPECT_EQ(rows_for("SELECT x FROM (SELECT 1 AS x UNION ALL SELECT 2) ORDER BY x"), R"([{"x":1},{"x":2}])");
  // A text nested 127 levels is a document; 128 levels stays a string.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(rows_for("SELECT '" + deep127 + "' AS t"), "[{\"t\":" + deep127 + "}]");
  // The 128-level text comes back inside quotes, that is, as a string and not as a parsed array.
  EXPECT_EQ(rows_for("SELECT '" + deep128 + "' AS t"), "[{\"t\":\"" + deep128 + "\"}]");
}

TEST(SqlSource, FailuresAreSqlErrors) {
  MigratedStore store;
  auto error_of = [&](const std::string& query) {
    auto source = sql_source_from_spec(store.pool(), sql_spec(query));
    return poll_error(*source);
  };
  // rfind from position 0 checks only the prefix; on a mismatch the full text is printed.
  EXPECT_EQ(error_of("SELEC 1").rfind("sql error: error returned from SQLite (code 1): near \"SELEC\": syntax error", 0),
            0u)
      << error_of("SELEC 1");
  // Both a write and a read of llm_providers.api_key are refused by the read-only runner, each
  // with its own message.
  EXPECT_EQ(error_of("DELETE FROM sessions"),
            "sql error: error returned from SQLite (code 23): a write to the store is not allowed in a read-only query");
  EXPECT_EQ(error_of("SELECT api_key FROM llm_providers"),
            "sql error: error returned from SQLite (code 23): reading llm_providers.api_key is not allowed");
}

// ---------------------------------------------------------------------------
// HTTP

TEST(SelectRows, ThePathTable) {
  struct Case {
    const char* path;
    const char* document;
    const char* rows;
  };
  // "[*]" over an array gives one row per element, wrapping a non-object as {"value": ...}. A path
  // that misses or meets null gives no rows. A dotted key such as "data.items" is looked up whole.
  // An empty path or "$" takes the whole document as one row, and spaces around the path are
  // trimmed.
  const Case cases[] = {
      {"$[*]", R"([{"id":1},{"id":2}])", R"([{"id":1},{"id":2}])"},
      {"$[*]", R"([{"id":1},7])", R"([{"id":1},{"value":7}])"},
      {"$.*", R"({"a":1})", R"([{"a":1}])"},
      {"$.items[*]", R"({"items":[{"id":1}]})", R"([{"id":1}])"},
      {"$.items", R"({"items":{"id":1}})", R"([{"id":1}])"},
      {"$.items[*]", R"({"items":null})", "[]"},
      {"$.items[*]", R"({"other":1})", "[]"},
      {"$.items[*]", "[1,2]", "[]"},
      {"$.data.items", R"({"data":{"items":[1]}})", "[]"},
      {"$.data.items", R"({"data.items":[1]})", R"([{"value":1}])"},
      {"$", "[1,2]", R"([{"value":[1,2]}])"},
      {"", R"({"a":1})", R"([{"a":1}])"},
      {"  $.items[*]  ", R"({"items":[1]})", R"([{"value":1}])"},
      {"$.items.*[*]", R"({"items":[1]})", R"([{"value":1}])"},
      {"$.items[*][*]", R"({"items":[1]})", R"([{"value":1}])"},
      {"$.items[*].*", R"({"items":[1]})", "[]"},
      {"$.[*]", R"({"a":1})", R"([{"a":1}])"},
      {"$[*]", "null", "[]"},
      {"$[*]", "\"x\"", R"([{"value":"x"}])"},
      {"$[*]", "[[1],null]", R"([{"value":[1]},{"value":null}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(select_rows(parse_json(c.document), c.path)), c.rows) << c.path << " over " << c.document;
  }
}

// Each test gets its own fixture server; fetch points the source at its /feed with a chosen path
// and method, and fetch_error at any URL with "$[*]".
class HttpSourceTest : public ::testing::Test {
 protected:
  fixture::FixtureServer server;
  std::vector<Json> fetch(const std::string& path, const std::string& method = "GET") {
    auto source = http_source_from_spec(http_spec(server.url("/feed"), path, method));
    return poll(*source);
  }
  std::string fetch_error(const std::string& url) {
    auto source = http_source_from_spec(http_spec(url, "$[*]"));
    return poll_error(*source);
  }
};

TEST_F(HttpSourceTest, MethodPathAndAnyStatus) {
  server.enqueue(fixture::ScriptedResponse::text(200, R"({"items":[{"id":1},2]})"));
  // "post" goes out as POST and an empty method as GET, as the recorded requests below show.
  EXPECT_EQ(dump(fetch("$.items[*]", "post")), R"([{"id":1},{"value":2}])");
  server.enqueue(fixture::ScriptedResponse::text(200, R"([{"id":1}])"));
  EXPECT_EQ(dump(fetch("$[*]", "PUT")), R"([{"id":1}])");
  server.enqueue(fixture::ScriptedResponse::text(200, "[]"));
  fetch("$[*]", "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  // The POST carries an empty body.
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[0].target, "/feed");
  // The status is not looked at.
  server.enqueue(fixture::ScriptedResponse::text(404, R"({"error":"x"})"));
  // The 404 body is still decoded and selected like any other.
  EXPECT_EQ(dump(fetch("$[*]")), R"([{"error":"x"}])");
}

TEST_F(HttpSourceTest, FailuresAreHttpErrors) {
  server.enqueue(fixture::ScriptedResponse::text(200, "<html><body>hi</body></html>", "text/html"));
  std::string html = fetch_error(server.url("/page"));
  // A body that is not JSON fails at decoding and is reported as an http error.
  EXPECT_EQ(html.rfind("http error: error decoding response body: ", 0), 0u) << html;

  // A file URL and a text that is no URL also fail as http errors.
  EXPECT_EQ(fetch_error("file:///etc/passwd").rfind("http error: ", 0), 0u);
  EXPECT_EQ(fetch_error("not a url").rfind("http error: ", 0), 0u);

  // Closed port: nothing listens there any more.
  uint16_t closed_port = 0;
  {
    fixture::FixtureServer gone;
    // gone is destroyed at the closing brace, leaving only its port number.
    closed_port = gone.port();
  }
  EXPECT_EQ(fetch_error("http://127.0.0.1:" + std::to_string(closed_port) + "/").rfind("http error: ", 0), 0u);
}

TEST_F(HttpSourceTest, FollowsFiveRedirectsButNotSix) {
  // Each redirect is a 302 back to the server, so the next queued response answers the following
  // request.
  auto redirect = [this] {
    fixture::ScriptedResponse r = fixture::ScriptedResponse::text(302, "");
    r.headers.emplace_back("location", server.url("/next"));
    return r;
  };
  for (int i = 0; i < 5; ++i) server.enqueue(redirect());
  server.enqueue(fixture::ScriptedResponse::text(200, R"([{"ok":true}])"));
  // Five redirects and then the 200 stay within max_redirects of 5.
  EXPECT_EQ(dump(fetch("$[*]")), R"([{"ok":true}])");

  // Six redirects exceed the limit, so the poll fails with an error that mentions redirect.
  for (int i = 0; i < 6; ++i) server.enqueue(redirect());
  server.enqueue(fixture::ScriptedResponse::text(200, R"([{"ok":true}])"));
  std::string error = fetch_error(server.url("/feed"));
  EXPECT_EQ(error.rfind("http error: ", 0), 0u) << error;
  EXPECT_NE(error.find("redirect"), std::string::npos) << error;
  // The client options are checked directly as well: a 10-second connect timeout and at most five
  // redirects.
  EXPECT_EQ(watch_http_client_options().connect_timeout, std::chrono::milliseconds(10'000));
  EXPECT_EQ(watch_http_client_options().max_redirects, 5);
}

// ---------------------------------------------------------------------------
// Constructors

TEST(WatchSourceSpecs, EachConstructorRefusesTheOtherVariantWithItsDebugForm) {
  MigratedStore store;
  try {
    // The URL holds a tab and a quote, so the debug form shows its escaping as \t and \".
    sql_source_from_spec(store.pool(), http_spec("http://h/a\tb\"c", "$[*]", "GET"));
    ADD_FAILURE() << "accepted";
  } catch (const WatchSourceError& e) {
    EXPECT_EQ(e.kind(), WatchSourceError::Kind::SourceConfig);
    EXPECT_EQ(e.display(), "source config error: SqlSource requires a Sql spec, got: "
                           R"(Http { url: "http://h/a\tb\"c", jsonpath: "$[*]", method: "GET" })");
  }
  try {
    http_source_from_spec(sql_spec(std::string("SELECT '\\\n\r") + '\0' + "\x01'"));
    ADD_FAILURE() << "accepted";
  } catch (const WatchSourceError& e) {
    EXPECT_EQ(e.display(), "source config error: HttpSource requires an Http spec, got: "
                           R"(Sql { query: "SELECT '\\\n\r\0\u{1}'" })");
  }
  // Nothing else is checked here.
  EXPECT_NO_THROW(sql_source_from_spec(store.pool(), sql_spec("")));
  EXPECT_NO_THROW(http_source_from_spec(http_spec("", "")));
}

}  // namespace
}  // namespace kestrune::watch
