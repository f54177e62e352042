// Serve step 14 (slot): the scheduler, when [scheduler].enabled is set, and
// the plain-language job compiler in every case.
//
// Filled by the scheduler capability: the executors, the anomaly registry,
// the job stores, the pack boot scans, the audit appender (over
// ctx.audit_sink, else the null appender), the webhook source (fatal:
// "scheduler webhook source start: {}"), the file-watch source, the job
// runner task (its abort-and-join goes into ctx.on_shutdown), the hashing
// of clear webhook tokens, the AppState services, and the NlJobCompiler
// over ctx.llm and ctx.default_model.
#include "core/serve_steps.h"
#include "log/log.h"

namespace kestrune::core {

async::Task<void> scheduler_step(ServeContext& ctx) {
  if (ctx.settings.scheduler.enabled) {
    log::warn("kestrune_core",
              "serve: [scheduler].enabled is set but this build has no scheduler — no scheduled job will run");
  } else {
    log::info("kestrune_core", "serve: scheduler disabled (set [scheduler].enabled = true to opt in)");
  }
  co_return;
}

}  // namespace kestrune::core
