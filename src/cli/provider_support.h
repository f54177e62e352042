// The pieces of `kestrune provider` that `kestrune init` shares: opening
// the local store's provider table, reading a key from standard input,
// changing one row field by field, the provider table text, and terminal
// echo around a hidden key entry.
//
// A key never appears in an error or log text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "storage/repositories/providers.h"
#include "term/console.h"

namespace kestrune::cli {

// Settings ("load config: {}" / "load env config: {}"), the store ("open
// SQLite store"), its migrations ("apply migrations"), then the provider
// repository with the at-rest key ring of the environment.
async::Task<std::shared_ptr<storage::SqliteLlmProviderRepository>> open_local_store(
    std::optional<std::string> config_path);

// All of standard input as UTF-8, trimmed; empty input is refused.
std::string read_api_key_from_stdin(int fd);

// One warning line on `console`'s standard error when a key is stored
// without an at-rest key ring.
void warn_if_key_unsealed(const storage::SqliteLlmProviderRepository& repo, term::Console& console);

// The change set of one update: an absent field leaves the stored value.
struct ProviderUpdate {
  std::string id;
  std::optional<std::string> endpoint;
  std::optional<std::vector<std::string>> models;
  std::optional<std::vector<std::string>> default_for_models;
  std::optional<std::string> api_key_env;
  std::optional<std::string> api_key;
  std::optional<int32_t> fallback_order;
};

// Checks the id and a given endpoint, replaces the given fields, stamps
// updated_at and writes the row; returns it as written. Nothing is written
// when a check fails.
async::Task<storage::LlmProviderRecord> update_provider(ProviderUpdate update,
                                                        storage::LlmProviderRepository& repo);

// Split at ",", pieces trimmed, empty pieces dropped; absent stays absent.
std::optional<std::vector<std::string>> split_comma_list(const std::optional<std::string>& text);

// The 80-character header and one line per row (id, kind, name, endpoint).
std::string render_provider_table(std::span<const storage::LlmProviderRecord> rows);

// Terminal echo switched off on `fd` for a hidden entry; armed only when
// `fd` is a terminal and the switch worked. restore_tty_echo turns it back
// on (failures ignored); the guard does so when it goes.
class EchoGuard {
 public:
  explicit EchoGuard(int fd);
  ~EchoGuard();
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;
  bool armed() const { return armed_; }

 private:
  int fd_;
  bool armed_ = false;
};
void restore_tty_echo(int fd, bool armed);

}  // namespace kestrune::cli
