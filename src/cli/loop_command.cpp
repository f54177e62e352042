/*
 * Runs the `loop` subcommands against /v1/loops with the remote client built from --server. Create
 * posts a body from create_body and prints the loop's detail, and list prints a table. Show,
 * cancel and resume share one path: pick the method and context, resolve the user's input to a
 * loop id, build the route with the id passed through path_segment, then send, decode and print.
 * All output goes through print, which strips control characters.
 */
#include "cli/loop_command.h"

#include <variant>

#include <fmt/format.h>

#include "remote/client.h"
#include "remote/loops.h"
#include "term/loop_views.h"
#include "term/think_filter.h"

namespace kestrune::cli {

namespace {

using LoopCmd = LoopCommand;

types::Json create_body(const LoopCmd::Create& create) {
  types::Json body = types::Json::object();
  body["session_id"] = create.session;
  body["prompt"] = create.prompt;
  // Unset options are left out of the body rather than sent as null, and dynamic_pacing is sent
  // only when true.
  if (create.interval_secs) body["interval_secs"] = *create.interval_secs;
  if (create.max_ticks) body["max_ticks"] = *create.max_ticks;
  if (create.ttl_secs) body["ttl_secs"] = *create.ttl_secs;
  if (create.dynamic_pacing) body["dynamic_pacing"] = true;
  if (create.min_interval_secs) body["min_interval_secs"] = *create.min_interval_secs;
  if (create.max_interval_secs) body["max_interval_secs"] = *create.max_interval_secs;
  if (create.max_total_tokens) body["max_total_tokens"] = *create.max_total_tokens;
  return body;
}

// Server text reaches the terminal without control characters.
void print(term::Console& console, const std::string& text) { console.out(term::strip_controls(text)); }

}  // namespace

async::Task<void> run_loop_command(toplevel::Loop loop, term::Console& console) {
  remote::RemoteClient client = remote::build_remote_client(loop.server, types::process_env(), console);
  auto& command = loop.subcommand.value;
  if (auto* create = std::get_if<LoopCmd::Create>(&command)) {
    http::Response response =
        co_await remote::send_with_context(client, "POST", "/v1/loops", create_body(*create), "POST /v1/loops");
    remote::LoopResponse created = co_await remote::decode_remote_response(std::move(response));
    print(console, term::render_loop_detail(created) + "\n");
  } else if (std::holds_alternative<LoopCmd::List>(command)) {
    std::vector<remote::LoopResponse> loops = co_await remote::list_remote_loops(client);
    print(console, term::render_loop_table(loops));
  } else {
    // Each branch sets input, method and context in one comma expression.
    std::string input, method, path, context;
    if (auto* show = std::get_if<LoopCmd::Show>(&command)) {
      input = show->id, method = "GET", context = "GET /v1/loops/:id";
    } else if (auto* cancel = std::get_if<LoopCmd::Cancel>(&command)) {
      input = cancel->id, method = "DELETE", context = "DELETE /v1/loops/:id";
    } else {
      input = std::get<LoopCmd::Resume>(command).id, method = "POST", context = "POST /v1/loops/:id/resume";
    }
    // The input is turned into an id with a call on the client before the route is built.
    std::string id = co_await remote::resolve_loop_id(client, input);
    path = "/v1/loops/" + remote::path_segment(id);
    // POST is used only by resume, so it alone gets the suffix: id "abc" gives
    // /v1/loops/abc/resume.
    if (method == "POST") path += "/resume";
    http::Response response =
        co_await remote::send_with_context(client, method, std::move(path), std::nullopt, std::move(context));
    remote::LoopResponse answer = co_await remote::decode_remote_response(std::move(response));
    // Show prints the full detail; cancel and resume print one line with the returned id and the
    // server's status.
    if (method == "GET") {
      print(console, term::render_loop_detail(answer) + "\n");
    } else {
      print(console, fmt::format("loop {} {} (status: {})\n", answer.id, method == "DELETE" ? "cancelled" : "resumed",
                                 answer.status));
    }
  }
}

}  // namespace kestrune::cli
