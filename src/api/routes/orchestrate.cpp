// POST /v1/sessions/{id}/orchestrate (api/routes/orchestrate.h).
#include <algorithm>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "api/routes/orchestrate.h"
#include "api/services/audit_util.h"
#include "api/services/orchestrate.h"
#include "api/services/turn.h"
#include "api/services/turn_slots.h"
#include "async/channel.h"
#include "async/task.h"
#include "log/log.h"
#include "storage/error.h"
#include "types/ids.h"
#include "types/utf8.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

using orchestrator::OrchestrationEvent;
using types::Json;

// Log target for every warning and error written in this file.
constexpr std::string_view kOrchestrateLogTarget = "kestrune_api::routes::orchestrate";
// Bounds both the run-to-relay event channel and the relay-to-client SSE channel.
constexpr size_t kRunChannelCapacity = 64;

struct OrchestrateRequest {
  std::optional<personas::Uuid> team_id;
  std::string goal;
  std::optional<uint64_t> max_members;
};

OrchestrateRequest read_orchestrate_body(const web::Request& request) {
  Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "OrchestrateRequest");
  OrchestrateRequest out;
  // A team_id that is not a valid UUID is refused as a body shape error prefixed "team_id: ".
  if (std::optional<std::string> team = fields.optional_text("team_id")) {
    std::string error;
    out.team_id = types::parse_uuid_text(*team, error);
    if (!out.team_id) web::reject_json_shape("team_id: " + error);
  }
  // Only presence and string type are checked here. A blank goal is refused later by the handler
  // with a 422.
  out.goal = fields.required_text("goal");
  // Null or absent max_members leaves it unset. Negatives, floats and strings are refused with "
  // at max_members" appended.
  if (const Json* max = fields.member("max_members"); max && !max->is_null()) {
    if (!max->is_number_unsigned())
      web::reject_json_shape(types::invalid_type_message(*max, "u64") + " at max_members");
    out.max_members = max->get<uint64_t>();
  }
  return out;
}

// Audit resource used for both the start and complete entries of a run.
std::string session_resource(const std::string& session_id) { return "session:" + session_id; }

Json id_list(const std::vector<personas::Uuid>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(personas::uuid_text(id));
  return out;
}

// Nothing on success; the rethrown cancellation aside, the failure's text.
template <typename F>
async::Task<std::optional<std::string>> failure_of(F work) {
  std::exception_ptr failure;
  try {
    co_await work();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return std::nullopt;
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  } catch (...) {
    co_return std::string("unknown failure");
  }
}

async::Task<void> store_answer(const AppState& state, const std::string& session_id, const std::string& text) {
  // Without a message store the synthesized reply is dropped without error.
  if (!state.messages) co_return;
  storage::MessageRecord record = message_record_from_chat(session_id, types::Message::assistant(text));
  co_await state.messages->insert_message(std::move(record));
}

// Touches the session and frees its slot; nothing once the slot is free.
async::Task<void> end_turn(const AppState& state, const std::string& session_id, std::optional<TurnSlot>& slot) {
  if (!slot) co_return;
  // A failed touch is only logged. The slot is released whether or not the touch worked.
  auto touch = [&]() { return state.sessions->touch_session(session_id); };
  std::optional<std::string> touch_failed = co_await failure_of(std::move(touch));
  if (touch_failed) log::warn(kOrchestrateLogTarget, "orchestrate: touch session failed", {{"err", *touch_failed}});
  // Resetting the optional empties it, so a second call finds no slot and returns at once.
  slot.reset();
}

