/*
 * Carries out the remote commands against a server through RemoteClient. Each command builds a
 * path under /v1/sessions/{id}, sends the request with a context string for errors, checks the
 * status, and then either prints the parsed body or follows an event stream. Chat and
 * orchestration first create a session and report its id on standard error, then stream events
 * through print_turn_event or print_orchestration_event until a terminal event. The helpers read
 * event data leniently, giving 0, false or a fallback text instead of failing on absent or
 * mistyped members.
 */
#include "remote/remote_group.h"

#include <fmt/format.h>

#include "http/status.h"
#include "remote/events.h"
#include "term/command_support.h"
#include "term/think_filter.h"
#include "types/error.h"

namespace kestrune::remote {

namespace {

// A non-negative integer member without fraction or exponent, else 0.
uint64_t count_member(const types::Json& data, std::string_view key) {
  // Negative and non-integer values count as 0: -3 and 2.5 give 0, while 7 gives 7.
  if (!data.is_object()) return 0;
  auto it = data.find(key);
  if (it == data.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

const types::Json* member_of(const types::Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::string text_or(const types::Json& data, std::string_view key, std::string_view fallback) {
  const types::Json* v = member_of(data, key);
  // Both the member's text and the fallback have their control characters stripped.
  return term::strip_controls(v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : fallback);
}

bool is_true(const types::Json& data, std::string_view key) {
  const types::Json* v = member_of(data, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string session_messages_path(std::string_view session, std::string_view tail) {
  // The session id goes through path_segment before it is placed in the path; tail is inserted
  // unchanged.
  return fmt::format("/v1/sessions/{}/{}", path_segment(session), tail);
}

}  // namespace

Task<void> remote_healthz(const RemoteClient& client, term::Console& console) {
  std::string text = co_await check_remote_health(client);
  text += '\n';
  console.out(text);
}

Task<void> remote_chat(const RemoteClient& client, RemoteChat chat, term::Console& console) {
  SessionResponse session =
      co_await create_remote_session(client, std::move(chat.user_id), std::move(chat.model), std::move(chat.title));
  console.err(fmt::format("session: {}\n", term::strip_controls(session.id)));
  types::Json body = types::Json::object();
  body["content"] = std::move(chat.prompt);
  std::string method = "POST", path = session_messages_path(session.id, "messages"), context = "POST messages";
  http::Response response =
      co_await send_with_context(client, std::move(method), std::move(path), std::move(body), std::move(context));
  // The status is checked before the body is treated as an event stream.
  term::check_http_status(response.status());
  // The printer's copies share one think filter, so its state lasts across every event of the
  // turn. console is captured by reference and must outlive the stream.
  auto filter = std::make_shared<term::ThinkFilter>();
  EventPrinter printer = [filter, &console](const std::string& name, const types::Json& data) {
    print_turn_event(name, data, *filter, console);
  };
  std::vector<std::string> terminal{"done", "error"};
  // The terminal name is discarded, so an "error" event is printed and still ends the command
  // without throwing.
  co_await follow_event_stream(std::move(response), std::move(terminal), std::move(printer));
}

Task<void> remote_messages(const RemoteClient& client, std::string session, term::Console& console) {
  std::string method = "GET", path = session_messages_path(session, "messages"), context = "GET messages";
  std::optional<types::Json> no_body;
  http::Response response =
      co_await send_with_context(client, std::move(method), std::move(path), std::move(no_body), std::move(context));
  require_success(response);
  types::Json messages;
  try {
    std::string text = co_await response.read_to_string();
    messages = types::parse_json(text);
    // A valid JSON body that is not an array is raised as a data JsonError, so it gets the same
    // "decode messages body" context as a parse failure.
    if (!messages.is_array()) throw types::JsonError(types::invalid_type_message(messages, "a sequence"),
                                                     types::JsonError::Category::Data);
  } catch (const types::JsonError&) {
    types::rethrow_with_context("decode messages body");
  } catch (const http::HttpError&) {
    types::rethrow_with_context("decode messages body");
  }
  console.out(types::to_json_pretty(messages) + "\n");
}

Task<void> remote_cancel(const RemoteClient& client, std::string session, term::Console& console) {
  std::string method = "POST", path = session_messages_path(session, "cancel"), context = "POST cancel";
  std::optional<types::Json> body = types::Json::object();
  http::Response response =
      co_await send_with_context(client, std::move(method), std::move(path), std::move(body), std::move(context));
  require_success(response);
  std::string text = co_await response.read_to_string();
  types::Json answer = types::parse_json(text);
  // An answer without a boolean cancelled member prints cancelled=false.
  console.out(fmt::format("cancelled={}\n", is_true(answer, "cancelled") ? "true" : "false"));
}

Task<void> remote_orchestrate(const RemoteClient& client, RemoteOrchestrate run, term::Console& console) {
  // For orchestration, the session is created with an empty model and no title.
  std::string no_model;
  std::optional<std::string> no_title;
  SessionResponse session =
      co_await create_remote_session(client, std::move(run.user_id), std::move(no_model), std::move(no_title));
  console.err(fmt::format("session: {}\n", term::strip_controls(session.id)));
  types::Json body = types::Json::object();
  body["goal"] = std::move(run.goal);
  // team_id and max_members are sent only when they are given.
  if (run.team) body["team_id"] = std::move(*run.team);
  if (run.max_members) body["max_members"] = *run.max_members;
  std::string method = "POST", path = session_messages_path(session.id, "orchestrate"), context = "POST orchestrate";
  http::Response response =
      co_await send_with_context(client, std::move(method), std::move(path), std::move(body), std::move(context));
  uint16_t status = response.status();
  // A refused orchestration is reported with the body's message. A body that cannot be read leaves
  // that message empty, but the status is still shown.
  if (status < 200 || status > 299) {
    std::string text;
    try {
      text = co_await read_body_text(response);
    } catch (const http::HttpError&) {
      text.clear();
    }
    std::string message = term::extract_error_message(std::string_view(text)).value_or(text);
    throw types::Error(fmt::format("orchestrate returned {}: {}", http::status_text(status), message));
  }
  EventPrinter printer = [&console](const std::string& name, const types::Json& data) {
    print_orchestration_event(name, data, console);
  };
  // run_started, member_completed and synthesis_started are only progress; the run ends on final
  // or error.
  std::vector<std::string> terminal{"final", "error"};
  co_await follow_event_stream(std::move(response), std::move(terminal), std::move(printer));
}

void print_orchestration_event(std::string_view name, const types::Json& data, term::Console& console) {
  if (name == "run_started") {
    // members counts as 0 when it is absent or is not a non-negative integer.
    console.err(fmt::format("\n\u25b6 team run \u2014 {} member(s) working in parallel\n", count_member(data, "members")));
  } else if (name == "member_completed") {
    console.err(fmt::format("  {} {}\n", is_true(data, "ok") ? "\u2713" : "\u2717", text_or(data, "id", "?")));
  } else if (name == "synthesis_started") {
    console.err(fmt::format("\u25b6 lead synthesizing from {} member result(s)\u2026\n",
                            count_member(data, "ok_members")));
  } else if (name == "final") {
    // Only the final text goes to standard output, with its control characters removed; a missing
    // or non-string text prints nothing there.
    if (const types::Json* text = member_of(data, "text"); text != nullptr && text->is_string()) {
      console.out(term::strip_controls(text->get_ref<const std::string&>()) + "\n");
    }
    const types::Json* failed = member_of(data, "failed_members");
    // failed_members counts its array entries; any other type counts as 0.
    size_t failed_count = failed != nullptr && failed->is_array() ? failed->size() : 0;
    console.err(fmt::format("[done] ok={}, failed_members={}\n", is_true(data, "ok") ? "true" : "false", failed_count));
  } else if (name == "error") {
    console.err(fmt::format("[error] {}\n", text_or(data, "message", "?")));
  }
}

}  // namespace kestrune::remote
