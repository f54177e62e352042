/*
 * Turns one command line into one subcommand run. run_async_main parses argv against the command
 * tree and returns at once for help, version and parse exits. Otherwise it builds the typed Cli,
 * installs logging and hands the Cli to dispatch. dispatch visits the subcommand variant with one
 * lambda per alternative. Most arms load settings, build the shared runtime on first use and block
 * on the subcommand's task. They return 0 unless the arm's task yields its own status.
 * Completions, manpages, backup and restore run synchronously and never call runtime.get(), so no
 * worker threads start for them.
 */
#include "cli/dispatch.h"

#include <cstdlib>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "async/runtime.h"
#include "cli/archive_commands.h"
#include "cli/audit_command.h"
#include "cli/chat.h"
#include "cli/code_command.h"
#include "cli/doctor_command.h"
#include "cli/eval_command.h"
#include "cli/hotl_command.h"
#include "cli/commands.h"
#include "cli/completions.h"
#include "cli/demo_seed.h"
#include "cli/loop_command.h"
#include "cli/manpages.h"
#include "cli/mcp_command.h"
#include "cli/outcomes_command.h"
#include "cli/memory_command.h"
#include "cli/pack_command.h"
#include "cli/process.h"
#include "cli/provider_command.h"
#include "cli/remote_command.h"
#include "cli/schedule_command.h"
#include "cli/self_update.h"
#include "cli/service_command.h"
#include "cli/settings_loading.h"
#include "cli/skills_command.h"
#include "cli/smoke.h"
#include "cli/stats_command.h"
#include "cli/tasks_command.h"
#include "cli/watch_command.h"
#include "core/acp_bridge.h"
#include "core/serve.h"
#include "log/log.h"
#include "repl/chat_repl.h"

namespace kestrune::cli {

namespace {

// Overload-set helper: it inherits every lambda's call operator, so std::visit calls the arm whose
// parameter type matches the active alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide, so Overloaded{lambda, ...} deduces F... from the lambda types without naming
// them.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The process's one runtime, built when the first arm needs it: help,
// version, usage errors and arms that never await start no threads.
class LazyRuntime {
 public:
  // The runtime, built with `options` on the first call.
  async::Runtime& get(async::RuntimeOptions options = {}) {
    // The runtime is built at most once and later calls ignore `options`, so the first caller's
    // options decide. Only one arm runs per dispatch, so each arm's own options are the ones used.
    if (!runtime_) {
      try {
        // A construction failure stops the process through fatal_stop instead of reaching the arm
        // as an exception.
        runtime_.emplace(options);
      } catch (const std::exception& e) {
        fatal_stop(std::string("Failed building the Runtime: ") + e.what());
      }
    }
    return *runtime_;
  }

