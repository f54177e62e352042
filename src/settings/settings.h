// The service configuration: `Settings` and its nine sections.
//
// Every record is a plain owned value; a default-constructed record holds
// exactly the built-in defaults. The readers (`deserialize_*`) build a record
// from the loader's merged value tree by the rules of config_value.h; each
// takes the key path of the value it reads so that errors name it.
//
// `Settings` holds secrets in the clear (`auth.password`, `audit.hmac_key`,
// the sink values): never log it or write it out except to render defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config_value.h"
#include "settings/duration.h"
#include "types/json.h"

namespace kestrune::settings {

// ---------------------------------------------------------------------------
// server, database, auth, audit

struct ServerSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 7600;
  std::optional<std::string> static_dir;  // directory of the web UI

  bool operator==(const ServerSettings&) const = default;
};

struct DatabaseSettings {
  std::string url;                 // empty: the default store file
  uint32_t max_connections = 16;  // the store raises 0 to 1

  bool operator==(const DatabaseSettings&) const = default;
};

struct AuthSettings {
  std::string username;
  std::string password;

  // Owner credentials are set: neither the user name nor the password is
  // empty or only white space. The values themselves are used untrimmed.
  bool configured() const;

  bool operator==(const AuthSettings&) const = default;
};

// The fallback audit HMAC key a configuration gets when it sets none. The
// audit signing-key resolution refuses exactly this text, so it can never
// sign the chain; it only marks "not configured".
inline constexpr std::string_view kDevelopmentHmacKey = "kestrune-dev-audit-hmac-key-v01";

// "KESTRUNE_AUDIT_SIGNING_KEY": the variable that holds the real signing key.
std::string default_signing_key_env();

struct AuditSettings {
  std::string hmac_key{kDevelopmentHmacKey};
  std::string signing_key_env = default_signing_key_env();

  bool operator==(const AuditSettings&) const = default;
};

// ---------------------------------------------------------------------------
// scheduler

// Free-form settings per push channel; absent when not configured.
struct SchedulerSinkSettings {
  std::optional<types::Json> feishu;
  std::optional<types::Json> telegram;
  std::optional<types::Json> email;
  std::optional<types::Json> inbox;

  bool operator==(const SchedulerSinkSettings&) const = default;
};

struct FileWatchRoute {
  std::string job_id;
  std::string path;

  bool operator==(const FileWatchRoute&) const = default;
};

struct FileWatchSettings {
  bool enabled = false;
  std::vector<FileWatchRoute> routes;
  // False in the record's default (no `file_watch` mapping at all), but true
  // when a `file_watch` mapping is given without this key.
  bool load_routes_from_db = false;

  bool operator==(const FileWatchSettings&) const = default;
};

struct SchedulerSettings {
  bool enabled = false;
  uint64_t tick_interval_secs = 30;
  SchedulerSinkSettings sinks;
  FileWatchSettings file_watch;

  bool operator==(const SchedulerSettings&) const = default;
};

// ---------------------------------------------------------------------------
// im, eval, agent, memory

struct ImSettings {
  bool use_in_process_history = false;
  uint64_t max_messages_per_conversation = 50;

  bool operator==(const ImSettings&) const = default;
};

struct EvalSettings {
  std::string suites_dir = "./eval-suites";
  uint32_t max_iterations = 0;  // 0: the agent loop's own default

  bool operator==(const EvalSettings&) const = default;
};

EvalSettings default_eval_settings();

struct HotlSettings {
  bool suspend_on_escalate = true;
  // Lifetime of a pending escalation per scope family, stored as written.
  // The gate looks a scope up by its text before the first "." (so the key
  // "tool_call" covers every "tool_call.<name>").
  std::map<std::string, Duration> expiry;
  bool redaction_policy_required = false;

  bool operator==(const HotlSettings&) const = default;
};

struct AgentSettings {
  HotlSettings hotl;

  bool operator==(const AgentSettings&) const = default;
};

// Which embedder the memory store uses: an Ollama server at `host`, or the
// built-in hashing embedder.
struct EmbedderSettings {
  enum class Kind { Ollama, InMemory };
  Kind kind = Kind::InMemory;
  std::string host;  // Ollama only

  static EmbedderSettings ollama(std::string host) { return {Kind::Ollama, std::move(host)}; }
  static EmbedderSettings in_memory() { return {}; }

  bool operator==(const EmbedderSettings&) const = default;
};

struct MemorySettings {
  EmbedderSettings embedder;

  bool operator==(const MemorySettings&) const = default;
};

// ---------------------------------------------------------------------------
// The root

struct Settings {
  ServerSettings server;
  DatabaseSettings database;
  AuthSettings auth;
  AuditSettings audit;
  SchedulerSettings scheduler;
  ImSettings im;
  EvalSettings eval = default_eval_settings();
  AgentSettings agent;
  MemorySettings memory;

  bool operator==(const Settings&) const = default;
};

// The value tree of a record: every key in declaration order, absent
// optionals as null, durations as text, sinks as their JSON values. Reading
// it back gives the same record.
ConfigValue to_config_value(const Settings& s);

// Settings as one YAML document (block mappings, keys in declaration order).
// Holds the secrets in the clear: for rendering defaults, never for logs.
std::string to_yaml(const Settings& s);

// ---------------------------------------------------------------------------
// Readers. Each throws ConfigError; `path` is where `v` sits in the tree.

// The root: must be a table; every section is optional and takes its
// defaults when absent (a null value reads as an empty section); other keys
// are ignored.
Settings deserialize_settings(const ConfigValue& root);

ServerSettings deserialize_server_settings(const ConfigValue& v, const KeyPath& path);
DatabaseSettings deserialize_database_settings(const ConfigValue& v, const KeyPath& path);
AuthSettings deserialize_auth_settings(const ConfigValue& v, const KeyPath& path);
AuditSettings deserialize_audit_settings(const ConfigValue& v, const KeyPath& path);
SchedulerSettings deserialize_scheduler_settings(const ConfigValue& v, const KeyPath& path);
SchedulerSinkSettings deserialize_sink_settings(const ConfigValue& v, const KeyPath& path);
FileWatchSettings deserialize_file_watch_settings(const ConfigValue& v, const KeyPath& path);
std::vector<FileWatchRoute> deserialize_file_watch_routes(const ConfigValue& v, const KeyPath& path);
ImSettings deserialize_im_settings(const ConfigValue& v, const KeyPath& path);
EvalSettings deserialize_eval_settings(const ConfigValue& v, const KeyPath& path);
AgentSettings deserialize_agent_settings(const ConfigValue& v, const KeyPath& path);
HotlSettings deserialize_hotl_settings(const ConfigValue& v, const KeyPath& path);
std::map<std::string, Duration> deserialize_expiry_overrides(const ConfigValue& v, const KeyPath& path);
MemorySettings deserialize_memory_settings(const ConfigValue& v, const KeyPath& path);
EmbedderSettings deserialize_embedder_settings(const ConfigValue& v, const KeyPath& path);
// The variant named by the value under "kind" (`path` ends in "kind").
EmbedderSettings::Kind deserialize_embedder_kind(const ConfigValue& v, const KeyPath& path);

}  // namespace kestrune::settings
