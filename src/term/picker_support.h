// Texts and decisions of the setup wizard and the chat REPL's model picker.
// Pure: the callers read and print.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::term {

// One entry of GET /v1/admin/providers as the REPL reads it.
struct ProviderInfo {
  std::string name;
  bool has_api_key = false;
  std::vector<std::string> models;
  std::optional<std::vector<std::string>> verified_models;  // absent and null alike
  bool operator==(const ProviderInfo&) const = default;
};

// Reads the listing: a JSON array (white space may follow) of objects with a
// string "name" and, optionally, a boolean "has_api_key", a string list
// "models" and a string list or null "verified_models"; other members are
// ignored, a repeated member or a member of another type fails. Throws
// types::JsonError.
std::vector<ProviderInfo> read_provider_infos(std::string_view body);

// Trimmed and ASCII lower-cased: "y"/"yes" true, "n"/"no" false, anything
// else `default_answer`.
bool parse_yes_no(std::string_view answer, bool default_answer);

// A stored provider row as the wizard's menu shows it.
struct ProviderMenuRow {
  std::string name;
  std::vector<std::string> models;
  bool key_stored = false;  // the row holds a key (an empty one counts)
  bool key_env = false;     // the row names a key variable
};

// "  {n}) {name:<22} {models}{marker}\n" per row, numbered from 1.
std::string render_provider_menu(std::span<const ProviderMenuRow> rows);

// All but the last 4 characters as bullets (all of them for keys of 1 to 4
// characters), then " ({n} chars)"; "(empty)" for an empty key.
std::string mask_secret(std::string_view key);

// "1": the international MiniMax base; "2": the China base (after
// trimming); anything else: nothing.
std::optional<std::string_view> minimax_endpoint_for_choice(std::string_view answer);

// The models the picker offers: per provider with a key, in order, its
// verified models when there are any, else its models; first occurrence
// wins.
std::vector<std::string> collect_usable_models(std::span<const ProviderInfo> providers);

// The `/models` listing (no final LF).
std::string render_model_list(std::span<const ProviderInfo> providers, std::string_view current_model);

}  // namespace kestrune::term