 private:
  // Stays empty until get is first called; std::optional defers construction without a heap
  // allocation.
  std::optional<async::Runtime> runtime_;
};

// The server's event loop runs on two threads. Its handlers are short (the
// store and files are served by the blocking pool), and a turn is a chain of
// them: every handler posted while other workers sit idle wakes one of them,
// so with a worker per hardware thread a model call spent about 0.3 ms more
// in thread wake-ups than with two (bench/api `bench_api_turn`). Two keep a
// second thread for the rare handler that computes for a while.
constexpr async::RuntimeOptions kServeRuntime{.worker_threads = 2};

// Any settings failure is wrapped with the context "load settings for <command>". Arms that call
// load_cli_settings directly get no such prefix.
settings::Settings settings_for(std::string_view command, const std::optional<std::string>& config) {
  return types::with_context(fmt::format("load settings for {}", command),
                             [&] { return resolve_settings(config); });
}

}  // namespace

void install_logging(bool acp_mode) {
  // The variable is read and parsed once, here, and only outside `acp`.
  // Without a level directive only errors pass, so targets it does not name
  // stay at error ("kestrune_storage=debug").
  std::string filter = acp_mode ? "info" : "error";
  // In acp mode std::getenv is never called, so SPDLOG_LEVEL cannot change that mode's info
  // filter.
  const char* env = acp_mode ? nullptr : std::getenv("SPDLOG_LEVEL");
  // A set but empty variable counts as unset and keeps the "error" default.
  if (env != nullptr && *env != '\0') filter = env;
  // log::init reporting false ends the process; there is no fallback logger.
  if (!log::init(filter)) fatal_stop("Unable to install global subscriber");
}

int dispatch(Cli cli) {
  using C = CliCommand;
  // The runtime is local to this call: it lives until the chosen arm's run returns and is
  // destroyed when dispatch returns.
  LazyRuntime runtime;
  return std::visit(
      Overloaded{
          [&](C::Serve& serve) -> int {
            settings::Settings s = settings_for("serve", cli.config);
            // Command-line host and port override only this loaded copy, so flags win over
            // whatever the settings resolved to.
            if (serve.host) s.server.host = *serve.host;
            if (serve.port) s.server.port = *serve.port;
            // This is the only arm that passes options. It is the first get in its dispatch, so
            // the two-worker runtime is the one built.
            runtime.get(kServeRuntime).run(core::serve(s));
            return 0;
          },
          [&](C::Smoke&) -> int {
            settings::Settings s = settings_for("smoke", cli.config);
            runtime.get().run(run_smoke_check(std::move(s)));
            return 0;
          },
          [&](C::DemoSeed& demo) -> int {
            // demo-seed, doctor and code load through load_cli_settings, so their settings errors
            // carry no "load settings for" context.
            settings::Settings s = load_cli_settings(cli.config);
            runtime.get().run(run_demo_seed(std::move(s), demo.reset));
            return 0;
          },
          [&](C::Acp&) -> int {
            settings::Settings s = settings_for("acp", cli.config);
            runtime.get().run(core::run_acp_command(std::move(s)));
            return 0;
          },
          [&](C::Repl& chat_repl) -> int {
            // The repl receives only a server, user id and model from its flags and loads no local
            // settings.
            repl::ChatReplOptions options{std::move(chat_repl.server), std::move(chat_repl.user_id),
                                          std::move(chat_repl.model)};
            runtime.get().run(repl::run_chat_repl(std::move(options)));
            return 0;
          },
          [&](C::Init& init) -> int {
            runtime.get().run(run_setup_wizard(init, cli.config));
            return 0;
          },
          [&](C::Doctor&) -> int {
            settings::Settings s = load_cli_settings(cli.config);
            // Doctor's task yields the exit status itself (1 when any check row failed), and this
            // arm passes it through.
            return runtime.get().run(run_doctor_command(std::move(s)));
          },
          [&](C::Service& service) -> int {
            runtime.get().run(run_service_command(std::move(service.subcommand)));
            return 0;
          },
          [&](C::Chat& chat) -> int {
            runtime.get().run(run_chat_once(std::move(chat)));
            return 0;
          },
          [&](C::Provider& provider) -> int {
            runtime.get().run(run_provider_command(std::move(provider.subcommand), cli.config));
            return 0;
          },
          [&](C::Mcp& mcp) -> int {
            runtime.get().run(run_mcp_command(std::move(mcp.subcommand), cli.config));
            return 0;
          },
          [&](C::Schedule& schedule) -> int {
            runtime.get().run(run_schedule_command(std::move(schedule), cli.config));
            return 0;
          },
          [&](C::Remote& remote) -> int {
            runtime.get().run(run_remote_command(std::move(remote)));
            return 0;
          },
          [&](C::Loop& loop) -> int {
            runtime.get().run(run_loop_command(std::move(loop)));
            return 0;
          },
          [&](C::Eval& e) -> int { return runtime.get().run(run_eval_command(std::move(e.subcommand))); },
          [&](C::Completions& c) -> int { return run_completions(c); },
          [&](C::Manpages& m) -> int { return run_manpages(m); },
          [&](C::Backup& b) -> int { return run_backup_command(b); },
          [&](C::Restore& r) -> int { return run_restore_command(r); },
          [&](C::Memory& m) -> int {
            runtime.get().run(run_memory_command(std::move(m.subcommand), cli.config));
            return 0;
          },
          [&](C::SelfUpdate& update) -> int {
            runtime.get().run(run_self_update(update.check));
            return 0;
          },
          [&](C::Stats& stats) -> int {
            runtime.get().run(run_stats_command(std::move(stats), cli.config));
            return 0;
          },
          [&](C::Code& code) -> int {
            settings::Settings s = load_cli_settings(cli.config);
            runtime.get().run(run_code_command(std::move(code), std::move(s)));
            return 0;
          },
          [&](C::Hotl& hotl) -> int {
            runtime.get().run(run_hotl_command(std::move(hotl)));
            return 0;
          },
          [&](C::Outcomes& outcomes) -> int {
            runtime.get().run(run_outcomes_command(std::move(outcomes)));
            return 0;
          },
          [&](C::Skills& skills) -> int {
            runtime.get().run(run_skills_command(std::move(skills)));
            return 0;
          },
          [&](C::Watch& watch) -> int {
            runtime.get().run(run_watch_command(std::move(watch)));
            return 0;
          },
          [&](C::Anomaly& anomaly) -> int {
            runtime.get().run(run_anomaly_command(std::move(anomaly)));
            return 0;
          },
          [&](C::Pack& pack) -> int {
            runtime.get().run(run_pack_command(std::move(pack.subcommand), cli.config));
            return 0;
          },
          [&](C::Tasks& tasks) -> int {
            runtime.get().run(run_tasks_command(std::move(tasks)));
            return 0;
          },
          [&](C::Audit& audit) -> int {
            runtime.get().run(run_audit_command(std::move(audit)));
            return 0;
          },
      },
      cli.subcommand.value);
}

int run_async_main(const std::vector<std::string>& argv, const EnvLookup& env) {
  const Command tree = build_cli_command();
  ParseOutcome outcome = parse_command_line(tree, argv, env);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    if (!exit->out.empty()) write_stdout(exit->out);
    if (!exit->err.empty()) write_stderr(exit->err);
    return exit->status;
  }
  // Reached only when the outcome is not a ParseExit.
  auto& matches = std::get<ArgMatches>(outcome);
  Cli cli;
  try {
    // Errors found while building the typed Cli are printed as a usage message with the binary
    // name, and the process exits with status 2.
    cli = cli_from_matches(matches);
  } catch (const CommandLineError& e) {
    // With an empty argv, the binary name is derived from an empty string.
    write_stderr(render_usage_error(tree, bin_name_of(argv.empty() ? "" : argv[0]), e.what()));
    return 2;
  }
  // The logging mode depends on which subcommand was chosen. So it can only be installed after
  // cli_from_matches, and it must be installed before any arm runs.
  install_logging(std::holds_alternative<CliCommand::Acp>(cli.subcommand.value));
  return dispatch(std::move(cli));
}

}  // namespace kestrune::cli
