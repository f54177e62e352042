/*
 * Implements the chat REPL's line handling. `parse_repl_line` turns one trimmed line into a
 * `ReplAction`, and `handle_repl_line` dispatches it to printing, a state change, the model picker
 * or a chat turn. The picker fetches the provider list from the server, then runs the `ModelMenu`
 * on the blocking pool, or prints the list when standard input is not a terminal or the menu is
 * unavailable. `send_chat_turn` posts the message to the session and prints the server's event
 * stream until "done" or "error". All of these share one `ReplState`, including a pending language
 * instruction that the next non-empty message consumes.
 */
#include "repl/repl.h"

#include <fmt/format.h>

#include "async/runtime.h"
#include "remote/console_io.h"
#include "remote/events.h"
#include "term/style.h"
#include "term/think_filter.h"
#include "types/error.h"
#include "types/utf8.h"

namespace kestrune::repl {

namespace {

using Action = ReplAction;

// Any edit changes the byte count stated beside `kHelpText`.
constexpr std::string_view kHelp =
    "commands:\n"
    "  /help                     show this list\n"
    "  /model [name]             pick a model (arrow-key menu), or switch directly (e.g. /model <name>)\n"
    "  /models                   list configured providers + models to pick from\n"
    "  /config                   show persistent settings (prompt, language)\n"
    "  /config set <key> <val>   change a setting (e.g. /config set language zh)\n"
    "  /clear                    clear the screen\n"
    "  /exit, /quit, exit, quit  leave (Ctrl-D also works)";

// Only A–Z are folded, so bytes outside ASCII, UTF-8 included, must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Splits at the first White_Space character: the word and the rest (not
// trimmed; empty when there is no white space).
std::pair<std::string_view, std::string_view> split_word(std::string_view t) {
  // Bytes that do not decode (length 0) are stepped over one at a time and never count as white
  // space. "/model  x" gives "/model" and " x": only the first space is removed.
  for (size_t i = 0; i < t.size();) {
    uint32_t cp = 0;
    size_t len = types::utf8_decode(t, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    if (types::is_unicode_white_space(cp)) return {t.substr(0, i), t.substr(i + len)};
    i += len;
  }
  return {t, {}};
}

// "set" is optional: "set prompt >>" and "prompt >>" both give SetConfig{"prompt", ">>"}.
// "set\tprompt x" does not start with "set " and so yields the key "set", which `set_config`
// rejects as unknown.
Action parse_config(std::string_view rest) {
  if (rest.empty() || rest == "set") return {Action::ShowConfig{}};
  if (rest.starts_with("set ")) {
    rest = types::trim_unicode_white_space(rest.substr(4));
    if (rest.empty()) return {Action::ShowConfig{}};
  }
  auto [key, value] = split_word(rest);
  return {Action::SetConfig{std::string(key), std::string(types::trim_unicode_white_space(value))}};
}

// Joins the messages of the exception's chain with ": ", outermost first as `error_chain` yields
// them.
std::string joined_chain(const std::exception_ptr& e) {
  std::string out;
  for (const auto& part : types::error_chain(e)) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

void show_config(ReplState& state) {
  state.console->err(fmt::format(
      "config \u2014 {}\n  prompt    = {}\n  language  = {}   (auto | zh | en)\n  change:  /config set prompt <text>   "
      "\u00b7   /config set language zh\n",
      state.config_path.string(), state.config.prompt, state.config.language));
}

// Everything is validated before anything changes, so a rejected value leaves the session as it
// was. "lang" is accepted as "language", and the confirmation echoes the key as typed.
void set_config(ReplState& state, const std::string& key, const std::string& value) {
  term::Console& console = *state.console;
  std::optional<std::string> problem;
  bool language = key == "lang" || key == "language";
  if (language) {
    if (value != "auto" && value != "zh" && value != "en") problem = "language must be one of: auto, zh, en";
  } else if (key == "prompt") {
    if (value.empty()) problem = "prompt cannot be empty";
  } else {
    problem = fmt::format("unknown setting: {}  (try: prompt, language)", key);
  }
  if (problem) {
    console.err(console.paint(term::sgr::kYellow, fmt::format("  ! {}", *problem)) + "\n");
    return;
  }
  if (language) {
    state.config.language = value;
    // The instruction is only stored here; `send_chat_turn` puts it in front of the next non-empty
    // message.
    state.pending_instruction = term::language_instruction(value);
  } else {
    state.config.prompt = value;
  }
  // The new value stays in effect for the session even when writing cli.json fails.
  try {
    term::save_cli_config(state.config, state.config_path);
  } catch (...) {
    std::string notice = fmt::format("  ! applied in-session but could not persist: {}",
                                     joined_chain(std::current_exception()));
    console.out(console.paint(term::sgr::kYellow, notice) + "\n");
    return;
  }
  console.out(console.paint(term::sgr::kGreen, fmt::format("  \u2713 {} \u2192 {}", key, value)) + "\n");
}

// Status is checked before the body is read. HTTP and JSON errors while decoding are rethrown
// wrapped with the context "decode providers body".
Task<std::vector<term::ProviderInfo>> fetch_providers(const remote::RemoteClient& client) {
  std::string method = "GET", path = "/v1/admin/providers", context = "GET /v1/admin/providers";
  std::optional<types::Json> no_body;
  http::Response response = co_await remote::send_with_context(client, std::move(method), std::move(path),
                                                               std::move(no_body), std::move(context));
  remote::require_success(response);
  try {
    std::string body = co_await response.read_to_string();
    co_return term::read_provider_infos(body);
  } catch (const http::HttpError&) {
    types::rethrow_with_context("decode providers body");
  } catch (const types::JsonError&) {
    types::rethrow_with_context("decode providers body");
  }
}

Task<void> pick_model(ReplState& state) {
  term::Console& console = *state.console;
  std::vector<term::ProviderInfo> providers;
  try {
    providers = co_await fetch_providers(state.client);
  } catch (const std::exception& e) {
    std::string notice = fmt::format(
        "  ! couldn't list models from the server ({}).\n  see configured providers with:  kestrune provider list\n"
        "  then switch with:  /model <name>",
        e.what());
    console.err(console.paint(term::sgr::kYellow, notice) + "\n");
    co_return;
  }
  if (!state.stdin_is_terminal) {
    console.out(term::render_model_list(providers, state.model) + "\n");
    co_return;
  }
  std::vector<std::string> usable = term::collect_usable_models(providers);
  if (usable.empty()) {
    console.out(console.paint(term::sgr::kYellow,
                              "  ! no usable model \u2014 every configured provider is missing an API key.\n  add one "
                              "in the admin UI or with `kestrune provider`, then run /model again.") +
                "\n");
    co_return;
  }
  // Preselects the current model when it is among the usable names, else the first one.
  size_t preselected = 0;
  for (size_t i = 0; i < usable.size(); ++i) {
    if (usable[i] == state.model) {
      preselected = i;
      break;
    }
  }
  // The lambda captures copies of the menu and the names, so the function run on the blocking pool
  // uses nothing from `ReplState`.
  ModelMenu menu = state.menu;
  auto show = [menu, usable, preselected] { return menu(usable, preselected); };
  MenuOutcome outcome = co_await async::run_blocking(show);
  switch (outcome.kind) {
    case MenuOutcome::Kind::Chosen:
      state.model = usable[outcome.index];
      console.out(console.paint(term::sgr::kGreen, fmt::format("  \u2713 model \u2192 {}", state.model)) + "\n");
      break;
    case MenuOutcome::Kind::Cancelled:
      console.out(console.paint(term::sgr::kDim, "  (model unchanged)") + "\n");
      break;
    case MenuOutcome::Kind::Unavailable:
      console.out(term::render_model_list(providers, state.model) + "\n");
      break;
  }
}

}  // namespace

const std::string_view kHelpText = kHelp;

// "exit" and "quit" leave in any ASCII case, but only as the whole trimmed line, so "exit now" is
// a chat message. Slash commands are case-sensitive. "/model x" gives SwitchModel{"x"} and "/foo
// bar" gives the unknown-command text for "/foo". An empty line becomes an empty SendMessage,
// which `send_chat_turn` ignores.
ReplAction parse_repl_line(std::string_view line) {
  std::string_view t = types::trim_unicode_white_space(line);
  if (t.size() == 4 && (ascii_iequals(t, "exit") || ascii_iequals(t, "quit"))) return {Action::Exit{}};
  if (!t.starts_with('/')) return {Action::SendMessage{std::string(t)}};
  auto [word, raw_rest] = split_word(t);
  std::string_view rest = types::trim_unicode_white_space(raw_rest);
  if (word == "/help" || word == "/?") return {Action::ShowText{std::string(kHelp)}};
  if (word == "/exit" || word == "/quit") return {Action::Exit{}};
  if (word == "/clear" || word == "/cls") return {Action::ClearScreen{}};
  if (word == "/model") {
    if (rest.empty()) return {Action::PickModel{}};
    return {Action::SwitchModel{std::string(rest)}};
  }
  if (word == "/models") return {Action::PickModel{}};
  if (word == "/config") return parse_config(rest);
  return {Action::ShowText{fmt::format("unknown command: {} \u2014 type /help", word)}};
}

ModelMenu terminal_model_menu() {
  return [](const std::vector<std::string>& items, size_t preselected) {
    return run_terminal_menu(kModelMenuPrompt, items, preselected, STDIN_FILENO, STDERR_FILENO,
                             term::color_enabled());
  };
}

Task<void> send_chat_turn(ReplState& state, std::string text) {
  // Returning before the pending instruction is touched keeps it waiting for the next real
  // message.
  if (text.empty()) co_return;
  std::string content = std::move(text);
  if (state.pending_instruction) content = fmt::format("{}\n\n{}", *state.pending_instruction, content);
  state.pending_instruction.reset();
  types::Json body = types::Json::object();
  body["content"] = std::move(content);
  // With no model set, the field is left out.
  if (!state.model.empty()) body["model"] = state.model;
  term::Console& console = *state.console;
  std::exception_ptr failure;
  try {
    std::string method = "POST", context = "POST messages";
    std::string path = fmt::format("/v1/sessions/{}/messages", remote::path_segment(state.session_id));
    http::Response response = co_await remote::send_with_context(state.client, std::move(method), std::move(path),
                                                                 std::move(body), std::move(context));
    remote::require_success(response);
    // A fresh filter is created each turn and shared with the printer, so filtering state never
    // carries over from one turn to the next.
    auto filter = std::make_shared<term::ThinkFilter>();
    remote::EventPrinter printer = [filter, &console](const std::string& name, const types::Json& data) {
      remote::print_turn_event(name, data, *filter, console);
    };
    std::vector<std::string> terminal{"done", "error"};
    co_await remote::follow_event_stream(std::move(response), std::move(terminal), std::move(printer));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation is rethrown so the REPL's task can be torn down. Every other failure, the HTTP
  // status included, is only printed, and the loop continues.
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    console.err(console.paint(term::sgr::kRed, "[error] " + joined_chain(failure)) + "\n");
  }
}

Task<bool> handle_repl_line(ReplState& state, std::string line) {
  ReplAction action = parse_repl_line(line);
  term::Console& console = *state.console;
  if (std::holds_alternative<Action::Exit>(action.value)) co_return true;
  if (auto* show = std::get_if<Action::ShowText>(&action.value)) {
    console.err(show->text + "\n");
  } else if (std::holds_alternative<Action::ClearScreen>(action.value)) {
    console.out("\x1b[2J\x1b[H");
  } else if (auto* switch_to = std::get_if<Action::SwitchModel>(&action.value)) {
    // The name is not checked here; a wrong name only shows up when the next turn fails.
    state.model = switch_to->model;
    console.err(console.paint(term::sgr::kGreen, fmt::format("  \u2713 model \u2192 {}", state.model)) + "\n");
  } else if (std::holds_alternative<Action::ShowConfig>(action.value)) {
    show_config(state);
  } else if (auto* set = std::get_if<Action::SetConfig>(&action.value)) {
    set_config(state, set->key, set->value);
  } else if (std::holds_alternative<Action::PickModel>(action.value)) {
    co_await pick_model(state);
  } else if (auto* message = std::get_if<Action::SendMessage>(&action.value)) {
    co_await send_chat_turn(state, std::move(message->text));
  }
  co_return false;
}

// The prompt text is read from the config on each pass, so `/config set prompt` takes effect at
// the very next prompt. An empty optional from `read_line` is the end of input.
Task<void> run_plain_repl(ReplState& state) {
  for (;;) {
    term::Console& console = *state.console;
    console.err("\n" + console.paint(term::sgr::kPrompt, state.config.prompt) + " ");
    int fd = state.input_fd;
    auto read = [fd] { return remote::read_line(fd); };
    std::optional<std::string> line = co_await async::run_blocking(read);
    if (!line) {
      console.err("\n");
      co_return;
    }
    bool leave = co_await handle_repl_line(state, std::move(*line));
    if (leave) co_return;
  }
}

}  // namespace kestrune::repl
