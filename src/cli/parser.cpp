/*
 * Parses a command line against declarative Command and Arg definitions into a tree of ArgMatches,
 * or into a ParseExit carrying an exit code with help, version or usage-error text. Parser walks
 * argv once, keeping a stack of Levels, one per command entered; each Level points at the
 * ArgMatches that receives its values. Long flags are looked up on the current command, then among
 * the global flags of enclosing commands, and are recorded on the level that declares them. After
 * the walk, finish fills values from the environment and defaults, then checks conflicts, the
 * required subcommand and required arguments, in that order. Typed values are parsed as they are
 * recorded.
 */
#include "cli/parser.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "cli/help.h"

namespace kestrune::cli {

// ---- ArgMatches ----

bool ArgMatches::contains(std::string_view id) const {
  auto it = args_.find(id);
  // A declared argument with no values reads as absent.
  return it != args_.end() && !it->second.values.empty();
}

std::optional<ValueSource> ArgMatches::source(std::string_view id) const {
  auto it = args_.find(id);
  // The source is reported only when the argument holds values, so an empty entry left at Default
  // gives nothing.
  if (it == args_.end() || it->second.values.empty()) return std::nullopt;
  return it->second.source;
}

namespace {

// Choice values are texts, machine-word values 64-bit: the C++ type decides.
ValueType storage_family(ValueType t) {
  // Example: a Usize argument can be taken as U64, but taking it as Text fails in entry_for_take.
  switch (t) {
    case ValueType::Choice: return ValueType::Text;
    case ValueType::Usize: return ValueType::U64;
    default: return t;
  }
}

}  // namespace

ArgMatches::Entry* ArgMatches::entry_for_take(std::string_view id, ValueType expected_family) {
  auto it = args_.find(id);
  // Both throws are std::logic_error because a wrong id or type is a mistake in the program's own
  // reads, not in the user's input.
  if (it == args_.end()) {
    throw std::logic_error(fmt::format("`{}` is not an id of an argument of this command", id));
  }
  if (storage_family(it->second.type) != expected_family) {
    throw std::logic_error(fmt::format(
        "Mismatch between definition and access of `{}`. Could not downcast to {}, need to "
        "downcast to {}",
        id, value_type_name(expected_family), value_type_name(storage_family(it->second.type))));
  }
  return &it->second;
}

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
  // The subcommand is moved out and cleared, so a second call returns nothing.
  if (!subcommand_) return std::nullopt;
  std::pair<std::string, ArgMatches> out{std::move(subcommand_name_), std::move(*subcommand_)};
  subcommand_.reset();
  subcommand_name_.clear();
  return out;
}

// ---- environment ----

EnvLookup process_environment() {
  // The lookup reads the process environment afresh on every call.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string bin_name_of(std::string_view argv0) {
  auto slash = argv0.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  // "/usr/bin/kestrune-dev" gives "kestrune-dev"; a name ending in '/' gives an empty tail, so
  // "kestrune" is used.
  return name.empty() ? std::string("kestrune") : std::string(name);
}

namespace {

std::string usage_error_text(const CommandPath& path, std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     render_usage(path));
}

// ---- value parsing ----

struct Parsed {
  std::optional<Value> value;
  std::string error;  // reason, when value is empty
};

template <typename T>
Parsed parse_integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is handled here, so only ASCII digits remain to check: spaces, hex prefixes and inner
  // signs are all rejected.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  for (char c : digits) {
    if (c < '0' || c > '9') return {std::nullopt, "invalid digit found in string"};
  }
  // Any negative text for an unsigned type, even "-0", gets the same message as a bad digit.
  if (negative && !std::is_signed_v<T>) return {std::nullopt, "invalid digit found in string"};
  // Parse wide, then range-check, so the message can name the range.
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  Wide wide = 0;
  std::string signed_text;
  if (negative) signed_text += '-';
  signed_text += digits;
  auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), wide);
  const std::string range = fmt::format("{}..={}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  // Too wide even for 64 bits: the message quotes the text as given, sign included.
  if (ec == std::errc::result_out_of_range) {
    return {std::nullopt, fmt::format("{} is not in {}", text, range)};
  }
  if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) {
    return {std::nullopt, "invalid digit found in string"};
  }
  // A value that fits 64 bits but not T names the range, e.g. U16 "70000" gives "70000 is not in
  // 0..=65535".
  if (wide < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      wide > static_cast<Wide>(std::numeric_limits<T>::max())) {
    return {std::nullopt, fmt::format("{} is not in {}", signed_text, range)};
  }
  return {Value(static_cast<T>(wide)), {}};
}

