/*
 * Implements the building and lookup side of the declarative command tree. Arg's private
 * constructor derives the flag, value name and switch type from the id, and each fluent setter
 * overwrites one field. Command finds subcommands, arguments and positionals by scanning its
 * vectors in order.
 */
#include "cli/command_tree.h"

#include <algorithm>
#include <cctype>

namespace kestrune::cli {

std::string_view value_type_name(ValueType t) {
  switch (t) {
    case ValueType::Text: return "text";
    case ValueType::Choice: return "choice";
    case ValueType::Bool: return "bool";
    case ValueType::U16: return "u16";
    case ValueType::U32: return "u32";
    case ValueType::I32: return "i32";
    case ValueType::U64: return "u64";
    case ValueType::Usize: return "usize";
    case ValueType::F64: return "f64";
  }
  // Reached only when t holds a value outside the enumerators, such as one cast from an integer.
  return "?";
}

namespace {

std::string flag_for(const std::string& id) {
  // Example: id "ollama_url" becomes "--ollama-url"; only underscores change and the case is kept.
  std::string f = "--" + id;
  std::replace(f.begin(), f.end(), '_', '-');
  return f;
}

std::string upper(const std::string& id) {
  std::string u = id;
  // The cast to unsigned char keeps toupper defined for bytes above 127; for example, "task_id"
  // becomes "TASK_ID".
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

}  // namespace

Arg::Arg(std::string id, ArgKind kind, bool positional)
    : id_(std::move(id)), kind_(kind) {
  // A positional keeps an empty flag, which is exactly what is_positional tests.
  if (!positional) flag_ = flag_for(id_);
  if (kind_ != ArgKind::Switch) value_name_ = upper(id_);
  // Switches are typed Bool here; other kinds keep the Text default until type() or choices()
  // changes it.
  if (kind_ == ArgKind::Switch) type_ = ValueType::Bool;
}

Arg Arg::option(std::string id) { return Arg(std::move(id), ArgKind::Value, false); }
Arg Arg::list(std::string id) { return Arg(std::move(id), ArgKind::List, false); }
Arg Arg::flag(std::string id) { return Arg(std::move(id), ArgKind::Switch, false); }
Arg Arg::positional(std::string id) { return Arg(std::move(id), ArgKind::Value, true); }

Arg& Arg::long_flag(std::string flag) {
  // This replaces the derived flag; an empty string here would make the argument count as
  // positional.
  flag_ = std::move(flag);
  return *this;
}
Arg& Arg::value_name(std::string name) {
  value_name_ = std::move(name);
  return *this;
}
Arg& Arg::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Arg& Arg::required() {
  required_ = true;
  return *this;
}
Arg& Arg::global() {
  global_ = true;
  return *this;
}
Arg& Arg::default_value(std::string text) {
  default_ = std::move(text);
  return *this;
}
Arg& Arg::env(std::string variable) {
  env_ = std::move(variable);
  return *this;
}
Arg& Arg::delimiter(char c) {
  delimiter_ = c;
  return *this;
}
Arg& Arg::conflicts_with(std::string other_id) {
  // Duplicates are kept, since each call appends another id.
  conflicts_.push_back(std::move(other_id));
  return *this;
}
Arg& Arg::type(ValueType t) {
  type_ = t;
  return *this;
}
Arg& Arg::choices(std::vector<std::string> names) {
  // Setting choices also forces the type to Choice, overriding any earlier type() call.
  type_ = ValueType::Choice;
  choices_ = std::move(names);
  return *this;
}
Arg& Arg::optional_value(std::string missing) {
  missing_ = std::move(missing);
  return *this;
}

std::string Arg::display() const {
  // Example: a required positional "task_id" shows "<TASK_ID>", an optional one "[TASK_ID]".
  if (is_positional()) return required_ ? "<" + value_name_ + ">" : "[" + value_name_ + "]";
  if (kind_ == ArgKind::Switch) return flag_;
  if (missing_) return flag_ + " [<" + value_name_ + ">]";
  return flag_ + " <" + value_name_ + ">";
}

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}
Command& Command::long_about(std::string text) {
  long_about_ = std::move(text);
  return *this;
}
Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}
Command& Command::alias(std::string name, bool visible) {
  aliases_.push_back({std::move(name), visible});
  return *this;
}
Command& Command::arg(Arg a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::subcommand(Command c) {
  subcommands_.push_back(std::move(c));
  return *this;
}
Command& Command::subcommand_required() {
  subcommand_required_ = true;
  return *this;
}
Command& Command::hidden() {
  hidden_ = true;
  return *this;
}

const Command* Command::find_subcommand(std::string_view name) const {
  // Children are scanned in declaration order, each name before its aliases, and the first match
  // wins. Hidden commands and invisible aliases are matched too.
  for (const auto& c : subcommands_) {
    if (c.name_ == name) return &c;
    for (const auto& a : c.aliases_) {
      if (a.name == name) return &c;
    }
  }
  return nullptr;
}

Command* Command::find_subcommand(std::string_view name) {
  // Reuses the const search and casts the constness away again, which is valid because this object
  // is non-const.
  return const_cast<Command*>(static_cast<const Command*>(this)->find_subcommand(name));
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args_) {
    if (a.id() == id) return &a;
  }
  return nullptr;
}

std::vector<const Arg*> Command::positionals() const {
  std::vector<const Arg*> out;
  for (const auto& a : args_) {
    if (a.is_positional()) out.push_back(&a);
  }
  return out;
}

}  // namespace kestrune::cli
