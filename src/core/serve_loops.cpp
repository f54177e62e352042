// Serve step 19: the loop engine over a copy of the state taken now (its
// `loops` still empty), the replay of stored active loops (a failed listing
// is logged and serving goes on), then the engine into AppState.loops.
// Drivers stop when the server stops; their rows stay active for the next
// start.
#include "api/services/loops.h"
#include "core/serve_steps.h"
#include "log/log.h"
#include "storage/repositories/loops.h"
#include "storage/repositories/token_usage.h"

namespace kestrune::core {

async::Task<void> replay_loops_step(ServeContext& ctx) {
  auto controller =
      api::LoopController::create(std::make_shared<storage::SqliteLoopRepository>(*ctx.pool), *ctx.state,
                                  std::make_shared<storage::SqliteTokenUsageRepository>(*ctx.pool), ctx.executor);
  try {
    auto [armed, expired] = co_await controller->replay_loops_at_boot();
    log::info("kestrune_core", "loop: replayed loops from storage", {{"armed", armed}, {"expired", expired}});
  } catch (const std::exception& e) {
    log::error("kestrune_core", "loop: boot replay failed — serving without re-armed loops", {{"e", e.what()}});
  }
  ctx.on_shutdown.push_back([controller]() -> async::Task<void> {
    controller->stop_all_drivers();
    co_return;
  });
  ctx.state->loops = std::move(controller);
}

}  // namespace kestrune::core
