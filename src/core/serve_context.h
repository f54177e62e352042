// What the start-up steps of `serve` hand one another.
//
// Each step reads what earlier steps left here and adds its own results. A
// capability wired later adds the fields it hands to later steps here, and
// puts its AppState fields in with fill_state() from its own step, so that
// the assembly (step 16) and the spine do not change.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/hotl_gate.h"
#include "agent/toolbox.h"
#include "api/app_state.h"
#include "async/awaitable.h"
#include "audit/audit_sink.h"
#include "audit/sqlite_sink.h"
#include "llm/backend.h"
#include "settings/settings.h"
#include "storage/db.h"
#include "storage/repositories/mcp_servers.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/providers.h"
#include "storage/repositories/sessions.h"
#include "types/at_rest.h"
#include "web/auth.h"
#include "web/router.h"
#include "web/server.h"

namespace kestrune::im_gateway {
class ImHistoryStore;
}  // namespace kestrune::im_gateway

namespace kestrune::core {

class TokenUsageWriter;

struct ServeContext {
  ServeContext(const settings::Settings& s, async::Executor ex, types::EnvLookup env_lookup)
      : settings(s), executor(std::move(ex)), env(std::move(env_lookup)) {}

  const settings::Settings& settings;
  async::Executor executor;  // where background tasks of the server run
  types::EnvLookup env;      // the process environment (tests inject theirs)

  // Steps 1-6: the store and the provider table.
  std::optional<storage::StorePool> pool;
  std::shared_ptr<storage::SqliteLlmProviderRepository> providers;
  std::vector<storage::LlmProviderRecord> provider_rows;

  // Step 7: the model every turn talks to, and the default model.
  std::shared_ptr<llm::LlmBackend> llm;
  std::string default_model;
  std::shared_ptr<TokenUsageWriter> usage_writer;

  // Step 8: present exactly when owner credentials are configured.
  std::shared_ptr<web::OwnerAuth> owner_auth;

  // Step 9: the audit chain's writer, present exactly with a signing key,
  // and the append interface over it (AppState.hotl_audit and .audit).
  std::shared_ptr<const audit::SqliteAuditSink> audit_sink;
  std::shared_ptr<audit::HotlAuditSink> audit_appender;
  std::shared_ptr<storage::McpServerRepository> mcp_servers;

  // Steps 10-11: the boot toolbox (coding tools of a global workspace, demo
  // tools when switched on).
  std::shared_ptr<const agent::Toolbox> toolbox = std::make_shared<const agent::Toolbox>();

  // Step 12: the gate every turn's tool calls ask (null: ungated), and the
  // base run settings of every turn.
  std::shared_ptr<agent::HotlGate> gate;
  agent::AgentSettings agent_settings;

  // Step 13.
  std::shared_ptr<storage::SessionRepository> sessions;
  std::shared_ptr<storage::MessageRepository> messages;

  // Step 15: values for AppState.
  bool mcp_publish = false;
  std::filesystem::path skills_dir;
  std::shared_ptr<api::WatcherStore> watchers;

  // Fillers of AppState fields, applied in order when it is assembled (step
  // 16). A slot that builds a service records where it goes:
  //   ctx.fill_state([svc](api::AppState& s) { s.memory = svc; });
  void fill_state(std::function<void(api::AppState&)> filler) { state_fillers.push_back(std::move(filler)); }
  std::vector<std::function<void(api::AppState&)>> state_fillers;

  // Step 16 on: the state every handler copies.
  std::optional<api::AppState> state;

  // Steps 21-22: the routes serve adds beside the API router, merged in
  // this order: the IM webhook routers (Feishu, DingTalk, WeCom, each when
  // configured), provider administration, branding. Then the bind address
  // and the final router.
  std::shared_ptr<im_gateway::ImHistoryStore> im_history;  // step 21: shared by every IM route
  std::vector<web::Router> im_routers;
  std::optional<web::Router> provider_routes;
  std::optional<web::Router> branding_routes;
  std::string bind_address;  // an IP literal, no brackets
  std::shared_ptr<const web::Router> router;
  // A web UI bundle was found and mounted (server.static_dir resolved once,
  // here; the start banner reads this).
  bool web_ui = false;

  // Step 23: the listening server.
  std::unique_ptr<web::HttpServer> server;

  // Work to do when the server stops, in the order registered: abort and
  // join background tasks (the job runner), flush writers.
  std::vector<std::function<async::Task<void>()>> on_shutdown;
};

}  // namespace kestrune::core
