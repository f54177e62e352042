/*
 * Wires `kestrune acp` together: opens and migrates the store, picks the model backend from the
 * stored providers, adds the optional governed coding tools and serves the protocol.
 * acp_coding_tools gives an empty tool box and no gate unless both a usable signing key and a
 * workspace variable are set, and adds a permission gate factory only when egress or exec is
 * allowed; a failure while building the tools is logged and leaves chat only. run_acp_command goes
 * in order: connect, migrate, open the provider repository, list providers, build the backend,
 * build the tools, then serve.
 */
#include "core/acp_bridge.h"

#include <boost/asio/this_coro.hpp>

#include "acp/runtime_delegate.h"
#include "acp/server.h"
#include "coding/bridge.h"
#include "core/acp_permission.h"
#include "core/env_switches.h"
#include "core/in_context.h"
#include "hotl/policy_store.h"
#include "types/utf8.h"
#include "llm/mock.h"
#include "llm_registry/registry.h"
#include "log/log.h"
#include "process/process.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "storage/repositories/providers.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kAcpLogTarget = "kestrune_core::acp_bridge";
constexpr std::string_view kAcpMockReply = "No LLM providers configured. Register one via `kestrune provider register`.";

// The signing key rule of the coding tools: set, UTF-8, not empty, and not
// the built-in development key (treated as absent, one WARN).
std::optional<std::string> acp_signing_key(const settings::Settings& settings, const types::EnvLookup& env) {
  // The variable's name comes from settings. A missing, empty or non-UTF-8 value counts as absent
  // without a log; only the development key earns a warning.
  const std::string& variable = settings.audit.signing_key_env;
  auto key = env(variable);
  if (!key || key->empty() || !types::is_valid_utf8(*key)) return std::nullopt;
  if (*key == settings::kDevelopmentHmacKey) {
    log::warn(kAcpLogTarget,
              "acp: the audit signing key is the built-in development key — treated as unset; coding tools stay off",
              {{"env", variable}});
    return std::nullopt;
  }
  return key;
}

}  // namespace

async::Task<AcpCodingTools> acp_coding_tools(storage::StorePool pool, const settings::Settings& settings,
                                             const types::EnvLookup& env) {
  AcpCodingTools out;
  // Starts with an empty, non-null tool box, so every early return still hands the agent a usable
  // one.
  out.toolbox = std::make_shared<agent::Toolbox>();
  std::optional<std::string> key = acp_signing_key(settings, env);
  std::optional<std::string> workspace = env(kCodingWorkspaceEnv);
  // An empty workspace value counts as unset.
  if (workspace && workspace->empty()) workspace.reset();
  if (!key || !workspace) co_return out;
  // The sink is made only once both the key and the workspace are present; the tools and every
  // gate share it.
  auto sink = std::make_shared<const audit::SqliteAuditSink>(std::move(*key), pool, /*redact_pii=*/false);
  const bool egress = strict_true_rule(env(kCodingAllowEgressEnv));
  const bool exec = strict_true_rule(env(kCodingAllowExecEnv));
  std::optional<std::string> failure;
  try {
    std::filesystem::path dir(*workspace);
    agent::Toolbox tools = co_await coding::register_coding_tools(std::move(dir), sink, egress, exec);
    out.toolbox = std::make_shared<agent::Toolbox>(std::move(tools));
  } catch (...) {
    failure = types::error_chain(std::current_exception()).front();
  }
  if (failure) {
    log::warn(kAcpLogTarget, "acp: failed to build coding toolbox — chat-only", {{"error", *failure}});
    co_return out;
  }
  log::info(kAcpLogTarget, "acp: governed coding tools registered into the agent toolbox",
            {{"workspace", *workspace}, {"tools", out.toolbox->size()}, {"egress", egress}, {"exec", exec}});
  // With neither egress nor exec allowed, turn_gate stays empty and no editor is ever asked.
  if (!egress && !exec) co_return out;
  // One enforcer and policy store serve every session; each turn gets its own gate with that
  // turn's client, session id and cancellation token.
  auto enforcer = std::make_shared<hotl::SqliteHotlEnforcer>(pool, std::make_shared<hotl::SqliteHotlPolicyStore>(pool));
  out.turn_gate = [enforcer, sink](const std::string& session_id, std::shared_ptr<acp::AcpClient> client,
                                   async::CancellationToken cancel) -> std::shared_ptr<agent::HotlGate> {
    return std::make_shared<AcpPermissionGate>(enforcer, std::move(client), session_id, std::move(cancel), sink);
  };
  co_return out;
}

async::Task<void> run_acp_command(settings::Settings settings, types::EnvLookup env,
                                  std::unique_ptr<async::ByteReader> in, std::unique_ptr<async::ByteWriter> out) {
  storage::StorePool pool = co_await in_context(
      "acp: db connect", storage::open_store(settings.database.url, settings.database.max_connections));
  co_await in_context("acp: db migrate", storage::run_migrations(pool));
  auto providers = types::with_context("acp: load at-rest encryption key",
                                       [&] { return storage::open_llm_provider_repo(pool, env); });
  std::vector<storage::LlmProviderRecord> rows =
      co_await in_context("acp: list providers", providers->list_llm_providers());
  // Applied before the model is derived and the router built, so both see the overridden host.
  llm_registry::apply_ollama_host_override(rows, env);

  std::shared_ptr<llm::LlmBackend> backend;
  std::string model;
  if (rows.empty()) {
    // With no providers the agent still serves, but every turn gets the fixed mock reply under the
    // model name "mock".
    log::warn(kAcpLogTarget,
              "acp: llm_providers table is empty — using MockBackend. Register one via `kestrune provider register`.");
    backend = std::make_shared<llm::MockBackend>(std::string(kAcpMockReply));
    model = "mock";
  } else {
    // The model is derived before the rows are moved into the router.
    model = llm_registry::derive_default_model(rows);
    llm_registry::RouterBuild build = llm_registry::build_llm_router(std::move(rows), env);
    for (const auto& warning : build.warnings) log::warn(kAcpLogTarget, "acp: llm router build", {{"warning", warning}});
    backend = build.router;
  }

  // Built after the backend; an empty tool box here simply leaves the agent without coding tools.
  AcpCodingTools coding = co_await acp_coding_tools(pool, settings, env);
  agent::AgentConfig config(model, backend, coding.toolbox);
  auto delegate = acp::create_acp_runtime_delegate(std::move(config), std::move(coding.turn_gate));
  log::info(kAcpLogTarget, "acp: serving Agent Client Protocol over stdio");
  co_await in_context("acp serve loop", acp::run_acp_server(std::move(in), std::move(out), delegate));
}

async::Task<void> run_acp_command(settings::Settings settings) {
  auto ex = co_await asio::this_coro::executor;
  // Binds the process's standard streams to the current executor and its real environment lookup.
  co_await run_acp_command(std::move(settings), llm_registry::process_env_lookup(), process::open_standard_input(ex),
                           process::open_standard_output(ex));
}

}  // namespace kestrune::core
