/*
 * Implements the configuration value tree that the loader builds and the section readers walk.
 * Layers are combined with merge_into and set_path. read_record then hands each node to a
 * FieldReader, which converts it with to_boolean, to_u64, to_text or to_json. Every failed
 * conversion becomes a ConfigError. Its text joins a description of the value from found_part,
 * which consults KeyPath::holds_secret to decide whether the value may be shown, with the key and
 * origin from location_suffix. Origins are shared strings, so copying values while merging does
 * not copy file paths.
 */
#include "settings/config_value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kestrune::settings {

namespace {

// Upper bound applied to 128-bit unsigned values in to_u64 and to_json, and the clamp for large
// floats.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Only A to Z are lowered; other bytes, including UTF-8 sequences, pass through unchanged, so
// "YES" becomes "yes".
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value's description for an error, or only its kind when the key may
// hold a secret.
std::string found_part(const ConfigValue& v, const KeyPath& path) {
  // Non-secret paths show the full description, such as integer `8080`.
  if (!path.holds_secret()) return v.describe();
  switch (v.kind()) {
    case ConfigValue::Kind::Boolean: return "boolean (value hidden)";
    case ConfigValue::Kind::Signed:
    case ConfigValue::Kind::Unsigned: return "integer (value hidden)";
    case ConfigValue::Kind::Float: return "floating point (value hidden)";
    case ConfigValue::Kind::Text: return "string (value hidden)";
    // Null, Table and List describe only their kind ("unit value", "map", "sequence"), so there is
    // nothing to hide.
    default: return v.describe();
  }
}

// For path server.port and a file origin /etc/a.yaml this gives " for key `server.port` in
// /etc/a.yaml"; an empty path or unknown origin drops its part, and both together give "".
std::string location_suffix(const KeyPath& path, const Origin& origin) {
  std::string out;
  if (!path.empty()) out += fmt::format(" for key `{}`", path.text());
  if (origin.known()) out += fmt::format(" in {}", origin.text());
  return out;
}

// Backslash-escapes quotes and backslashes so the path can sit inside the double quotes of
// not_found's text: a"b becomes a\"b.
std::string escape_key_path(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Digits come out least significant first and each is inserted at the front: 305 gives "5", "05",
// "305". Zero is handled up front because the loop would not run and would return "".
std::string uint128_to_string(UInt128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

std::string int128_to_string(Int128 v) {
  if (v >= 0) return uint128_to_string(static_cast<UInt128>(v));
  // Negate in unsigned arithmetic so the smallest value does not overflow.
  std::string out = "-";
  // For v = -5 the cast gives 2^128-5, and subtracting that from 0 wraps to 5.
  out += uint128_to_string(UInt128(0) - static_cast<UInt128>(v));
  return out;
}

// ---------------------------------------------------------------------------
// Origin

Origin Origin::file(std::string path) {
  Origin o;
  // The path is held through a shared pointer, so copies of values and origins share one string.
  o.text_ = std::make_shared<const std::string>(std::move(path));
  return o;
}

Origin Origin::environment() {
  // Every environment origin points at this single static string.
  static const auto kText = std::make_shared<const std::string>("the environment");
  Origin o;
  o.text_ = kText;
  return o;
}

// An unknown origin has a null pointer and yields a static empty string, so a reference can still
// be returned.
const std::string& Origin::text() const {
  static const std::string empty;
  return text_ ? *text_ : empty;
}

// Compares texts, not pointers, so an unknown origin equals Origin::file("").
bool Origin::operator==(const Origin& other) const { return text() == other.text(); }

// ---------------------------------------------------------------------------
// KeyPath

KeyPath KeyPath::key(std::string_view k) const {
  // Copies the whole path and appends to the copy; the receiver is left unchanged, so one parent
  // path can spawn many children.
  KeyPath p = *this;
  p.segments_.push_back({std::string(k), std::nullopt});
  return p;
}

KeyPath KeyPath::index(size_t i) const {
  KeyPath p = *this;
  // An index segment keeps an empty key; the set optional is what marks it.
  p.segments_.push_back({std::string(), i});
  return p;
}

// Keys are joined with dots and indices appended in brackets: scheduler, file_watch, routes, [0],
// path gives "scheduler.file_watch.routes[0].path". A path that begins with an index starts with
// "[0]".
std::string KeyPath::text() const {
  std::string out;
  for (const auto& s : segments_) {
    if (s.index) {
      out += fmt::format("[{}]", *s.index);
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

std::string_view KeyPath::section() const {
  // A path that starts with an index has no section.
  if (segments_.empty() || segments_.front().index) return {};
  return segments_.front().key;
}

bool KeyPath::holds_secret() const {
  // The root itself: a file whose whole content is one scalar may be a key
  // file named by mistake.
  if (segments_.empty()) return true;
  const std::string_view section = this->section();
  if (section == "auth" || section == "audit") return true;
  // Only the second segment is checked; an index there has an empty key and does not match.
  if (section == "scheduler" && segments_.size() >= 2 && segments_[1].key == "sinks") return true;
  // Substring matches on the lowered key, so "api_key", "AuthToken", and also "monkey" or
  // "keyboard" all count as secret.
  static constexpr std::string_view kWords[] = {"password", "passwd", "secret", "token", "key", "credential"};
  for (const auto& s : segments_) {
    // Index segments carry no key text to match.
    if (s.index) continue;
    const std::string lower = ascii_lower(s.key);
    for (auto w : kWords) {
      if (lower.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// ConfigValue

ConfigValue ConfigValue::null(Origin origin) {
  // A default-constructed value holds monostate, which is Kind::Null.
  ConfigValue v;
  v.origin_ = std::move(origin);
  return v;
}

ConfigValue ConfigValue::boolean(bool b, Origin origin) {
  ConfigValue v;
  v.data_ = b;
  v.origin_ = std::move(origin);
  return v;
}

ConfigValue ConfigValue::integer(Int128 i, Origin origin) {
  // Every non-negative value becomes Unsigned, so Signed only ever holds negatives. A 5 built from
  // either factory therefore compares equal, since variant equality checks the alternative first.
  if (i >= 0) return unsigned_integer(static_cast<UInt128>(i), std::move(origin));
  ConfigValue v;
  v.data_ = i;
  v.origin_ = std::move(origin);
  return v;
}

ConfigValue ConfigValue::unsigned_integer(UInt128 u, Origin origin) {
  ConfigValue v;
  v.data_ = u;
  v.origin_ = std::move(origin);
  return v;
}

ConfigValue ConfigValue::floating(double d, Origin origin) {
  ConfigValue v;
  v.data_ = d;
  v.origin_ = std::move(origin);
  return v;
}

ConfigValue ConfigValue::text(std::string s, Origin origin) {
  ConfigValue v;
  v.data_ = std::move(s);
  v.origin_ = std::move(origin);
  return v;
}

ConfigValue ConfigValue::table(Table t, Origin origin) {
  ConfigValue v;
  v.data_ = std::move(t);
  v.origin_ = std::move(origin);
  return v;
}

ConfigValue ConfigValue::list(List l, Origin origin) {
  ConfigValue v;
  v.data_ = std::move(l);
  v.origin_ = std::move(origin);
  return v;
}

// The std::less<> comparator allows lookup by string_view without building a std::string.
const ConfigValue* ConfigValue::find(std::string_view key) const {
  if (!is_table()) return nullptr;
  const auto& t = as_table();
  auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

std::string ConfigValue::describe() const {
  switch (kind()) {
    case Kind::Null: return "unit value";
    case Kind::Boolean: return fmt::format("boolean `{}`", as_boolean() ? "true" : "false");
    case Kind::Signed: return fmt::format("integer `{}`", int128_to_string(as_signed()));
    case Kind::Unsigned: return fmt::format("integer `{}`", uint128_to_string(as_unsigned()));
    case Kind::Float: return fmt::format("floating point `{}`", types::format_f64(as_float()));
    case Kind::Text: return "string " + types::debug_quote(as_text());
    case Kind::Table: return "map";
    case Kind::List: return "sequence";
  }
  return "value";
}

// Recurses only while both sides are tables: base {server:{port:80,host:a}} merged with
// {server:{port:90}} gives {server:{port:90,host:a}}. Merged tables keep base's origin, and
// replaced values carry overlay's origin.
void merge_into(ConfigValue& base, ConfigValue overlay) {
  if (base.is_table() && overlay.is_table()) {
    auto& target = base.as_table();
    for (auto& [k, v] : overlay.as_table()) {
      auto it = target.find(k);
      if (it == target.end()) {
        target.emplace(k, std::move(v));
      } else {
        merge_into(it->second, std::move(v));
      }
    }
    return;
  }
  // Any other pair replaces the base value, including an overlay null, which wipes out a whole
  // base table.
  base = std::move(overlay);
}

// On a null root with keys {"server","port"}, the root becomes a table holding server, which
// becomes a table holding port, and port is then assigned the value. With no keys, the root itself
// is replaced.
void set_path(ConfigValue& root, const std::vector<std::string>& keys, ConfigValue value) {
  ConfigValue* cur = &root;
  for (size_t i = 0; i < keys.size(); ++i) {
    // A scalar standing in the way is discarded; new intermediate tables take the value's origin.
    if (!cur->is_table()) *cur = ConfigValue::table({}, value.origin());
    auto& t = cur->as_table();
    auto it = t.find(keys[i]);
    // A null placeholder is inserted so the next step can turn it into a table or overwrite it.
    if (it == t.end()) it = t.emplace(keys[i], ConfigValue::null(value.origin())).first;
    cur = &it->second;
  }
  *cur = std::move(value);
}

// ---------------------------------------------------------------------------
// ConfigError

ConfigError::ConfigError(Kind kind, std::string display, std::string key_path, std::string detail)
    : types::Error(std::move(display)), kind_(kind), key_path_(std::move(key_path)), detail_(std::move(detail)) {}

ConfigError ConfigError::not_found(const KeyPath& path) {
  std::string p = path.text();
  // The detail stays empty; diagnostic reports the key path instead.
  return ConfigError(Kind::NotFound, fmt::format("missing configuration field \"{}\"", escape_key_path(p)), p,
                     std::string());
}

ConfigError ConfigError::invalid_type(const ConfigValue& found, std::string_view expected, const KeyPath& path) {
  std::string detail = fmt::format("invalid type: {}, expected {}", found_part(found, path), expected);
  // The detail without suffix is kept apart, because diagnostic shows key and detail as separate
  // fields.
  return ConfigError(Kind::InvalidType, detail + location_suffix(path, found.origin()), path.text(), detail);
}

ConfigError ConfigError::invalid_record(const ConfigValue& found, std::string_view record_name, const KeyPath& path) {
  std::string detail = fmt::format("invalid type: {}, expected {}", found_part(found, path), record_name);
  // The display text is the detail alone, with no location suffix.
  return ConfigError(Kind::InvalidType, detail, path.text(), detail);
}

ConfigError ConfigError::invalid_value(const ConfigValue& found, std::string_view expected, const KeyPath& path) {
  return invalid_value_described(found_part(found, path), expected, path, found.origin());
}

ConfigError ConfigError::invalid_value_described(std::string found, std::string_view expected, const KeyPath& path,
                                                 const Origin& origin) {
  std::string detail = fmt::format("invalid value: {}, expected {}", found, expected);
  return ConfigError(Kind::InvalidValue, detail + location_suffix(path, origin), path.text(), detail);
}

ConfigError ConfigError::message(std::string text, const KeyPath& path, const Origin& origin) {
  std::string display = text + location_suffix(path, origin);
  return ConfigError(Kind::Message, std::move(display), path.text(), std::move(text));
}

ConfigError ConfigError::load_failure(Kind kind, std::string text) {
  // The text is copied before being moved into the display, so both display and detail hold it.
  std::string detail = text;
  return ConfigError(kind, std::move(text), std::string(), std::move(detail));
}

// FileNotFound shares the "NotFound" tag with NotFound but carries the file text instead of a key.
// Environment errors share the "Message" tag.
types::Diag ConfigError::diagnostic() const {
  using types::Diag;
  switch (kind_) {
    case Kind::NotFound: return Diag::tuple("NotFound", {Diag::text(key_path_)});
    case Kind::InvalidType:
      return Diag::record("Type", {{"key", Diag::text(key_path_)}, {"detail", Diag::text(detail_)}});
    case Kind::InvalidValue:
      return Diag::record("Value", {{"key", Diag::text(key_path_)}, {"detail", Diag::text(detail_)}});
    case Kind::Message:
      if (key_path_.empty()) return Diag::tuple("Message", {Diag::text(detail_)});
      // A message with a key is wrapped in an "At" record that carries the key.
      return Diag::record("At", {{"key", Diag::text(key_path_)}, {"error", Diag::tuple("Message", {Diag::text(detail_)})}});
    case Kind::FileNotFound: return Diag::tuple("NotFound", {Diag::text(detail_)});
    case Kind::FileFormat: return Diag::tuple("FileFormat", {Diag::text(detail_)});
    case Kind::FileRead: return Diag::tuple("FileParse", {Diag::text(detail_)});
    case Kind::Environment: return Diag::tuple("Message", {Diag::text(detail_)});
  }
  // Reached only for a kind outside the enum; it falls back to the display text.
  return Diag::tuple("Message", {Diag::text(display_)});
}

// ---------------------------------------------------------------------------
// Conversions

bool to_boolean(const ConfigValue& v, const KeyPath& path) {
  switch (v.kind()) {
    case ConfigValue::Kind::Boolean: return v.as_boolean();
    case ConfigValue::Kind::Signed: return v.as_signed() != 0;
    case ConfigValue::Kind::Unsigned: return v.as_unsigned() != 0;
    // NaN is unequal to 0.0 and therefore reads as true.
    case ConfigValue::Kind::Float: return v.as_float() != 0.0;
    case ConfigValue::Kind::Text: {
      const std::string lower = ascii_lower(v.as_text());
      if (lower == "1" || lower == "true" || lower == "on" || lower == "yes") return true;
      if (lower == "0" || lower == "false" || lower == "off" || lower == "no") return false;
      break;
    }
    default: break;
  }
  // Null, tables, lists and unrecognised text such as "maybe" end here.
  throw ConfigError::invalid_type(v, "a boolean", path);
}

namespace {

// Decimal digits with an optional leading "+", nothing else, within 64 bits.
std::optional<uint64_t> parse_u64_text(std::string_view s) {
  // The sign is stripped because from_chars for unsigned types accepts no "+"; a lone "+" leaves
  // nothing and fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Overflow sets ec, so "18446744073709551616" yields nullopt.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

uint64_t to_u64(const ConfigValue& v, const KeyPath& path) {
  switch (v.kind()) {
    case ConfigValue::Kind::Boolean: return v.as_boolean() ? 1 : 0;
    // Every Signed value is negative (see integer), so this case always fails.
    case ConfigValue::Kind::Signed: throw ConfigError::invalid_type(v, "an unsigned 64 bit or less integer", path);
    case ConfigValue::Kind::Unsigned:
      if (v.as_unsigned() > kU64Max) throw ConfigError::invalid_type(v, "an unsigned 64 bit or less integer", path);
      return static_cast<uint64_t>(v.as_unsigned());
    case ConfigValue::Kind::Float: {
      const double d = v.as_float();
      // NaN becomes 0.
      if (std::isnan(d)) return 0;
      const double r = std::round(d);
      // Rounds half away from zero: 2.5 gives 3, while -0.4 rounds to -0 and returns 0.
      if (r <= 0) return 0;
      // This is 2^64. The largest double below it fits uint64_t, so the cast after this check
      // stays in range.
      if (r >= 18446744073709551616.0) return kU64Max;
      return static_cast<uint64_t>(r);
    }
    case ConfigValue::Kind::Text: {
      const std::string lower = ascii_lower(v.as_text());
      // The words are checked first; "1" and "0" are handled as digits. "-1" fails with "an
      // integer".
      if (lower == "true" || lower == "yes" || lower == "on") return 1;
      if (lower == "false" || lower == "no" || lower == "off") return 0;
      if (auto n = parse_u64_text(v.as_text())) return *n;
      break;
    }
    default: break;
  }
  throw ConfigError::invalid_type(v, "an integer", path);
}

uint16_t to_u16(const ConfigValue& v, const KeyPath& path) {
  const uint64_t n = to_u64(v, path);
  if (n > std::numeric_limits<uint16_t>::max()) {
    // n is re-wrapped as an Unsigned with the original origin, so text "70000" is reported as
    // integer `70000`. Under a secret path it is still hidden.
    throw ConfigError::invalid_value(ConfigValue::unsigned_integer(n, v.origin()), "an unsigned 16 bit integer",
                                     path);
  }
  return static_cast<uint16_t>(n);
}

uint32_t to_u32(const ConfigValue& v, const KeyPath& path) {
  const uint64_t n = to_u64(v, path);
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw ConfigError::invalid_value(ConfigValue::unsigned_integer(n, v.origin()), "an unsigned 32 bit integer",
                                     path);
  }
  return static_cast<uint32_t>(n);
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation of the largest double needs 309 digits before the point.
  char buf[400];
  // to_chars with a format but no precision gives the shortest text that reads back to the same
  // double: 1.5 gives "1.5" and 1e20 gives "100000000000000000000".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string to_text(const ConfigValue& v, const KeyPath& path) {
  switch (v.kind()) {
    case ConfigValue::Kind::Text: return v.as_text();
    case ConfigValue::Kind::Boolean: return v.as_boolean() ? "true" : "false";
    case ConfigValue::Kind::Signed: return int128_to_string(v.as_signed());
    case ConfigValue::Kind::Unsigned: return uint128_to_string(v.as_unsigned());
    case ConfigValue::Kind::Float: return float_text(v.as_float());
    default: break;
  }
  throw ConfigError::invalid_type(v, "a string", path);
}

std::optional<std::string> to_optional_text(const ConfigValue& v, const KeyPath& path) {
  // An empty text is not null, so it comes back as an empty string.
  if (v.is_null()) return std::nullopt;
  return to_text(v, path);
}

types::Json to_json(const ConfigValue& v, const KeyPath& path) {
  switch (v.kind()) {
    case ConfigValue::Kind::Null: return nullptr;
    case ConfigValue::Kind::Boolean: return v.as_boolean();
    case ConfigValue::Kind::Signed:
      // Signed is never non-negative, so only the lower bound can be exceeded.
      if (v.as_signed() < std::numeric_limits<int64_t>::min()) {
        throw ConfigError::message("JSON number out of range", path, v.origin());
      }
      return static_cast<int64_t>(v.as_signed());
    case ConfigValue::Kind::Unsigned:
      if (v.as_unsigned() > kU64Max) throw ConfigError::message("JSON number out of range", path, v.origin());
      return static_cast<uint64_t>(v.as_unsigned());
    case ConfigValue::Kind::Float:
      // JSON has no NaN or infinity.
      if (!std::isfinite(v.as_float())) return nullptr;
      return v.as_float();
    case ConfigValue::Kind::Text: return v.as_text();
    case ConfigValue::Kind::Table: {
      types::Json out = types::Json::object();
      // Each key extends the path, so a nested failure names the full key, such as a.b[2].
      for (const auto& [k, item] : v.as_table()) out[k] = to_json(item, path.key(k));
      return out;
    }
    case ConfigValue::Kind::List: {
      types::Json out = types::Json::array();
      const auto& l = v.as_list();
      for (size_t i = 0; i < l.size(); ++i) out.push_back(to_json(l[i], path.index(i)));
      return out;
    }
  }
  return nullptr;
}

ConfigValue from_json(const types::Json& j) {
  switch (j.type()) {
    // Values built here carry no origin.
    case types::Json::value_t::boolean: return ConfigValue::boolean(j.get<bool>());
    case types::Json::value_t::number_unsigned: return ConfigValue::unsigned_integer(j.get<uint64_t>());
    // Non-negative numbers go through integer and become Unsigned, matching values parsed from
    // YAML.
    case types::Json::value_t::number_integer: return ConfigValue::integer(j.get<int64_t>());
    case types::Json::value_t::number_float: return ConfigValue::floating(j.get<double>());
    case types::Json::value_t::string: return ConfigValue::text(j.get<std::string>());
    case types::Json::value_t::array: {
      ConfigValue::List l;
      for (const auto& item : j) l.push_back(from_json(item));
      return ConfigValue::list(std::move(l));
    }
    case types::Json::value_t::object: {
      ConfigValue::Table t;
      for (const auto& [k, item] : j.items()) t.insert_or_assign(k, from_json(item));
      return ConfigValue::table(std::move(t));
    }
    // Null and any other JSON type become a null value.
    default: return ConfigValue::null();
  }
}

// ---------------------------------------------------------------------------
// Records

void read_record(const ConfigValue& v, const KeyPath& path, std::string_view record_name,
                 const std::vector<FieldReader>& fields) {
  switch (v.kind()) {
    // No field is touched, so all keep their caller-set defaults.
    case ConfigValue::Kind::Null: return;
    case ConfigValue::Kind::Table: {
      // Fields are visited in declaration order, so that of several wrong
      // values the first declared is the one reported.
      for (const auto& f : fields) {
        if (const ConfigValue* item = v.find(f.name)) {
          // A throwing reader stops the loop; fields read before it keep their new values.
          f.read(*item, path.key(f.name));
        } else if (f.required) {
          throw ConfigError::not_found(path.key(f.name));
        }
      }
      return;
    }
    case ConfigValue::Kind::List: {
      const auto& items = v.as_list();
      // The loop runs over fields, not items, so extra items are ignored. With 3 fields, 1 item
      // and a required third field, the error is "invalid length 1, expected struct X with 3
      // elements".
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i < items.size()) {
          fields[i].read(items[i], path.index(i));
        } else if (fields[i].required) {
          throw ConfigError::message(fmt::format("invalid length {}, expected {} with {} element{}", items.size(),
                                                 record_name, fields.size(), fields.size() == 1 ? "" : "s"),
                                     path, v.origin());
        }
      }
      return;
    }
    // Scalars end here.
    default: throw ConfigError::invalid_record(v, record_name, path);
  }
}

}  // namespace kestrune::settings
