// `kestrune hotl`: the budget policies and pending escalations of a running
// server (/v1/hotl), one request per subcommand through the owner's client
// with the base URL kept as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "term/console.h"

namespace kestrune::cli {

// The answer of POST /v1/hotl/check: `verdict` required, `reason` a string
// or null; other members ignored.
struct CheckResponse {
  std::string verdict;
  std::optional<std::string> reason;
};
// Throws types::JsonError ("missing field `verdict`", ...).
CheckResponse read_check_response(std::string_view body);

async::Task<void> run_hotl_command(toplevel::Hotl hotl, term::Console& console = term::std_console());

}  // namespace kestrune::cli
