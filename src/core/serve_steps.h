// The start-up steps of `serve`, in the order serve.cpp runs them. Each
// step is one function in a file of its own; a capability built later fills
// its slot by editing that function (and adding the fields it hands on to
// ServeContext), so the spine in serve.cpp does not change.
//
// "Fatal" steps end start-up with the context shown; every other failure is
// logged and the server starts without the service concerned.
#pragma once

#include "async/awaitable.h"
#include "core/serve_context.h"

namespace kestrune::core {

// serve_store.cpp
async::Task<void> open_store_step(ServeContext& ctx);                 // 1-2 fatal: "db connect", "db migrate"
async::Task<void> require_mcp_oauth_keyring_step(ServeContext& ctx);  // 3   fatal: the key-ring message
async::Task<void> open_provider_table_step(ServeContext& ctx);        // 4   fatal: "load at-rest encryption key"
async::Task<void> seal_clear_provider_keys_step(ServeContext& ctx);   // 5
async::Task<void> list_providers_step(ServeContext& ctx);             // 6   fatal: "db list llm providers"
// serve_llm.cpp
async::Task<void> choose_llm_backend_step(ServeContext& ctx);  // 7
// serve_owner_auth.cpp
async::Task<void> owner_auth_step(ServeContext& ctx);  // 8 fatal: the exposure refusal
// serve_audit.cpp
async::Task<void> audit_step(ServeContext& ctx);  // 9
// serve_coding.cpp
async::Task<void> coding_tools_step(ServeContext& ctx);  // 10
// serve_demo_tools.cpp
async::Task<void> demo_tools_step(ServeContext& ctx);  // 11
// serve_hotl.cpp
async::Task<void> hotl_and_agent_step(ServeContext& ctx);  // 12 slot: HOTL stores, replay, gate
// serve_repositories.cpp
async::Task<void> session_repositories_step(ServeContext& ctx);  // 13
// serve_scheduler.cpp
async::Task<void> scheduler_step(ServeContext& ctx);  // 14 slot: scheduler, job compiler
// serve_services.cpp
async::Task<void> remaining_services_step(ServeContext& ctx);  // 15 slots: eval, memory, skills, ...
// serve_state.cpp
async::Task<void> assemble_state_step(ServeContext& ctx);  // 16
// serve_personas.cpp
async::Task<void> seed_personas_step(ServeContext& ctx);  // 17 slot: expert persona seed
// serve_packs.cpp
async::Task<void> activate_pack_teams_step(ServeContext& ctx);  // 18 slot: pack agent teams
// serve_loops.cpp
async::Task<void> replay_loops_step(ServeContext& ctx);  // 19 slot: loop controller and replay
// serve_incidents.cpp
async::Task<void> reconcile_incidents_step(ServeContext& ctx);  // 20 slot: incident reconciliation
// serve_im.cpp
async::Task<void> im_history_step(ServeContext& ctx);  // 21 slot: IM history store
async::Task<void> im_routes_step(ServeContext& ctx);   // 22 (part) slot: IM webhook routers
// serve_routes.cpp
async::Task<void> admin_routes_step(ServeContext& ctx);  // 22 fatal: "load at-rest encryption key"
async::Task<void> assemble_routes_step(ServeContext& ctx);  // 22 fatal: "parse bind addr {}:{}"
// serve_bind.cpp
async::Task<void> bind_step(ServeContext& ctx);  // 23 fatal: "bind api", "bind api: address already in use",
                                                 //    "read local addr"
void print_start_banner(const ServeContext& ctx);  // 23, once Ctrl-C is listened for

}  // namespace kestrune::core
