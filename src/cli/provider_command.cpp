/*
 * Runs the provider subcommands against the local store. The alternative held in command.value
 * selects register, update, list or remove, and each writes one line or the table to the console.
 * Register and update can read the key from standard input first, then build a record or a change
 * set and warn after a successful write when a key was stored without a key ring. Every check that
 * throws types::Error runs before the store is written.
 */
#include "cli/provider_command.h"

#include <unistd.h>

#include <variant>

#include <fmt/format.h>

#include "cli/provider_support.h"
#include "cli/text_input.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/kinds.h"

namespace kestrune::cli {

namespace {

using ProviderCmd = ProviderCommand;

}  // namespace

async::Task<void> run_provider_command(ProviderCommand command, std::optional<std::string> config_path,
                                       term::Console& console) {
  // The store is opened and migrated for every subcommand, list included, before any input is
  // read.
  auto repo = co_await open_local_store(std::move(config_path));
  if (auto* reg = std::get_if<ProviderCmd::Register>(&command.value)) {
    std::optional<std::string> key;
    // The key is read before the kind, endpoint and name checks, so standard input is consumed
    // even when a later check rejects the command.
    if (reg->api_key_stdin) key = read_api_key_from_stdin(STDIN_FILENO);
    std::vector<std::string> default_for;
    // Empty items are dropped; the rest are moved out of the command, which this coroutine owns by
    // value.
    for (std::string& item : reg->default_for) {
      if (!item.empty()) default_for.push_back(std::move(item));
    }
    // nullopt here means the kind string matched no known provider kind.
    std::optional<types::ProviderKind> kind = types::parse_provider_kind(reg->kind);
    if (!kind) {
      throw types::Error(fmt::format(
          "unknown provider kind '{}': expected one of 'ollama', 'openai_compat', 'anthropic', 'gemini', 'bedrock', "
          "'azure_openai', 'mistral', 'groq', 'minimax'",
          reg->kind));
    }
    if (is_blank(reg->endpoint)) throw types::Error("--endpoint must not be empty");
    if (is_blank(reg->name)) throw types::Error("--name must not be empty");
    storage::LlmProviderRecord row;
    // A new row gets a fresh id, and created_at and updated_at start equal.
    row.id = types::new_provider_id();
    row.name = reg->name;
    row.kind = *kind;
    row.endpoint = reg->endpoint;
    row.models = std::move(reg->models);
    row.default_for_models = std::move(default_for);
    row.fallback_order = reg->fallback_order;
    row.api_key_env = reg->api_key_env;
    row.api_key = std::move(key);
    row.created_at = types::Timestamp::now();
    row.updated_at = row.created_at;
    // has_key and the output line are taken before row is moved into insert_llm_provider, because
    // the moved-from row cannot be read afterwards.
    bool has_key = row.api_key.has_value();
    std::string line = fmt::format("registered {} ({})\n", row.id, row.name);
    co_await repo->insert_llm_provider(std::move(row));
    // The warning comes only after the insert succeeded, so a failed insert prints no warning.
    if (has_key) warn_if_key_unsealed(*repo, console);
    console.out(line);
  } else if (auto* upd = std::get_if<ProviderCmd::Update>(&command.value)) {
    ProviderUpdate update;
    if (upd->api_key_stdin) update.api_key = read_api_key_from_stdin(STDIN_FILENO);
    update.id = std::move(upd->id);
    update.endpoint = std::move(upd->endpoint);
    // An absent option stays absent and leaves the stored list; a given one such as "a, ,b"
    // becomes {"a", "b"}.
    update.models = split_comma_list(upd->models);
    update.default_for_models = split_comma_list(upd->default_for);
    update.fallback_order = upd->fallback_order;
    update.api_key_env = std::move(upd->api_key_env);
    bool has_key = update.api_key.has_value();
    // The returned row is the one written, so the line can show the stored name even though update
    // never changes it.
    storage::LlmProviderRecord row = co_await update_provider(std::move(update), *repo);
    if (has_key) warn_if_key_unsealed(*repo, console);
    console.out(fmt::format("updated {} ({})\n", row.id, row.name));
  } else if (std::holds_alternative<ProviderCmd::List>(command.value)) {
    std::vector<storage::LlmProviderRecord> rows = co_await repo->list_llm_providers();
    console.out(render_provider_table(rows));
  } else {
    // Any alternative other than the three above is taken as Remove; std::get throws
    // std::bad_variant_access when the variant holds something else.
    auto& remove = std::get<ProviderCmd::Remove>(command.value);
    if (is_blank(remove.id)) throw types::Error("--id must not be empty");
    // A copy is moved into the call so remove.id is still intact for the output line.
    std::string id = remove.id;
    co_await repo->delete_llm_provider(std::move(id));
    console.out(fmt::format("removed {}\n", remove.id));
  }
}

}  // namespace kestrune::cli