async::Task<void> relay_orchestration_events(AppState state, std::string session_id, personas::Uuid run_id,
                                             TurnSlot run_slot, async::Receiver<OrchestrationEvent> run_events,
                                             async::Sender<SseEvent> stream) {
  // The relay owns the session's turn slot from here on and releases it through end_turn.
  std::optional<TurnSlot> slot(std::move(run_slot));
  for (;;) {
    std::optional<OrchestrationEvent> event = co_await run_events.recv();
    // A closed run channel ends the loop. This happens whether or not a Final event arrived.
    if (!event) break;
    if (const auto* final_event = std::get_if<orchestrator::Final>(&*event)) {
      // Only a successful Final is persisted as an assistant message. A persistence failure is
      // logged, and the Final event is still audited and forwarded.
      if (final_event->ok) {
        auto store = [&]() { return store_answer(state, session_id, final_event->text); };
        std::optional<std::string> failed = co_await failure_of(std::move(store));
        if (failed) {
          log::error(kOrchestrateLogTarget, "orchestrate: failed to persist synthesized reply", {{"err", *failed}});
        }
      }
      Json details = Json::object();
      details["ok"] = final_event->ok;
      details["failed_members"] = id_list(final_event->failed_members);
      details["run_id"] = personas::uuid_text(run_id);
      std::string action = "orchestration.complete";
      std::string resource = session_resource(session_id);
      co_await append_audit_best_effort(state.audit, std::move(action), std::move(resource), std::move(details));
      // Final is the run's last event. The session is free before it goes
      // out, so a client may start its next run or turn on reading it.
      co_await end_turn(state, session_id, slot);
    }
    SseEvent frame = orchestration_sse_event(*event);
    // The relay keeps reading and auditing after the client disconnects. The run is not stopped by
    // a failed send.
    bool delivered = co_await stream.send(std::move(frame));
    (void)delivered;  // a client that left changes nothing
  }
  co_await end_turn(state, session_id, slot);  // a run that ended without Final
  // Dropping the sender closes the channel that feeds the SSE response, which ends the stream.
  stream.reset();
}

async::Task<std::optional<personas::Team>> choose_team(const AppState& state, const OrchestrateRequest& body,
                                                       const std::vector<personas::Persona>& active) {
  if (body.team_id) {
    std::optional<personas::Team> team;
    std::optional<personas::PersonaError> error;
    try {
      team = co_await state.teams->get(*body.team_id);
    } catch (const personas::PersonaError& e) {
      error = e;
    }
    if (error) {
      // A missing team is the client's error (422). Any other repository failure is logged and
      // becomes a 500.
      if (error->kind() == personas::PersonaError::Kind::NotFound) {
        throw web::ApiError::unprocessable("unknown team: " + personas::uuid_text(*body.team_id));
      }
      log::error(kOrchestrateLogTarget, "orchestrate: team get failed", {{"error", std::string(error->what())}});
      throw web::ApiError::internal(std::string("team get: ") + error->what());
    }
    // An archived team is refused even when named explicitly.
    if (team->archived) throw web::ApiError::unprocessable("team is archived");
    co_return team;
  }
  std::vector<personas::Team> teams;
  std::optional<personas::PersonaError> error;
  try {
    teams = co_await state.teams->list();
  } catch (const personas::PersonaError& e) {
    error = e;
  }
  if (error) {
    log::error(kOrchestrateLogTarget, "orchestrate: team list failed", {{"error", std::string(error->what())}});
    throw web::ApiError::internal(std::string("team list: ") + error->what());
  }
  // Without an explicit team, the goal's keywords pick among all listed teams.
  co_return select_best_team(personas::tokenize_keywords(body.goal), active, teams);
}

async::Task<void> check_hotl(const AppState& state, size_t member_count) {
  if (!state.hotl_enforcer) co_return;
  // Asks for one unit per member plus one, capped at 4294967295. For example, 3 members ask for
  // 4.0.
  double amount = static_cast<double>(std::min<uint64_t>(static_cast<uint64_t>(member_count) + 1, 4294967295ull));
  std::optional<hotl::EnforcerVerdict> verdict;
  auto ask = [&]() -> async::Task<void> {
    std::string scope = "llm_call";
    verdict = co_await state.hotl_enforcer->enforce(std::move(scope), amount);
  };
  std::optional<std::string> failed = co_await failure_of(std::move(ask));
  // Fails closed: if the enforcer itself errors, the run is refused with a 503 rather than
  // allowed.
  if (failed) {
    log::error(kOrchestrateLogTarget, "HOTL enforcer error \u2014 denying orchestrated run (fail-closed)",
               {{"e", *failed}});
    throw web::ApiError::service_unavailable("LLM call denied: HOTL enforcer unavailable");
  }
  switch (verdict->kind) {
    case hotl::EnforcerVerdict::Kind::Allow:
      break;
    // Escalate is logged and the run goes ahead; only Deny blocks it.
    case hotl::EnforcerVerdict::Kind::Escalate:
      log::warn(kOrchestrateLogTarget, "HOTL escalation triggered (orchestrate)", {{"reason", verdict->reason}});
      break;
    case hotl::EnforcerVerdict::Kind::Deny:
      log::warn(kOrchestrateLogTarget, "HOTL denied orchestrated run", {{"reason", verdict->reason}});
      throw web::ApiError::service_unavailable("LLM call denied by HOTL policy: " + verdict->reason);
  }
}

}  // namespace

