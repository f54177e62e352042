/*
 * Writes a JSON value to the console as YAML or as pretty JSON, and reads single lines from a file
 * descriptor one byte at a time. Read failures and text that is not UTF-8 become errors under a
 * "read stdin" context, and read_stdin_line turns the end of input into an error.
 */
#include "remote/console_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "term/style.h"
#include "types/utf8.h"
#include "types/yaml_write.h"

namespace kestrune::remote {

void print_structured_output(const types::Json& value, std::string_view format, term::Console& console) {
  if (format == "yaml") {
    console.out(types::to_yaml_document(value));
    return;
  }
  std::string text = types::to_json_pretty(value);
  text += '\n';
  console.out(text);
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      auto cause = std::make_exception_ptr(std::system_error(errno, std::generic_category()));
      throw types::ContextError("read stdin", cause);
    }
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  // A last line without a line feed is still returned; only an end reached with zero bytes read
  // gives nothing.
  if (line.empty()) return std::nullopt;
  if (!types::is_valid_utf8(line)) {
    throw types::ContextError("read stdin",
                              std::make_exception_ptr(types::Error("stream did not contain valid UTF-8")));
  }
  return line;
}

std::string read_stdin_line() {
  auto line = read_line(STDIN_FILENO);
  if (!line) throw types::Error("unexpected end of input");
  return std::move(*line);
}

types::Error read_api_key_stdin_error(const std::exception& cause) {
  return types::Error(fmt::format("failed to read API key from stdin: {}", cause.what()));
}

}  // namespace kestrune::remote
