// Serve step 7: the model backend every turn talks to and the default model.
// The router over the stored providers, or the scripted mock when the table
// is empty or KESTRUNE_LLM__MOCK is set. Either way each reply's usage row
// goes to the token-usage ledger (estimated counts), so loop budgets,
// statistics and /v1/usage see real figures.
#include "core/env_switches.h"
#include "core/serve_steps.h"
#include "core/startup_notices.h"
#include "core/usage_writer.h"
#include "llm/mock.h"
#include "llm/router.h"
#include "llm/usage.h"
#include "llm_registry/registry.h"
#include "log/log.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kLlmLogTarget = "kestrune_core";

constexpr std::string_view kMockReply = "No LLM providers configured. Register one via `kestrune provider register`.";

}  // namespace

async::Task<void> choose_llm_backend_step(ServeContext& ctx) {
  ctx.usage_writer = std::make_shared<TokenUsageWriter>(
      ctx.executor, std::make_shared<storage::SqliteTokenUsageRepository>(*ctx.pool));
  ctx.on_shutdown.push_back([writer = ctx.usage_writer]() -> async::Task<void> { co_await writer->close(); });

  if (auto endpoint = llm_registry::apply_ollama_host_override(ctx.provider_rows, ctx.env)) {
    log::info(kLlmLogTarget, "serve: OLLAMA_HOST override applied to ollama-local", {{"endpoint", *endpoint}});
  }

  const bool mock_switch = llm_mock_enabled();
  if (ctx.provider_rows.empty() || mock_switch) {
    if (mock_switch) {
      log::warn(kLlmLogTarget, "serve: KESTRUNE_LLM__MOCK set — using deterministic MockBackend (test/e2e only)");
    } else {
      log::warn(kLlmLogTarget,
                "serve: llm_providers table is empty — falling back to MockBackend. Use `kestrune provider "
                "register` to populate it.");
      print_to_stderr(no_provider_banner() + "\n");
    }
    auto mock = std::make_shared<llm::MockBackend>(std::string(kMockReply));
    ctx.llm = llm::record_backend_usage(std::move(mock), ctx.usage_writer, "mock");
    ctx.default_model = "mock";
    co_return;
  }

  const std::size_t providers = ctx.provider_rows.size();
  ctx.default_model = llm_registry::derive_default_model(ctx.provider_rows);
  llm_registry::RouterBuild build = llm_registry::build_llm_router(std::move(ctx.provider_rows), ctx.env);
  ctx.provider_rows.clear();
  for (const auto& warning : build.warnings) log::warn(kLlmLogTarget, "serve: llm router build", {{"warning", warning}});
  log::info(kLlmLogTarget, "serve: LlmRouter wired", {{"providers", providers}, {"default_model", ctx.default_model}});
  llm::LlmRouter::Config config = build.router->config();
  config.usage = ctx.usage_writer;
  ctx.llm = std::make_shared<llm::LlmRouter>(std::move(config));
}

}  // namespace kestrune::core
