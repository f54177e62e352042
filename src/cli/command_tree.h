// The command tree as data.
//
// A `Command` node declares a command's names, texts, arguments and nested
// subcommands; an `Arg` declares one argument. The parser (parser.h), the
// help pages, usage errors and the version line all read this one
// declaration, so adding a command or an option means adding a node here and
// nothing else in the parser.
//
// Conventions every node follows (the builders apply them):
//   * a long flag is "--" and the id with '_' turned into '-';
//   * a value name is the id in upper case;
//   * an argument without a flag is positional, numbered in declaration order;
//   * a value comes from the command line, else the environment variable,
//     else the default; env values and defaults are split, parsed and
//     range-checked exactly like typed values;
//   * conflicts count command-line occurrences only;
//   * no abbreviations: names and flags match in full.
//
// Nodes are plain values: building a tree allocates and never fails. The tree
// is not shared between threads while it is being built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::cli {

// How an argument takes values.
enum class ArgKind {
  Value,   // exactly one value per occurrence, at most one occurrence
  List,    // one value per occurrence, any number of occurrences
  Switch,  // no value; false when absent, true when given once
};

// The type a value is parsed into. Each maps to one C++ type (value_type.h
// of the matches: std::string, bool, uint16_t, uint32_t, int32_t, uint64_t,
// double).
enum class ValueType {
  Text,    // any text            -> std::string
  Choice,  // one of `choices()`  -> std::string
  Bool,    // switches            -> bool
  U16,     // 0..=65535           -> uint16_t
  U32,     // 0..=4294967295      -> uint32_t
  I32,     // signed 32-bit       -> int32_t
  U64,     // 0..=2^64-1          -> uint64_t
  Usize,   // machine word        -> uint64_t
  F64,     // decimal float       -> double
};

std::string_view value_type_name(ValueType t);

class Arg {
 public:
  // `--id <ID>`: one optional text value.
  static Arg option(std::string id);
  // `--id <ID>` given any number of times; see delimiter().
  static Arg list(std::string id);
  // `--id`: a switch.
  static Arg flag(std::string id);
  // `<ID>`: positional, one value.
  static Arg positional(std::string id);

  // Builders; each returns *this for chaining.
  Arg& long_flag(std::string flag);  // "--in" instead of "--input"
  Arg& value_name(std::string name);
  Arg& help(std::string text);
  Arg& required();
  Arg& global();
  Arg& default_value(std::string text);
  Arg& env(std::string variable);
  Arg& delimiter(char c);
  Arg& conflicts_with(std::string other_id);
  Arg& type(ValueType t);
  Arg& choices(std::vector<std::string> names);  // sets ValueType::Choice
  // The value may be left out; then `missing` is the value.
  Arg& optional_value(std::string missing);

  const std::string& id() const { return id_; }
  // Empty for a positional.
  const std::string& flag_name() const { return flag_; }
  const std::string& value_name_text() const { return value_name_; }
  const std::string& help_text() const { return help_; }
  ArgKind kind() const { return kind_; }
  ValueType value_type() const { return type_; }
  bool is_positional() const { return flag_.empty(); }
  bool is_required() const { return required_; }
  bool is_global() const { return global_; }
  const std::optional<std::string>& default_text() const { return default_; }
  const std::string& env_var() const { return env_; }
  std::optional<char> value_delimiter() const { return delimiter_; }
  const std::vector<std::string>& conflicts() const { return conflicts_; }
  const std::vector<std::string>& choice_names() const { return choices_; }
  const std::optional<std::string>& missing_value() const { return missing_; }

  // "--port <PORT>", "--mock", "--restore-db [<RESTORE_DB>]", "<TASK_ID>".
  std::string display() const;

 private:
  Arg(std::string id, ArgKind kind, bool positional);

  std::string id_;
  std::string flag_;
  std::string value_name_;
  std::string help_;
  ArgKind kind_ = ArgKind::Value;
  ValueType type_ = ValueType::Text;
  bool required_ = false;
  bool global_ = false;
  std::optional<std::string> default_;
  std::string env_;
  std::optional<char> delimiter_;
  std::vector<std::string> conflicts_;
  std::vector<std::string> choices_;
  std::optional<std::string> missing_;
};

struct Alias {
  std::string name;
  bool visible = true;
};

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);
  // The about, a blank line and further paragraphs; shown by --help.
  Command& long_about(std::string text);
  Command& version(std::string text);
  Command& alias(std::string name, bool visible = true);
  Command& arg(Arg a);
  Command& subcommand(Command c);
  // The command only names a family: invoked with nothing after its name it
  // prints its help as a usage error; with options but no subcommand it is a
  // usage error naming the missing subcommand.
  Command& subcommand_required();
  // Accepted but not listed in the parent's help.
  Command& hidden();

  const std::string& name() const { return name_; }
  const std::string& about_text() const { return about_; }
  // The long about when there is one, else the about.
  const std::string& long_about_text() const { return long_about_.empty() ? about_ : long_about_; }
  bool has_long_about() const { return !long_about_.empty(); }
  const std::string& version_text() const { return version_; }
  const std::vector<Alias>& aliases() const { return aliases_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }
  bool is_subcommand_required() const { return subcommand_required_; }
  bool is_hidden() const { return hidden_; }

  // The subcommand called `name` or having it as an alias; exact match only.
  const Command* find_subcommand(std::string_view name) const;
  Command* find_subcommand(std::string_view name);
  const Arg* find_arg(std::string_view id) const;
  // Positional arguments in position order.
  std::vector<const Arg*> positionals() const;

 private:
  std::string name_;
  std::string about_;
  std::string long_about_;
  std::string version_;
  std::vector<Alias> aliases_;
  std::vector<Arg> args_;
  std::vector<Command> subcommands_;
  bool subcommand_required_ = false;
  bool hidden_ = false;
};

// A numeric default rendered to decimal text once per process and shared by
// every later construction of the tree (thread-safe one-time initialisation).
template <auto N>
const std::string& rendered_default() {
  static const std::string text = std::to_string(N);
  return text;
}

}  // namespace kestrune::cli
