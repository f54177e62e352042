/*
 * Starts an agent turn for a session and runs it to its end in a detached task. start_turn first
 * checks the content and the session and claims the session's in-flight slot. It then stores the
 * user message and loads the whole conversation. Next it assembles the toolbox (working-directory
 * toolbox, MCP tools, persona allowlist, loop or read-only variant) and the system messages, asks
 * the HOTL enforcer, and spawns both the agent run and run_turn_task. run_turn_task awaits the
 * run, stores its new messages with increasing stamps, appends an agent.run audit entry, touches
 * the session, releases the slot and sends the outcome on the finalize channel. The helpers
 * convert between chat messages and stored records and find and read the identity file.
 */
#include "api/services/turn.h"

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "async/executor.h"
#include "async/runtime.h"
#include "audit/tool_invoke.h"
#include "async/task.h"
#include "log/log.h"
#include "storage/repositories/sessions.h"
#include "types/content_block.h"
#include "types/ids.h"
#include "types/utf8.h"

namespace kestrune::api {

namespace {

constexpr std::string_view kTurnLogTarget = "kestrune_api::turn";
// The largest 32-bit signed value. start_turn passes it as the list limit, with offset 0, so the
// history holds every stored message of the session.
constexpr int64_t kWholeConversation = 2147483647;

// Used only to fill log fields. An exception not derived from std::exception becomes "unknown
// error".
std::string text_of_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Tool output and call arguments stay JSON when they parse, and become a JSON string of the raw
// text otherwise. For example, {"a":1} becomes an object and ok becomes the string "ok".
types::Json parse_or_text(const std::string& text) {
  try {
    return types::parse_json(text);
  } catch (const types::JsonError&) {
    return types::Json(text);
  }
}

// Path equality by components: "." parts and a trailing separator make no
// difference; ".." is not resolved.
std::vector<std::string> path_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  // A "." is kept only as the first component, so "./a" and "a" differ while "a/./b" equals "a/b".
  // Empty parts, which std::filesystem yields for a trailing separator, are dropped, so "a/b/"
  // equals "a/b".
  bool first = true;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || (s == "." && !first)) continue;
    out.push_back(std::move(s));
    first = false;
  }
  return out;
}

bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

