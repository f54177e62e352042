// Process-level helpers of the entry: standard streams, signals, fatal stops
// and whole-text writes to the standard streams.
#pragma once

#include <string_view>

namespace kestrune::cli {

// Reopens each of descriptors 0, 1 and 2 that is closed on the null device,
// so later opens never land on a standard stream number (standard output
// closed so is remembered: a command that prints anything then ends with
// status 1 and "Error: write to standard output: Bad file descriptor (os
// error 9)", one that prints nothing as usual), and ignores
// SIGPIPE and SIGXFSZ so a write to a closed pipe fails with EPIPE, and one
// past the file-size limit with EFBIG, instead of killing the process: both
// are write errors the command reports. Call first thing in main.
void prepare_process();

// Writes `text` to standard output / error completely (retrying short
// writes). Returns false when the stream cannot take it. Standard output is
// types::write_standard_output: a failure is kept and decides the exit
// status when the command ends (finish_standard_output below).
bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);

// Exit status of a command whose standard output reader went away (a
// closed pipe): what a shell reports for a program SIGPIPE ended.
inline constexpr int kBrokenPipeStatus = 141;

// The exit status once a command has ended with `status` (`failed`: it
// ended with an error whose chain is already on standard error): standard
// output is closed, checking the close; when a write to it or the close
// failed, the status becomes 1 with "Error: write to standard output:
// <reason> (os error N)" on standard error, except for a reader that went
// away (EPIPE), which ends quietly with kBrokenPipeStatus. A command that
// failed keeps its status and its own error.
int finish_standard_output(int status, bool failed);

// Exit status of a fatal stop (the runtime cannot start, logging installed
// twice, a defect): distinct from the error (1) and usage (2) statuses.
inline constexpr int kFatalStatus = 70;

// Writes `message` and a line break to standard error and ends the process
// at once with kFatalStatus, without unwinding.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace kestrune::cli
