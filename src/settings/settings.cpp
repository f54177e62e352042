/*
 * Converts between Settings and its generic forms. The deserialize_* readers walk a ConfigValue
 * tree section by section. Each starts from a default-constructed record (eval from
 * default_eval_settings) and hands read_record a list of FieldReaders. A FieldReader pairs a key
 * with a lambda that converts the value into one field. Writing goes the other way through one
 * JSON tree, settings_tree, which feeds both to_config_value (the loader's defaults layer) and
 * to_yaml. to_yaml is a small block-style YAML writer that quotes text whenever a plain scalar
 * might read back differently.
 */
#include "settings/settings.h"

#include <fmt/format.h>

#include "types/utf8.h"

namespace kestrune::settings {

// The name of the environment variable, not its value.
std::string default_signing_key_env() { return "KESTRUNE_AUDIT_SIGNING_KEY"; }

EvalSettings default_eval_settings() { return EvalSettings{"./eval-suites", 0}; }

bool AuthSettings::configured() const {
  // Both must keep something after trimming Unicode white space; a password of only blanks counts
  // as not configured.
  return !types::trim_unicode_white_space(username).empty() && !types::trim_unicode_white_space(password).empty();
}

namespace {

// Field readers for the common field types.
FieldReader text_field(std::string_view name, std::string& out) {
  // Each reader holds a reference to its field, so it must run while that record is alive. Every
  // reader here is built and used within a single deserialize call.
  return {name, [&out](const ConfigValue& v, const KeyPath& p) { out = to_text(v, p); }};
}
FieldReader optional_text_field(std::string_view name, std::optional<std::string>& out) {
  return {name, [&out](const ConfigValue& v, const KeyPath& p) { out = to_optional_text(v, p); }};
}
FieldReader bool_field(std::string_view name, bool& out) {
  return {name, [&out](const ConfigValue& v, const KeyPath& p) { out = to_boolean(v, p); }};
}
FieldReader u16_field(std::string_view name, uint16_t& out) {
  return {name, [&out](const ConfigValue& v, const KeyPath& p) { out = to_u16(v, p); }};
}
FieldReader u32_field(std::string_view name, uint32_t& out) {
  return {name, [&out](const ConfigValue& v, const KeyPath& p) { out = to_u32(v, p); }};
}
FieldReader u64_field(std::string_view name, uint64_t& out) {
  return {name, [&out](const ConfigValue& v, const KeyPath& p) { out = to_u64(v, p); }};
}
FieldReader sink_field(std::string_view name, std::optional<types::Json>& out) {
  return {name, [&out](const ConfigValue& v, const KeyPath& p) {
            // A null entry clears the sink; anything else is kept as a JSON value with no further
            // checks here.
            if (v.is_null()) {
              out.reset();
            } else {
              out = to_json(v, p);
            }
          }};
}
template <typename T, typename F>
FieldReader record_field(std::string_view name, T& out, F reader) {
  // reader is copied into the lambda, so a function name or a lambda may be passed.
  return {name, [&out, reader](const ConfigValue& v, const KeyPath& p) { out = reader(v, p); }};
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers

ServerSettings deserialize_server_settings(const ConfigValue& v, const KeyPath& path) {
  // Fields not named in the list, or absent from the value, keep the defaults of the
  // default-constructed struct.
  ServerSettings out;
  read_record(v, path, "struct ServerSettings",
              {text_field("host", out.host), u16_field("port", out.port),
               optional_text_field("static_dir", out.static_dir)});
  return out;
}

DatabaseSettings deserialize_database_settings(const ConfigValue& v, const KeyPath& path) {
  DatabaseSettings out;
  read_record(v, path, "struct DatabaseSettings",
              {text_field("url", out.url), u32_field("max_connections", out.max_connections)});
  return out;
}

AuthSettings deserialize_auth_settings(const ConfigValue& v, const KeyPath& path) {
  AuthSettings out;
  read_record(v, path, "struct AuthSettings",
              {text_field("username", out.username), text_field("password", out.password)});
  return out;
}

AuditSettings deserialize_audit_settings(const ConfigValue& v, const KeyPath& path) {
  AuditSettings out;
  read_record(v, path, "struct AuditSettings",
              {text_field("hmac_key", out.hmac_key), text_field("signing_key_env", out.signing_key_env)});
  return out;
}

SchedulerSinkSettings deserialize_sink_settings(const ConfigValue& v, const KeyPath& path) {
  SchedulerSinkSettings out;
  read_record(v, path, "struct SchedulerSinkSettings",
              {sink_field("feishu", out.feishu), sink_field("telegram", out.telegram),
               sink_field("email", out.email), sink_field("inbox", out.inbox)});
  return out;
}

std::vector<FileWatchRoute> deserialize_file_watch_routes(const ConfigValue& v, const KeyPath& path) {
  std::vector<FileWatchRoute> out;
  // Missing or null routes give an empty list. Each item is read under a path that carries its
  // index, so errors point at the failing route.
  if (v.is_null()) return out;
  if (v.kind() != ConfigValue::Kind::List) throw ConfigError::invalid_type(v, "a sequence", path);
  const auto& items = v.as_list();
  for (size_t i = 0; i < items.size(); ++i) {
    const KeyPath item_path = path.index(i);
    // A route has no default, so unlike other records a null one is refused.
    if (items[i].is_null()) throw ConfigError::invalid_record(items[i], "struct FileWatchRoute", item_path);
    FileWatchRoute route;
    read_record(items[i], item_path, "struct FileWatchRoute",
                {{"job_id", [&](const ConfigValue& x, const KeyPath& p) { route.job_id = to_text(x, p); }, true},
                 {"path", [&](const ConfigValue& x, const KeyPath& p) { route.path = to_text(x, p); }, true}});
    out.push_back(std::move(route));
  }
  return out;
}

FileWatchSettings deserialize_file_watch_settings(const ConfigValue& v, const KeyPath& path) {
  FileWatchSettings out;
  // A null file_watch returns the struct's own defaults untouched, including its
  // load_routes_from_db value.
  if (v.is_null()) return out;
  // A `file_watch` that is given turns loading routes from the stored jobs on
  // unless it says otherwise.
  out.load_routes_from_db = true;
  read_record(v, path, "struct FileWatchSettings",
              {bool_field("enabled", out.enabled), record_field("routes", out.routes, deserialize_file_watch_routes),
               bool_field("load_routes_from_db", out.load_routes_from_db)});
  return out;
}

SchedulerSettings deserialize_scheduler_settings(const ConfigValue& v, const KeyPath& path) {
  SchedulerSettings out;
  read_record(v, path, "struct SchedulerSettings",
              {bool_field("enabled", out.enabled), u64_field("tick_interval_secs", out.tick_interval_secs),
               record_field("sinks", out.sinks, deserialize_sink_settings),
               record_field("file_watch", out.file_watch, deserialize_file_watch_settings)});
  return out;
}

ImSettings deserialize_im_settings(const ConfigValue& v, const KeyPath& path) {
  ImSettings out;
  read_record(v, path, "struct ImSettings",
              {bool_field("use_in_process_history", out.use_in_process_history),
               u64_field("max_messages_per_conversation", out.max_messages_per_conversation)});
  return out;
}

EvalSettings deserialize_eval_settings(const ConfigValue& v, const KeyPath& path) {
  // Starting from default_eval_settings means a partial eval section, such as only max_iterations,
  // still keeps "./eval-suites".
  EvalSettings out = default_eval_settings();
  read_record(v, path, "struct EvalSettings",
              {text_field("suites_dir", out.suites_dir), u32_field("max_iterations", out.max_iterations)});
  return out;
}

std::map<std::string, Duration> deserialize_expiry_overrides(const ConfigValue& v, const KeyPath& path) {
  std::map<std::string, Duration> out;
  if (v.is_null()) return out;
  if (!v.is_table()) throw ConfigError::invalid_type(v, "a map", path);
  for (const auto& [scope, item] : v.as_table()) {
    const KeyPath item_path = path.key(scope);
    // Each value is taken as text and parsed: tool_call "1.5h" becomes 5400 seconds. On failure
    // the error reports that text with the entry's origin and path.
    std::string text = to_text(item, item_path);
    auto d = parse_duration(text);
    if (!d) throw ConfigError::invalid_value(ConfigValue::text(std::move(text), item.origin()), "a duration", item_path);
    out.emplace(scope, *d);
  }
  return out;
}

HotlSettings deserialize_hotl_settings(const ConfigValue& v, const KeyPath& path) {
  HotlSettings out;
  read_record(v, path, "struct HotlSettings",
              {bool_field("suspend_on_escalate", out.suspend_on_escalate),
               record_field("expiry", out.expiry, deserialize_expiry_overrides),
               bool_field("redaction_policy_required", out.redaction_policy_required)});
  return out;
}

AgentSettings deserialize_agent_settings(const ConfigValue& v, const KeyPath& path) {
  AgentSettings out;
  read_record(v, path, "struct AgentSettings", {record_field("hotl", out.hotl, deserialize_hotl_settings)});
  return out;
}

EmbedderSettings::Kind deserialize_embedder_kind(const ConfigValue& v, const KeyPath& path) {
  // Only text is accepted, and names match exactly in lower case, so "Ollama" is an unknown
  // variant.
  if (v.kind() != ConfigValue::Kind::Text) throw ConfigError::invalid_type(v, "variant identifier", path);
  const std::string& name = v.as_text();
  if (name == "ollama") return EmbedderSettings::Kind::Ollama;
  if (name == "in_memory") return EmbedderSettings::Kind::InMemory;
  throw ConfigError::message(fmt::format("unknown variant `{}`, expected `ollama` or `in_memory`", name), path,
                             v.origin());
}

EmbedderSettings deserialize_embedder_settings(const ConfigValue& v, const KeyPath& path) {
  if (v.is_null()) return EmbedderSettings::in_memory();
  // Read by hand rather than through read_record, so keys other than kind and host are not looked
  // at.
  if (!v.is_table()) throw ConfigError::invalid_type(v, "internally tagged enum EmbedderSettings", path);
  const ConfigValue* kind = v.find("kind");
  if (kind == nullptr) throw ConfigError::not_found(path.key("kind"));
  // in_memory ignores any host given alongside it.
  if (deserialize_embedder_kind(*kind, path.key("kind")) == EmbedderSettings::Kind::InMemory) {
    return EmbedderSettings::in_memory();
  }
  const ConfigValue* host = v.find("host");
  // A blank host is not refused here; choose_embedding_backend treats it as unusable and falls
  // back to InMemory.
  if (host == nullptr) throw ConfigError::not_found(path.key("host"));
  return EmbedderSettings::ollama(to_text(*host, path.key("host")));
}

MemorySettings deserialize_memory_settings(const ConfigValue& v, const KeyPath& path) {
  MemorySettings out;
  read_record(v, path, "struct MemorySettings",
              {record_field("embedder", out.embedder, deserialize_embedder_settings)});
  return out;
}

Settings deserialize_settings(const ConfigValue& root) {
  const KeyPath top;
  // Both loader layers produce tables, so this guards direct callers.
  if (!root.is_table()) throw ConfigError::invalid_type(root, "a map", top);
  // Every section is optional: one that no layer gives keeps its defaults.
  Settings out;
  auto optional = [&](std::string_view name, auto& field, auto reader) {
    // Sections absent from root keep the defaults of Settings{}. Keys that match no section, such
    // as at_rest_key from KESTRUNE_AT_REST_KEY, are never looked at.
    if (const ConfigValue* v = root.find(name)) field = reader(*v, top.key(name));
  };
  optional("server", out.server, deserialize_server_settings);
  optional("database", out.database, deserialize_database_settings);
  optional("auth", out.auth, deserialize_auth_settings);
  optional("audit", out.audit, deserialize_audit_settings);
  optional("scheduler", out.scheduler, deserialize_scheduler_settings);
  optional("im", out.im, deserialize_im_settings);
  optional("eval", out.eval, deserialize_eval_settings);
  optional("agent", out.agent, deserialize_agent_settings);
  optional("memory", out.memory, deserialize_memory_settings);
  return out;
}

// ---------------------------------------------------------------------------
// Writing out

namespace {

using types::Json;

// nullopt is written as null so the key stays present in the tree.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }

// The record in declaration order (an ordered JSON object keeps it).
Json settings_tree(const Settings& s) {
  Json root = Json::object();
  // Every field is written, credentials included, because to_config_value turns this tree into the
  // loader's full defaults layer.
  root["server"] = {{"host", s.server.host}, {"port", s.server.port}, {"static_dir", optional_json(s.server.static_dir)}};
  root["database"] = {{"url", s.database.url}, {"max_connections", s.database.max_connections}};
  root["auth"] = {{"username", s.auth.username}, {"password", s.auth.password}};
  root["audit"] = {{"hmac_key", s.audit.hmac_key}, {"signing_key_env", s.audit.signing_key_env}};

  Json routes = Json::array();
  for (const auto& r : s.scheduler.file_watch.routes) routes.push_back({{"job_id", r.job_id}, {"path", r.path}});
  Json sinks = Json::object();
  sinks["feishu"] = optional_json(s.scheduler.sinks.feishu);
  sinks["telegram"] = optional_json(s.scheduler.sinks.telegram);
  sinks["email"] = optional_json(s.scheduler.sinks.email);
  sinks["inbox"] = optional_json(s.scheduler.sinks.inbox);
  Json file_watch = Json::object();
  file_watch["enabled"] = s.scheduler.file_watch.enabled;
  file_watch["routes"] = std::move(routes);
  file_watch["load_routes_from_db"] = s.scheduler.file_watch.load_routes_from_db;
  Json scheduler = Json::object();
  scheduler["enabled"] = s.scheduler.enabled;
  scheduler["tick_interval_secs"] = s.scheduler.tick_interval_secs;
  scheduler["sinks"] = std::move(sinks);
  scheduler["file_watch"] = std::move(file_watch);
  root["scheduler"] = std::move(scheduler);

  root["im"] = {{"use_in_process_history", s.im.use_in_process_history},
                {"max_messages_per_conversation", s.im.max_messages_per_conversation}};
  root["eval"] = {{"suites_dir", s.eval.suites_dir}, {"max_iterations", s.eval.max_iterations}};

  Json expiry = Json::object();
  // Durations go through format_duration, so parse_duration reads them back to the same value when
  // the tree is loaded again.
  for (const auto& [scope, d] : s.agent.hotl.expiry) expiry[scope] = format_duration(d);
  Json hotl = Json::object();
  hotl["suspend_on_escalate"] = s.agent.hotl.suspend_on_escalate;
  hotl["expiry"] = std::move(expiry);
  hotl["redaction_policy_required"] = s.agent.hotl.redaction_policy_required;
  root["agent"] = {{"hotl", std::move(hotl)}};

  Json embedder = Json::object();
  // The host is written only for ollama, matching deserialize_embedder_settings, which reads it
  // only there.
  if (s.memory.embedder.kind == EmbedderSettings::Kind::Ollama) {
    embedder["kind"] = "ollama";
    embedder["host"] = s.memory.embedder.host;
  } else {
    embedder["kind"] = "in_memory";
  }
  root["memory"] = {{"embedder", std::move(embedder)}};
  return root;
}

// Words that a YAML reader could take as null or a boolean instead of text.
bool is_null_or_bool_word(std::string_view s) {
  static constexpr std::string_view kWords[] = {"~",    "null", "Null",  "NULL",  "true",
                                                "True", "TRUE", "false", "False", "FALSE"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Whether a text could read back as something else than the same text when
// written as a plain scalar. Errs on the side of quoting: anything that looks
// like a number, and anything with a character YAML gives a meaning.
bool needs_quotes(std::string_view s) {
  // Examples: "" and "true" are quoted, as is "1h" because it starts with a digit. "a: b" is
  // quoted for its colon and blank, and "a #b" because a blank before # starts a comment.
  if (s.empty() || is_null_or_bool_word(s)) return true;
  const char first = s.front();
  if (first == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`+.").find(first) != std::string_view::npos) return true;
  if (first >= '0' && first <= '9') return true;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Control characters cannot appear in a plain scalar and force the escaped JSON form.
    if (c < 0x20 || c == 0x7F) return true;
    if (c == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) return true;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return true;
  }
  return false;
}

void write_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Unsigned and signed integers are kept apart so that a uint64_t above the int64_t range
    // prints exactly.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_float: out += types::format_f64(v.get<double>()); break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (needs_quotes(s)) {
        // A JSON string is a valid YAML double-quoted scalar.
        types::write_json_string(out, s);
      } else {
        out += s;
      }
      break;
    }
    // Only empty lists and maps reach here, since non-empty ones go through write_block; they are
    // written inline.
    case Json::value_t::array: out += "[]"; break;
    case Json::value_t::object: out += "{}"; break;
    default: out += "null"; break;
  }
}

// Empty containers count as scalars for layout, written as [] or {} on the key's own line.
bool is_block(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void write_block(std::string& out, const Json& v, size_t indent);

void write_key(std::string& out, const std::string& key) {
  // Keys use the same quoting test as values.
  if (needs_quotes(key)) {
    types::write_json_string(out, key);
  } else {
    out += key;
  }
}

void write_entry_value(std::string& out, const Json& value, size_t indent) {
  // A non-empty map or list starts on the next line, two spaces deeper; anything else follows the
  // colon after one blank.
  if (is_block(value)) {
    out += '\n';
    write_block(out, value, indent + 2);
  } else {
    out += ' ';
    write_scalar(out, value);
    out += '\n';
  }
}

void write_block(std::string& out, const Json& v, size_t indent) {
  const std::string pad(indent, ' ');
  if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      out += pad;
      write_key(out, k);
      out += ':';
      write_entry_value(out, item, indent);
    }
    return;
  }
  for (const auto& item : v) {
    out += pad;
    out += '-';
    if (is_block(item)) {
      // "- " then the item's lines, indented to sit under its first line.
      std::string inner;
      // Example at indent 0: a route renders inner as "  job_id: a\n  path: b\n". Dropping the
      // first two spaces gives "- job_id: a\n  path: b\n", with later lines already aligned under
      // the first.
      write_block(inner, item, indent + 2);
      out += ' ';
      out += std::string_view(inner).substr(indent + 2);
    } else {
      out += ' ';
      write_scalar(out, item);
      out += '\n';
    }
  }
}

}  // namespace

// This tree is the loader's base layer, so its shape and key names must match what the
// deserialize_* readers accept.
ConfigValue to_config_value(const Settings& s) { return from_json(settings_tree(s)); }

std::string to_yaml(const Settings& s) {
  std::string out;
  // The root is always a non-empty map, so it is written as a block from column zero.
  write_block(out, settings_tree(s), 0);
  return out;
}

}  // namespace kestrune::settings