async::Task<std::shared_ptr<const agent::Toolbox>> base_toolbox(std::shared_ptr<CodingToolboxFactory> factory,
                                                                std::shared_ptr<const agent::Toolbox> boot,
                                                                std::optional<std::string> working_dir) {
  // Without a factory, or with no working directory, blank or not, the boot toolbox is used
  // unchanged.
  if (!factory || !working_dir) co_return boot;
  std::string dir(types::trim_unicode_white_space(*working_dir));
  if (dir.empty()) co_return boot;
  auto known = factory->global_workspace();
  // A directory equal by components to the factory's global workspace reuses the boot toolbox
  // instead of building a second one.
  if (known && same_directory(*known, dir)) co_return boot;
  std::exception_ptr failure;
  try {
    co_return co_await factory->toolbox_for_working_dir(dir);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation is rethrown so a cancelled turn stops. Any other build failure is logged, and the
  // turn continues with the boot toolbox.
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  log::warn(kTurnLogTarget,
            "feature ⑤: failed to rebuild coding toolbox for session working_dir; falling back to the boot toolbox",
            {{"err", text_of_exception(failure)}, {"working_dir", dir}});
  co_return boot;
}

std::shared_ptr<const agent::Toolbox> with_mcp_tools(const std::shared_ptr<mcp::McpSupervisor>& supervisor,
                                                     std::shared_ptr<const agent::Toolbox> base) {
  if (!supervisor) return base;
  auto tools = supervisor->all_tools();
  if (tools.empty()) return base;
  // The base is copied only when there are MCP tools to add, so the shared toolbox itself is never
  // changed.
  auto merged = std::make_shared<agent::Toolbox>(*base);
  for (auto& [client, descriptor] : tools) {
    // The name is copied before the descriptor is moved away, so the collision log can still show
    // it.
    std::string name = descriptor.name;
    try {
      merged->try_register_tool(std::move(descriptor), std::move(client));
    } catch (const agent::ToolboxError& e) {
      log::warn(kTurnLogTarget, "mcp tool name collides with an existing toolbox tool; skipping (existing tool kept)",
                {{"tool", name}, {"err", e.display()}});
    }
  }
  return merged;
}

std::shared_ptr<const agent::Toolbox> narrowed_to(const agent::Toolbox& toolbox,
                                                  const std::vector<std::string>& allowlist) {
  // Builds a fresh toolbox holding only the allowlisted tools, in the source's iteration order.
  // Allowlisted names with no tool are ignored, and an empty allowlist gives an empty toolbox.
  std::set<std::string, std::less<>> allowed(allowlist.begin(), allowlist.end());
  auto out = std::make_shared<agent::Toolbox>();
  toolbox.for_each([&](const agent::ToolboxEntry& entry) {
    if (allowed.contains(entry.descriptor.name)) out->register_tool(entry.descriptor, entry.client);
  });
  return out;
}

async::Task<std::optional<personas::Persona>> persona_of(std::shared_ptr<personas::PersonaRepository> personas,
                                                      std::string session_id) {
  if (!personas) co_return std::nullopt;
  std::exception_ptr failure;
  try {
    auto persona = co_await personas->persona_for_session(session_id);
    // An archived persona counts as none. Lookup errors other than cancellation are logged and
    // also count as none, so a turn never fails here.
    if (!persona || persona->archived) co_return std::nullopt;
    co_return persona;
  } catch (...) {
    failure = std::current_exception();
  }
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  log::warn(kTurnLogTarget, "persona: session-persona lookup failed (skipping)", {{"error", text_of_exception(failure)}});
  co_return std::nullopt;
}

async::Task<std::optional<std::string>> glossary_of(std::shared_ptr<personas::TeamRepository> teams,
                                                   std::string session_id) {
  if (!teams) co_return std::nullopt;
  std::exception_ptr failure;
  try {
    auto team = co_await teams->team_for_session(session_id);
    if (!team || !team->glossary_md) co_return std::nullopt;
    std::string_view glossary = types::trim_unicode_white_space(*team->glossary_md);
    if (glossary.empty()) co_return std::nullopt;
    // A blank glossary counts as none. A set one is prefixed with the team name, e.g. team Ops
    // gives "Team glossary (Ops):" followed by a newline and the trimmed text.
    co_return "Team glossary (" + team->name + "):\n" + std::string(glossary);
  } catch (...) {
    failure = std::current_exception();
  }
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  log::warn(kTurnLogTarget, "glossary: session-team lookup failed (skipping)", {{"error", text_of_exception(failure)}});
  co_return std::nullopt;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Reads the identity file on the blocking pool; nothing when there is none
// or it cannot be read as UTF-8 text.
async::Task<std::optional<std::string>> load_identity() {
  auto path = identity_file_path(&process_env);
  if (!path) co_return std::nullopt;
  // The path is captured by value because the lambda runs on the blocking pool after this
  // coroutine has suspended.
  auto read = [file = *path]() -> std::optional<std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error or bytes that are not valid UTF-8 make the file count as absent instead of
    // failing the turn.
    if (in.bad() || !types::is_valid_utf8(text)) return std::nullopt;
    return text;
  };
  auto text = co_await async::run_blocking(std::move(read));
  if (!text) co_return std::nullopt;
  // The text is trimmed and capped by identity_text, so a blank file also yields nothing.
  co_return identity_text(*text);
}

async::Task<std::optional<TurnStartError>> check_llm_call(std::shared_ptr<hotl::HotlEnforcer> enforcer) {
  // With no enforcer configured, no check is made and the call is allowed.
  if (!enforcer) co_return std::nullopt;
  std::exception_ptr failure;
  hotl::EnforcerVerdict verdict;
  try {
    verdict = co_await enforcer->enforce("llm_call", 1.0);
  } catch (...) {
    failure = std::current_exception();
  }
  // An enforcer error denies the turn (fail-closed) unless it is a cancellation, which is
  // rethrown.
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log::error(kTurnLogTarget, "HOTL enforcer error — denying LLM call (fail-closed)", {{"e", text_of_exception(failure)}});
    co_return TurnStartError::hotl_unavailable();
  }
  switch (verdict.kind) {
    case hotl::EnforcerVerdict::Kind::Allow:
      break;
    // Escalation is only logged. The call still proceeds, as with Allow.
    case hotl::EnforcerVerdict::Kind::Escalate:
      log::warn(kTurnLogTarget, "HOTL escalation triggered", {{"reason", verdict.reason}});
      break;
    case hotl::EnforcerVerdict::Kind::Deny:
      log::warn(kTurnLogTarget, "HOTL denied LLM call", {{"reason", verdict.reason}});
      co_return TurnStartError::hotl_denied(verdict.reason);
  }
  co_return std::nullopt;
}

}  // namespace

