/*
 * Runs the `doctor` diagnostics. A fixed sequence of checks each appends a DoctorCheck row (name,
 * status, detail) to one shared vector. The rows are then rendered one per line, and the exit
 * status is 1 if any row failed. The database check opens the store read-only and compares applied
 * migrations with the embedded ones. It hands its pool to the provider check only when the schema
 * is current. The provider check picks the default provider, reports on its key and, for an Ollama
 * default, returns a target whose /api/tags is probed. The healthz port probe and the bind/auth
 * check always run. Later checks read earlier rows, so the call order in run_doctor matters.
 */
#include "cli/doctor_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cli/process.h"
#include "core/env_switches.h"
#include "core/exposure.h"
#include "http/client.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "types/json.h"
#include "types/kinds.h"
#include "types/utf8.h"

namespace kestrune::cli {

namespace {

using term::CheckStatus;
using term::DoctorCheck;
using types::Json;

// Both HTTP probes (Ollama tags and the local healthz) give up after two seconds, so doctor cannot
// hang on a silent endpoint.
constexpr auto kProbeTimeout = std::chrono::seconds(2);

// An error's display text with its causes, joined by ": ".
std::string with_causes(const std::exception_ptr& e) {
  std::string out;
  for (const auto& part : types::error_chain(e)) out += (out.empty() ? "" : ": ") + part;
  return out;
}

// Only the first entry of the chain, without causes. It is used for the "no such table" match and
// for the short port-failure text.
std::string first_text(const std::exception_ptr& e) { return types::error_chain(e).front(); }

// check_providers consults earlier rows through this, so a database Failure makes the skipped
// providers row a Failure too.
bool has_fail(const std::vector<DoctorCheck>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const DoctorCheck& c) { return c.status == CheckStatus::Failure; });
}

std::optional<std::string> nonblank_env(const types::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !types::is_valid_utf8(*value)) return std::nullopt;
  std::string_view trimmed = types::trim_unicode_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Where the Ollama probe goes: the base URL and the model name expected in its tag list.
struct OllamaTarget {
  std::string host;
  std::string model;
};

// `missing` separates "no file yet" from "file present but unusable", so the providers check can
// choose its skip wording.
struct DatabaseOutcome {
  std::optional<storage::StorePool> pool;  // present when the schema is current
  bool missing = false;
};

