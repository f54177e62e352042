// Parsing a command line against the command tree (command_tree.h).
//
// `parse_command_line` either yields the matches of the chosen path of
// commands or a finished outcome: help or version text (status 0), or a
// usage error with the usage of the command concerned (status 2). It never
// prints and never ends the process itself; the entry does both.
//
// Matches hand values over by argument id. The typed reads (`take_one`,
// `take_all`) move values out and check that the id was declared with the
// type asked for; a mismatch is a defect of the program and throws
// std::logic_error ("Mismatch between definition and access of `id`. ...").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/command_tree.h"

namespace kestrune::cli {

// Where an argument's values came from.
enum class ValueSource { CommandLine, Environment, Default };

using Value = std::variant<std::string, bool, uint16_t, uint32_t, int32_t, uint64_t, double>;

class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  // True when the argument has values (from any source).
  bool contains(std::string_view id) const;
  std::optional<ValueSource> source(std::string_view id) const;

  // One value of type T, moved out; nullopt when the argument has none.
  template <typename T>
  std::optional<T> take_one(std::string_view id);
  // Every value of type T in command-line order, moved out; empty when none.
  template <typename T>
  std::vector<T> take_all(std::string_view id);

  // The nested subcommand's canonical name and matches, moved out.
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand();
  const std::string& subcommand_name() const { return subcommand_name_; }
  const ArgMatches* subcommand_matches() const { return subcommand_.get(); }

 private:
  friend class Parser;
  struct Entry {
    ValueType type;
    ValueSource source;
    std::vector<Value> values;
  };
  Entry* entry_for_take(std::string_view id, ValueType expected_family);
  template <typename T>
  static ValueType family();

  std::map<std::string, Entry, std::less<>> args_;
  std::string subcommand_name_;
  std::unique_ptr<ArgMatches> subcommand_;
};

// The process's view of its environment at parse time.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_environment();

// Help, version or a usage error: what to print and the exit status.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

using ParseOutcome = std::variant<ArgMatches, ParseExit>;

// `argv[0]` names the program; its last path component is the name usage
// lines show. `root` must outlive the call only.
ParseOutcome parse_command_line(const Command& root, const std::vector<std::string>& argv,
                                const EnvLookup& env = process_environment());

// A usage error rendered against `root` ("error: ...", the root's usage and
// a pointer to --help), for errors found after parsing.
std::string render_usage_error(const Command& root, std::string_view bin_name,
                               std::string_view message);

// The program name usage lines show for an argv[0].
std::string bin_name_of(std::string_view argv0);

// ---- implementation of the typed reads ----

template <typename T>
ValueType ArgMatches::family() {
  if constexpr (std::is_same_v<T, std::string>) return ValueType::Text;
  else if constexpr (std::is_same_v<T, bool>) return ValueType::Bool;
  else if constexpr (std::is_same_v<T, uint16_t>) return ValueType::U16;
  else if constexpr (std::is_same_v<T, uint32_t>) return ValueType::U32;
  else if constexpr (std::is_same_v<T, int32_t>) return ValueType::I32;
  else if constexpr (std::is_same_v<T, uint64_t>) return ValueType::U64;
  else if constexpr (std::is_same_v<T, double>) return ValueType::F64;
  else static_assert(sizeof(T) == 0, "no value type maps to this C++ type");
}

template <typename T>
std::optional<T> ArgMatches::take_one(std::string_view id) {
  Entry* e = entry_for_take(id, family<T>());
  if (e == nullptr || e->values.empty()) return std::nullopt;
  T v = std::move(std::get<T>(e->values.front()));
  e->values.erase(e->values.begin());
  return v;
}

template <typename T>
std::vector<T> ArgMatches::take_all(std::string_view id) {
  Entry* e = entry_for_take(id, family<T>());
  std::vector<T> out;
  if (e == nullptr) return out;
  out.reserve(e->values.size());
  for (auto& v : e->values) out.push_back(std::move(std::get<T>(v)));
  e->values.clear();
  return out;
}

}  // namespace kestrune::cli
