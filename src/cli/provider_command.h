// `kestrune provider` and `kestrune init`: the provider table of the local
// store, changed directly (a running server reads it when it starts).
#pragma once

#include <optional>
#include <string>

#include "async/awaitable.h"
#include "cli/command_values.h"
#include "cli/group_values.h"
#include "term/console.h"

namespace kestrune::cli {

async::Task<void> run_provider_command(ProviderCommand command, std::optional<std::string> config_path,
                                       term::Console& console = term::std_console());

// Where the wizard reads its answers and which port it names at the end
// when the settings cannot be loaded.
struct WizardIo {
  int input_fd = 0;
};

async::Task<void> run_setup_wizard(CliCommand::Init init, std::optional<std::string> config_path,
                                   term::Console& console = term::std_console(), WizardIo io = {});

// The port of the closing text: the settings' server port, 7600 when they
// cannot be loaded.
uint16_t wizard_server_port(const std::optional<std::string>& config_path);

}  // namespace kestrune::cli
