// `kestrune acp`: the Agent Client Protocol agent an editor starts as a
// child process. Builds the store, the model backend (the router over the
// stored providers, or a mock with one fixed reply when there are none) and
// the runtime delegate, then serves the protocol over standard input and
// output until the input ends. Log target: kestrune_core::acp_bridge (all to
// standard error).
#pragma once

#include <memory>

#include "async/awaitable.h"
#include "async/byte_stream.h"
#include "settings/settings.h"
#include "types/at_rest.h"

namespace kestrune::core {

// Over this process's standard input and output and environment.
async::Task<void> run_acp_command(settings::Settings settings);

// The same over the given streams and environment (tests).
async::Task<void> run_acp_command(settings::Settings settings, types::EnvLookup env,
                                  std::unique_ptr<async::ByteReader> in, std::unique_ptr<async::ByteWriter> out);

}  // namespace kestrune::core
