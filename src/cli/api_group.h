// The request routine the API group commands share (`hotl`, `skills`,
// `outcomes`, `watch`, `anomaly`, `audit`): one request to a running server
// through the owner's client (base URL kept as given), the group's response
// check, the answer read as JSON, and the list output ("table" or
// structured).
//
// Error texts: a request that cannot be sent is wrapped in its send label
// ("POST /v1/hotl/policies"); a status outside 200..299 becomes the group's
// 503 hint or "API returned {}: {}"; a body that does not decode is wrapped
// in its decode label ("decode policy list body").
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "remote/client.h"
#include "term/console.h"
#include "types/json.h"

namespace kestrune::cli {

struct GroupRequest {
  std::string method;
  std::string path;  // appended to the base as given
  std::optional<types::Json> body;
  std::string send_label;
  std::string decode_label;  // unused when the answer is not read
};

// Sends the request and checks the answer; the response, body unread.
async::Task<http::Response> send_group_request(const remote::RemoteClient& client, remote::ApiGroup group,
                                               GroupRequest request);

// The whole body read as one JSON value; a read or decode failure is
// wrapped in `decode_label`.
async::Task<types::Json> read_json_answer(http::Response& response, const std::string& decode_label);

// send_group_request, then the whole body as one JSON value
// (read_json_answer with the request's decode label).
async::Task<types::Json> group_json(const remote::RemoteClient& client, remote::ApiGroup group,
                                    GroupRequest request);
// As group_json, but the answer must be an array ("invalid type: ...,
// expected a sequence" under the decode label otherwise).
async::Task<std::vector<types::Json>> group_list(const remote::RemoteClient& client, remote::ApiGroup group,
                                                 GroupRequest request);

using ListRenderer = std::string (*)(std::span<const types::Json>);

// `output` exactly "table": the renderer's text unchanged; any other text:
// the list as one JSON array through print_structured_output.
void print_list(const std::vector<types::Json>& items, std::string_view output, ListRenderer table,
                term::Console& console);

// How a subcommand reads and prints its answer: one value through
// print_structured_output, a list through print_list with `table`, or
// nothing read and nothing printed.
enum class AnswerKind { Structured, List, Unread };

struct GroupCall {
  GroupRequest request;
  AnswerKind kind = AnswerKind::Structured;
  ListRenderer table = nullptr;
};

async::Task<void> run_group_call(const remote::RemoteClient& client, remote::ApiGroup group, GroupCall call,
                                 std::string output, term::Console& console);

// A JSON number when `v` is finite, null otherwise.
types::Json finite_or_null(double v);

// A request body member for an option: its value, or null when it was not
// given (a non-finite float is null too).
template <class T>
types::Json or_null(const std::optional<T>& v) {
  return v ? types::Json(*v) : types::Json(nullptr);
}
inline types::Json or_null(const std::optional<double>& v) { return v ? finite_or_null(*v) : types::Json(nullptr); }

}  // namespace kestrune::cli
