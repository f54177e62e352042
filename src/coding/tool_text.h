// The texts the coding tools return: listings, command and sandbox results,
// and the short forms used in audit summaries. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::coding {

// Cap of a command's combined output, in bytes.
inline constexpr std::size_t kCommandOutputCap = 65536;
// Characters of a command or snippet shown in an audit summary.
inline constexpr std::size_t kPreviewChars = 200;

// The lines joined by "\n" (none after the last), or `placeholder` when
// there are none.
std::string join_lines_or(std::vector<std::string> lines, std::string_view placeholder);

// Standard output (lossy UTF-8), then standard error on a line of its own
// when there is any; longer than kCommandOutputCap bytes: cut at the last
// character boundary at or before it, then "\n…[truncated]".
std::string combine_command_output(std::string_view out, std::string_view err);

// "[exit N]", "[terminated by signal]" or "[timed out after <deadline>; partial
// output below]", then "\n" and the output, or " (no output)" when empty.
// The deadline is written in whole seconds ("120s"), or in milliseconds when
// it is not a whole number of seconds.
std::string render_command_result(std::string_view output, std::optional<std::int32_t> exit_code, bool timed_out,
                                  std::chrono::milliseconds deadline);

// "[exit N]", "[terminated]" or "[timed out; partial output below]", then
// " [output truncated]", "\n" and standard output when not empty, then
// "\nstderr:\n" and standard error when not empty.
std::string render_sandbox_result(std::string_view out, std::string_view err, std::optional<std::int32_t> exit_code,
                                  bool truncated, bool timed_out);

// "0", "-1", ... or "signal" when there is no exit code.
std::string exit_label(std::optional<std::int32_t> exit_code);

// The first kPreviewChars characters and "…" when longer (counted in code
// points; an ill-formed byte counts as one).
std::string preview_text(std::string_view text);

// The first 8 characters of a commit hash (all when shorter).
std::string short_commit_id(std::string_view hash);

}  // namespace kestrune::coding