async::Task<DatabaseOutcome> check_database(const settings::Settings& settings, std::vector<DoctorCheck>& rows) {
  DatabaseOutcome out;
  const std::filesystem::path path = storage::resolve_db_path(settings.database.url);
  const std::string shown = types::path_text(path);
  struct stat st {};
  // Any stat failure, not only a missing file, is reported as "not created yet" and marks the
  // outcome missing.
  if (::stat(path.c_str(), &st) != 0) {
    rows.push_back({"database", CheckStatus::Warning,
                    fmt::format("not created yet ({}) — `kestrune serve` creates and migrates it on first start", shown)});
    out.missing = true;
    co_return out;
  }
  std::optional<storage::StorePool> pool;
  std::exception_ptr failure;
  try {
    // Opened read-only, so doctor itself never creates or migrates the database.
    pool = co_await storage::open_store_read_only(path);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    rows.push_back({"database", CheckStatus::Failure, fmt::format("cannot open {} read-only: {}", shown, with_causes(failure))});
    co_return out;
  }
  std::set<int64_t> applied;
  bool no_table = false;
  try {
    applied = co_await pool->run_raw([](storage::Connection& c) {
      std::set<int64_t> versions;
      auto st = c.prepare("SELECT version FROM schema_migrations");
      while (st.step()) versions.insert(st.get_int(0));
      return versions;
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A store without a schema_migrations table is treated as having nothing applied, so every
    // embedded migration counts as pending. Any other query error is a Failure.
    if (first_text(failure).find("no such table") != std::string::npos) {
      no_table = true;
    } else {
      rows.push_back({"database", CheckStatus::Failure, fmt::format("schema check failed on {}: {}", shown, with_causes(failure))});
      co_return out;
    }
  }
  size_t pending = 0;
  // Counts embedded migrations not yet applied; applied versions this binary does not embed are
  // ignored. Example: embedded 1 to 5 with {1,2,3} applied gives 2 pending.
  for (const auto& m : storage::embedded_migrations()) pending += no_table || !applied.contains(m.version);
  if (pending == 0) {
    rows.push_back({"database", CheckStatus::Ok, fmt::format("readable, schema current ({})", shown)});
    // The pool is passed on only when the schema is current, so the registry is never read through
    // an older schema.
    out.pool = std::move(pool);
  } else {
    rows.push_back({"database", CheckStatus::Warning,
                    fmt::format("readable, but {} migration(s) pending ({}) — `kestrune serve` applies them on next start",
                                pending, shown)});
  }
  co_return out;
}

async::Task<std::optional<OllamaTarget>> check_providers(DatabaseOutcome database, const types::EnvLookup& env,
                                                         std::vector<DoctorCheck>& rows) {
  // Skip wording depends on the database outcome. A missing file gives a Warning. An earlier
  // Failure row (open or schema query) gives a Failure. Otherwise migrations were pending, which
  // gives a Warning.
  if (!database.pool) {
    if (database.missing) {
      rows.push_back({"providers", CheckStatus::Warning,
                      "skipped — database not created yet (`kestrune serve` seeds defaults on first start)"});
    } else if (has_fail(rows)) {
      rows.push_back({"providers", CheckStatus::Failure, "skipped — database unavailable"});
    } else {
      rows.push_back({"providers", CheckStatus::Warning,
                      "skipped — schema not current; re-run doctor after `kestrune serve` migrates"});
    }
    co_return std::nullopt;
  }
  std::shared_ptr<storage::SqliteLlmProviderRepository> repo;
  try {
    // An invalid at-rest key is reported as a Failure, but the check goes on with a repository
    // built with std::nullopt, so the registry can still be listed.
    repo = storage::open_llm_provider_repo(*database.pool, env);
  } catch (const std::exception& e) {
    rows.push_back({"providers", CheckStatus::Failure, fmt::format("KESTRUNE_AT_REST_KEY is set but invalid: {}", e.what())});
    repo = std::make_shared<storage::SqliteLlmProviderRepository>(*database.pool, std::nullopt);
  }
  std::vector<storage::LlmProviderRecord> providers;
  std::exception_ptr failure;
  try {
    providers = co_await repo->list_llm_providers();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    rows.push_back({"providers", CheckStatus::Failure, fmt::format("registry read failed: {}", with_causes(failure))});
    co_return std::nullopt;
  }
  // An empty registry fails and also ends the chain before any Ollama probe.
  if (providers.empty()) {
    rows.push_back({"providers", CheckStatus::Failure,
                    "no providers configured — run `kestrune serve` once (seeds defaults), then: kestrune init"});
    co_return std::nullopt;
  }
  // Smallest fallback order, then earliest creation; the first listed wins a complete tie.
  const storage::LlmProviderRecord* def = &providers.front();
  for (const auto& p : providers) {
    if (std::tie(p.fallback_order, p.created_at) < std::tie(def->fallback_order, def->created_at)) def = &p;
  }
  // The kind is compared through its string form.
  const bool ollama = types::to_string(def->kind) == "ollama";
  if (ollama) {
    rows.push_back({"providers", CheckStatus::Ok, fmt::format("default: {} (local — no API key needed)", def->name)});
  } else if (def->api_key) {
    rows.push_back({"providers", CheckStatus::Ok, fmt::format("default: {} (API key stored)", def->name)});
  } else if (!def->api_key_env) {
    rows.push_back({"providers", CheckStatus::Failure, fmt::format("default {} has no API key — run: kestrune init", def->name)});
  } else if (!nonblank_env(env, *def->api_key_env)) {
    rows.push_back({"providers", CheckStatus::Failure,
                    fmt::format("default {} reads ${}, but it is not set — export it or run: kestrune init", def->name,
                                *def->api_key_env)});
  } else {
    rows.push_back({"providers", CheckStatus::Ok, fmt::format("default: {} (key via ${})", def->name, *def->api_key_env)});
  }
  // Non-Ollama defaults stop here, so no network probe is made for them.
  if (!ollama) co_return std::nullopt;
  OllamaTarget target{def->endpoint, ollama_model_to_check(*def)};
  // Only the provider with id "ollama-local" follows OLLAMA_HOST; any other Ollama provider is
  // probed at its stored endpoint.
  if (def->id == "ollama-local") {
    if (auto host = nonblank_env(env, "OLLAMA_HOST")) target.host = *host;
  }
  co_return target;
}

// The top level must be an object with no repeated keys. "models" may be absent, which yields an
// empty list. Each entry must be an object with a string "name"; other fields are accepted.
// Example: {"models":[{"name":"llama3"}]} gives ["llama3"].
std::vector<std::string> read_tag_names(const std::string& body) {
  Json doc = types::parse_json(body);
  std::vector<std::string> names;
  if (!doc.is_object()) throw types::Error(types::invalid_type_message(doc, "struct Tags"));
  std::set<std::string> seen;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!seen.insert(it.key()).second) throw types::Error(fmt::format("duplicate field `{}`", it.key()));
  }
  if (!doc.contains("models")) return names;
  const Json& models = doc["models"];
  if (!models.is_array()) throw types::Error(types::invalid_type_message(models, "a sequence"));
  for (const Json& entry : models) {
    if (!entry.is_object()) throw types::Error(types::invalid_type_message(entry, "struct TagEntry"));
    if (!entry.contains("name")) throw types::Error("missing field `name`");
    if (!entry["name"].is_string()) throw types::Error(types::invalid_type_message(entry["name"], "a string"));
    names.push_back(entry["name"].get<std::string>());
  }
  return names;
}

