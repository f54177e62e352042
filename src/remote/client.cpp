/*
 * Builds the owner's client for a server and provides the request and response steps shared by the
 * client command groups. `build_remote_client` trims the base and hands it to
 * `build_api_group_client`, which attaches the credentials from the environment.
 * `RemoteClient::send` adds those credentials and any JSON body to each request, and
 * `send_with_context` wraps a send failure in a route label. Callers then check the status with
 * `require_success`, `check_api_response` or the health check's own test. Bodies are read as text
 * or decoded into a `SessionResponse`.
 */
#include "remote/client.h"

#include <fmt/format.h>

#include "http/status.h"
#include "http/url.h"
#include "types/base64.h"
#include "types/error.h"
#include "types/utf8.h"

namespace kestrune::remote {

namespace {

constexpr std::string_view kUserVar = "KESTRUNE_AUTH__USERNAME";
constexpr std::string_view kPasswordVar = "KESTRUNE_AUTH__PASSWORD";

// A variable that is unset or not valid UTF-8 comes back empty, so the caller treats it exactly
// like an empty variable.
std::string utf8_var(const types::EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || !types::is_valid_utf8(*v)) return {};
  return *v;
}

}  // namespace

std::optional<http::Header> owner_authorization(const types::EnvLookup& env) {
  std::string user = utf8_var(env, kUserVar);
  std::string password = utf8_var(env, kPasswordVar);
  if (user.empty() || password.empty()) return std::nullopt;
  // Example: user "u" and password "p" give "u:p", which becomes "Basic dTpw".
  std::string token =
      types::encode_base64(user + ":" + password, types::Base64Alphabet::Standard, types::Base64Padding::Canonical);
  return http::Header{"authorization", "Basic " + token, /*sensitive=*/true};
}

Task<http::Response> send_with_context(const RemoteClient& client, std::string method, std::string path,
                                     std::optional<types::Json> body, std::string context) {
  // Only `http::HttpError` gets the context. Other exceptions, including cancellation, pass
  // through unwrapped.
  try {
    co_return co_await client.send(std::move(method), std::move(path), std::move(body));
  } catch (const http::HttpError&) {
    types::rethrow_with_context(std::move(context));
  }
}

std::string RemoteClient::url(std::string_view path) const { return base_url + std::string(path); }

Task<http::Response> RemoteClient::send(std::string method, std::string path, std::optional<types::Json> body) const {
  http::Request request;
  request.method = std::move(method);
  request.url = url(path);
  // The credentials header goes first, then the content type when a body is present.
  if (authorization) request.headers.push_back(*authorization);
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = types::to_json_text(*body);
  }
  co_return co_await http->send(std::move(request));
}

RemoteClient build_remote_client(std::string_view server, const types::EnvLookup& env, term::Console& console) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return build_api_group_client(server, env, console);
}

RemoteClient build_api_group_client(std::string_view api_base, const types::EnvLookup& env, term::Console& console) {
  RemoteClient client;
  client.base_url = std::string(api_base);
  // Each client built gets its own new HTTP client.
  client.http = std::make_shared<const http::Client>();
  client.authorization = owner_authorization(env);
  // The warning appears only when credentials are present, the scheme is plain "http", and the
  // host is not a loopback address.
  if (client.authorization && http::url_scheme(client.base_url) == "http" && !http::is_loopback_url(client.base_url)) {
    console.err(fmt::format("warning: the owner credentials travel unencrypted to {} (plain http)\n",
                            http::display_url(client.base_url)));
  }
  return client;
}

std::string path_segment(std::string_view value) { return http::percent_encode(value); }

// Example: path "/x" with pairs a="1", b=nullopt and c="" gives "/x?a=1&c=". The first pair that
// has a value gets "?" and every later one gets "&". Keys are appended without encoding.
std::string route_with_query(std::string_view path, std::initializer_list<QueryPair> pairs) {
  std::string out(path);
  char separator = '?';
  for (const auto& [key, value] : pairs) {
    if (!value) continue;
    out += separator;
    out += key;
    out += '=';
    out += http::percent_encode(*value);
    separator = '&';
  }
  return out;
}

Task<std::string> read_body_text(http::Response& response) {
  std::string body = co_await response.read_to_string();
  co_return types::lossy_utf8(body);
}

void require_success(const http::Response& response) {
  uint16_t status = response.status();
  // Both ends of 200..299 count as success.
  if (status < 200 || status > 299) {
    throw types::Error(fmt::format("remote returned status {}", http::status_text(status)));
  }
}

