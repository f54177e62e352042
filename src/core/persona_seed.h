// The expert personas every store starts with: the personas the built-in
// expert catalogue names (api/catalog/expert_prerequisites.json). Seeded at
// each start of `serve`; a name already in the store (archived or not, the
// owner's own or a seeded one) is left alone, so an owner's edits and
// archivings stand.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "personas/personas.h"
#include "storage/db.h"

namespace kestrune::core {

struct SeedPersona {
  std::string_view name;
  std::string_view system_prompt;
};

// The seed list, in seeding order.
const std::vector<SeedPersona>& expert_persona_seeds();

// Creates the seeds whose name no persona row carries, one at a time, and
// returns the created names in seed order. Each failure is one WARN
// "expert persona seed failed (skipping)" (fields `persona`, `error`) and
// skips that entry only.
async::Task<std::vector<std::string>> seed_expert_personas(const storage::StorePool& pool,
                                                           std::shared_ptr<personas::PersonaRepository> personas,
                                                           std::vector<SeedPersona> seeds);

}  // namespace kestrune::core
