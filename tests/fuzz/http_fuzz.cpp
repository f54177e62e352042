// Requests through the router, its layers (Host check, origin check, CORS, owner
// authentication) and every body and query reader, with a small body limit
// on one route so the 413 path is taken as the server takes it.
//
// Input: "METHOD TARGET" on the first line, then "name: value" header lines
// up to an empty line, then the body. Every request must get an answer with
// a status from 100 to 599; nothing may escape the router.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_api.h"
#include "fuzz_check.h"
#include "web/auth.h"
#include "web/cors.h"
#include "web/extract.h"
#include "web/host_check.h"
#include "web/origin_check.h"
#include "web/router.h"

using namespace kestrune;

namespace {

// Body limit for the items route only: request_of compares the body against
// router().body_limit_for(path), so to /v1/items/7 a 64-byte body is read and a 65-byte body only
// sets body_too_large.
constexpr size_t kSmallLimit = 64;

// Each typed query reader runs on the fuzzed query, and a key it yields nothing for is left out,
// so "offset=x&all=1" answers with only id and all.
async::Task<web::Response> read_item(web::Request r) {
  types::Json out = types::Json::object();
  out["id"] = web::path_param(r, "id");
  web::QueryParams q(r.query);
  if (auto v = q.text("name")) out["name"] = *v;
  if (auto v = q.i64("offset")) out["offset"] = *v;
  if (auto v = q.u64("limit")) out["limit"] = *v;
  if (auto v = q.boolean("all")) out["all"] = *v;
  co_return web::Response::json(200, out);
}

// read_json_body runs first, then every JsonBodyFields reader on the result; whatever they throw
// is left to the router, whose answer the entry point checks for a valid status.
async::Task<web::Response> write_item(web::Request r) {
  types::Json body = web::read_json_body(r);
  web::JsonBodyFields f(body, "ItemRequest");
  types::Json out = types::Json::object();
  out["title"] = f.required_text("title");
  if (auto v = f.optional_text("note")) out["note"] = *v;
  if (auto v = f.text_if_present("owner")) out["owner"] = *v;
  if (auto v = f.optional_i64("count")) out["count"] = *v;
  if (auto v = f.optional_i32("rank")) out["rank"] = *v;
  if (auto v = f.optional_bool("done")) out["done"] = *v;
  if (auto v = f.optional_f64("weight")) out["weight"] = *v;
  if (auto v = f.optional_strings("tags")) out["tags"] = *v;
  co_return web::Response::json(200, out);
}

// Both the uuid reader and the text-body reader must return before the answer is built from the
// first element of the id and the text.
async::Task<web::Response> post_thing(web::Request r) {
  auto id = web::uuid_path_param(r, "id");
  std::string text = web::read_text_body(r);
  co_return web::Response::text(200, std::to_string(id[0]) + text);
}

// Returns what the {*rest} wildcard matched.
async::Task<web::Response> get_file(web::Request r) {
  co_return web::Response::text(200, web::path_param(r, "rest"));
}

// Serves /v1/echo behind owner auth and /v1/open/{id} as a self-guarded route.
async::Task<web::Response> echo(web::Request r) {
  co_return web::Response::json(201, web::read_json_body(r));
}

// Given to the owner-auth layer in the place of a wait for a duration; it completes at once, so no
// input makes the run pause.
async::Task<void> no_wait(std::chrono::milliseconds) { co_return; }

// Built once on first use and shared by every input and by request_of's body-limit lookup.
const web::Router& router() {
  static const web::Router r = [] {
    web::Router r;
    // The limit is set on the MethodRouter, so it applies to both GET and PUT of this path.
    r.route("/v1/items/{id}", web::MethodRouter().get(&read_item).put(&write_item).body_limit(kSmallLimit));
    r.route("/v1/things/{id}", web::MethodRouter().post(&post_thing));
    r.route("/v1/files/{*rest}", web::MethodRouter().get(&get_file));
    r.route("/v1/echo", web::MethodRouter().post(&echo));
    // The throttle's clock always returns the epoch, so time never moves for it from one input to
    // the next.
    auto throttle = std::make_shared<web::AuthFailureThrottle>([] { return std::chrono::steady_clock::time_point{}; });
    // Added after the four routes above and before /v1/open/{id}, which is marked self_guarded.
    r.route_layer(
        web::require_owner_auth(std::make_shared<web::BasicOwnerAuth>("owner", "pass:word"), throttle, &no_wait));
    r.route("/v1/open/{id}", web::MethodRouter().post(&echo).self_guarded());
    // The CORS list has two origins, one with an explicit port, while the origin check below
    // allows only the first.
    r.layer(web::cors_layer(web::cors_origin_policy_from_value(std::string("http://a.test, https://b.test:8443"))));
    r.guard_layer(web::origin_check_layer(web::cors_origin_policy_from_value(std::string("http://a.test"))));
    r.guard_layer(web::host_check_layer(std::string("127.0.0.1")));
    return r;
  }();
  return r;
}

// No validation: a line without a space gives that whole line as method and an empty path, and any
// header line is kept.
web::Request request_of(std::string_view text) {
  web::Request r;
  // Returns the text up to the next '\n', minus a trailing '\r', and consumes it with the '\n'.
  // For "GET /a\r\nHost: x" it returns "GET /a" and leaves "Host: x".
  auto take_line = [&]() {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view first = take_line();
  size_t space = first.find(' ');
  r.method = std::string(first.substr(0, space));
  std::string_view target = space == std::string_view::npos ? std::string_view() : first.substr(space + 1);
  // Split at the first '?': "/v1/items/7?name=a?b" gives path "/v1/items/7" and query "name=a?b".
  size_t mark = target.find('?');
  r.path = std::string(target.substr(0, mark));
  if (mark != std::string_view::npos) r.query = std::string(target.substr(mark + 1));
  // Header lines run to the first empty line; whatever follows is the body.
  while (!text.empty()) {
    std::string_view line = take_line();
    if (line.empty()) break;
    // A line with no colon becomes a header named by the whole line with an empty value; only
    // leading spaces of the value are dropped.
    size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  // As the server does: a body over the route's limit is not read.
  if (text.size() > router().body_limit_for(r.path)) {
    // The body is left empty.
    r.body_too_large = true;
  } else {
    r.body = std::string(text);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  web::Request request = request_of(std::string_view(reinterpret_cast<const char*>(data), size));
  web::Response response = fuzz_run(fuzz_answer(router(), std::move(request)));
  // A thrown exception never reaches here as an answer, so any escape from the router fails the
  // run as well.
  fuzz_check(response.status >= 100 && response.status <= 599, "answer without a valid status");
  return 0;
}
