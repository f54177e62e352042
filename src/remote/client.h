// The owner's client of a running server: its base URL and an HTTP client
// that sends the owner's Basic credentials with every request, plus the
// requests and response checks the client command groups share.
//
// Credentials come from KESTRUNE_AUTH__USERNAME and KESTRUNE_AUTH__PASSWORD,
// read when the client is built; both must be non-empty UTF-8. They travel
// in a sensitive header: never shown in an error or log, and a request that
// carries it follows no redirect (the secret could otherwise reach another
// host). No request sets a time-out or retries.
//
// Error texts: a request that cannot be sent is wrapped in a context naming
// the method and route ("GET /healthz"); a status outside 200..299 reads
// "remote returned status 404 Not Found" (or the group's check below); a
// body that cannot be decoded is wrapped in "decode ... body".
//
// Thread safety: a RemoteClient is immutable; any number of requests may
// use it at once.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/awaitable.h"
#include "http/client.h"
#include "term/console.h"
#include "types/env.h"
#include "types/json.h"

namespace kestrune::remote {

using async::Task;

// The Authorization header of the owner's credentials ("Basic " and the
// base64 of "user:password", marked sensitive), or nothing when either
// variable is unset, empty or not UTF-8. Every client group that talks to
// the owner's server sends it.
std::optional<http::Header> owner_authorization(const types::EnvLookup& env = types::process_env());

struct RemoteClient {
  std::string base_url;  // without trailing "/"; may be empty
  std::shared_ptr<const http::Client> http;
  std::optional<http::Header> authorization;

  // base_url followed by `path` (which starts with "/").
  std::string url(std::string_view path) const;
  // Sends `method` to url(path) with the credentials; a JSON body goes with
  // "content-type: application/json". Throws http::HttpError.
  Task<http::Response> send(std::string method, std::string path,
                            std::optional<types::Json> body) const;
};

// As RemoteClient::send; a failure to send is wrapped in `context`
// ("POST messages").
Task<http::Response> send_with_context(const RemoteClient& client, std::string method, std::string path,
                                       std::optional<types::Json> body, std::string context);

// Every trailing "/" of `server` removed, the owner's credentials from
// `env`. Credentials bound for a plain-http server that is not on this
// machine are still sent; one warning on `console`'s standard error says
// they travel unencrypted.
RemoteClient build_remote_client(std::string_view server, const types::EnvLookup& env = types::process_env(),
                                 term::Console& console = term::std_console());

// As build_remote_client, but the base is kept exactly as given (a
// trailing "/" stays): the client of the API groups (`hotl`, `skills`,
// `outcomes`, ...).
RemoteClient build_api_group_client(std::string_view api_base, const types::EnvLookup& env = types::process_env(),
                                    term::Console& console = term::std_console());

// One path segment for a route: the value percent-encoded.
std::string path_segment(std::string_view value);

// A route and its query: `path`, then "?" and the pairs given a value,
// joined by "&", each value percent-encoded like a path segment (so the
// server reads back exactly the text typed: blanks, "&", "=", "+", "#",
// "%", non-ASCII); keys are the routes' own plain names. A pair without a
// value is left out; an empty value is sent ("?scope="); without any pair
// the path stays as it is.
using QueryPair = std::pair<std::string_view, std::optional<std::string>>;
std::string route_with_query(std::string_view path, std::initializer_list<QueryPair> pairs);

// GET /healthz: the body as text ("" when it cannot be read). Throws
// "GET /healthz" over the client's error, or "healthz status {}".
Task<std::string> check_remote_health(const RemoteClient& client);

// The answer to POST /v1/sessions.
struct SessionResponse {
  std::string id;
  std::string user_id;
  std::string model;
  std::optional<std::string> title;
  std::string status;
  bool operator==(const SessionResponse&) const = default;
};

// Reads a session answer: required strings id, user_id, model, status; a
// title string or null; other members ignored. Throws types::JsonError.
SessionResponse read_session_response(std::string_view body);

// POST /v1/sessions with {"user_id", "model"[, "title"]}. Throws
// "POST /v1/sessions" over the client's error, "remote returned status
// {}", or "decode session body" over the cause.
Task<SessionResponse> create_remote_session(const RemoteClient& client, std::string user_id, std::string model,
                                            std::optional<std::string> title);

// The body as text, invalid UTF-8 replaced by U+FFFD. Throws http::HttpError.
Task<std::string> read_body_text(http::Response& response);

// "remote returned status {}" unless the status is 2xx.
void require_success(const http::Response& response);

// The client groups whose answers get the response check.
enum class ApiGroup { Hotl, Watch, Skills, Anomaly, Outcomes };

// The whole message of a 503 answer to `group`.
std::string_view unavailable_hint(ApiGroup group);

// 2xx: the response, body unread. 503: throws the group's hint (body
// unread). Otherwise throws "API returned {}: {}" with the status and the
// whole body text (an unreadable body counts as empty).
Task<http::Response> check_api_response(http::Response response, ApiGroup group);

}  // namespace kestrune::remote
