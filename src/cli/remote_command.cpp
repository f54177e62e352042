/*
 * Runs one `kestrune remote` subcommand. A client is built once from the --server value and the
 * process environment. The alternative held by the subcommand variant then picks which remote
 * group call is awaited with that client. Fields are moved out of the variant into the request
 * types, so `remote` is spent afterwards. An alternative not tested here awaits nothing.
 */
#include "cli/remote_command.h"

#include <variant>

#include "remote/client.h"
#include "remote/remote_group.h"

namespace kestrune::cli {

async::Task<void> run_remote_command(toplevel::Remote remote, term::Console& console) {
  remote::RemoteClient client = remote::build_remote_client(remote.server, types::process_env(), console);
  auto& command = remote.subcommand.value;
  // Healthz carries no fields, so only its presence is tested.
  if (std::holds_alternative<RemoteCommand::Healthz>(command)) {
    co_await remote::remote_healthz(client, console);
  } else if (auto* chat = std::get_if<RemoteCommand::Chat>(&command)) {
    remote::RemoteChat request{std::move(chat->user_id), std::move(chat->model), std::move(chat->prompt),
                               std::move(chat->title)};
    co_await remote::remote_chat(client, std::move(request), console);
  } else if (auto* messages = std::get_if<RemoteCommand::Messages>(&command)) {
    co_await remote::remote_messages(client, std::move(messages->session), console);
  } else if (auto* cancel = std::get_if<RemoteCommand::Cancel>(&command)) {
    co_await remote::remote_cancel(client, std::move(cancel->session), console);
  } else if (auto* run = std::get_if<RemoteCommand::Orchestrate>(&command)) {
    remote::RemoteOrchestrate request{std::move(run->user_id), std::move(run->goal), std::move(run->team),
                                      run->max_members};
    co_await remote::remote_orchestrate(client, std::move(request), console);
  }
}

}  // namespace kestrune::cli
