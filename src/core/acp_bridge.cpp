#include "core/acp_bridge.h"

#include <boost/asio/this_coro.hpp>

#include "acp/runtime_delegate.h"
#include "acp/server.h"
#include "core/in_context.h"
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

}  // namespace

async::Task<void> run_acp_command(settings::Settings settings, types::EnvLookup env,
                                  std::unique_ptr<async::ByteReader> in, std::unique_ptr<async::ByteWriter> out) {
  storage::StorePool pool = co_await in_context(
      "acp: db connect", storage::open_store(settings.database.url, settings.database.max_connections));
  co_await in_context("acp: db migrate", storage::run_migrations(pool));
  auto providers = types::with_context("acp: load at-rest encryption key",
                                       [&] { return storage::open_llm_provider_repo(pool, env); });
  std::vector<storage::LlmProviderRecord> rows =
      co_await in_context("acp: list providers", providers->list_llm_providers());
  llm_registry::apply_ollama_host_override(rows, env);

  std::shared_ptr<llm::LlmBackend> backend;
  std::string model;
  if (rows.empty()) {
    log::warn(kAcpLogTarget,
              "acp: llm_providers table is empty — using MockBackend. Register one via `kestrune provider register`.");
    backend = std::make_shared<llm::MockBackend>(std::string(kAcpMockReply));
    model = "mock";
  } else {
    model = llm_registry::derive_default_model(rows);
    llm_registry::RouterBuild build = llm_registry::build_llm_router(std::move(rows), env);
    for (const auto& warning : build.warnings) log::warn(kAcpLogTarget, "acp: llm router build", {{"warning", warning}});
    backend = build.router;
  }

  agent::AgentConfig config(model, backend, std::make_shared<agent::Toolbox>());
  auto delegate = acp::create_acp_runtime_delegate(std::move(config));
  log::info(kAcpLogTarget, "acp: serving Agent Client Protocol over stdio");
  co_await in_context("acp serve loop", acp::run_acp_server(std::move(in), std::move(out), delegate));
}

async::Task<void> run_acp_command(settings::Settings settings) {
  auto ex = co_await asio::this_coro::executor;
  co_await run_acp_command(std::move(settings), llm_registry::process_env_lookup(), process::open_standard_input(ex),
                           process::open_standard_output(ex));
}

}  // namespace kestrune::core
