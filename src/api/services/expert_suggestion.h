// Expert suggestion: the owner's active personas and teams ranked against a
// goal by shared keywords (personas/keywords.h), best first.
//
// A persona scores 2 x keywords shared with its name + those shared with its
// system prompt; a team scores by team_keyword_score over its members among
// the listed personas. Entries scoring 0 are dropped; the rest are sorted
// stably by score (descending), then name bytes, personas before teams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/app_state.h"
#include "personas/keywords.h"
#include "personas/personas.h"
#include "types/json.h"
#include "web/http_types.h"

namespace kestrune::api {

struct ExpertSuggestion {
  std::string kind;  // "persona" or "team"
  personas::Uuid id{};
  std::string name;
  std::string description;  // "" for a persona
  uint64_t score = 0;
  personas::Uuid lead_persona_id{};  // a persona's own id
};

std::vector<ExpertSuggestion> rank_experts(const personas::KeywordSet& goal,
                                           const std::vector<personas::Persona>& personas,
                                           const std::vector<personas::Team>& teams);

// {"suggestions":[{"kind","id","name","description","score","lead_persona_id"}...]}
types::Json suggestions_json(const std::vector<ExpertSuggestion>& suggestions);

// POST /v1/experts/suggest {"goal": "..."}.
async::Task<web::Response> handle_suggest_experts(AppState state, web::Request request);

}  // namespace kestrune::api