async::Task<DoctorCheck> check_ollama(OllamaTarget target) {
  std::string base = target.host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/api/tags";
  std::unique_ptr<http::Client> client;
  try {
    http::ClientOptions options;
    options.timeout = kProbeTimeout;
    client = std::make_unique<http::Client>(options);
  } catch (...) {
    co_return DoctorCheck{"ollama", CheckStatus::Failure,
                          fmt::format("probe setup failed: {}", with_causes(std::current_exception()))};
  }
  http::Request request;
  request.url = url;
  std::optional<std::string> failure;
  http::Response response;
  std::string body;
  try {
    response = co_await client->send(std::move(request));
    // The body is read only for 2xx answers. A read failure lands in the same "unreachable" row as
    // a send failure.
    if (response.status() >= 200 && response.status() < 300) body = co_await response.read_to_string();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    co_return DoctorCheck{"ollama", CheckStatus::Failure,
                          fmt::format("unreachable at {} ({}) — start it with `ollama serve`, or repoint via OLLAMA_HOST",
                                      target.host, *failure)};
  }
  // Something answered but not with success, so the row questions whether the endpoint is Ollama
  // at all.
  if (response.status() < 200 || response.status() >= 300) {
    co_return DoctorCheck{"ollama", CheckStatus::Failure,
                          fmt::format("{} → HTTP {} — is that really an Ollama endpoint?", url, response.status_text())};
  }
  std::vector<std::string> names;
  try {
    names = read_tag_names(body);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    co_return DoctorCheck{"ollama", CheckStatus::Failure,
                          fmt::format("{} answered but the tag list is unreadable: {}", url, *failure)};
  }
  // Whether the model is present is decided by term::check_ollama_model. An empty model name from
  // ollama_model_to_check is passed through unchanged.
  co_return term::check_ollama_model(names, target.model);
}

bool connect_failed(const std::exception_ptr& e) {
  // Walks the cause chain and returns true only when some HttpError in it reports a connect
  // failure. types::Error links are followed through cause(), and any other exception type ends
  // the walk.
  for (std::exception_ptr at = e; at;) {
    try {
      std::rethrow_exception(at);
    } catch (const http::HttpError& h) {
      if (h.is_connect_failure()) return true;
      at = h.cause();
    } catch (const types::Error& t) {
      at = t.cause();
    } catch (...) {
      at = nullptr;
    }
  }
  return false;
}

async::Task<DoctorCheck> check_port(const settings::Settings& settings) {
  const uint16_t port = settings.server.port;
  std::string host(types::trim_unicode_white_space(settings.server.host));
  // Empty and wildcard hosts are probed at 127.0.0.1.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  std::exception_ptr failure;
  std::optional<uint16_t> status;
  try {
    http::ClientOptions options;
    options.timeout = kProbeTimeout;
    http::Client client(options);
    http::Request request;
    request.url = fmt::format("http://{}:{}/healthz", host, port);
    http::Response response = co_await client.send(std::move(request));
    status = response.status();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A refused connection means the port is free, which is an Ok row. Timeouts and other errors
    // fail with a hint to find what holds the port.
    if (connect_failed(failure)) co_return DoctorCheck{"port", CheckStatus::Ok, fmt::format("{} is free (no server running)", port)};
    co_return DoctorCheck{"port", CheckStatus::Failure,
                          fmt::format("probing {} failed: {} — try: lsof -i :{}", port, first_text(failure), port)};
  }
  // Status 200 from /healthz means a kestrune server already runs there. Any other status means a
  // foreign listener, which is a Failure.
  if (*status == 200) {
    co_return DoctorCheck{"port", CheckStatus::Ok, fmt::format("a kestrune server is already serving on {} (healthz ok)", port)};
  }
  co_return DoctorCheck{"port", CheckStatus::Failure,
                        fmt::format("{} is held by something that is not a healthy kestrune (healthz → HTTP {}) — try: "
                                    "lsof -i :{}",
                                    port, *status, port)};
}

