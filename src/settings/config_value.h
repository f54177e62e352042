// The configuration value tree and the conversions that turn its nodes into
// typed fields.
//
// The loader merges its layers (built-in defaults, the YAML file, the
// environment) into one `ConfigValue`; the section readers of settings.h then
// walk it. Reading is lenient in shape and strict in type: keys that name no
// field are ignored, absent fields take their defaults, and a value of the
// wrong kind or out of range fails the whole load with a `ConfigError` that
// names the key path, what was expected and where the value came from.
//
// Secrets: a value found under a secret-bearing key (the `auth` and `audit`
// sections, the scheduler sinks, any key that names a password, token, secret
// or key) is never written into an error; the error says that it hid it.
//
// Everything here is a plain value; no function keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/error.h"
#include "types/json.h"

namespace kestrune::settings {

using Int128 = __int128;
using UInt128 = unsigned __int128;

std::string int128_to_string(Int128 v);
std::string uint128_to_string(UInt128 v);

// Where a value came from: a configuration file (its path) or the
// environment. Shown in errors as " in <origin>".
class Origin {
 public:
  Origin() = default;
  static Origin file(std::string path);
  static Origin environment();

  bool known() const { return text_ != nullptr; }
  // "/etc/kestrune.yaml", or "the environment".
  const std::string& text() const;

  bool operator==(const Origin& other) const;

 private:
  std::shared_ptr<const std::string> text_;
};

// A dotted key path from the root: "server.port", "scheduler.file_watch.routes[0].path".
class KeyPath {
 public:
  KeyPath() = default;
  KeyPath key(std::string_view k) const;
  KeyPath index(size_t i) const;

  bool empty() const { return segments_.empty(); }
  std::string text() const;
  // The first segment (the section), or empty.
  std::string_view section() const;
  // True when any value under this path may be a secret (see the header
  // comment); errors then hide the value they found.
  bool holds_secret() const;

 private:
  struct Segment {
    std::string key;
    std::optional<size_t> index;
  };
  std::vector<Segment> segments_;
};

class ConfigValue {
 public:
  enum class Kind { Null, Boolean, Signed, Unsigned, Float, Text, Table, List };
  // Tables hold each key once; their order carries no meaning (kept sorted so
  // that reading and error reporting are deterministic).
  using Table = std::map<std::string, ConfigValue, std::less<>>;
  using List = std::vector<ConfigValue>;

  ConfigValue() = default;  // null
  static ConfigValue null(Origin origin = {});
  static ConfigValue boolean(bool v, Origin origin = {});
  // Integers that fit 64 bits are normalised to Unsigned when non-negative.
  static ConfigValue integer(Int128 v, Origin origin = {});
  static ConfigValue unsigned_integer(UInt128 v, Origin origin = {});
  static ConfigValue floating(double v, Origin origin = {});
  static ConfigValue text(std::string v, Origin origin = {});
  static ConfigValue table(Table v = {}, Origin origin = {});
  static ConfigValue list(List v = {}, Origin origin = {});

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_table() const { return kind() == Kind::Table; }

  bool as_boolean() const { return std::get<bool>(data_); }
  Int128 as_signed() const { return std::get<Int128>(data_); }
  UInt128 as_unsigned() const { return std::get<UInt128>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_text() const { return std::get<std::string>(data_); }
  const Table& as_table() const { return std::get<Table>(data_); }
  Table& as_table() { return std::get<Table>(data_); }
  const List& as_list() const { return std::get<List>(data_); }
  List& as_list() { return std::get<List>(data_); }

  // The entry under `key` of a table, or nullptr (also when not a table).
  const ConfigValue* find(std::string_view key) const;

  const Origin& origin() const { return origin_; }
  void set_origin(Origin origin) { origin_ = std::move(origin); }

  // How an error names this value: `string "x"`, `integer `5``, `floating
  // point `1.5``, `boolean `true``, `unit value`, `map`, `sequence`.
  std::string describe() const;

  // Structural equality; origins are not compared.
  bool operator==(const ConfigValue& other) const { return data_ == other.data_; }

 private:
  std::variant<std::monostate, bool, Int128, UInt128, double, std::string, Table, List> data_;
  Origin origin_;
};

// Deep merge of `overlay` into `base`: two tables merge key by key, anything
// else in `overlay` replaces what `base` holds at that place.
void merge_into(ConfigValue& base, ConfigValue overlay);

// Sets `value` at the key path `keys` under `root`, creating tables on the
// way and replacing whatever non-table value stands where one is needed.
void set_path(ConfigValue& root, const std::vector<std::string>& keys, ConfigValue value);

// The loader's error. `what()` is the full text a caller prefixes with its
// own context ("load config: ").
class ConfigError : public types::Error {
 public:
  enum class Kind {
    NotFound,       // a required field or section is missing
    InvalidType,    // a value of the wrong kind
    InvalidValue,   // a value of the right kind out of range
    Message,        // unknown variant, invalid length, JSON range...
    FileNotFound,   // no configuration file under the path or its siblings
    FileFormat,     // a file whose extension is not yaml or yml
    FileRead,       // the file could not be read, is not UTF-8, or is bad YAML
    Environment,    // an environment variable whose value is not Unicode
  };