const std::string_view kLoopTickPreamble =
    "You are running as one tick of a recurring loop set up by the operator. Re-evaluate the task below against "
    "the latest state. When the loop's goal has been achieved, call the `loop_done` tool with a short reason and "
    "write a final summary — no further ticks will run. If you are blocked and cannot make progress (e.g. waiting "
    "on a human), call `loop_pause` with a reason instead. Otherwise, do the work for this tick and stop; the loop "
    "will run again later.";

// ---------------------------------------------------------------------------
// TurnStartError

TurnStartError::TurnStartError(Kind kind, std::string display, std::string reason, std::exception_ptr cause)
    : types::Error(std::move(display), std::move(cause)), kind_(kind), reason_(std::move(reason)) {}

TurnStartError TurnStartError::empty_content() { return {Kind::EmptyContent, "content must be non-empty"}; }
TurnStartError TurnStartError::session_not_found() { return {Kind::SessionNotFound, "session not found"}; }
TurnStartError TurnStartError::session_not_active() { return {Kind::SessionNotActive, "session is not active"}; }
TurnStartError TurnStartError::turn_in_flight() {
  return {Kind::TurnInFlight, "a turn is already in flight for this session"};
}
TurnStartError TurnStartError::hotl_denied(std::string reason) {
  std::string display = "LLM call denied by HOTL policy: " + reason;
  return {Kind::HotlDenied, std::move(display), std::move(reason)};
}
TurnStartError TurnStartError::hotl_unavailable() {
  return {Kind::HotlUnavailable, "LLM call denied: HOTL enforcer unavailable"};
}
// The storage error is kept twice: as the cause for the diagnostic, and in storage_ for
// storage_error().
TurnStartError TurnStartError::storage(const storage::StorageError& error) {
  TurnStartError e(Kind::Storage, error.display(), "", std::make_exception_ptr(error));
  e.storage_.emplace(error);
  return e;
}

// Precondition: the kind is Storage. For every other kind storage_ is empty.
const storage::StorageError& TurnStartError::storage_error() const { return *storage_; }

types::Diag TurnStartError::diagnostic() const {
  // Indexed by Kind's underlying value, so this list must follow the enum's declaration order.
  static constexpr const char* kNames[] = {"EmptyContent", "SessionNotFound", "SessionNotActive", "TurnInFlight",
                                           "HotlDenied",   "HotlUnavailable", "Storage"};
  std::string name = kNames[static_cast<size_t>(kind_)];
  if (kind_ == Kind::HotlDenied) return types::Diag::tuple(name, {types::Diag::text(reason_)});
  if (kind_ == Kind::Storage) return types::Diag::tuple(name, {types::Diag::raw(types::debug_of(cause()))});
  return types::Diag::tuple(name);
}