size_t member_maximum(std::optional<uint64_t> requested) {
  // No request means 8. Otherwise the value is clamped to 1..8, so 0 becomes 1 and 20 becomes 8.
  if (!requested) return 8;
  return static_cast<size_t>(std::clamp<uint64_t>(*requested, 1, 8));
}

std::optional<personas::Team> select_best_team(const personas::KeywordSet& goal,
                                               const std::vector<personas::Persona>& persona_list,
                                               const std::vector<personas::Team>& teams) {
  // A goal with no keywords never matches a team.
  if (goal.empty()) return std::nullopt;
  std::optional<personas::Team> best;
  uint64_t best_score = 0;
  for (const personas::Team& team : teams) {
    auto [score, candidate] = personas::score_team(goal, persona_list, team);
    // Teams for which score_team yields no candidate are skipped. A candidate with score 0 can
    // still win when nothing scores higher.
    if (!candidate) continue;
    // Higher score wins; on a tie the later team wins when its name is not greater. For example,
    // "beta" and then "alpha" at score 3 selects "alpha".
    if (!best || score > best_score || (score == best_score && candidate->name <= best->name)) {
      best = std::move(candidate);
      best_score = score;
    }
  }
  return best;
}

std::optional<std::string> team_glossary_preamble(const personas::Team& team) {
  if (!team.glossary_md) return std::nullopt;
  std::string_view trimmed = types::trim_unicode_white_space(*team.glossary_md);
  // An absent or whitespace-only glossary gives no preamble. Otherwise it reads "Team glossary
  // (<name>):\n" followed by the trimmed text.
  if (trimmed.empty()) return std::nullopt;
  return "Team glossary (" + team.name + "):\n" + std::string(trimmed);
}

SseEvent orchestration_sse_event(const OrchestrationEvent& event) {
  Json object;
  try {
    object = orchestrator::orchestration_event_json(event);
  } catch (const std::exception& e) {
    object = Json::object();
    object["type"] = "error";
    object["message"] = std::string("encode: ") + e.what();
  }
  // The SSE event name comes from the JSON "type" string when present, otherwise "error".
  std::string name = object.contains("type") && object["type"].is_string() ? object["type"].get<std::string>()
                                                                            : std::string("error");
  return SseEvent{std::move(name), types::to_json_text(object)};
}

