#include "core/serve.h"

#include <chrono>
#include <csignal>
#include <exception>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/serve_steps.h"
#include "llm_registry/registry.h"
#include "log/log.h"
#include "web/server.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kTarget = "kestrune_core";

using Step = async::Task<void> (*)(ServeContext&);

// The start-up, in order. Later capabilities fill their step's function;
// this list does not change.
constexpr Step kStartupSteps[] = {
    open_store_step,                 // 1-2
    require_mcp_oauth_keyring_step,  // 3
    open_provider_table_step,        // 4
    seal_clear_provider_keys_step,   // 5
    list_providers_step,             // 6
    choose_llm_backend_step,         // 7
    owner_auth_step,                 // 8
    audit_step,                      // 9
    coding_tools_step,               // 10
    demo_tools_step,                 // 11
    hotl_and_agent_step,             // 12
    session_repositories_step,       // 13
    scheduler_step,                  // 14
    remaining_services_step,         // 15
    assemble_state_step,             // 16
    seed_personas_step,              // 17
    activate_pack_teams_step,        // 18
    replay_loops_step,               // 19
    reconcile_incidents_step,        // 20
    im_history_step,                 // 21
    admin_routes_step,               // 22
    im_routes_step,                  // 22
    assemble_routes_step,            // 22
    bind_step,                       // 23
};

// Turns still running store their messages and audit entries after their
// answer went out: let them finish (for a bounded while) so that nothing is
// cut off mid-write when the process ends.
async::Task<void> wait_for_running_turns(ServeContext& ctx) {
  if (!ctx.state) co_return;
  auto turns = ctx.state->in_flight_turns;
  asio::steady_timer timer(ctx.executor);
  for (int i = 0; i < 500 && turns->size() > 0; ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

async::Task<void> run_shutdown(ServeContext& ctx) {
  co_await wait_for_running_turns(ctx);
  for (auto& work : ctx.on_shutdown) co_await work();
  ctx.on_shutdown.clear();
}

// Step 24: serves until Ctrl-C or SIGTERM (what service managers send; the
// same orderly stop), or the options' stop token, or until the server
// fails. The listener is in place before the banner tells anyone the server
// is up.
async::Task<void> serve_until_stopped(ServeContext& ctx, const ServeOptions& options) {
  async::CancellationToken stop = options.stop ? options.stop->child() : async::CancellationToken();
  std::optional<asio::signal_set> signals;
  try {
    signals.emplace(ctx.executor, SIGINT, SIGTERM);
  } catch (const std::exception&) {
    // Without a Ctrl-C listener the server stops as if Ctrl-C had come.
    log::info(kTarget, "serve: shutdown via ctrl-c");
    stop.cancel();
  }
  if (signals) {
    signals->async_wait([stop](const boost::system::error_code& ec, int signal) {
      if (ec == asio::error::operation_aborted) return;
      log::info(kTarget, signal == SIGTERM ? "serve: shutdown via SIGTERM" : "serve: shutdown via ctrl-c");
      stop.cancel();
    });
  }
  print_start_banner(ctx);
  if (options.on_listening) options.on_listening(ctx.server->local_endpoint());
  std::exception_ptr failure;
  try {
    co_await ctx.server->serve(ctx.router, stop);
  } catch (...) {
    failure = std::current_exception();
  }
  if (signals) signals->cancel();
  if (failure) throw types::ContextError("serve api", failure);
  co_await run_shutdown(ctx);
}

}  // namespace

async::Task<void> serve(const settings::Settings& settings, ServeOptions options) {
  // Connections, the store, child processes and outbound calls all take
  // descriptors; the server's connection cap is set below this limit.
  const uint64_t open_files = web::raise_descriptor_limit();
  log::debug(kTarget, "serve: open file limit", {{"limit", open_files}});
  ServeContext ctx(settings, co_await asio::this_coro::executor, llm_registry::process_env_lookup());
  for (Step step : kStartupSteps) co_await step(ctx);
  co_await serve_until_stopped(ctx, options);
}

}  // namespace kestrune::core