// ---------------------------------------------------------------------------
// Messages

storage::MessageRecord message_record_from_chat(std::string_view session_id, const types::Message& message) {
  storage::MessageRecord record;
  record.id = types::new_message_id();
  record.session_id = std::string(session_id);
  record.role = message.role;
  // A tool message becomes a single result block. It counts as an error only when its output
  // parses to an object with an "error" key, e.g. {"error":"x"}, but not the bare text error.
  if (message.role == types::Role::Tool) {
    types::ToolResultBlock result;
    // A tool message without a call id is stored under "unknown".
    result.tool_call_id = message.tool_call_id.value_or("unknown");
    result.output = parse_or_text(message.content);
    result.is_error = result.output.is_object() && result.output.contains("error");
    record.content.emplace_back(std::move(result));
  } else {
    // Empty text adds no block, so an assistant message carrying only tool calls stores just its
    // call blocks.
    if (!message.content.empty()) record.content.emplace_back(types::TextBlock{message.content});
    for (const auto& call : message.tool_calls) {
      record.content.emplace_back(types::ToolCallBlock{call.id, call.name, parse_or_text(call.arguments)});
    }
  }
  // run_turn_task overwrites this stamp with one from next_message_stamp.
  record.created_at = types::Timestamp::now();
  return record;
}

// Text blocks are concatenated in order, while results and call arguments are re-serialised as
// JSON text. A tool result that was raw text therefore comes back quoted: ok was stored as the
// string "ok" and reads back as "ok" with its quotes.
types::Message chat_message_from_record(const storage::MessageRecord& record) {
  types::Message out;
  out.role = record.role;
  for (const auto& block : record.content) {
    if (const auto* text = std::get_if<types::TextBlock>(&block)) {
      out.content += text->text;
    } else if (const auto* result = std::get_if<types::ToolResultBlock>(&block)) {
      out.content += types::to_json_text(result->output);
      out.tool_call_id = result->tool_call_id;
    } else if (const auto* call = std::get_if<types::ToolCallBlock>(&block)) {
      out.tool_calls.push_back({call->tool_call_id, call->name, types::to_json_text(call->arguments)});
    }
  }
  return out;
}

// Stores the text as a user message and returns the record. start_turn hands its created_at to the
// turn task as the first stamp.
async::Task<storage::MessageRecord> persist_agent_message(std::shared_ptr<storage::MessageRepository> messages,
                                                          std::string session_id, std::string text) {
  storage::MessageRecord record = message_record_from_chat(session_id, types::Message::user(std::move(text)));
  co_await messages->insert_message(record);
  co_return record;
}

// Returns now when it is later than previous, otherwise previous plus one microsecond. Records
// stamped in one loop therefore keep their order even within one clock tick. If the addition is
// out of range, previous is reused.
types::Timestamp next_message_stamp(const types::Timestamp& previous) {
  auto now = types::Timestamp::now();
  if (now > previous) return now;
  return previous.plus(std::chrono::microseconds(1)).value_or(previous);
}

// ---------------------------------------------------------------------------
// Identity file

std::optional<std::filesystem::path> identity_file_path(const types::EnvLookup& env) {
  // A variable counts only when it is set, is valid UTF-8 and is not blank.
  auto usable = [&](std::string_view name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || !types::is_valid_utf8(*v) || types::trim_unicode_white_space(*v).empty()) return std::nullopt;
    return v;
  };
  // Order of precedence: the explicit path, then KESTRUNE_HOME/kestrune/USER.md, then
  // HOME/.kestrune/USER.md.
  if (auto p = usable("KESTRUNE_IDENTITY_PATH")) return std::filesystem::path(*p);
  if (auto home = usable("KESTRUNE_HOME")) return std::filesystem::path(*home) / "kestrune" / "USER.md";
  if (auto home = usable("HOME")) return std::filesystem::path(*home) / ".kestrune" / "USER.md";
  return std::nullopt;
}

