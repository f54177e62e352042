// The command tree of `kestrune`: the root and one builder per top-level
// subcommand, in the order of the root's help and of the dispatcher.
//
// Each builder returns a complete node (its nested subcommands included) and
// holds no behaviour.
#pragma once

#include "cli/command_tree.h"

namespace kestrune::cli {

// The whole tree: root `kestrune` with the global `--config`, the version
// and the 31 subcommands. Built afresh on every call; never fails.
Command build_cli_command();

// Appends the 31 top-level subcommands to `root`, in display order.
Command augment_cli_subcommands(Command root);

// Server-side and local commands (commands_server.cpp).
Command serve_command();
Command smoke_command();
Command demo_seed_command();
Command acp_command();
Command cli_command();
Command init_command();
Command doctor_command();
Command service_command();
Command chat_command();

// Client, local-store and tooling commands (tree_*.cpp).
Command provider_command();
Command mcp_command();
Command schedule_command();
Command remote_command();
Command loop_command();
Command eval_command();
Command completions_command();
Command manpages_command();
Command backup_command();
Command restore_command();
Command memory_command();
Command self_update_command();
Command stats_command();
Command code_command();
Command hotl_command();
Command outcomes_command();
Command skills_command();
Command watch_command();
Command anomaly_command();
Command pack_command();
Command tasks_command();
Command audit_command();

}  // namespace kestrune::cli
