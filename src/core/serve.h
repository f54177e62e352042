// `kestrune serve`: builds every service of the server in a fixed order,
// binds one listening socket, serves until Ctrl-C (or SIGTERM) and returns.
//
// The steps are listed in serve.cpp, one function each (serve_steps.h).
// A fatal step ends start-up with its context message outermost; services
// already built are dropped and tasks already spawned end with the process.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "async/cancellation.h"
#include "settings/settings.h"

namespace kestrune::core {

struct ServeOptions {
  // Cancelling it stops the server as Ctrl-C does, without the Ctrl-C
  // event (tests, benchmarks).
  std::optional<async::CancellationToken> stop;
  // Called once the socket is bound, with its local address
  // ("127.0.0.1:7600"), before requests are served.
  std::function<void(const std::string&)> on_listening;
};

// Returns after Ctrl-C, SIGTERM (or `stop`) once the server has stopped:
// streams in progress end with a closing event, running turns get a few
// seconds to finish and store their messages. Otherwise throws
// the first fatal error. `settings` must outlive the call.
async::Task<void> serve(const settings::Settings& settings, ServeOptions options = {});

}  // namespace kestrune::core
