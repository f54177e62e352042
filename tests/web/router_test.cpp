/*
 * Tests Router matching, method dispatch, layers, merging, per-route body limits, the body and
 * query extractors, and how handler errors become responses. Handlers from named echo their name
 * and percent-decoded captures, and layers from tag append their name to x-layers after the inner
 * handler returns, so a response shows which handler ran and which layers wrapped it, innermost
 * first. Each test calls Router::handle directly on requests from make_request, with no server or
 * socket.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "web/error.h"
#include "web/extract.h"
#include "web_fixture.h"

using namespace kestrune;
using testing_web::header;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;

namespace {

async::Task<web::Response> answer(std::string name, web::Request r) {
  std::string text = name;
  // Captures are listed in the order r.captures holds them, each value decoded by path_param.
  for (const auto& [key, raw] : r.captures) text += " " + key + "=" + web::path_param(r, key);
  co_return web::Response::text(200, text);
}

// Answers "<name> <capture=value>...", captures percent-decoded.
web::Handler named(std::string name) {
  // The name is copied into the lambda, so the Handler outlives the argument.
  return [name](web::Request r) -> async::Task<web::Response> { return answer(name, std::move(r)); };
}

async::Task<web::Response> tagged(std::string name, web::Request r, web::Handler next) {
  // The header is added after the inner handler returned, so the innermost layer's name comes
  // first: a route layer auth under layers trace then cors gives auth, trace, cors.
  web::Response res = co_await next(std::move(r));
  res.headers.add("x-layers", name);
  co_return res;
}

// A layer that appends its name to a header, so tests see which layers ran
// and in what order.
web::Layer tag(std::string name) {
  return [name](web::Request r, web::Handler next) -> async::Task<web::Response> {
    return tagged(name, std::move(r), std::move(next));
  };
}

// Values come back in the order they were added.
std::vector<std::string_view> layers(const web::Response& r) { return r.headers.get_all("x-layers"); }

// Literal and capture segments share prefixes (export beside {id}, ingest/{source} beside
// {id}/analyze), and the last route has a catch-all {*rest}.
web::Router memory_like_router() {
  web::Router r;
  r.route("/v1/memories/export", web::MethodRouter().get(named("export")));
  r.route("/v1/memories/recall", web::MethodRouter().post(named("recall")));
  r.route("/v1/memories/{id}", web::MethodRouter().get(named("get")).put(named("put")).delete_(named("delete")));
  r.route("/v1/sessions/{id}/messages", web::MethodRouter().get(named("list")).post(named("send")));
  r.route("/v1/sessions/{session_id}/messages/{message_id}", web::MethodRouter().delete_(named("delete-msg")));
  r.route("/v1/incidents/ingest/{source}", web::MethodRouter().post(named("ingest")));
  r.route("/v1/incidents/{id}/analyze", web::MethodRouter().post(named("analyze")));
  r.route("/v1/mcp/serve/{*rest}", web::MethodRouter().get(named("nested")));
  return r;
}

}  // namespace

TEST(Router, MatchesLiteralsBeforeCaptures) {
  web::Router r = memory_like_router();
  struct Case {
    const char* method;
    const char* target;
    uint16_t status;
    const char* body;
  };
  // %2F matches inside one segment and is decoded only in the capture, giving "a b/c"; the literal
  // ingest wins over {id}, and {*rest} takes the remaining segments with their slashes.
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
  web::Router r = memory_like_router();
  // PATCH is not registered for /v1/memories/{id}, so the route answers 405.
  auto res = run(r.handle(make_request("PATCH", "/v1/memories/m1")));
  EXPECT_EQ(res.status, 405);
  // HEAD is listed after GET because a GET route answers HEAD too.
  EXPECT_EQ(header(res, "allow"), "GET,HEAD,PUT,DELETE");
  EXPECT_EQ(res.body, "");
  auto post_only = run(r.handle(make_request("GET", "/v1/memories/recall")));
  EXPECT_EQ(header(post_only, "allow"), "POST");
}

TEST(Router, HeadIsAnsweredByGetWithoutTheBody) {
  web::Router r = memory_like_router();
  auto res = run(r.handle(make_request("HEAD", "/v1/memories/m1")));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // The headers of the GET answer are kept and only the body is dropped.
  EXPECT_EQ(header(res, "content-length"), "9");  // the length of the GET answer "get id=m1"
  EXPECT_EQ(header(res, "content-type"), "text/plain; charset=utf-8");
}

TEST(Router, InvalidUtf8InACaptureIsRefused) {
  web::Router r = memory_like_router();
  // %ff decodes to a byte that is not valid UTF-8, and the message names the capture.
  auto res = run(r.handle(make_request("GET", "/v1/memories/%ff")));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Invalid URL: Invalid UTF-8 in `id`");
}

TEST(Router, RouteLayersSkipUnmatchedPathsAndOuterLayersCoverThem) {
  web::Router r = memory_like_router();
  // A route layer wraps only matched paths, the 405 answer included, and sits inside the
  // router-wide layers.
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
  // A 404 from no matching path gets only the router-wide layers.
  EXPECT_EQ(layers(unmatched), (std::vector<std::string_view>{"trace", "cors"}));
}

TEST(Router, MergedRoutesKeepTheirOwnLayers) {
  web::Router a;
  a.route("/a", web::MethodRouter().get(named("a")));
  // This route layer stays with /a; routes merged in later do not get it.
  a.route_layer(tag("a-only"));
  web::Router b;
  b.route("/b", web::MethodRouter().get(named("b")).self_guarded());
  b.route("/c", web::MethodRouter().get(named("c")));
  a.merge(std::move(b));
  // Added after the merge, the guard covers /a, /c and the fallback for unmatched paths, but not
  // the self-guarded /b.
  a.guard_layer(tag("guard"));
  EXPECT_EQ(layers(run(a.handle(make_request("GET", "/a")))), (std::vector<std::string_view>{"a-only", "guard"}));
  EXPECT_TRUE(layers(run(a.handle(make_request("GET", "/b")))).empty());
  EXPECT_EQ(layers(run(a.handle(make_request("GET", "/c")))), (std::vector<std::string_view>{"guard"}));
  EXPECT_EQ(layers(run(a.handle(make_request("GET", "/zzz")))), (std::vector<std::string_view>{"guard"}));
  web::Router dup;
  dup.route("/a", web::MethodRouter().get(named("again")));
  // Merging a router that repeats a path throws instead of replacing the route.
  EXPECT_THROW(a.merge(std::move(dup)), std::logic_error);
}

TEST(Router, BodyLimitsBelongToTheMatchedPath) {
  web::Router r;
  r.route("/small", web::MethodRouter().post(named("small")));
  // 8 << 20 is 8 MiB, applied only to paths this route matches.
  r.route("/big/{id}", web::MethodRouter().post(named("big")).body_limit(8 << 20));
  EXPECT_EQ(r.body_limit_for("/small"), web::kDefaultBodyLimit);
  EXPECT_EQ(r.body_limit_for("/big/x"), size_t{8} << 20);
  // A path no route matches gets the default limit.
  EXPECT_EQ(r.body_limit_for("/unknown"), web::kDefaultBodyLimit);
}

namespace {

async::Task<web::Response> read_json(web::Request r) {
  types::Json body = web::read_json_body(r);
  // The name CreateThing appears in deserialization messages, as the not-an-object case expects.
  web::JsonBodyFields fields(body, "CreateThing");
  co_return web::Response::text(200, fields.required_text("name"));
}

async::Task<web::Response> read_text(web::Request r) { co_return web::Response::text(200, web::read_text_body(r)); }

}  // namespace

TEST(Extractors, RefuseBodiesBeforeTheHandlerWorks) {
  web::Router r;
  r.route("/json", web::MethodRouter().post(&read_json));
  r.route("/text", web::MethodRouter().post(&read_text));
  auto with_type = [](const char* type, std::string body) {
    return make_request("POST", "/json", {{"Content-Type", type}}, std::move(body));
  };
  // body_too_large is set on the request, so the extractor answers 413 without looking at the
  // body.
  web::Request too_large = json_request("POST", "/json", "{}");
  too_large.body_too_large = true;
  struct Case {
    const char* name;
    web::Request request;
    uint16_t status;
    std::string body;  // prefix of the body
  };
  // Content-Type matching ignores case and parameters and accepts a +json suffix; wrong types give
  // 415, unparsable JSON 400, wrong shape or repeated keys 422.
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
    // Compares only a prefix, since parse errors continue with details.
    EXPECT_EQ(res.body.substr(0, c.body.size()), c.body);
    if (c.status != 200) {
      // Refusals from the extractors are plain text.
      EXPECT_EQ(header(res, "content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Extractors, QueryStrings) {
  // + decodes to a space and %21 to !, so user_id reads "a b!".
  web::QueryParams q("limit=5&user_id=a+b%21&flag=true&empty=&dup=1&dup=2&bad=1.5");
  EXPECT_EQ(q.i64("limit"), 5);
  EXPECT_EQ(q.text("user_id"), "a b!");
  EXPECT_EQ(q.boolean("flag"), true);
  EXPECT_EQ(q.text("empty"), "");
  // An absent key gives nullopt, while an empty value is an error for i64 but "" for text.
  EXPECT_EQ(q.i64("absent"), std::nullopt);
  // Returns the Rejection's message after checking it is a 400, or "accepted" when the read does
  // not throw.
  auto refusal = [&](auto read) {
    try {
      read();
    } catch (const web::Rejection& e) {
      EXPECT_EQ(e.status(), 400);
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refusal([&] { q.i64("dup"); }), "Failed to deserialize query string: duplicate field `dup`");
  EXPECT_EQ(refusal([&] { q.i64("bad"); }), "Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(refusal([&] { q.i64("empty"); }),
            "Failed to deserialize query string: cannot parse integer from empty string");
  EXPECT_EQ(refusal([&] { web::QueryParams("n=99999999999999999999").i64("n"); }),
            "Failed to deserialize query string: number too large to fit in target type");
  EXPECT_EQ(refusal([&] { web::QueryParams("n=-1").u64("n"); }),
            "Failed to deserialize query string: invalid digit found in string");
  // %2B decodes to +, and "+7" parses as 7.
  EXPECT_EQ(web::QueryParams("n=%2B7").i64("n"), 7);
  EXPECT_EQ(web::QueryParams("n=-5").i64("n"), -5);
}

namespace {

async::Task<web::Response> fail() {
  throw web::ApiError::conflict("session is not active");
  // The co_return makes this function a coroutine, so the throw travels through the returned task.
  co_return web::Response{};
}

async::Task<web::Response> out_of_range(web::Request) {
  throw std::range_error("out of range");
  co_return web::Response{};
}

// A mapper that answers std::range_error with 422 and leaves the rest.
std::optional<web::ApiError> range_errors_unprocessable(const std::exception_ptr& error) {
  try {
    // Rethrowing lets catch clauses pick the exception type; nullopt leaves other errors to the
    // default answer.
    std::rethrow_exception(error);
  } catch (const std::range_error& e) {
    return web::ApiError::unprocessable(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

TEST(Router, HandlerErrorsBecomeResponsesInsideTheLayers) {
  web::Router r;
  r.route("/boom", web::MethodRouter().get([](web::Request) -> async::Task<web::Response> { return fail(); }));
  r.layer(tag("outer"));
  testing_web::LogCapture logs;
  auto res = run(r.handle(make_request("GET", "/boom")));
  // The ApiError becomes a 409 JSON body inside the layers, so the outer tag is still added.
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"code":"conflict","message":"conflict: session is not active"})");
  EXPECT_EQ(layers(res), (std::vector<std::string_view>{"outer"}));
}

TEST(Router, EachRouteIsAnsweredWithTheMapperOfItsRouter) {
  web::Router mapped(&range_errors_unprocessable);
  mapped.route("/mapped", web::MethodRouter().get(&out_of_range));
  mapped.route("/mapped-layer", web::MethodRouter().get(named("unreached")));
  // This route layer throws for /mapped-layer itself instead of calling next.
  mapped.route_layer([](web::Request r, web::Handler next) -> async::Task<web::Response> {
    if (r.path == "/mapped-layer") return out_of_range(std::move(r));
    return next(std::move(r));
  });
  web::Router plain;
  plain.route("/plain", web::MethodRouter().get(&out_of_range));
  // The merged routes keep the mapper of the router they came from.
  plain.merge(std::move(mapped));
  // The outer layer is added after the merge, so it wraps all three paths.
  plain.layer(tag("outer"));
  testing_web::LogCapture logs;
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
  web::Router with_fallback(&range_errors_unprocessable);
  // The fallback answers unmatched paths, and its range_error is mapped to 422 as well.
  with_fallback.fallback(&out_of_range);
  EXPECT_EQ(run(with_fallback.handle(make_request("GET", "/nowhere"))).status, 422);
}
