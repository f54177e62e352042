/*
 * Builds the two start-up notices as text and writes text straight to the process's standard error
 * or standard output. The banner is a fixed string. The port message fills in the port and host by
 * position. Standard error is written with raw write calls, which are retried after a signal
 * interruption and continued after partial writes, so no stream buffering sits between the call
 * and the terminal.
 */
#include "core/startup_notices.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "types/standard_output.h"

namespace kestrune::core {

std::string no_provider_banner() {
  return "\n"
         "! No LLM providers are configured — replies will come from the built-in\n"
         "! deterministic mock until you pick one of these:\n"
         "!\n"
         "!   local (no API key):  install Ollama, then:  ollama pull qwen2.5-coder\n"
         "!   cloud provider:      kestrune init   (interactive key setup)\n"
         "!\n"
         "! Re-check anytime with:  kestrune doctor\n";
}

std::string port_in_use_message(std::string_view host, uint16_t port) {
  // Arguments are positional: {0} is the port, used three times, and {1} is the host; for port
  // 7600 each of the three lines shows 7600.
  return fmt::format(
      "✗ cannot start: port {0} on {1} is already in use.\n"
      "\n"
      "Three ways out:\n"
      "  1. another kestrune may already be running — check: curl http://localhost:{0}/healthz\n"
      "  2. serve on a different port:               KESTRUNE_SERVER__PORT=7601 kestrune serve\n"
      "  3. find and stop whatever holds the port:   lsof -i :{0}  (then kill <pid>)",
      port, host);
}

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write sent nothing, so the same text is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A zero return or any other error stops the loop, and the rest of the text is silently lost.
    if (n <= 0) return;
    // A partial write moves on past the bytes sent: if 310 bytes are offered and 200 are written,
    // the next pass offers the last 110.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void print_to_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }
void print_to_stdout(std::string_view text) { types::write_standard_output(text); }

}  // namespace kestrune::core
