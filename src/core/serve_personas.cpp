// Serve step 17: the expert personas seeded on the assembled state (before
// the packs' agent teams, which may name them). Never stops start-up.
#include <fmt/format.h>

#include "core/persona_seed.h"
#include "core/serve_steps.h"
#include "log/log.h"
#include "types/json.h"

namespace kestrune::core {

async::Task<void> seed_personas_step(ServeContext& ctx) {
  if (!ctx.pool || !ctx.state || !ctx.state->personas) co_return;
  std::vector<SeedPersona> seeds = expert_persona_seeds();
  std::shared_ptr<personas::PersonaRepository> store = ctx.state->personas;
  std::vector<std::string> created = co_await seed_expert_personas(*ctx.pool, std::move(store), std::move(seeds));
  if (created.empty()) co_return;
  log::info("kestrune_core", fmt::format("serve: seeded {} expert persona(s)", created.size()),
            {{"names", types::to_json_text(types::Json(created))}});
}

}  // namespace kestrune::core