DoctorCheck check_bind(const settings::Settings& settings, const types::EnvLookup& env) {
  const std::string& host = settings.server.host;
  // The checks run in order: loopback first, then configured owner auth, then the override
  // variable. Only a non-loopback, unauthenticated bind without a true override fails.
  if (core::is_loopback_host(host)) {
    return {"bind/auth", CheckStatus::Ok, fmt::format("loopback bind ({}) — safe with or without owner auth", host)};
  }
  if (settings.auth.configured()) {
    return {"bind/auth", CheckStatus::Ok, fmt::format("non-loopback bind ({}) with owner auth enabled", host)};
  }
  auto override_value = env(core::kAllowUnauthenticatedNonloopbackEnv);
  // A non-UTF-8 override value is ignored; extended_true_rule decides which strings count as true.
  if (override_value && types::is_valid_utf8(*override_value) && core::extended_true_rule(*override_value)) {
    return {"bind/auth", CheckStatus::Warning,
            fmt::format("non-loopback bind ({}) with owner auth DISABLED — serve boots only because "
                        "KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK is set; the /v1 API is exposed unauthenticated, make "
                        "sure a trusted reverse proxy fronts it",
                        host)};
  }
  return {"bind/auth", CheckStatus::Failure,
          fmt::format("serve will REFUSE to start (SEC-01): non-loopback bind ({}) with owner auth disabled. Fix one of: "
                      "1) set auth.username + auth.password (KESTRUNE_AUTH__USERNAME / __PASSWORD); 2) bind loopback "
                      "(KESTRUNE_SERVER__HOST=127.0.0.1); 3) (NOT recommended — only behind a trusted proxy) set "
                      "KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK=1",
                      host)};
}

}  // namespace

std::string ollama_model_to_check(const storage::LlmProviderRecord& provider) {
  // Prefers the first default_for_models entry, then the first listed model, and otherwise an
  // empty string.
  if (!provider.default_for_models.empty()) return provider.default_for_models.front();
  if (!provider.models.empty()) return provider.models.front();
  return "";
}

async::Task<std::vector<DoctorCheck>> run_doctor(settings::Settings settings, types::EnvLookup env) {
  std::vector<DoctorCheck> rows;
  // check_database runs first because check_providers needs both its pool and its rows. The Ollama
  // row appears only when a target comes back, while the port and bind rows are always added.
  DatabaseOutcome database = co_await check_database(settings, rows);
  std::optional<OllamaTarget> target = co_await check_providers(std::move(database), env, rows);
  if (target) rows.push_back(co_await check_ollama(std::move(*target)));
  rows.push_back(co_await check_port(settings));
  rows.push_back(check_bind(settings, env));
  co_return rows;
}

std::string render_doctor_report(const std::vector<DoctorCheck>& checks) {
  std::string out;
  for (const auto& c : checks) {
    // ✓ for Ok, ! for Warning, ✗ for anything else.
    std::string_view symbol = c.status == CheckStatus::Ok ? "✓" : c.status == CheckStatus::Warning ? "!" : "✗";
    // Names are left-aligned and padded to 12 columns so the details line up; a longer name pushes
    // its detail further right.
    out += fmt::format("{} {:<12} {}\n", symbol, c.name, c.detail);
  }
  return out;
}

async::Task<int> run_doctor_command(settings::Settings settings) {
  std::vector<DoctorCheck> rows = co_await run_doctor(std::move(settings));
  write_stdout(render_doctor_report(rows));
  // Warnings alone still exit with status 0; only a Failure row gives 1.
  co_return has_fail(rows) ? 1 : 0;
}

}  // namespace kestrune::cli
