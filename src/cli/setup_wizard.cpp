// `kestrune init`: the setup wizard over the seeded provider rows.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "cli/provider_command.h"
#include "cli/provider_support.h"
#include "cli/settings_loading.h"
#include "cli/text_input.h"
#include "llm/minimax_endpoints.h"
#include "remote/console_io.h"
#include "term/picker_support.h"
#include "types/error.h"
#include "types/utf8.h"

namespace kestrune::cli {

namespace {

// The port printed in the closing hint when the settings cannot be loaded.
constexpr uint16_t kFallbackPort = 7600;

// One answer: a line from `fd`, trimmed; the end of input fails.
std::string ask(term::Console& console, int fd, std::string_view prompt) {
  // The prompt is written with console.err, so standard output holds only the menu; the answer is
  // trimmed before any check.
  console.err(prompt);
  std::optional<std::string> line = remote::read_line(fd);
  if (!line) throw types::Error("unexpected end of input");
  return trimmed(*line);
}

// "+"? digits, no overflow, within 1..count.
std::optional<size_t> parse_pick(std::string_view answer, size_t count) {
  // Each remaining character must be a digit, so signs other than one leading "+" and inner spaces
  // are refused; from_chars reports overflow. With a count of 5, "+3" gives 3, while "0", "6",
  // "3a" and "99999999999999999999999" give nullopt.
  if (answer.starts_with('+')) answer.remove_prefix(1);
  if (answer.empty()) return std::nullopt;
  for (char c : answer) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  size_t n = 0;
  auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), n);
  if (ec != std::errc() || end != answer.data() + answer.size()) return std::nullopt;
  if (n < 1 || n > count) return std::nullopt;
  return n;
}

// The write end of the pipe that SIGINT wakes the hidden read through.
int g_interrupt_fd = -1;

// Runs as the signal handler: it only writes one byte to the wake pipe, which makes the pending
// poll return, and does nothing when no read is in progress.
void on_interrupt(int) {
  if (g_interrupt_fd >= 0) {
    char byte = 1;
    (void)!::write(g_interrupt_fd, &byte, 1);
  }
}

enum class HiddenRead { Line, End, Interrupted };

// Reads one line from `fd` while an interrupt (Ctrl-C) may end the wait;
// the previous SIGINT disposition is back when it returns.
HiddenRead read_line_or_interrupt(int fd, std::string& line) {
  // A fresh pipe for each read; the handler is installed without SA_RESTART, so a Ctrl-C during
  // poll gives EINTR and the loop polls again, now seeing the wake byte.
  int wake[2];
  if (::pipe(wake) != 0) throw types::ContextError("read stdin", std::make_exception_ptr(std::system_error(
                                                                     errno, std::generic_category())));
  g_interrupt_fd = wake[1];
  struct sigaction action {}, previous{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous);
  // Puts back the previous SIGINT handling before closing the pipe and clearing the descriptor, on
  // every exit including exceptions.
  struct Restore {
    int* wake;
    struct sigaction* previous;
    ~Restore() {
      ::sigaction(SIGINT, previous, nullptr);
      g_interrupt_fd = -1;
      ::close(wake[0]);
      ::close(wake[1]);
    }
  } restore{wake, &previous};

  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw types::ContextError("read stdin",
                                std::make_exception_ptr(std::system_error(errno, std::generic_category())));
    }
    // An interrupt is checked before pending input, so Ctrl-C is honoured even when keys are
    // already queued.
    if ((fds[1].revents & POLLIN) != 0) return HiddenRead::Interrupted;
    if (fds[0].revents == 0) continue;
    char c = 0;
    // One byte per read, so nothing past the newline is taken from `fd` and later answers still
    // find their input.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw types::ContextError("read stdin",
                                std::make_exception_ptr(std::system_error(errno, std::generic_category())));
    }
    // End of input ends the line; a partial line without a newline still counts as Line, and only
    // an empty one as End.
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  if (line.empty()) return HiddenRead::End;
  // Validated once the whole line is in, since a multi-byte character spans several single-byte
  // reads.
  if (!types::is_valid_utf8(line)) {
    throw types::ContextError("read stdin",
                              std::make_exception_ptr(types::Error("stream did not contain valid UTF-8")));
  }
  return HiddenRead::Line;
}

