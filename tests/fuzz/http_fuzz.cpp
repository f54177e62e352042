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

#include "api/auth.h"
#include "api/cors.h"
#include "api/extract.h"
#include "api/host_check.h"
#include "api/origin_check.h"
#include "api/router.h"
#include "fuzz_api.h"
#include "fuzz_check.h"

using namespace kestrune;

namespace {

constexpr size_t kSmallLimit = 64;

async::Task<api::Response> read_item(api::Request r) {
  types::Json out = types::Json::object();
  out["id"] = api::path_param(r, "id");
  api::QueryParams q(r.query);
  if (auto v = q.text("name")) out["name"] = *v;
  if (auto v = q.i64("offset")) out["offset"] = *v;
  if (auto v = q.u64("limit")) out["limit"] = *v;
  if (auto v = q.boolean("all")) out["all"] = *v;
  co_return api::Response::json(200, out);
}

async::Task<api::Response> write_item(api::Request r) {
  types::Json body = api::read_json_body(r);
  api::JsonBodyFields f(body, "ItemRequest");
  types::Json out = types::Json::object();
  out["title"] = f.required_text("title");
  if (auto v = f.optional_text("note")) out["note"] = *v;
  if (auto v = f.text_if_present("owner")) out["owner"] = *v;
  if (auto v = f.optional_i64("count")) out["count"] = *v;
  if (auto v = f.optional_i32("rank")) out["rank"] = *v;
  if (auto v = f.optional_bool("done")) out["done"] = *v;
  if (auto v = f.optional_f64("weight")) out["weight"] = *v;
  if (auto v = f.optional_strings("tags")) out["tags"] = *v;
  co_return api::Response::json(200, out);
}

async::Task<api::Response> post_thing(api::Request r) {
  auto id = api::uuid_path_param(r, "id");
  std::string text = api::read_text_body(r);
  co_return api::Response::text(200, std::to_string(id[0]) + text);
}

async::Task<api::Response> get_file(api::Request r) {
  co_return api::Response::text(200, api::path_param(r, "rest"));
}

async::Task<api::Response> echo(api::Request r) {
  co_return api::Response::json(201, api::read_json_body(r));
}

async::Task<void> no_wait(std::chrono::milliseconds) { co_return; }

const api::Router& router() {
  static const api::Router r = [] {
    api::Router r;
    r.route("/v1/items/{id}", api::MethodRouter().get(&read_item).put(&write_item).body_limit(kSmallLimit));
    r.route("/v1/things/{id}", api::MethodRouter().post(&post_thing));
    r.route("/v1/files/{*rest}", api::MethodRouter().get(&get_file));
    r.route("/v1/echo", api::MethodRouter().post(&echo));
    auto throttle = std::make_shared<api::AuthFailureThrottle>([] { return std::chrono::steady_clock::time_point{}; });
    r.route_layer(api::require_owner_auth(std::make_shared<api::BasicOwnerAuth>("owner", "pass:word"), throttle,
                                          &no_wait));
    r.route("/v1/open/{id}", api::MethodRouter().post(&echo).self_guarded());
    r.layer(api::cors_layer(api::cors_origin_policy_from_value(std::string("http://a.test, https://b.test:8443"))));
    r.guard_layer(api::origin_check_layer(api::cors_origin_policy_from_value(std::string("http://a.test"))));
    r.guard_layer(api::host_check_layer(std::string("127.0.0.1")));
    return r;
  }();
  return r;
}

api::Request request_of(std::string_view text) {
  api::Request r;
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
  size_t mark = target.find('?');
  r.path = std::string(target.substr(0, mark));
  if (mark != std::string_view::npos) r.query = std::string(target.substr(mark + 1));
  while (!text.empty()) {
    std::string_view line = take_line();
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  // As the server does: a body over the route's limit is not read.
  if (text.size() > router().body_limit_for(r.path)) {
    r.body_too_large = true;
  } else {
    r.body = std::string(text);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  api::Request request = request_of(std::string_view(reinterpret_cast<const char*>(data), size));
  api::Response response = fuzz_run(fuzz_answer(router(), std::move(request)));
  fuzz_check(response.status >= 100 && response.status <= 599, "answer without a valid status");
  return 0;
}