  static ConfigError not_found(const KeyPath& path);
  static ConfigError invalid_type(const ConfigValue& found, std::string_view expected, const KeyPath& path);
  // A record (a section) given as one value where a mapping belongs: the
  // invalid-type text without key and origin.
  static ConfigError invalid_record(const ConfigValue& found, std::string_view record_name, const KeyPath& path);
  static ConfigError invalid_value(const ConfigValue& found, std::string_view expected, const KeyPath& path);
  // Like invalid_value, for a value the caller describes itself (a 64-bit
  // integer read from text, say).
  static ConfigError invalid_value_described(std::string found, std::string_view expected,
                                             const KeyPath& path, const Origin& origin);
  static ConfigError message(std::string text, const KeyPath& path, const Origin& origin);
  static ConfigError load_failure(Kind kind, std::string text);

  Kind kind() const { return kind_; }
  const std::string& key_path() const { return key_path_; }
  types::Diag diagnostic() const override;

 private:
  ConfigError(Kind kind, std::string display, std::string key_path, std::string detail);
  Kind kind_;
  std::string key_path_;
  std::string detail_;  // the error's own part, before key and origin
};

// ---------------------------------------------------------------------------
// Conversions of one value into a field type. Each throws ConfigError naming
// `path` when the value cannot become the type.

// A boolean; a number (true unless zero); the texts true/yes/on/1 and
// false/no/off/0 in any letter case. Otherwise "a boolean".
bool to_boolean(const ConfigValue& v, const KeyPath& path);

// A non-negative integer; true/false as 1/0; a float rounded half away from
// zero and clamped to 0..2^64-1; text that is yes/on/true/no/off/false in any
// case or decimal digits with an optional leading "+". Negative integers fail
// with "an unsigned 64 bit or less integer", other kinds with "an integer".
uint64_t to_u64(const ConfigValue& v, const KeyPath& path);
// to_u64, then "an unsigned 16 bit integer" / "an unsigned 32 bit integer"
// as an invalid value when it does not fit.
uint16_t to_u16(const ConfigValue& v, const KeyPath& path);
uint32_t to_u32(const ConfigValue& v, const KeyPath& path);

// Text unchanged; a boolean as "true"/"false"; an integer as its digits; a
// float as its shortest plain decimal form. Null, table, list: "a string".
std::string to_text(const ConfigValue& v, const KeyPath& path);
// Null is absent; anything else as to_text (an empty text is present).
std::optional<std::string> to_optional_text(const ConfigValue& v, const KeyPath& path);

// A free-form JSON value: tables to objects, lists to arrays, null to null,
// a non-finite float to null. Integers beyond both 64-bit ranges fail with
// "JSON number out of range".
types::Json to_json(const ConfigValue& v, const KeyPath& path);
// The reverse, for writing a JSON value back into the tree.
ConfigValue from_json(const types::Json& j);

// ---------------------------------------------------------------------------
// Reading a record.

struct FieldReader {
  std::string_view name;
  // Converts the value into the field; `path` already ends in the field.
  std::function<void(const ConfigValue&, const KeyPath&)> read;
  // A required field has no default: leaving it out is an error.
  bool required = false;
};

// Reads a record whose fields were default-initialised by the caller:
//   null   -> nothing changes (every field keeps its default);
//   table  -> each entry whose key equals a field name exactly is read into
//             it; other entries are skipped unseen; a required field left
//             unset is "missing configuration field";
//   list   -> the elements are the fields in declaration order; extra
//             elements are ignored; a required field beyond the last element
//             is "invalid length <n>, expected struct <Name> with <N> elements";
//   other  -> "invalid type: ..., expected struct <Name>", without key and
//             origin (a section given as one value).
// `record_name` is the full expectation ("struct ServerSettings").
void read_record(const ConfigValue& v, const KeyPath& path, std::string_view record_name,
                 const std::vector<FieldReader>& fields);

// The shortest plain decimal form of a float, without exponent and without
// a trailing ".0" ("1.5", "2", "100000000000000000000"); "NaN", "inf", "-inf".
std::string float_text(double v);

}  // namespace kestrune::settings
