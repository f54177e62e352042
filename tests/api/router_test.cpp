/*
 * Exercises api::Router directly with small handlers instead of the full API. It covers matching
 * precedence, 405 with Allow, HEAD through GET, capture decoding, the three kinds of layer, how
 * merge keeps each router's layers, per-path body limits, the body and query extractors, and how
 * thrown errors become responses. Handlers made by named answer with their name and decoded
 * captures. Layers made by tag append their name to an x-layers header, so each response shows
 * which handler ran and which layers wrapped it, innermost first. Error mapping is checked with a
 * mapper that turns std::range_error into 422, but only for routes of the router that owns it.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "api/error.h"
#include "api/extract.h"
#include "api_fixture.h"

using namespace kestrune;
using testing_api::header;
using testing_api::json_request;
using testing_api::make_request;
using testing_api::run;

namespace {

async::Task<api::Response> answer(std::string name, api::Request r) {
  std::string text = name;
  // Walks r.captures in pattern order and reads each value through path_param, which
  // percent-decodes it. For example, DELETE /v1/sessions/s1/messages/m2 answers "delete-msg
  // session_id=s1 message_id=m2".
  for (const auto& [key, raw] : r.captures) text += " " + key + "=" + api::path_param(r, key);
  co_return api::Response::text(200, text);
}

// Answers "<name> <capture=value>...", captures percent-decoded.
api::Handler named(std::string name) {
  // The lambda is not itself a coroutine: it hands name by value to answer, so the coroutine frame
  // owns its own copy even if the lambda object is destroyed first.
  return [name](api::Request r) -> async::Task<api::Response> { return answer(name, std::move(r)); };
}

async::Task<api::Response> tagged(std::string name, api::Request r, api::Handler next) {
  // The inner handler is awaited before the header is added, so the innermost layer appends its
  // name first.
  api::Response res = co_await next(std::move(r));
  res.headers.add("x-layers", name);
  co_return res;
}

// A layer that appends its name to a header, so tests see which layers ran
// and in what order.
api::Layer tag(std::string name) {
  // Same forwarding as named, so the coroutine owns its copies of name and next.
  return [name](api::Request r, api::Handler next) -> async::Task<api::Response> {
    return tagged(name, std::move(r), std::move(next));
  };
}

// All x-layers values in the order they were added; empty when no tag layer ran.
std::vector<std::string_view> layers(const api::Response& r) { return r.headers.get_all("x-layers"); }

// Puts literal and capture segments at the same depth (export and recall against {id}; ingest
// against {id}/analyze) and adds a {*rest} catch-all, which the matching test relies on.
api::Router memory_like_router() {
  api::Router r;
  r.route("/v1/memories/export", api::MethodRouter().get(named("export")));
  r.route("/v1/memories/recall", api::MethodRouter().post(named("recall")));
  r.route("/v1/memories/{id}", api::MethodRouter().get(named("get")).put(named("put")).delete_(named("delete")));
  r.route("/v1/sessions/{id}/messages", api::MethodRouter().get(named("list")).post(named("send")));
  r.route("/v1/sessions/{session_id}/messages/{message_id}", api::MethodRouter().delete_(named("delete-msg")));
  r.route("/v1/incidents/ingest/{source}", api::MethodRouter().post(named("ingest")));
  r.route("/v1/incidents/{id}/analyze", api::MethodRouter().post(named("analyze")));
  r.route("/v1/mcp/serve/{*rest}", api::MethodRouter().get(named("nested")));
  return r;
}

}  // namespace

TEST(Router, MatchesLiteralsBeforeCaptures) {
  api::Router r = memory_like_router();
  struct Case {
    const char* method;
    const char* target;
    uint16_t status;
    const char* body;
  };
  // /v1/incidents/ingest/analyze goes to ingest with source=analyze because the literal ingest
  // segment beats {id}. {*rest} captures "a/b" including its slash, while %2F inside a single
  // capture decodes to a slash without splitting the segment.
  const Case cases[] = {
      {"GET", "/v1/memories/export", 200, "export"},
      {"GET", "/v1/memories/export?kind=fact", 200, "export"},
      {"GET", "/v1/memories/m1", 200, "get id=m1"},
      {"GET", "/v1/memories/a%20b%2Fc", 200, "get id=a b/c"},
      {"PUT", "/v1/memories/export", 405, ""},  // the literal path wins, and it has no PUT
      {"GET", "/v1/memories/recall", 405, ""},
      {"POST", "/v1/memories/recall", 200, "recall"},
      {"DELETE", "/v1/sessions/s1/messages/m2", 200, "delete-msg session_id=s1 message_id=m2"},
      {"POST", "/v1/sessions/s1/messages", 200, "send id=s1"},
      {"POST", "/v1/incidents/ingest/analyze", 200, "ingest source=analyze"},
      {"POST", "/v1/incidents/i9/analyze", 200, "analyze id=i9"},
      {"GET", "/v1/mcp/serve/a/b", 200, "nested rest=a/b"},
      {"GET", "/v1/memories/", 404, ""},  // an empty segment is no capture
      {"GET", "/v1/memories", 404, ""},
      {"GET", "/v1/memories/m1/extra", 404, ""},
      {"GET", "/v1/x", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = run(r.handle(make_request(c.method, c.target)));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(Router, MethodNotAllowedListsTheRegisteredMethods) {
  api::Router r = memory_like_router();
  // The Allow list follows registration order and inserts HEAD right after GET:
  // GET,HEAD,PUT,DELETE.
  auto res = run(r.handle(make_request("PATCH", "/v1/memories/m1")));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(header(res, "allow"), "GET,HEAD,PUT,DELETE");
  EXPECT_EQ(res.body, "");
  auto post_only = run(r.handle(make_request("GET", "/v1/memories/recall")));
  // A route without GET lists no HEAD either.
  EXPECT_EQ(header(post_only, "allow"), "POST");
}

// HEAD runs the GET handler and drops the body but keeps its headers, so content-type and the
// length of the missing body still appear.
TEST(Router, HeadIsAnsweredByGetWithoutTheBody) {
  api::Router r = memory_like_router();
  auto res = run(r.handle(make_request("HEAD", "/v1/memories/m1")));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(header(res, "content-length"), "9");  // the length of the GET answer "get id=m1"
  EXPECT_EQ(header(res, "content-type"), "text/plain; charset=utf-8");
}

TEST(Router, InvalidUtf8InACaptureIsRefused) {
  api::Router r = memory_like_router();
  // %ff decodes to the byte 0xFF, which never occurs in valid UTF-8, so the capture is refused
  // with a plain-text 400 that names it.
  auto res = run(r.handle(make_request("GET", "/v1/memories/%ff")));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Invalid URL: Invalid UTF-8 in `id`");
}

// route_layer wraps matched paths, including a matched path with a wrong method, while layer wraps
// everything, 404s included. Layers added later sit further out, so their names come later.
TEST(Router, RouteLayersSkipUnmatchedPathsAndOuterLayersCoverThem) {
  api::Router r = memory_like_router();
  r.route_layer(tag("auth"));
  r.layer(tag("trace"));
  r.layer(tag("cors"));
  auto matched = run(r.handle(make_request("GET", "/v1/memories/m1")));
  EXPECT_EQ(layers(matched), (std::vector<std::string_view>{"auth", "trace", "cors"}));
  auto not_allowed = run(r.handle(make_request("PATCH", "/v1/memories/m1")));
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(layers(not_allowed), (std::vector<std::string_view>{"auth", "trace", "cors"}));
  auto unmatched = run(r.handle(make_request("GET", "/v1/nothing")));
  EXPECT_EQ(unmatched.status, 404);
  EXPECT_EQ(layers(unmatched), (std::vector<std::string_view>{"trace", "cors"}));
}

TEST(Router, MergedRoutesKeepTheirOwnLayers) {
  api::Router a;
  a.route("/a", api::MethodRouter().get(named("a")));
  a.route_layer(tag("a-only"));
  api::Router b;
  b.route("/b", api::MethodRouter().get(named("b")).self_guarded());
  b.route("/c", api::MethodRouter().get(named("c")));
  // Merging keeps a's route layer on /a only; b's routes arrive without it.
  a.merge(std::move(b));
  // guard_layer added after the merge covers every route not marked self_guarded, and the 404
  // fallback as well; /b is self_guarded and skips it.
  a.guard_layer(tag("guard"));
  EXPECT_EQ(layers(run(a.handle(make_request("GET", "/a")))), (std::vector<std::string_view>{"a-only", "guard"}));
  EXPECT_TRUE(layers(run(a.handle(make_request("GET", "/b")))).empty());
  EXPECT_EQ(layers(run(a.handle(make_request("GET", "/c")))), (std::vector<std::string_view>{"guard"}));
  EXPECT_EQ(layers(run(a.handle(make_request("GET", "/zzz")))), (std::vector<std::string_view>{"guard"}));
  api::Router dup;
  dup.route("/a", api::MethodRouter().get(named("again")));
  // Merging a router that repeats an existing pattern throws std::logic_error.
  EXPECT_THROW(a.merge(std::move(dup)), std::logic_error);
}

TEST(Router, BodyLimitsBelongToTheMatchedPath) {
  api::Router r;
  r.route("/small", api::MethodRouter().post(named("small")));
  // 8 << 20 is 8,388,608 bytes.
  r.route("/big/{id}", api::MethodRouter().post(named("big")).body_limit(8 << 20));
  // body_limit_for matches a concrete path against the patterns; routes without their own limit
  // and unknown paths both get kDefaultBodyLimit.
  EXPECT_EQ(r.body_limit_for("/small"), api::kDefaultBodyLimit);
  EXPECT_EQ(r.body_limit_for("/big/x"), size_t{8} << 20);
  EXPECT_EQ(r.body_limit_for("/unknown"), api::kDefaultBodyLimit);
}

namespace {

async::Task<api::Response> read_json(api::Request r) {
  // The rejections checked below all come from these calls, before any response is built. The type
  // name CreateThing given to JsonBodyFields appears in the not-an-object message.
  types::Json body = api::read_json_body(r);
  api::JsonBodyFields fields(body, "CreateThing");
  co_return api::Response::text(200, fields.required_text("name"));
}

async::Task<api::Response> read_text(api::Request r) { co_return api::Response::text(200, api::read_text_body(r)); }

}  // namespace

TEST(Extractors, RefuseBodiesBeforeTheHandlerWorks) {
  api::Router r;
  r.route("/json", api::MethodRouter().post(&read_json));
  r.route("/text", api::MethodRouter().post(&read_text));
  // A POST to /json whose only header is the given Content-Type.
  auto with_type = [](const char* type, std::string body) {
    return make_request("POST", "/json", {{"Content-Type", type}}, std::move(body));
  };
  api::Request too_large = json_request("POST", "/json", "{}");
  // Marks the request as over its limit without sending a large body; the extractor must answer
  // 413 even though the body is only {}.
  too_large.body_too_large = true;
  struct Case {
    const char* name;
    api::Request request;
    uint16_t status;
    std::string body;  // prefix of the body
  };
  // Content-Type matching ignores case, ignores parameters and accepts a +json suffix, and unknown
  // fields such as x are ignored. A wrong type gets 415, broken JSON 400, and a body that parses
  // but does not fit the fields 422.
  Case cases[] = {
      {"json", with_type("application/json", R"({"name":"n","x":1})"), 200, "n"},
      {"json with charset", with_type("Application/JSON; charset=utf-8", R"({"name":"n"})"), 200, "n"},
      {"suffix json", with_type("application/vnd.api+json", R"({"name":"n"})"), 200, "n"},
      {"no content type", make_request("POST", "/json", {}, "{}"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", with_type("text/plain", "{}"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", with_type("application/json", "{"), 400, "Failed to parse the request body as JSON: "},
      {"repeated key", with_type("application/json", R"({"name":"a","name":"b"})"), 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {"missing field", with_type("application/json", "{}"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {"null field", with_type("application/json", R"({"name":null})"), 422,
       "Failed to deserialize the JSON body into the target type: invalid type: null, expected a string"},
      {"not an object", with_type("application/json", "[]"), 422,
       "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct CreateThing"},
      {"too large", std::move(too_large), 413, "Failed to buffer the request body: length limit exceeded"},
      {"text", make_request("POST", "/text", {}, "caf\xC3\xA9"), 200, "caf\xC3\xA9"},
      {"text not UTF-8", make_request("POST", "/text", {}, "a\xC3"), 400, "Request body didn't contain valid UTF-8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = run(r.handle(std::move(c.request)));
    EXPECT_EQ(res.status, c.status);
    // Only a prefix is compared because the text after "JSON: " comes from the JSON parser.
    EXPECT_EQ(res.body.substr(0, c.body.size()), c.body);
    if (c.status != 200) {
      // Every rejection is plain text, unlike the JSON shape that ApiError responses use.
      EXPECT_EQ(header(res, "content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Extractors, QueryStrings) {
  // Values are plus- and percent-decoded, so a+b%21 reads as "a b!". A repeated key does no harm
  // to the other keys; only reading dup fails.
  api::QueryParams q("limit=5&user_id=a+b%21&flag=true&empty=&dup=1&dup=2&bad=1.5");
  EXPECT_EQ(q.i64("limit"), 5);
  EXPECT_EQ(q.text("user_id"), "a b!");
  EXPECT_EQ(q.boolean("flag"), true);
  EXPECT_EQ(q.text("empty"), "");
  EXPECT_EQ(q.i64("absent"), std::nullopt);
  // Runs read, checks that any Rejection is a 400 and returns its message, or "accepted" when
  // nothing throws.
  auto refusal = [&](auto read) {
    try {
      read();
    } catch (const api::Rejection& e) {
      EXPECT_EQ(e.status(), 400);
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refusal([&] { q.i64("dup"); }), "Failed to deserialize query string: duplicate field `dup`");
  // 1.5 fails at the dot, and an empty value parses as empty text but not as an integer.
  EXPECT_EQ(refusal([&] { q.i64("bad"); }), "Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(refusal([&] { q.i64("empty"); }),
            "Failed to deserialize query string: cannot parse integer from empty string");
  // 99999999999999999999 is above the largest int64, 9223372036854775807.
  EXPECT_EQ(refusal([&] { api::QueryParams("n=99999999999999999999").i64("n"); }),
            "Failed to deserialize query string: number too large to fit in target type");
  // For u64 the leading minus counts as an invalid digit, not as a sign.
  EXPECT_EQ(refusal([&] { api::QueryParams("n=-1").u64("n"); }),
            "Failed to deserialize query string: invalid digit found in string");
  // %2B decodes to a literal +, so "+7" parses as 7.
  EXPECT_EQ(api::QueryParams("n=%2B7").i64("n"), 7);
  EXPECT_EQ(api::QueryParams("n=-5").i64("n"), -5);
}

namespace {

async::Task<api::Response> fail() {
  // The unreachable co_return makes this a coroutine, so the throw happens inside the task body
  // instead of in an ordinary call.
  throw api::ApiError::conflict("session is not active");
  co_return api::Response{};
}

async::Task<api::Response> out_of_range(api::Request) {
  throw std::range_error("out of range");
  co_return api::Response{};
}

// A mapper that answers std::range_error with 422 and leaves the rest.
std::optional<api::ApiError> range_errors_unprocessable(const std::exception_ptr& error) {
  try {
    // Rethrows only to test the exception's type. Anything but range_error yields nullopt, so the
    // default mapping applies, which turns /plain's range_error into 500 internal_error below.
    std::rethrow_exception(error);
  } catch (const std::range_error& e) {
    return api::ApiError::unprocessable(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

TEST(Router, HandlerErrorsBecomeResponsesInsideTheLayers) {
  api::Router r;
  // The ApiError becomes its JSON response inside the route, so the outer layer still sees a
  // normal response and adds its tag.
  r.route("/boom", api::MethodRouter().get([](api::Request) -> async::Task<api::Response> { return fail(); }));
  r.layer(tag("outer"));
  testing_api::LogCapture logs;
  auto res = run(r.handle(make_request("GET", "/boom")));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"code":"conflict","message":"conflict: session is not active"})");
  EXPECT_EQ(layers(res), (std::vector<std::string_view>{"outer"}));
}

TEST(Router, EachRouteIsAnsweredWithTheMapperOfItsRouter) {
  api::Router mapped(&range_errors_unprocessable);
  mapped.route("/mapped", api::MethodRouter().get(&out_of_range));
  mapped.route("/mapped-layer", api::MethodRouter().get(named("unreached")));
  // For /mapped-layer the route layer throws instead of calling next, so the handler named
  // unreached never runs.
  mapped.route_layer([](api::Request r, api::Handler next) -> async::Task<api::Response> {
    if (r.path == "/mapped-layer") return out_of_range(std::move(r));
    return next(std::move(r));
  });
  api::Router plain;
  plain.route("/plain", api::MethodRouter().get(&out_of_range));
  // After the merge, mapped's routes and route layer still use range_errors_unprocessable, while
  // plain's own route, which has no mapper, falls back to 500 internal_error.
  plain.merge(std::move(mapped));
  plain.layer(tag("outer"));
  testing_api::LogCapture logs;
  struct Case {
    const char* path;
    const char* body;
    bool in_outer_layer;  // a layer's error passes the layers around it
  };
  const Case cases[] = {
      {"/mapped", R"({"code":"unprocessable_entity","message":"unprocessable: out of range"})", true},
      {"/mapped-layer", R"({"code":"unprocessable_entity","message":"unprocessable: out of range"})", false},
      {"/plain", R"({"code":"internal_error","message":"internal error"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = run(plain.handle(make_request("GET", c.path)));
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(layers(res).size(), c.in_outer_layer ? 1u : 0u);
  }
  // A router with a mapper answers its fallback's errors with it too.
  api::Router with_fallback(&range_errors_unprocessable);
  // The fallback belongs to with_fallback, so its range_error is also answered with 422 instead of
  // 500.
  with_fallback.fallback(&out_of_range);
  EXPECT_EQ(run(with_fallback.handle(make_request("GET", "/nowhere"))).status, 422);
}
