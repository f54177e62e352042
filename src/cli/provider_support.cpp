/*
 * Helpers shared by the provider commands: opening the migrated provider repository, reading a key
 * from a descriptor, applying a partial update, splitting comma lists, rendering the table and
 * switching terminal echo. update_provider reads the row, checks and applies only the fields
 * present, then writes it. EchoGuard pairs with restore_tty_echo: the constructor clears ECHO and
 * records whether it did, and the destructor passes that flag on so echo is only turned back on
 * when it was turned off.
 */
#include "cli/provider_support.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "cli/settings_loading.h"
#include "core/in_context.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "term/table.h"
#include "types/error.h"
#include "types/utf8.h"

namespace kestrune::cli {

async::Task<std::shared_ptr<storage::SqliteLlmProviderRepository>> open_local_store(
    std::optional<std::string> config_path) {
  // Settings load synchronously; each awaited store step is wrapped by in_context with the label
  // its error carries.
  settings::Settings settings = load_cli_settings(config_path);
  storage::StorePool pool = co_await core::in_context(
      "open SQLite store", storage::open_store(settings.database.url, settings.database.max_connections));
  // Migrations run before the repository is opened on the pool, so the provider table exists when
  // it is used.
  co_await core::in_context("apply migrations", storage::run_migrations(pool));
  co_return storage::open_llm_provider_repo(pool);
}

std::string read_api_key_from_stdin(int fd) {
  std::string text;
  std::array<char, 4096> buf{};
  // Reads to end of input in 4096-byte chunks; EINTR retries the read, any other error throws with
  // the system message.
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw types::Error(fmt::format("failed to read API key from stdin: {}",
                                     std::system_category().message(errno)));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
  }
  // UTF-8 is checked only once everything is read, since a chunk boundary can split a multibyte
  // character.
  if (!types::is_valid_utf8(text)) {
    throw types::Error("failed to read API key from stdin: stream did not contain valid UTF-8");
  }
  // Trimming turns "sk-1\n" into "sk-1"; input that is only white space trims to empty and is
  // refused below.
  std::string key(types::trim_unicode_white_space(text));
  if (key.empty()) {
    throw types::Error(
        "--api-key-stdin was set but stdin was empty; pipe the key, e.g. `printf %s \"$KEY\" | kestrune provider "
        "register --api-key-stdin ...`");
  }
  return key;
}

void warn_if_key_unsealed(const storage::SqliteLlmProviderRepository& repo, term::Console& console) {
  if (repo.has_key_ring()) return;
  console.err(
      "warning: KESTRUNE_AT_REST_KEY is not set \u2014 the API key is stored unencrypted; set it (a 32-byte "
      "base64url key) and the next `kestrune serve` seals stored keys\n");
}

async::Task<storage::LlmProviderRecord> update_provider(ProviderUpdate update, storage::LlmProviderRepository& repo) {
  // A blank id is refused before any lookup, so the store is not queried for it.
  if (types::trim_unicode_white_space(update.id).empty()) throw types::Error("--id must not be empty");
  std::optional<storage::LlmProviderRecord> found = co_await repo.get_llm_provider(update.id);
  if (!found) {
    throw types::Error(
        fmt::format("no provider with id '{}' \u2014 run `kestrune provider list` to see ids", update.id));
  }
  storage::LlmProviderRecord row = std::move(*found);
  // An endpoint that is given but blank is refused; fields left absent keep their stored values.
  if (update.endpoint) {
    if (types::trim_unicode_white_space(*update.endpoint).empty()) throw types::Error("--endpoint must not be empty");
    row.endpoint = std::move(*update.endpoint);
  }
  if (update.models) row.models = std::move(*update.models);
  if (update.default_for_models) row.default_for_models = std::move(*update.default_for_models);
  if (update.fallback_order) row.fallback_order = *update.fallback_order;
  if (update.api_key_env) row.api_key_env = std::move(*update.api_key_env);
  if (update.api_key) row.api_key = std::move(*update.api_key);
  row.updated_at = types::Timestamp::now();
  // A copy is kept because row is moved into update_llm_provider; it includes the new updated_at.
  storage::LlmProviderRecord written = row;
  co_await repo.update_llm_provider(std::move(row));
  co_return written;
}

std::optional<std::vector<std::string>> split_comma_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = *text;
  // Each pass takes the text up to the next comma, or all the rest when there is none: " a,,b ,"
  // gives {"a", "b"}, and "" gives an empty vector rather than nullopt.
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = types::trim_unicode_white_space(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string render_provider_table(std::span<const storage::LlmProviderRecord> rows) {
  constexpr std::array<size_t, 4> kWidths{38, 14, 16, 0};
  std::array<std::string, 4> header{"ID", "KIND", "NAME", "ENDPOINT"};
  std::string out = term::table_line(kWidths, header);
  for (const storage::LlmProviderRecord& row : rows) {
    // Rows appear in the order given; the kind is shown through to_string.
    std::array<std::string, 4> cells{row.id, std::string(types::to_string(row.kind)), row.name, row.endpoint};
    out += term::table_line(kWidths, cells);
  }
  return out;
}

EchoGuard::EchoGuard(int fd) : fd_(fd) {
  // For a non-terminal, armed_ stays false and the destructor changes nothing.
  if (::isatty(fd) == 0) return;
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return;
  // Only ECHO is cleared; every other local flag stays as it was read.
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  armed_ = ::tcsetattr(fd, TCSANOW, &mode) == 0;
}

EchoGuard::~EchoGuard() { restore_tty_echo(fd_, armed_); }

// Echo is set back on from the current attributes rather than from a saved copy of the earlier
// mode.
void restore_tty_echo(int fd, bool armed) {
  if (!armed) return;
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return;
  mode.c_lflag |= ECHO;
  (void)::tcsetattr(fd, TCSANOW, &mode);
}

}  // namespace kestrune::cli
