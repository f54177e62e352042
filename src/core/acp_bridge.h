// `kestrune acp`: the Agent Client Protocol agent an editor starts as a
// child process. Builds the store, the model backend (the router over the
// stored providers, or a mock with one fixed reply when there are none) and
// the runtime delegate, then serves the protocol over standard input and
// output until the input ends. Log target: kestrune_core::acp_bridge (all to
// standard error).
#pragma once

#include <memory>

#include "async/awaitable.h"
#include "acp/runtime_delegate.h"
#include "agent/toolbox.h"
#include "async/byte_stream.h"
#include "storage/db.h"
#include "settings/settings.h"
#include "types/at_rest.h"

namespace kestrune::core {

// The coding tools of `kestrune acp`: with the signing key variable (the
// built-in development key counts as unset) and KESTRUNE_CODING_WORKSPACE,
// the governed tool box over an audit sink (redaction off); when exec or
// egress is allowed also the per-turn gate that asks the editor's user
// (core/acp_permission.h). Otherwise an empty tool box and no gate. A tool
// box that cannot be built is logged and left empty.
struct AcpCodingTools {
  std::shared_ptr<agent::Toolbox> toolbox;
  acp::AcpTurnGateFactory turn_gate;
};
async::Task<AcpCodingTools> acp_coding_tools(storage::StorePool pool, const settings::Settings& settings,
                                             const types::EnvLookup& env);

// Over this process's standard input and output and environment.
async::Task<void> run_acp_command(settings::Settings settings);

// The same over the given streams and environment (tests).
async::Task<void> run_acp_command(settings::Settings settings, types::EnvLookup env,
                                  std::unique_ptr<async::ByteReader> in, std::unique_ptr<async::ByteWriter> out);

}  // namespace kestrune::core
