#include "settings/yaml_source.h"

#include <optional>

#include <fmt/format.h>

#include "types/yaml.h"

namespace kestrune::settings {

namespace {

using types::YamlValue;

ConfigError file_error(const std::string& message, const Origin& origin) {
  return ConfigError::load_failure(ConfigError::Kind::FileRead, fmt::format("{} in {}", message, origin.text()));
}

// The YAML reader keeps decimal integers beyond 64 bits as floats; the
// configuration holds them as 128-bit integers so that their errors say what
// they are ("an unsigned 64 bit or less integer", "JSON number out of range").
std::optional<ConfigValue> wide_integer(const YamlValue& v, const Origin& origin) {
  if (v.style() != types::ScalarStyle::Plain) return std::nullopt;
  std::string_view s = v.scalar_text();
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  UInt128 magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (magnitude > (~UInt128(0) - digit) / 10) return std::nullopt;  // beyond 128 bits
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return ConfigValue::unsigned_integer(magnitude, origin);
  constexpr UInt128 kMinMagnitude = UInt128(1) << 127;
  if (magnitude > kMinMagnitude) return std::nullopt;
  const Int128 value = -static_cast<Int128>(magnitude - 1) - 1;  // no overflow at -2^127
  return ConfigValue::integer(value, origin);
}

ConfigValue convert(const YamlValue& v, const Origin& origin) {
  switch (v.kind()) {
    case YamlValue::Kind::Null: return ConfigValue::null(origin);
    case YamlValue::Kind::Bool: return ConfigValue::boolean(v.as_bool(), origin);
    case YamlValue::Kind::UInt: return ConfigValue::unsigned_integer(v.as_uint(), origin);
    case YamlValue::Kind::Int: return ConfigValue::integer(v.as_int(), origin);
    case YamlValue::Kind::Float:
      if (auto wide = wide_integer(v, origin)) return std::move(*wide);
      return ConfigValue::floating(v.as_float(), origin);
    case YamlValue::Kind::String: return ConfigValue::text(v.as_string(), origin);
    case YamlValue::Kind::Tagged:
      // A local tag means nothing to the configuration; read what it tags.
      return convert(v.tagged_value(), origin);
    case YamlValue::Kind::Sequence: {
      ConfigValue::List items;
      items.reserve(v.as_sequence().size());
      for (const auto& item : v.as_sequence()) items.push_back(convert(item, origin));
      return ConfigValue::list(std::move(items), origin);
    }
    case YamlValue::Kind::Mapping: {
      ConfigValue::Table table;
      for (const auto& [key, value] : v.as_mapping()) {
        if (!key.is_scalar()) {
          throw file_error(fmt::format("a mapping key must be a scalar, found {} at line {} column {}",
                                       types::describe_yaml_value(key), key.mark().line, key.mark().column),
                           origin);
        }
        // Keys are taken as written, in their letter case: `1: x` has the key "1".
        table.insert_or_assign(key.scalar_text(), convert(value, origin));
      }
      return ConfigValue::table(std::move(table), origin);
    }
  }
  return ConfigValue::null(origin);
}

}  // namespace

ConfigValue parse_yaml_config(std::string_view text, const Origin& origin) {
  YamlValue root;
  try {
    root = types::read_yaml_value(text);
  } catch (const types::SpecReadError& e) {
    if (e.kind() == types::SpecReadError::Kind::MultipleDocuments) {
      size_t count = 2;
      try {
        count = types::count_yaml_documents(text);
      } catch (const types::SpecReadError&) {
        // A syntax error or too deep a nesting after the second document:
        // two is what we know.
      }
      throw file_error(fmt::format("Got {} YAML documents, expected 1", count), origin);
    }
    throw file_error(e.what(), origin);
  }
  return convert(root, origin);
}

}  // namespace kestrune::settings