Parsed parse_float(std::string_view text) {
  std::string_view t = text;
  // std::from_chars does not accept a leading '+', so one is stripped by hand; a second one is
  // rejected.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return {std::nullopt, "invalid float literal"};
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  // Trailing characters fail the parse, so "1.5x" is an invalid float literal.
  if (ec != std::errc() || ptr != t.data() + t.size()) return {std::nullopt, "invalid float literal"};
  return {Value(d), {}};
}

Parsed parse_typed(const Arg& a, std::string_view text) {
  switch (a.value_type()) {
    case ValueType::Text: return {Value(std::string(text)), {}};
    case ValueType::Choice: {
      // Choices must match exactly; the error lists every allowed name in declaration order.
      for (const auto& c : a.choice_names()) {
        if (c == text) return {Value(std::string(text)), {}};
      }
      std::string list;
      for (const auto& c : a.choice_names()) list += (list.empty() ? "" : ", ") + c;
      return {std::nullopt, "possible values: " + list};
    }
    // Bool values are always true whatever the text; only a switch that is not given gets false,
    // in fill_missing.
    case ValueType::Bool: return {Value(true), {}};
    case ValueType::U16: return parse_integer<uint16_t>(text);
    case ValueType::U32: return parse_integer<uint32_t>(text);
    case ValueType::I32: return parse_integer<int32_t>(text);
    case ValueType::U64:
    case ValueType::Usize: return parse_integer<uint64_t>(text);
    case ValueType::F64: return parse_float(text);
  }
  // Reached only for a ValueType value outside the enumerators handled above.
  return {std::nullopt, "unsupported value type"};
}