// The key line (echo already off on a terminal); Ctrl-C fails with
// "cancelled".
std::string read_hidden_line(term::Console& console, int fd, const EchoGuard& echo) {
  std::string line;
  HiddenRead outcome = read_line_or_interrupt(fd, line);
  if (outcome == HiddenRead::Interrupted) throw types::Error("cancelled");
  // The Enter key was not echoed, so the newline is written here; on Ctrl-C no newline is written.
  if (echo.armed()) console.err("\n");
  if (outcome == HiddenRead::End) throw types::Error("unexpected end of input");
  return line;
}

}  // namespace

// Any failure to load settings, for the given path or the environment, falls back to 7600 instead
// of failing the wizard after the change has been saved.
uint16_t wizard_server_port(const std::optional<std::string>& config_path) {
  try {
    return load_cli_settings(config_path).server.port;
  } catch (const std::exception&) {
    return kFallbackPort;
  }
}

async::Task<void> run_setup_wizard(CliCommand::Init init, std::optional<std::string> config_path,
                                   term::Console& console, WizardIo io) {
  auto repo = co_await open_local_store(config_path);
  std::vector<storage::LlmProviderRecord> rows = co_await repo->list_llm_providers();
  // An empty provider table leaves nothing to configure; the message names the command whose
  // migrations seed it.
  if (rows.empty()) {
    throw types::Error("no providers found \u2014 run `kestrune serve` once so the migrations seed the defaults");
  }
  std::vector<term::ProviderMenuRow> menu;
  for (const auto& row : rows) {
    menu.push_back({row.name, row.models, row.api_key.has_value(), row.api_key_env.has_value()});
  }
  console.out("kestrune setup \u2014 configure a model provider\n\n" + term::render_provider_menu(menu));

  size_t pick = 0;
  // Asks again until parse_pick accepts the answer; end of input ends the loop through the error
  // ask throws.
  for (;;) {
    std::string answer = ask(console, io.input_fd, fmt::format("\nPick a provider to configure [1-{}]: ", rows.size()));
    if (auto n = parse_pick(answer, rows.size())) {
      pick = *n;
      break;
    }
    console.err(fmt::format("  please enter a number between 1 and {}\n", rows.size()));
  }
  // parse_pick is 1-based, so an answer of 1 selects rows[0].
  const storage::LlmProviderRecord& row = rows[pick - 1];

  // Echo goes off before the prompt shows, so that no key typed at once is
  // echoed; the guard turns it back on however the read ends.
  std::optional<EchoGuard> echo;
  if (!init.plaintext) echo.emplace(io.input_fd);
  console.err(fmt::format("\n{} API key ({} \u2014 leave blank to keep the current one): ", row.name,
                          init.plaintext ? "shown" : "hidden"));
  std::string key_line;
  // With plaintext the key is read as an ordinary, echoed line.
  if (init.plaintext) {
    std::optional<std::string> line = remote::read_line(io.input_fd);
    if (!line) throw types::Error("unexpected end of input");
    key_line = std::move(*line);
  } else {
    key_line = read_hidden_line(console, io.input_fd, *echo);
    // Echo is restored right after the key, so later answers are visible.
    echo.reset();
  }
  std::optional<std::string> new_key;
  // A blank or whitespace-only key leaves new_key empty, and the save passes no key on.
  if (std::string key = trimmed(key_line); !key.empty()) {
    console.err(fmt::format("  \u2713 key captured: {}\n", term::mask_secret(key)));
    new_key = std::move(key);
  }

  std::optional<std::string> new_endpoint;
  // Only MiniMax asks for a region, repeating until a blank answer or a choice
  // minimax_endpoint_for_choice accepts; Azure OpenAI and Bedrock take any non-blank endpoint
  // text, asked once.
  if (row.kind == types::ProviderKind::Minimax) {
    console.err(fmt::format(
        "\n{} region \u2014 your API key is tied to one (the two are NOT interchangeable):\n"
        "1) International  \u2014 {} (console: platform.minimax.io)\n"
        "  2) China / \u56fd\u5185   \u2014 {} (console: platform.minimaxi.com)\n",
        row.name, llm::kMinimaxDefaultEndpoint, llm::kMinimaxChinaEndpoint));
    for (;;) {
      std::string answer =
          ask(console, io.input_fd, fmt::format("Pick region [1-2] (blank to keep {}): ", row.endpoint));
      if (answer.empty()) break;
      if (auto base = term::minimax_endpoint_for_choice(answer)) {
        new_endpoint = std::string(*base);
        break;
      }
      console.err("  please enter 1 or 2\n");
    }
  } else if (row.kind == types::ProviderKind::AzureOpenai || row.kind == types::ProviderKind::Bedrock) {
    std::string answer =
        ask(console, io.input_fd, fmt::format("\n{} endpoint (blank to keep {}): ", row.name, row.endpoint));
    if (!answer.empty()) new_endpoint = std::move(answer);
  }

  std::string answer = ask(console, io.input_fd,
                           fmt::format("\nMake {} the default model (so you can skip --model)? [Y/n]: ", row.name));
  // true is passed as the default, matching the "[Y/n]" prompt.
  bool make_default = term::parse_yes_no(answer, true);
  // Warns only when the row would end with no key at all (none entered, none stored, no key
  // variable) and is not Ollama; the save still goes ahead.
  if (make_default && !new_key && !row.api_key && !row.api_key_env && row.kind != types::ProviderKind::Ollama) {
    console.err(fmt::format(
        "  ! {} has no API key \u2014 as the default it will fail to authenticate. Re-run init with a key, or: "
        "kestrune provider update --id {} --api-key-stdin\n",
        row.name, row.id));
  }

  if (make_default) {
    // Every other row ranked at or before 0 moves behind the new default.
    for (const auto& other : rows) {
      // With A at 0, B at -1 and C at 2, making C the default sets A and B to 1 here, and the save
      // below sets C to 0.
      if (other.id == row.id || other.fallback_order > 0) continue;
      ProviderUpdate demote;
      demote.id = other.id;
      demote.fallback_order = 1;
      co_await update_provider(std::move(demote), *repo);
    }
  }
  // Fields left nullopt in the save are the ones the user kept; the record it returns is what the
  // report reads.
  ProviderUpdate save;
  save.id = row.id;
  save.endpoint = new_endpoint;
  save.api_key = new_key;
  if (make_default) save.fallback_order = 0;
  storage::LlmProviderRecord saved = co_await update_provider(std::move(save), *repo);
  // The unsealed-key warning is only considered when a key was entered.
  if (new_key) warn_if_key_unsealed(*repo, console);

  std::string report = "\n";
  if (new_key) report += fmt::format("\u2713 stored API key for {}\n", saved.name);
  if (new_endpoint) report += fmt::format("\u2713 endpoint set to {}\n", saved.endpoint);
  if (make_default) {
    report += fmt::format("\u2713 {} is now the default provider (default model: {})\n", saved.name,
                          saved.models.empty() ? std::string("(its model)") : saved.models.front());
  }
  console.err(report);
  // The port is read only after the save, for the hint.
  uint16_t port = wizard_server_port(config_path);
  console.err(fmt::format(
      "\n(If the server is already running, restart it to pick up the change.)\n\n"
      "Next steps:\n  1. start the server:    kestrune serve\n  2. say hello:           open http://localhost:{}/ "
      "\u2014 or run: kestrune cli\n",
      port));
}

}  // namespace kestrune::cli