async::Task<web::Response> handle_orchestrate(AppState state, web::Request request, OrchestrateTimings timings) {
  // Path and body are parsed before the repository checks, so malformed input is refused first.
  std::string session_id = web::path_param(request, "id");
  OrchestrateRequest body = read_orchestrate_body(request);

  if (!state.personas) throw web::ApiError::service_unavailable("personas repository not configured");
  if (!state.teams) throw web::ApiError::service_unavailable("teams repository not configured");
  if (types::trim_unicode_white_space(body.goal).empty()) throw web::ApiError::unprocessable("goal must not be blank");

  // Only an active session may run an orchestration; an unknown session is a 404.
  std::optional<storage::SessionRecord> session = co_await state.sessions->get_session(session_id);
  if (!session) throw web::ApiError::not_found();
  if (session->status != storage::SessionStatus::Active) throw web::ApiError::conflict("session is not active");

  std::vector<personas::Persona> active;
  std::optional<personas::PersonaError> list_error;
  try {
    active = co_await state.personas->list();
  } catch (const personas::PersonaError& e) {
    list_error = e;
  }
  if (list_error) {
    log::error(kOrchestrateLogTarget, "orchestrate: persona list failed", {{"error", std::string(list_error->what())}});
    throw web::ApiError::internal(std::string("persona list: ") + list_error->what());
  }

  std::optional<personas::Team> team = co_await choose_team(state, body, active);
  if (!team) throw web::ApiError::unprocessable("no team matches the goal");

  std::map<personas::Uuid, const personas::Persona*> by_id;
  for (const personas::Persona& p : active) by_id.emplace(p.id, &p);
  std::vector<personas::Persona> members;
  // Team members are matched against the listed personas, and ids not in that list are silently
  // dropped. Order follows the team's member list.
  for (const personas::Uuid& id : team->member_persona_ids) {
    auto it = by_id.find(id);
    if (it != by_id.end()) members.push_back(*it->second);
  }
  if (members.empty()) throw web::ApiError::unprocessable("team has no active persona members");
  // The lead must also be in the listed personas, but it need not be among the members.
  auto lead_it = by_id.find(team->lead_persona_id);
  if (lead_it == by_id.end()) throw web::ApiError::unprocessable("team lead persona is archived or missing");
  const personas::Persona lead = *lead_it->second;

  // The budget check runs before the slot is taken, so a denied run never blocks the session.
  co_await check_hotl(state, members.size());

  std::optional<TurnSlot> slot = try_begin_turn(state.in_flight_turns, session_id);
  // Only one turn or run may hold a session at a time; a second one gets 409.
  if (!slot) throw web::ApiError::conflict("a turn is already in flight for this session");

  personas::Uuid run_id = types::random_uuid_bytes();
  auto context = std::make_shared<OrchestrationContext>(state.agent_config);
  context->session_model = session->model;
  context->user_id = session->user_id;
  context->team_glossary = team_glossary_preamble(*team);
  context->llm = state.llm;
  context->toolbox = state.toolbox;
  for (const personas::Persona& m : members) context->personas[m.id] = m;
  // The lead is added to the persona map in case it is not one of the members.
  context->personas[lead.id] = lead;
  // The run sees the slot's cancellation token, tying its cancellation to the session's turn.
  context->cancel = slot->token();
  context->run_id = run_id;

  std::vector<orchestrator::MemberRef> refs;
  for (const personas::Persona& m : members) refs.push_back({m.name, m.id});
  orchestrator::MemberRef lead_ref{lead.name, lead.id};
  std::optional<orchestrator::ExecutivePattern> pattern;
  try {
    pattern.emplace(orchestrator::ExecutivePattern::create(context, lead_ref, refs, member_maximum(body.max_members),
                                                           timings.clocks));
  } catch (const orchestrator::PatternConfigError& e) {
    throw web::ApiError::unprocessable(e.what());
  }

  // The goal is persisted before the start audit and before the run is spawned.
  storage::MessageRecord goal_record = co_await persist_agent_message(state.messages, session_id, body.goal);
  (void)goal_record;

  Json start = Json::object();
  start["team_id"] = personas::uuid_text(team->id);
  start["member_count"] = members.size();
  start["run_id"] = personas::uuid_text(run_id);
  std::string start_action = "orchestration.start";
  std::string resource = session_resource(session_id);
  co_await append_audit_best_effort(state.audit, std::move(start_action), std::move(resource), std::move(start));

  // Events flow from the run into the relay over run_tx/run_rx, then from the relay to the SSE
  // response over stream_tx/stream_rx.
  auto [stream_tx, stream_rx] = async::make_channel<SseEvent>(kRunChannelCapacity);
  auto [run_tx, run_rx] = async::make_channel<OrchestrationEvent>(kRunChannelCapacity);
  auto ex = co_await asio::this_coro::executor;
  async::CancellationToken run_cancel = slot->token();
  // The run and the relay are spawned on the request's executor and outlive this handler. The slot
  // moves into the relay, which frees it when the run ends.
  async::spawn_task(ex, orchestrator::ExecutivePattern::run(std::move(*pattern), body.goal, std::move(run_tx),
                                                            std::move(run_cancel)));
  async::spawn_task(ex, relay_orchestration_events(state, session_id, run_id, std::move(*slot), std::move(run_rx),
                                                   std::move(stream_tx)));

  web::Response response;
  response.status = 200;
  response.headers.set("content-type", "text/event-stream");
  response.headers.set("cache-control", "no-cache");
  // The response returns immediately. Its body is streamed from stream_rx, with keep-alives at the
  // configured interval.
  response.stream.emplace(sse_event_stream(ex, std::move(stream_rx), timings.keep_alive));
  co_return response;
}

}  // namespace kestrune::api
