// Serve step 18: the pack agent boot scan, scheduler on or off. Every
// enabled installed pack's agent team is activated (personas and an expert
// team per pack; failures WARN "failed to activate pack agent team;
// skipping" and the next pack goes on). A failed listing WARNs
// "serve: pack agent boot-scan failed (non-fatal)". Never stops the start.
#include "core/pack_runtime.h"
#include "core/serve_steps.h"
#include <fmt/format.h>

#include "log/log.h"
#include "types/error_text.h"

namespace kestrune::core {

async::Task<void> activate_pack_teams_step(ServeContext& ctx) {
  if (!ctx.pool || !ctx.state || !ctx.state->personas || !ctx.state->teams) co_return;
  std::vector<EnabledPack> packs;
  std::exception_ptr failure;
  try {
    packs = co_await list_enabled_packs(*ctx.pool);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    log::warn("kestrune_core", "serve: pack agent boot-scan failed (non-fatal)",
              {{"error", types::error_chain_text(failure)}});
    co_return;
  }
  auto activated = co_await activate_enabled_packs(*ctx.pool, ctx.state->personas, ctx.state->teams, std::move(packs));
  if (activated.empty()) co_return;
  std::string list;
  for (const auto& slug : activated) list += (list.empty() ? "" : ", ") + slug;
  log::info("kestrune_core", fmt::format("serve: activated {} pack agent team(s) from enabled packs", activated.size()),
            {{"packs", "[" + list + "]"}});
}

}  // namespace kestrune::core
