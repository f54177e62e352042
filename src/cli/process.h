// Process-level helpers of the entry: standard streams, signals, fatal stops
// and whole-text writes to the standard streams.
#pragma once

#include <string_view>

namespace kestrune::cli {

// Reopens each of descriptors 0, 1 and 2 that is closed on the null device,
// so later opens never land on a standard stream number, and ignores
// SIGPIPE so a write to a closed pipe fails with EPIPE instead of killing
// the process. Call first thing in main.
void prepare_process();

// Writes `text` to standard output / error completely (retrying short
// writes). Returns false when the stream cannot take it.
bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);

// Exit status of a fatal stop (the runtime cannot start, logging installed
// twice, a defect): distinct from the error (1) and usage (2) statuses.
inline constexpr int kFatalStatus = 70;

// Writes `message` and a line break to standard error and ends the process
// at once with kFatalStatus, without unwinding.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace kestrune::cli