Task<std::string> check_remote_health(const RemoteClient& client) {
  std::string method = "GET", path = "/healthz", context = "GET /healthz";
  std::optional<types::Json> no_body;
  http::Response response = co_await send_with_context(client, std::move(method), std::move(path), std::move(no_body),
                                                     std::move(context));
  // The status is checked before the body is touched. A body that then fails to read with
  // `http::HttpError` yields "" instead of an error.
  uint16_t status = response.status();
  if (status < 200 || status > 299) {
    throw types::Error(fmt::format("healthz status {}", http::status_text(status)));
  }
  try {
    co_return co_await read_body_text(response);
  } catch (const http::HttpError&) {
    co_return std::string();
  }
}

SessionResponse read_session_response(std::string_view body) {
  SessionResponse out;
  bool id = false, user = false, model = false, title = false, status = false;
  types::JsonCursor c(body);
  // Each field has a seen flag, so a key that appears twice is rejected. A non-string value is
  // read whole so the error message can describe it.
  auto text_member = [&](bool& seen, std::string_view key, std::string& into) {
    if (seen) c.fail_data(fmt::format("duplicate field `{}`", key));
    seen = true;
    if (c.peek() != '"') c.fail_data(types::invalid_type_message(c.read_value(), "a string"));
    into = c.read_string();
  };
  c.read_members("struct SessionResponse", [&](const std::string& key) {
    if (key == "id") {
      text_member(id, key, out.id);
    } else if (key == "user_id") {
      text_member(user, key, out.user_id);
    } else if (key == "model") {
      text_member(model, key, out.model);
    } else if (key == "status") {
      text_member(status, key, out.status);
    } else if (key == "title") {
      // A null title counts as seen but leaves `out.title` empty. A second "title", null or
      // string, is a duplicate.
      if (c.peek() == 'n') {
        if (title) c.fail_data("duplicate field `title`");
        title = true;
        c.skip_value();
      } else {
        std::string text;
        text_member(title, key, text);
        out.title = std::move(text);
      }
    } else {
      c.skip_value();
    }
  });
  // `finish` runs before the missing-field check, so a syntax error after the object is reported
  // first. "title" is the only field that is not required.
  c.finish();
  for (auto [seen, name] : {std::pair{id, "id"}, {user, "user_id"}, {model, "model"}, {status, "status"}}) {
    if (!seen) c.fail_data(fmt::format("missing field `{}`", name));
  }
  return out;
}

Task<SessionResponse> create_remote_session(const RemoteClient& client, std::string user_id, std::string model,
                                            std::optional<std::string> title) {
  types::Json body = types::Json::object();
  body["user_id"] = std::move(user_id);
  body["model"] = std::move(model);
  // The "title" key is sent only when a title is given.
  if (title) body["title"] = std::move(*title);
  std::string method = "POST", path = "/v1/sessions", context = "POST /v1/sessions";
  http::Response response =
      co_await send_with_context(client, std::move(method), std::move(path), std::move(body), std::move(context));
  require_success(response);
  try {
    std::string text = co_await response.read_to_string();
    co_return read_session_response(text);
  } catch (const http::HttpError&) {
    types::rethrow_with_context("decode session body");
  } catch (const types::JsonError&) {
    types::rethrow_with_context("decode session body");
  }
}

std::string_view unavailable_hint(ApiGroup group) {
  switch (group) {
    case ApiGroup::Hotl:
      return "Endpoint returned 503 \u2014 the HOTL governance subsystem is not enabled on this server. Check that "
             "`kestrune serve` is running and HOTL is configured.";
    case ApiGroup::Watch:
      return "Endpoint returned 503 \u2014 the watchers subsystem is not enabled on this server. Check that "
             "`kestrune serve` is running and watchers are configured.";
    case ApiGroup::Skills:
      return "Endpoint returned 503 \u2014 the skill-packs subsystem is not enabled on this server. Check that "
             "`kestrune serve` is running and skill packs are configured.";
    case ApiGroup::Anomaly:
      // This group's text is not a 503 message, unlike the other groups.
      return "Live `anomaly run` needs an external data source, not available in this single-binary build. Use "
             "`kestrune anomaly test` to back-test a spec against a CSV.";
    case ApiGroup::Outcomes:
      return "Endpoint returned 503 \u2014 the outcome-telemetry subsystem is not enabled on this server. Check that "
             "`kestrune serve` is running and outcome telemetry is configured.";
  }
  // Reached only for a value outside the enum. It gives an empty view, so the thrown message is
  // empty.
  return {};
}

Task<http::Response> check_api_response(http::Response response, ApiGroup group) {
  uint16_t status = response.status();
  // 503 is tested before the 2xx range, and its body is never read.
  if (status == 503) throw types::Error(std::string(unavailable_hint(group)));
  if (status >= 200 && status <= 299) co_return response;
  std::string body;
  try {
    body = co_await read_body_text(response);
  } catch (const http::HttpError&) {
    // A body that fails to read leaves the message with an empty text after the colon.
    body.clear();
  }
  throw types::Error(fmt::format("API returned {}: {}", http::status_text(status), body));
}

}  // namespace kestrune::remote
