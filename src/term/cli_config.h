// `cli.json`: the chat REPL's two personal settings (its prompt and the
// language the agent should answer in), kept in the per-user data directory.
//
// File format: one JSON object with the string members "prompt" and
// "language"; absent members take their defaults, other members are
// ignored. A repeated member, a member that is not a string, text after the
// object or bytes that are not UTF-8 make the whole file invalid, and an
// invalid, missing or unreadable file (one past types::kMaxInputFileBytes
// too: it is read through types::read_input_file) reads as both defaults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "types/env.h"

namespace kestrune::term {

struct CliConfig {
  std::string prompt = "My agent>";
  std::string language = "auto";  // "zh", "en" or "auto" as the REPL offers
  bool operator==(const CliConfig&) const = default;
};

// $XDG_DATA_HOME/kestrune/cli.json when that variable is set, UTF-8 and not
// blank (the value used untrimmed); else $HOME/.kestrune/cli.json when HOME
// is set; else the relative path "cli.json". Creates nothing.
std::filesystem::path cli_config_path(const types::EnvLookup& env = types::process_env());

// Never fails and reports nothing.
CliConfig load_cli_config(const std::filesystem::path& path);

// "zh" and "en" (exact) give their instruction; anything else nothing.
std::optional<std::string_view> language_instruction(std::string_view language);

// The file's exact bytes: two-blank indent, "prompt" then "language", no
// final line feed.
std::string cli_config_text(const CliConfig& config);

// Writes the whole file: creates the missing directories above it ("create
// config dir {}" with the parent), then writes a temporary file beside it
// and renames it over `path` ("write {}" with `path` for a failure of
// either), so a crash never leaves a half-written file. Throws types::Error.
void save_cli_config(const CliConfig& config, const std::filesystem::path& path);

}  // namespace kestrune::term
