// Serve step 11: the two demo note tools join the boot toolbox when
// KESTRUNE_DEMO_TOOLS is on.
#include "core/demo_tools.h"
#include "core/env_switches.h"
#include "core/serve_steps.h"
#include "log/log.h"

namespace kestrune::core {

async::Task<void> demo_tools_step(ServeContext& ctx) {
  if (!demo_tools_enabled()) co_return;
  ctx.toolbox = std::make_shared<const agent::Toolbox>(with_demo_tools(*ctx.toolbox));
  log::info("kestrune_core",
            "serve: demo consult/execute tools registered (KESTRUNE_DEMO_TOOLS) — demo_read_note (read) + "
            "demo_write_note (write)",
            {{"tools", ctx.toolbox->size()}});
}

}  // namespace kestrune::core
