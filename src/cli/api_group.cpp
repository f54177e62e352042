/*
 * Runs one API group request from start to finish. send_group_request sends it through
 * remote::send_with_context and hands the response to the group's check. read_json_answer reads
 * and parses the body, and group_json then group_list build on these in turn. run_group_call picks
 * a path by AnswerKind and prints through print_structured_output or print_list. Each request is
 * moved in and used up, and no state is kept between calls.
 */
#include "cli/api_group.h"

#include <cmath>

#include "remote/console_io.h"
#include "types/error.h"

namespace kestrune::cli {

// Arguments of co_await calls are named locals (g++ 12, see
// docs/architecture.md).

async::Task<http::Response> send_group_request(const remote::RemoteClient& client, remote::ApiGroup group,
                                               GroupRequest request) {
  http::Response response = co_await remote::send_with_context(client, std::move(request.method),
                                                               std::move(request.path), std::move(request.body),
                                                               std::move(request.send_label));
  // The check takes the response and returns it only for a 2xx status, so callers get a response
  // whose body has not been read yet.
  co_return co_await remote::check_api_response(std::move(response), group);
}

async::Task<types::Json> read_json_answer(http::Response& response, const std::string& decode_label) {
  try {
    std::string text = co_await response.read_to_string();
    co_return types::parse_json(text);
  } catch (const http::HttpError&) {
    types::rethrow_with_context(decode_label);
  } catch (const types::JsonError&) {
    types::rethrow_with_context(decode_label);
  }
}

async::Task<types::Json> group_json(const remote::RemoteClient& client, remote::ApiGroup group,
                                    GroupRequest request) {
  // Copied before the request is moved into send_group_request, because request.decode_label
  // cannot be read after that move.
  std::string label = request.decode_label;
  http::Response response = co_await send_group_request(client, group, std::move(request));
  co_return co_await read_json_answer(response, label);
}

async::Task<std::vector<types::Json>> group_list(const remote::RemoteClient& client, remote::ApiGroup group,
                                                 GroupRequest request) {
  std::string label = request.decode_label;
  types::Json value = co_await group_json(client, group, std::move(request));
  // Built as a ContextError over a Data-category JsonError, so a non-array answer reads like a
  // decode failure under the same label.
  if (!value.is_array()) {
    auto cause = std::make_exception_ptr(
        types::JsonError(types::invalid_type_message(value, "a sequence"), types::JsonError::Category::Data));
    throw types::ContextError(std::move(label), cause);
  }
  std::vector<types::Json> items;
  items.reserve(value.size());
  for (auto& item : value) items.push_back(std::move(item));
  co_return items;
}

void print_list(const std::vector<types::Json>& items, std::string_view output, ListRenderer table,
                term::Console& console) {
  if (output == "table") {
    console.out(table(items));
    return;
  }
  remote::print_structured_output(types::Json(items), output, console);
}

async::Task<void> run_group_call(const remote::RemoteClient& client, remote::ApiGroup group, GroupCall call,
                                 std::string output, term::Console& console) {
  switch (call.kind) {
    case AnswerKind::Structured: {
      types::Json value = co_await group_json(client, group, std::move(call.request));
      remote::print_structured_output(value, output, console);
      break;
    }
    case AnswerKind::List: {
      std::vector<types::Json> items = co_await group_list(client, group, std::move(call.request));
      // call.table is called without a null check when output is "table", so List calls need a
      // renderer set.
      print_list(items, output, call.table, console);
      break;
    }
    case AnswerKind::Unread: {
      (void)co_await send_group_request(client, group, std::move(call.request));
      break;
    }
  }
}

types::Json finite_or_null(double v) { return std::isfinite(v) ? types::Json(v) : types::Json(nullptr); }

}  // namespace kestrune::cli
