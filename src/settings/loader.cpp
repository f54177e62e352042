/*
 * Builds Settings by layering: a base value tree, either the built-in defaults or a parsed YAML
 * file, is overlaid with a tree built from KESTRUNE_ variables and then deserialized.
 * process_environment snapshots the environment, environment_layer turns it into nested tables of
 * text values, and build merges and converts. For a file, the path is first resolved and its
 * suffix checked, then the file is read and normalized to UTF-8. Failures are thrown as
 * ConfigError load failures.
 */
#include "settings/loader.h"


#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "settings/yaml_source.h"
#include "types/file_output.h"
#include "types/input_file.h"
#include "types/utf8.h"

extern char** environ;

namespace kestrune::settings {

namespace {

// Compared against the lower-cased name, so it must stay lower case.
constexpr std::string_view kPrefix = "kestrune_";
constexpr std::string_view kSeparator = "__";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using types::is_valid_utf8;
using types::utf8_sequence_length;

// The value quoted, its well-formed characters kept and every other byte
// written as \xNN.
std::string escape_bytes(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8_sequence_length(s, i);
    // A byte that starts no well-formed sequence gets length 0 and is escaped alone; scanning
    // resumes at the next byte. A tab shows as \x09 and a quote as \".
    if (len == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (len == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::vector<std::string> split_keys(std::string_view rest) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (true) {
    // Example: "agent__hotl__expiry" gives agent, hotl, expiry. "server__" gives server and an
    // empty key, and an empty rest gives a single empty key; the caller skips both.
    const size_t at = rest.find(kSeparator, start);
    keys.emplace_back(rest.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + kSeparator.size();
  }
  return keys;
}

Settings build(ConfigValue base, const Environment& env) {
  // The environment is merged last, so its values override both the defaults and the file.
  merge_into(base, environment_layer(env));
  return deserialize_settings(base);
}

std::string read_file(const std::filesystem::path& path) {
  auto unreadable = [&](std::string_view reason) {
    return ConfigError::load_failure(ConfigError::Kind::FileRead,
                                     fmt::format("configuration file {} could not be read: {}",
                                                 types::debug_quote(path.string()), reason));
  };
  try {
    // kMaxInputFileBytes caps how much is read.
    return types::read_input_file(path, types::kMaxInputFileBytes);
  } catch (const types::FileError& e) {
    // Both failures become a FileRead load failure naming the path; a system error is shown
    // through strerror.
    throw unreadable(std::strerror(e.os_error()));
  } catch (const types::InputTooLargeError& e) {
    throw unreadable(e.what());
  }
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload turns any failure to inspect the path into false rather than an
  // exception.
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

Environment process_environment() {
  Environment env;
  // Each entry is split at the first '=', so a value may itself contain '='. Entries with no '='
  // or an empty name are skipped, and for a repeated name emplace keeps the first.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

ConfigValue environment_layer(const Environment& env) {
  struct Entry {
    std::string lower_name;
    std::vector<std::string> keys;
    const std::string* value;
  };
  std::vector<Entry> entries;
  for (const auto& [name, value] : env) {
    // A name that is not UTF-8 is skipped silently, while a value that is not UTF-8 on a KESTRUNE_
    // name fails the load.
    if (!is_valid_utf8(name)) continue;
    std::string lower = lower_ascii(name);
    if (!lower.starts_with(kPrefix)) continue;
    const std::string rest = lower.substr(kPrefix.size());
    std::vector<std::string> keys = split_keys(rest);
    if (!is_valid_utf8(value)) {
      KeyPath path;
      for (const auto& k : keys) path = path.key(k);
      // The value may be a password or a key: only show it where it cannot be.
      const std::string shown = path.holds_secret() ? std::string("(value hidden)") : escape_bytes(value);
      throw ConfigError::load_failure(ConfigError::Kind::Environment,
                                      fmt::format("env variable {} contains non-Unicode data: {}", rest, shown));
    }
    // "KESTRUNE_SERVER__" or "KESTRUNE_A____B" name an empty key: nothing any
    // section reads, and not a path worth creating tables for.
    if (std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k.empty(); })) continue;
    // value points into env, which outlives every use of entries here.
    entries.push_back({std::move(lower), std::move(keys), &value});
  }
  // Shorter names first, so that KESTRUNE_SERVER__PORT refines a section set
  // by KESTRUNE_SERVER rather than being wiped by it. Names that differ only
  // in letter case keep the environment's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.lower_name < b.lower_name; });

  ConfigValue root = ConfigValue::table();
  for (const auto& e : entries) set_path(root, e.keys, ConfigValue::text(*e.value, Origin::environment()));
  return root;
}

Settings load_settings() { return load_settings(process_environment()); }

// Defaults enter as a full value tree, so the environment overlays a complete record rather than
// an empty table.
Settings load_settings(const Environment& env) { return build(to_config_value(Settings{}), env); }

Settings load_settings_file(std::string_view path) { return load_settings_file(path, process_environment()); }

Settings load_settings_file(std::string_view path, const Environment& env) {
  namespace fs = std::filesystem;
  // An empty path would resolve to the current directory, so it is refused first as not found.
  if (path.empty()) {
    throw ConfigError::load_failure(ConfigError::Kind::FileNotFound, "configuration file \"\" not found");
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  // If the absolute form cannot be computed, the path is tried as given.
  if (ec) absolute = fs::path(path);

  fs::path found;
  if (is_file(absolute)) {
    const std::string ext = absolute.extension().string();
    // Example: an existing "conf.json" is refused here rather than retried as "conf.json.yaml".
    if (ext != ".yaml" && ext != ".yml") {
      throw ConfigError::load_failure(ConfigError::Kind::FileFormat,
                                      fmt::format("configuration file {} is not of a supported file format",
                                                  types::debug_quote(absolute.string())));
    }
    found = absolute;
  } else {
    for (const char* suffix : {".yaml", ".yml"}) {
      fs::path candidate = absolute;
      // The suffix is appended to the whole name: "conf" is tried as "conf.yaml" then "conf.yml",
      // and a missing "conf.toml" becomes "conf.toml.yaml".
      candidate += suffix;
      if (is_file(candidate)) {
        found = std::move(candidate);
        break;
      }
    }
    if (found.empty()) {
      // The message quotes the path as the caller gave it, not its absolute form.
      throw ConfigError::load_failure(ConfigError::Kind::FileNotFound,
                                      fmt::format("configuration file {} not found", types::debug_quote(path)));
    }
  }

  // Read as UTF-8: a leading byte-order mark goes, and bytes that are not
  // UTF-8 become U+FFFD rather than failing the file.
  std::string text = read_file(found);
  // The mark is removed before the UTF-8 check, so it never turns into replacement text.
  if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  if (!is_valid_utf8(text)) text = types::lossy_utf8(text);
  const std::string where = found.string();
  // The origin carries the found path so that later errors can point at the file.
  ConfigValue file = parse_yaml_config(text, Origin::file(where));
  // A file without a document counts as an empty mapping.
  if (file.is_null()) file = ConfigValue::table({}, file.origin());
  // A top-level list or scalar is refused with an empty key path, which stands for the document
  // root.
  if (!file.is_table()) throw ConfigError::invalid_type(file, "a map", KeyPath{});
  return build(std::move(file), env);
}

}  // namespace kestrune::settings
