// POST /v1/sessions/{id}/orchestrate: hands one goal to an expert team of
// the session and streams the run's progress as server-sent events.
//
// The handler checks the request, the session and the team (the named one,
// or the best keyword match), resolves the active members and the lead,
// asks the HOTL enforcer once ("llm_call", members + 1), claims the
// session's turn slot, stores the goal, audits "orchestration.start", then
// starts the pattern run and the relay. Before forwarding Final the relay
// stores an ok answer, audits "orchestration.complete", touches the session
// and frees the slot, so a client may start its next run or turn as soon as
// it reads Final; a run that ends without Final has its session touched and
// freed when it ends. Both whether or not a client still listens.
//
// Log target: kestrune_api::routes::orchestrate.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/app_state.h"
#include "api/services/turn_stream.h"
#include "orchestrator/orchestration.h"
#include "orchestrator/patterns/executive.h"
#include "personas/keywords.h"
#include "personas/personas.h"
#include "web/http_types.h"

namespace kestrune::api {

// The clocks of a run; tests shorten them.
struct OrchestrateTimings {
  orchestrator::PatternClocks clocks;
  std::chrono::milliseconds keep_alive = kSseKeepAliveInterval;
};

async::Task<web::Response> handle_orchestrate(AppState state, web::Request request, OrchestrateTimings timings = {});

// The highest-scoring active team; equal scores go to the smaller name
// (byte order), and of two equal names to the later one. None when the goal
// has no keyword or no team scores.
std::optional<personas::Team> select_best_team(const personas::KeywordSet& goal,
                                               const std::vector<personas::Persona>& personas,
                                               const std::vector<personas::Team>& teams);

// "Team glossary (<name>):\n<trimmed glossary>", when the glossary is not blank.
std::optional<std::string> team_glossary_preamble(const personas::Team& team);

// The SSE event of one run event: its "type" as the name, its JSON as data.
SseEvent orchestration_sse_event(const orchestrator::OrchestrationEvent& event);

// The member maximum: absent 8, 0 gives 1, above 8 gives 8.
size_t member_maximum(std::optional<uint64_t> requested);

}  // namespace kestrune::api
