// The two notices the server start-up writes for a person at the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::core {

// Written to standard error (plus one line break) when the provider table
// is empty and the mock was not asked for: 310 bytes, starting with an
// empty line, every line ended by a line break.
std::string no_provider_banner();

// Written to standard error (plus one line break) when the port is taken:
// the port three times, the host once. Ends without a line break.
std::string port_in_use_message(std::string_view host, uint16_t port);

// Write `text` as it is, whatever the log level.
void print_to_stderr(std::string_view text);
void print_to_stdout(std::string_view text);

}  // namespace kestrune::core