std::optional<std::string> identity_text(std::string_view file_text) {
  std::string_view text = types::trim_unicode_white_space(file_text);
  if (text.empty()) return std::nullopt;
  // Past the limit, the cut backs up over UTF-8 continuation bytes (10xxxxxx) so no character is
  // split. If the byte at the limit is the second byte of a two-byte character, the cut moves back
  // one byte and drops that character whole.
  if (text.size() > kIdentityTextLimit) {
    size_t cut = kIdentityTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  return std::string(text);
}

// ---------------------------------------------------------------------------
// start_turn

async::Task<TurnStarted> start_turn(AppState state, std::string session_id, std::string content,
                                    std::optional<std::string> model, TurnMode mode,
                                    std::optional<LoopTickContext> loop_tick) {
  // Content that is empty or only white space is refused before any storage access.
  if (types::trim_unicode_white_space(content).empty()) throw TurnStartError::empty_content();

  std::optional<storage::SessionRecord> session;
  try {
    session = co_await state.sessions->get_session(session_id);
  } catch (const storage::StorageError& e) {
    throw TurnStartError::storage(e);
  }
  if (!session) throw TurnStartError::session_not_found();
  if (session->status != storage::SessionStatus::Active) throw TurnStartError::session_not_active();

  // The slot is claimed only after the session checks, so a refused request never holds it. From
  // here on it is released when its holder is destroyed, so the throws below release it too.
  std::optional<TurnSlot> slot = try_begin_turn(state.in_flight_turns, session_id);
  if (!slot) throw TurnStartError::turn_in_flight();

  storage::MessageRecord user_message;
  std::vector<storage::MessageRecord> stored;
  try {
    // The user message is stored before the history is listed, so the listed conversation includes
    // it.
    user_message = co_await persist_agent_message(state.messages, session_id, content);
    stored = co_await state.messages->list_messages(session_id, kWholeConversation, 0);
  } catch (const storage::StorageError& e) {
    throw TurnStartError::storage(e);
  }
  std::vector<types::Message> conversation;
  conversation.reserve(stored.size());
  for (const auto& record : stored) conversation.push_back(chat_message_from_record(record));

  // Loop ticks always run in execute mode, even when Consult is asked for.
  const bool consult = mode == TurnMode::Consult && !loop_tick;

  std::shared_ptr<const agent::Toolbox> toolbox =
      co_await base_toolbox(state.coding_toolbox_factory, state.toolbox, session->working_dir);
  toolbox = with_mcp_tools(state.mcp_clients, std::move(toolbox));
  std::optional<personas::Persona> persona = co_await persona_of(state.personas, session_id);
  // The allowlist is applied after the MCP tools are merged, so it can exclude them too. Loop
  // tools are added later and are not subject to it.
  if (persona && persona->tool_allowlist) {
    size_t before = toolbox->size();
    toolbox = narrowed_to(*toolbox, *persona->tool_allowlist);
    log::debug(kTurnLogTarget, "persona tool_allowlist narrowed the turn toolbox",
               {{"persona", persona->name}, {"kept", toolbox->size()}, {"total", before}});
  }

  // System messages, each put in front of those before it.
  std::vector<std::string> front;
  std::shared_ptr<const agent::Toolbox> agent_toolbox = toolbox;
  std::shared_ptr<LoopToolState> loop_control;
  if (loop_tick) {
    loop_control = std::make_shared<LoopToolState>();
    auto loop_tools = std::make_shared<LoopToolSource>(loop_control);
    auto with_loop = std::make_shared<agent::Toolbox>(*toolbox);
    for (auto& descriptor : loop_tool_specs(loop_tick->dynamic_pacing)) {
      with_loop->register_tool(std::move(descriptor), loop_tools);
    }
    agent_toolbox = std::move(with_loop);
    // front is reversed when the history is built. The preamble pushed first therefore ends up
    // last among the system messages.
    front.emplace_back(kLoopTickPreamble);
  } else if (consult) {
    // Consult turns hand the agent a read-only toolbox. consult_agent_config below still receives
    // the full one.
    agent_toolbox = read_only_toolbox(*toolbox);
  }
  agent::AgentConfig base =
      consult ? consult_agent_config(state.agent_config, *toolbox, state.hotl_audit, session_id) : state.agent_config;
  if (persona && !types::trim_unicode_white_space(persona->system_prompt).empty()) {
    front.push_back(persona->system_prompt);
  }
  if (auto glossary = co_await glossary_of(state.teams, session_id)) front.push_back(std::move(*glossary));
  // The order of pushes decides the history. With all four present, the system messages run
  // identity, glossary, persona prompt, loop preamble, then the conversation.
  if (auto identity = co_await load_identity()) front.push_back(std::move(*identity));

  std::vector<types::Message> history;
  history.reserve(front.size() + conversation.size());
  for (auto it = front.rbegin(); it != front.rend(); ++it) history.push_back(types::Message::system(std::move(*it)));
  for (auto& m : conversation) history.push_back(std::move(m));

  base.backend = state.llm;
  // Every call the turn runs is recorded as a "tool.invoke" entry.
  base.toolbox =
      state.hotl_audit ? audit::audited_toolbox(*agent_toolbox, state.hotl_audit, session_id) : agent_toolbox;
  // A model named in the request overrides the session's stored model for this turn only.
  base.model = model ? *model : session->model;
  agent::AgentConfig config = runtime::agent_config_for_session(base, session_id, session->user_id);

  // The HOTL check comes after all preparation. A denial throws while the slot is still local, so
  // it is released, but the user message stays stored.
  if (auto refusal = co_await check_llm_call(state.hotl_enforcer)) throw std::move(*refusal);

  auto ex = async::runtime_executor(co_await asio::this_coro::executor);
  // The run receives the slot's token. The slot itself is moved into the task input just below.
  runtime::AgentTurn turn = runtime::spawn_agent_turn(ex, config, std::move(history), slot->token());
  auto [finalize_tx, finalize_rx] = async::make_oneshot<TurnFinalize>();
  std::optional<std::array<uint8_t, 16>> loop_id;
  if (loop_tick) loop_id = loop_tick->loop_id;
  TurnTaskInput input{std::move(*slot),       state,        session_id,
                      session->user_id,       config.model, std::move(turn.task),
                      std::move(finalize_tx), loop_id,      consult ? TurnMode::Consult : TurnMode::Execute,
                      user_message.created_at};
  // Detached: the task owns the slot and reports on the finalize channel.
  async::spawn_task(ex, run_turn_task(std::move(input)));

  TurnStarted started;
  started.events = std::move(turn.events);
  started.finalize = std::move(finalize_rx);
  started.loop_control = std::move(loop_control);
  co_return started;
}

// ---------------------------------------------------------------------------
// The turn task

async::Task<void> append_turn_audit(const AppState& state, std::string actor, std::string session_id,
                                    types::Json details) {
  auto sink = state.hotl_audit;
  if (!sink) co_return;
  audit::AuditEntry entry;
  entry.tenant_id = std::string(audit::kAuditTenantId);
  entry.actor = std::move(actor);
  entry.action = "agent.run";
  entry.resource = "session:" + session_id;
  entry.details = std::move(details);
  entry.ts = types::Timestamp::now();
  auto result = co_await sink->append(std::move(entry));
  if (!result.ok()) log::warn(kTurnLogTarget, "agent.run audit append failed", {{"err", *result.error}});
}

async::Task<void> run_turn_task(TurnTaskInput input) {
  types::Json details = types::Json::object();
  details["model"] = input.model;
  // initiator and loop_id are added only for loop turns. mode is added to every audit entry.
  auto add_tail = [&] {
    if (input.loop_id) {
      details["initiator"] = "loop";
      details["loop_id"] = types::uuid_to_string(*input.loop_id);
    }
    details["mode"] = std::string(to_string(input.mode));
  };

  std::optional<runtime::TurnOutcome> outcome;
  std::exception_ptr failure;
  try {
    outcome.emplace(co_await input.run.join());
  } catch (...) {
    failure = std::current_exception();
  }

  TurnFinalize report = TurnFinalize::RunFinished;
  if (outcome) {
    std::vector<types::Message> produced;
    // The first of new_messages is neither stored nor counted in messages_produced.
    if (!outcome->new_messages.empty()) {
      produced.assign(std::make_move_iterator(outcome->new_messages.begin() + 1),
                      std::make_move_iterator(outcome->new_messages.end()));
    } else if (!outcome->final_text.empty()) {
      produced.push_back(types::Message::assistant(outcome->final_text));
    }
    bool persist_failed = false;
    types::Timestamp stamp = input.last_stamp;
    std::vector<storage::MessageRecord> records;
    records.reserve(produced.size());
    for (const auto& message : produced) {
      storage::MessageRecord record = message_record_from_chat(input.session_id, message);
      // Stamps continue from the user message's stamp, so the output sorts after it.
      stamp = next_message_stamp(stamp);
      record.created_at = stamp;
      records.push_back(std::move(record));
    }
    // Together, so that a crash never leaves a tool call without its result.
    std::optional<storage::StorageError> error;
    try {
      co_await input.state.messages->insert_messages(std::move(records));
    } catch (const storage::StorageError& e) {
      error = e;
    }
    // A persistence failure is only logged and flagged in the audit. The report stays RunFinished.
    if (error) {
      log::error(kTurnLogTarget, "failed to persist agent output", {{"err", error->display()}});
      persist_failed = true;
    }
    const size_t count = outcome->new_messages.size();
    details["stop_reason"] = std::string(agent::to_string(outcome->stop_reason));
    details["iterations"] = outcome->iterations;
    // For example, 4 new messages gives 3. A count of 0 gives 0 instead of wrapping the unsigned
    // subtraction.
    details["messages_produced"] = count == 0 ? 0 : count - 1;
    details["persist_failed"] = persist_failed;
    add_tail();
    co_await append_turn_audit(input.state, input.actor, input.session_id, std::move(details));
    log::info(kTurnLogTarget, "agent run finished",
              {{"stop_reason", agent::to_string(outcome->stop_reason)}, {"iterations", outcome->iterations}});
  } else {
    bool errored = false;
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const runtime::RuntimeError& e) {
      // A RuntimeError other than Join counts as an errored run. A Join error or any other
      // exception is reported as a panic.
      errored = e.kind() != runtime::RuntimeError::Kind::Join;
      text = e.display();
    } catch (...) {
      text = runtime::join_failure_text(std::current_exception());
    }
    if (errored) {
      log::error(kTurnLogTarget, "agent run errored", {{"err", text}});
      details["outcome"] = "error";
      report = TurnFinalize::RunErrored;
    } else {
      log::error(kTurnLogTarget, "agent task panicked", {{"err", text}});
      details["outcome"] = "panic";
      report = TurnFinalize::TaskPanicked;
    }
    add_tail();
    co_await append_turn_audit(input.state, input.actor, input.session_id, std::move(details));
  }

  // The session is touched whatever the outcome. A failure is logged and does not change the
  // report.
  std::optional<storage::StorageError> touch_error;
  try {
    co_await input.state.sessions->touch_session(input.session_id);
  } catch (const storage::StorageError& e) {
    touch_error = e;
  }
  if (touch_error) log::warn(kTurnLogTarget, "touch session failed", {{"err", touch_error->display()}});

  { TurnSlot released = std::move(input.slot); }
  // The slot is released just before the report is sent, so whoever receives the report can start
  // a new turn for the session at once.
  input.finalize.send(report);
}

}  // namespace kestrune::api