std::vector<std::string_view> split_value(const Arg& a, std::string_view text) {
  std::vector<std::string_view> parts;
  if (!a.value_delimiter()) {
    parts.push_back(text);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    // Every delimiter splits and empty parts are kept: with ',' the text "a,,b" gives "a", "" and
    // "b", and "" gives one empty part.
    size_t pos = text.find(*a.value_delimiter(), start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// A lone "-" is a plain word; anything else starting with '-' counts as a flag, including "-5", so
// a negative number is never taken as a following flag value.
bool looks_like_flag(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

}  // namespace

// ---- the parser ----

class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& argv, const EnvLookup& env)
      : argv_(argv), env_(env) {
    bin_name_ = bin_name_of(argv.empty() ? std::string_view() : std::string_view(argv.front()));
    // The root level writes straight into root_matches_, which run returns.
    levels_.push_back(Level{&root, &root_matches_});
    declare(levels_.back());
  }

  ParseOutcome run() {
    // pos_ is a member because occurrence and help_subcommand consume further words themselves.
    for (pos_ = 1; pos_ < argv_.size(); ++pos_) {
      const std::string& word = argv_[pos_];
      Level& level = levels_.back();
      // Every word counts for the current level, including "--"; finish uses zero words to tell a
      // bare command from one given arguments.
      ++level.words;
      std::optional<ParseExit> exit;
      // Only the first "--" is special; after it every word, even "--" or "--x", is handled as a
      // plain word.
      if (!after_double_dash_ && word == "--") {
        after_double_dash_ = true;
        continue;
      }
      // A word of exactly "--" never gets here before the first "--"; longer words with that
      // prefix are long flags.
      if (!after_double_dash_ && word.size() > 2 && word.compare(0, 2, "--") == 0) {
        exit = long_flag(word);
      } else if (!after_double_dash_ && looks_like_flag(word)) {
        exit = short_flag(word);
      } else {
        exit = plain_word(word);
      }
      if (exit) return std::move(*exit);
    }
    if (auto exit = finish()) return std::move(*exit);
    return std::move(root_matches_);
  }

 private:
  struct Level {
    Level(const Command* c, ArgMatches* m) : cmd(c), matches(m) {}
    const Command* cmd;
    // Levels pushed by help_subcommand have null matches; fill_missing skips them.
    ArgMatches* matches;  // null while only a help path is being walked
    size_t words = 0;  // words seen after this command's name
    size_t next_positional = 0;
    // Only command-line occurrences are counted; environment and default values leave this map
    // untouched.
    std::map<std::string, size_t, std::less<>> occurrences;  // command-line occurrences by id
  };

  // Every declared argument gets an entry, so a typed read of an undeclared
  // id can be told apart from an argument that simply has no value.
  static void declare(Level& level) {
    for (const auto& a : level.cmd->args()) {
      // Each declared argument starts with Default source and no values, so contains reports it
      // absent until it is filled.
      level.matches->args_[a.id()] = ArgMatches::Entry{a.value_type(), ValueSource::Default, {}};
    }
  }

  CommandPath path() const {
    // The path includes help-only levels, so help and usage text name the full command chain.
    CommandPath p{bin_name_, {}};
    for (const auto& l : levels_) p.commands.push_back(l.cmd);
    return p;
  }

  ParseExit usage_error(std::string_view message) const {
    return ParseExit{2, {}, usage_error_text(path(), message)};
  }

  // Finds a flag on the current command, else a global of a command above.
  std::pair<const Arg*, Level*> find_flag(std::string_view flag) {
    for (const auto& a : levels_.back().cmd->args()) {
      // Positional arguments are never matched as flags on the current command; on enclosing
      // commands only global flags match.
      if (!a.is_positional() && a.flag_name() == flag) return {&a, &levels_.back()};
    }
    // Walks from the nearest enclosing command out to the root: with three levels it visits index
    // 1, then 0.
    for (size_t i = levels_.size() - 1; i-- > 0;) {
      for (const auto& a : levels_[i].cmd->args()) {
        if (a.is_global() && a.flag_name() == flag) return {&a, &levels_[i]};
      }
    }
    return {nullptr, nullptr};
  }

  std::optional<ParseExit> long_flag(const std::string& word) {
    // Split at the first '=', so "--name=a=b" carries "a=b" and "--name=" an empty value.
    auto eq = word.find('=');
    std::string_view flag = std::string_view(word).substr(0, eq);
    std::optional<std::string_view> inline_value;
    if (eq != std::string::npos) inline_value = std::string_view(word).substr(eq + 1);

    auto [arg, owner] = find_flag(flag);
    if (arg == nullptr) {
      // --help and --version are handled only when no argument claims the name; with an inline
      // value they are unknown arguments.
      if (flag == "--help" && !inline_value) return help(true);
      if (flag == "--version" && !inline_value && !levels_.back().cmd->version_text().empty()) {
        // Offered only when the current command has version text, yet the root command's version
        // is printed.
        return ParseExit{0, render_version(*levels_.front().cmd), {}};
      }
      return usage_error(fmt::format("unexpected argument '{}' found", word));
    }
    return occurrence(*arg, *owner, inline_value);
  }

  std::optional<ParseExit> short_flag(const std::string& word) {
    // Only -h and -V are recognised short words; every other one, bundles included, is an
    // unexpected argument.
    if (word == "-h") return help(false);
    if (word == "-V" && !levels_.back().cmd->version_text().empty()) {
      return ParseExit{0, render_version(*levels_.front().cmd), {}};
    }
    return usage_error(fmt::format("unexpected argument '{}' found", word));
  }

  ParseExit help(bool long_form) const { return ParseExit{0, render_help(path(), long_form), {}}; }

  // One occurrence of a flag; takes its value from `inline_value` or the
  // next word.
  std::optional<ParseExit> occurrence(const Arg& a, Level& owner,
                                      std::optional<std::string_view> inline_value) {
    // The count lives on the owning level, so a global flag given once at the root and again under
    // a subcommand is still a repeat.
    size_t& count = owner.occurrences[a.id()];
    if (count > 0 && a.kind() != ArgKind::List) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", a.display()));
    }
    ++count;
    auto& entry = owner.matches->args_[a.id()];
    entry.source = ValueSource::CommandLine;
    if (a.kind() == ArgKind::Switch) {
      // Switches take no value, so "--verbose=true" is a usage error.
      if (inline_value) {
        return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                       *inline_value, a.flag_name()));
      }
      entry.values.assign(1, Value(true));
      return std::nullopt;
    }
    std::string_view text;
    if (inline_value) {
      text = *inline_value;
    } else if (pos_ + 1 < argv_.size() && !looks_like_flag(argv_[pos_ + 1])) {
      ++pos_;
      ++levels_.back().words;
      text = argv_[pos_];
    } else if (a.missing_value()) {
      // The argument's missing-value text is used when nothing follows, as for a trailing
      // "--level".
      text = *a.missing_value();
    } else {
      return usage_error(fmt::format("a value is required for '{}' but none was supplied", a.display()));
    }
    return record(a, entry, text);
  }

  std::optional<ParseExit> record(const Arg& a, ArgMatches::Entry& entry, std::string_view text) {
    // Values append, so repeated List occurrences accumulate; a delimited value adds one entry per
    // part, stopping at the first bad part.
    for (std::string_view part : split_value(a, text)) {
      Parsed p = parse_typed(a, part);
      if (!p.value) {
        return usage_error(fmt::format("invalid value '{}' for '{}': {}", part, a.display(), p.error));
      }
      entry.values.push_back(std::move(*p.value));
    }
    return std::nullopt;
  }

  std::optional<ParseExit> plain_word(const std::string& word) {
    Level& level = levels_.back();
    const Command& cmd = *level.cmd;
    // Subcommand names are tried before positionals and never after "--", so a word equal to a
    // subcommand name is not taken as a positional there.
    if (!after_double_dash_ && !cmd.subcommands().empty()) {
      if (const Command* sub = cmd.find_subcommand(word)) {
        level.matches->subcommand_name_ = sub->name();
        level.matches->subcommand_ = std::make_unique<ArgMatches>();
        levels_.push_back(Level{sub, level.matches->subcommand_.get()});
        declare(levels_.back());
        return std::nullopt;
      }
      // "help" is special only on commands with subcommands and only when no subcommand of that
      // name exists.
      if (word == "help") return help_subcommand();
    }
    auto positionals = cmd.positionals();
    if (level.next_positional < positionals.size()) {
      // Positionals take one word each, in declaration order; a word beyond the last one is an
      // error.
      const Arg& a = *positionals[level.next_positional++];
      level.occurrences[a.id()] = 1;
      auto& entry = level.matches->args_[a.id()];
      entry.source = ValueSource::CommandLine;
      return record(a, entry, word);
    }
    if (!cmd.subcommands().empty()) {
      return usage_error(fmt::format("unrecognized subcommand '{}'", word));
    }
    return usage_error(fmt::format("unexpected argument '{}' found", word));
  }

  // `help [NAME...]`: the long help of the command so named.
  std::optional<ParseExit> help_subcommand() {
    // Every remaining word must name a nested subcommand, as in "help pack validate"; the deepest
    // one's long help is shown.
    for (++pos_; pos_ < argv_.size(); ++pos_) {
      const Command* sub = levels_.back().cmd->find_subcommand(argv_[pos_]);
      if (sub == nullptr) return usage_error(fmt::format("unrecognized subcommand '{}'", argv_[pos_]));
      levels_.push_back(Level{sub, nullptr});
    }
    return help(true);
  }

  // Environment values and defaults, then the checks that need the whole line.
  std::optional<ParseExit> finish() {
    // Values are filled at every level first, so the required-argument check below sees
    // environment and default values too.
    for (auto& level : levels_) {
      if (auto exit = fill_missing(level)) return exit;
    }
    for (auto& level : levels_) {
      for (const auto& a : level.cmd->args()) {
        // Conflicts are checked only between arguments given on the command line at the same
        // level; environment and default values never conflict.
        if (!level.occurrences.count(a.id())) continue;
        for (const auto& other_id : a.conflicts()) {
          const Arg* other = level.cmd->find_arg(other_id);
          if (other != nullptr && level.occurrences.count(other_id)) {
            return usage_error(
                fmt::format("the argument '{}' cannot be used with '{}'", a.display(), other->display()));
          }
        }
      }
    }
    const Level& last = levels_.back();
    if (last.cmd->is_subcommand_required() && !last.matches->subcommand_) {
      // A command that needs a subcommand but got no words shows its short help with exit code 2
      // instead of an error message.
      if (last.words == 0) return ParseExit{2, {}, render_help(path(), false)};
      std::string names;
      for (const auto& s : last.cmd->subcommands()) {
        // Hidden subcommands are left out of the list, and "help" is always appended last.
        if (!s.is_hidden()) names += s.name() + ", ";
      }
      names += "help";
      std::string cmd_path = bin_name_;
      // The names skip the root command, so the text reads like "kestrune pack".
      for (size_t i = 1; i < levels_.size(); ++i) cmd_path += " " + levels_[i].cmd->name();
      return usage_error(fmt::format(
          "'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", cmd_path, names));
    }
    for (auto& level : levels_) {
      std::string missing;
      for (const auto& a : level.cmd->args()) {
        // All missing required arguments of the first level that has any are listed together, one
        // per indented line.
        if (a.is_required() && !level.matches->contains(a.id())) missing += "\n  " + a.display();
      }
      if (!missing.empty()) {
        return usage_error("the following required arguments were not provided:" + missing);
      }
    }
    return std::nullopt;
  }

  std::optional<ParseExit> fill_missing(Level& level) {
    // Levels walked only for help have no matches to fill.
    if (level.matches == nullptr) return std::nullopt;
    for (const auto& a : level.cmd->args()) {
      if (level.occurrences.count(a.id())) continue;
      auto& entry = level.matches->args_[a.id()];
      if (a.kind() == ArgKind::Switch) {
        entry.source = ValueSource::Default;
        // A switch not given is always false, never read from the environment.
        entry.values.assign(1, Value(false));
        continue;
      }
      std::optional<std::string> env_value;
      if (!a.env_var().empty()) env_value = env_(a.env_var());
      // An environment value beats the default and is split and type-checked like a command-line
      // value, so a bad one is a usage error; with neither, the entry keeps no values.
      if (env_value) {
        entry.source = ValueSource::Environment;
        if (auto exit = record(a, entry, *env_value)) return exit;
      } else if (a.default_text()) {
        entry.source = ValueSource::Default;
        if (auto exit = record(a, entry, *a.default_text())) return exit;
      }
    }
    return std::nullopt;
  }

  // argv_ and env_ are references to the caller's objects, so a Parser must not outlive the
  // arguments it was built from.
  const std::vector<std::string>& argv_;
  const EnvLookup& env_;
  std::string bin_name_;
  ArgMatches root_matches_;
  // Levels hold pointers into root_matches_ and into heap-held subcommand matches, so a Parser is
  // used where it was constructed and not copied.
  std::vector<Level> levels_;
  // Index 0 is the program name, used only for bin_name_.
  size_t pos_ = 1;
  bool after_double_dash_ = false;
};

ParseOutcome parse_command_line(const Command& root, const std::vector<std::string>& argv,
                                const EnvLookup& env) {
  return Parser(root, argv, env).run();
}

std::string render_usage_error(const Command& root, std::string_view bin_name,
                               std::string_view message) {
  // The path holds only the root command, so the usage line shown is the root's.
  return usage_error_text(CommandPath{std::string(bin_name), {&root}}, message);
}

}  // namespace kestrune::cli
