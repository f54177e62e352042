/*
 * Turns each `kestrune tasks` subcommand into one HTTP request, checks the answer and prints a
 * single line. request_for maps the subcommand to a method, a path, an optional JSON body and a
 * send label. run_tasks_command sends the request and passes the response to check_tasks_response.
 * It then prints either the pretty JSON answer or the text of any types::Error. Because those
 * errors are caught and printed, the coroutine completes normally on failure.
 */
#include "cli/tasks_command.h"

#include <variant>

#include <fmt/format.h>

#include "http/status.h"
#include "remote/client.h"
#include "term/style.h"
#include "term/think_filter.h"
#include "types/error.h"

namespace kestrune::cli {

namespace {

using types::Json;
using TasksCmd = TasksCommand;

struct TasksRequest {
  std::string method;
  std::string path;
  std::optional<Json> body;
  std::string send_label;
};

// An absent value gives an empty object, so claim and complete always send a body. Example: agent
// "a1" gives {"agent":"a1"}, and no agent gives {}.
Json with_member(std::string_view key, const std::optional<std::string>& value) {
  Json body = Json::object();
  if (value) body[key] = *value;
  return body;
}

std::string card_path(const std::string& id, std::string_view action) {
  return fmt::format("/v1/tasks/{}/{}", id, action);
}

TasksRequest request_for(const TasksCmd& command) {
  return std::visit(
      [](const auto& c) -> TasksRequest {
        using T = std::decay_t<decltype(c)>;
        // Each branch is chosen at compile time by the alternative's type. The final else takes
        // the remaining alternative, a fetch of one card by id.
        if constexpr (std::is_same_v<T, TasksCmd::List>) {
          return {"GET", remote::route_with_query("/v1/tasks", {{"board", c.board}, {"column", c.column}}), std::nullopt,
                  "GET /v1/tasks"};
        } else if constexpr (std::is_same_v<T, TasksCmd::Create>) {
          Json body = Json::object();
          body["title"] = c.title;
          if (c.description) body["description"] = *c.description;
          body["board"] = c.board;
          body["column"] = c.column;
          return {"POST", "/v1/tasks", std::move(body), "POST /v1/tasks"};
        } else if constexpr (std::is_same_v<T, TasksCmd::Move>) {
          Json body = Json::object();
          body["column"] = c.to;
          return {"POST", card_path(c.task_id, "move"), std::move(body), "POST /v1/tasks/:id/move"};
        } else if constexpr (std::is_same_v<T, TasksCmd::Claim>) {
          return {"POST", card_path(c.task_id, "claim"), with_member("agent", c.agent), "POST /v1/tasks/:id/claim"};
        } else if constexpr (std::is_same_v<T, TasksCmd::Complete>) {
          return {"POST", card_path(c.task_id, "complete"), with_member("outcome", c.outcome),
                  "POST /v1/tasks/:id/complete"};
        } else if constexpr (std::is_same_v<T, TasksCmd::Block>) {
          Json body = Json::object();
          body["reason"] = c.reason;
          return {"POST", card_path(c.task_id, "block"), std::move(body), "POST /v1/tasks/:id/block"};
        } else if constexpr (std::is_same_v<T, TasksCmd::Dispatch>) {
          // n is sent as text in the query string, and the body is an empty object rather than
          // none.
          return {"POST", remote::route_with_query("/v1/tasks/dispatch", {{"board", c.board}, {"n", std::to_string(c.n)}}),
                  Json::object(),
                  "POST /v1/tasks/dispatch"};
        } else {
          return {"GET", "/v1/tasks/" + c.task_id, std::nullopt, "GET /v1/tasks/:id"};
        }
      },
      command.value);
}

}  // namespace

async::Task<Json> check_tasks_response(http::Response response) {
  uint16_t status = response.status();
  // Read and parse failures of a 2xx body are rethrown with the context "decode response body".
  if (status >= 200 && status <= 299) {
    try {
      std::string text = co_await response.read_to_string();
      co_return types::parse_json(text);
    } catch (const http::HttpError&) {
      types::rethrow_with_context("decode response body");
    } catch (const types::JsonError&) {
      types::rethrow_with_context("decode response body");
    }
  }
  if (status == 404 || status == 503) {
    throw types::Error("Tasks subsystem not yet wired (ships in v1.4). See ADR-0019.");
  }
  if (status == 422) {
    std::string detail = "validation error";
    // The detail is best effort: if the body cannot be read, is not JSON or has no string detail,
    // the default detail stays.
    try {
      std::string text = co_await response.read_to_string();
      Json body = types::parse_json(text);
      if (body.is_object() && body.contains("detail") && body["detail"].is_string()) {
        detail = body["detail"].get<std::string>();
      }
    } catch (const http::HttpError&) {
    } catch (const types::JsonError&) {
    }
    throw types::Error("validation error: " + detail);
  }
  throw types::Error("server returned HTTP " + http::status_text(status));
}

async::Task<void> run_tasks_command(toplevel::Tasks tasks, term::Console& console) {
  std::string_view dispatch_board;
  // A view into tasks, which lives in the coroutine frame for the whole call, so it stays valid
  // until the board name is formatted.
  if (auto* dispatch = std::get_if<TasksCmd::Dispatch>(&tasks.subcommand.value)) dispatch_board = dispatch->board;
  TasksRequest request = request_for(tasks.subcommand);
  std::string line;
  try {
    remote::RemoteClient client = remote::build_remote_client(tasks.api_base, types::process_env(), console);
    http::Response response = co_await remote::send_with_context(client, std::move(request.method),
                                                                 std::move(request.path), std::move(request.body),
                                                                 std::move(request.send_label));
    Json answer = co_await check_tasks_response(std::move(response));
    // An empty array from dispatch is shown as a notice naming the board instead of [].
    if (std::holds_alternative<TasksCmd::Dispatch>(tasks.subcommand.value) && answer.is_array() && answer.empty()) {
      line = fmt::format("no ready cards on board '{}'", dispatch_board);
    } else {
      line = term::to_pretty_json(answer);
    }
  } catch (const types::Error& e) {
    line = e.what();
  }
  // Every line, whether answer or error, passes through term::strip_controls before it is written.
  console.out(term::strip_controls(line + "\n"));
}

}  // namespace kestrune::cli
