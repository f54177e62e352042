// Serve step 23: one listening socket on the bind address and the "serve:
// api listening" event; then, once Ctrl-C is listened for, the start banner
// on standard output.
#include <system_error>

#include <fmt/format.h>

#include "core/exposure.h"
#include "core/serve_steps.h"
#include "core/startup_notices.h"
#include "log/log.h"

namespace kestrune::core {

namespace {

// Only these two exact spellings count as unspecified; other forms of the same address are not
// matched.
bool is_unspecified(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

std::string start_banner(const web::HttpServer& server, bool web_ui) {
  const std::string address = server.address();
  const std::string base = is_unspecified(address) ? fmt::format("http://localhost:{}", server.port())
                                                   : "http://" + server.local_endpoint();
  std::string text =
      web_ui ? fmt::format("✓ kestrune running at {0}\n  Open the chat UI at {0}/ — or send a first message: kestrune cli",
                           base)
             : fmt::format("✓ kestrune running at {}  (API + CLI only — no web UI bundled)\n"
                           "  Chat from your terminal:  kestrune cli   (or: kestrune chat --prompt \"...\")\n"
                           "  Want the browser UI? See the README \"Web UI\" section.",
                           base);
  if (!is_loopback_host(address)) text += "\n  Reachable on your LAN — find this host's IP with `hostname -I`.";
  return text;
}

}  // namespace

async::Task<void> bind_step(ServeContext& ctx) {
  const auto& server_settings = ctx.settings.server;
  const std::string shown = ctx.bind_address.find(':') == std::string::npos
                                ? fmt::format("{}:{}", ctx.bind_address, server_settings.port)
                                : fmt::format("[{}]:{}", ctx.bind_address, server_settings.port);
  try {
    // The inner try wraps any bind failure as a ContextError "bind <shown>"; the outer handler
    // then inspects that error's cause.
    try {
      ctx.server = web::HttpServer::bind(ctx.executor, ctx.bind_address, server_settings.port);
    } catch (...) {
      types::rethrow_with_context("bind " + shown);
    }
  } catch (const types::ContextError& bind_failure) {
    bool in_use = false;
    try {
      std::rethrow_exception(bind_failure.cause());
    } catch (const std::system_error& e) {
      // Only a std::system_error whose code is address_in_use sets the flag; any other cause falls
      // through to plain "bind api".
      in_use = e.code() == std::errc::address_in_use;
    } catch (...) {
    }
    if (in_use) {
      print_to_stderr(port_in_use_message(server_settings.host, server_settings.port) + "\n");
      // The hint goes to stderr first. The rethrow then puts this message outermost, over the
      // "bind <shown>" error.
      types::rethrow_with_context("bind api: address already in use");
    }
    types::rethrow_with_context("bind api");
  }
  const std::string local = types::with_context("read local addr", [&] { return ctx.server->local_endpoint(); });
  log::info("kestrune_core", "serve: api listening", {{"local", local}});
  co_return;
}

void print_start_banner(const ServeContext& ctx) {
  // Needs ctx.server, so it can only run after bind_step has succeeded.
  print_to_stdout(start_banner(*ctx.server, ctx.web_ui) + "\n");
}

}  // namespace kestrune::core
