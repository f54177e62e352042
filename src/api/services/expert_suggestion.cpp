/*
 * Ranks personas and teams against a free-text goal and returns the ranking as JSON for POST
 * /v1/experts/suggest. The handler reads the goal, turns it into a keyword set, and lists personas
 * (required) and teams (optional). rank_experts scores and sorts them, and suggestions_json
 * serialises the result.
 */
#include "api/services/expert_suggestion.h"

#include <algorithm>

#include "log/log.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

constexpr std::string_view kExpertsLogTarget = "kestrune_api::routes::experts";

}  // namespace

// Personas are appended before teams. The stable sort then keeps a persona ahead of a team with
// the same score and name. For example, a persona whose name shares 2 goal keywords and whose
// prompt shares 1 scores 2*2+1 = 5.
std::vector<ExpertSuggestion> rank_experts(const personas::KeywordSet& goal,
                                           const std::vector<personas::Persona>& persona_list,
                                           const std::vector<personas::Team>& teams) {
  std::vector<ExpertSuggestion> out;
  for (const personas::Persona& p : persona_list) {
    uint64_t score =
        2 * personas::count_keywords_in(goal, p.name) + personas::count_keywords_in(goal, p.system_prompt);
    if (score == 0) continue;
    out.push_back({"persona", p.id, p.name, "", score, p.id});
  }
  for (const personas::Team& t : teams) {
    // Only the score part of score_team is used; the rest of the pair is dropped.
    uint64_t score = personas::score_team(goal, persona_list, t).first;
    if (score == 0) continue;
    out.push_back({"team", t.id, t.name, t.description, score, t.lead_persona_id});
  }
  std::stable_sort(out.begin(), out.end(), [](const ExpertSuggestion& a, const ExpertSuggestion& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.name < b.name;  // byte order; a prefix sorts first
  });
  return out;
}

// Both ids are written as UUID text. For a persona, lead_persona_id repeats its own id.
types::Json suggestions_json(const std::vector<ExpertSuggestion>& suggestions) {
  types::Json list = types::Json::array();
  for (const ExpertSuggestion& s : suggestions) {
    types::Json e = types::Json::object();
    e["kind"] = s.kind;
    e["id"] = personas::uuid_text(s.id);
    e["name"] = s.name;
    e["description"] = s.description;
    e["score"] = s.score;
    e["lead_persona_id"] = personas::uuid_text(s.lead_persona_id);
    list.push_back(std::move(e));
  }
  types::Json out = types::Json::object();
  out["suggestions"] = std::move(list);
  return out;
}

async::Task<web::Response> handle_suggest_experts(AppState state, web::Request request) {
  // The body and its "goal" field are checked before the repository. A malformed body is reported
  // even when personas are not configured.
  types::Json body = web::read_json_body(request);
  std::string goal = web::JsonBodyFields(body, "SuggestBody").required_text("goal");
  if (!state.personas) throw web::ApiError::service_unavailable("personas repository not configured");
  personas::KeywordSet goal_keywords = personas::tokenize_keywords(goal);
  // A goal with no keywords (for example only spaces or punctuation) cannot score anything, so it
  // is refused rather than answered with an empty list.
  if (goal_keywords.empty()) throw web::ApiError::bad_request("goal must not be blank");

  std::vector<personas::Persona> persona_list;
  try {
    persona_list = co_await state.personas->list();
  } catch (const personas::PersonaError& e) {
    throw web::ApiError::internal(std::string("experts: persona list failed: ") + e.what());
  }
  std::vector<personas::Team> teams;
  // Teams are optional. A missing team store or a failed team listing leaves the ranking to
  // personas alone, and the failure is only logged.
  if (state.teams) {
    try {
      teams = co_await state.teams->list();
    } catch (const personas::PersonaError& e) {
      log::error(kExpertsLogTarget, "experts: team list failed", {{"error", std::string(e.what())}});
    }
  }
  co_return web::Response::json(200, suggestions_json(rank_experts(goal_keywords, persona_list, teams)));
}

}  // namespace kestrune::api
