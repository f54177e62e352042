// Console operations of the client commands: structured output for
// `--output`, and line reads from standard input.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "term/console.h"
#include "types/error.h"
#include "types/json.h"

namespace kestrune::remote {

// "yaml" (exact) writes one YAML document; every other text pretty JSON
// and a line break. Throws (writing nothing) when the value cannot be
// serialised.
void print_structured_output(const types::Json& value, std::string_view format,
                             term::Console& console = term::std_console());

// One line from descriptor `fd`, its line feed (and any CR before it)
// included, or nothing at the end of input with nothing read. Reads byte by
// byte, so nothing after the line is consumed. Throws "read stdin" over the
// I/O error (text that is not UTF-8 is one).
std::optional<std::string> read_line(int fd);

// read_line of standard input; the end of input fails with "unexpected end
// of input".
std::string read_stdin_line();

// "failed to read API key from stdin: {}" with the cause's message.
types::Error read_api_key_stdin_error(const std::exception& cause);

}  // namespace kestrune::remote
