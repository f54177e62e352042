// Activating the agent teams of installed skill packs: each enabled pack's
// agent definitions become personas and one expert team, and the persona
// names are recorded under `agents` in the pack's configuration.
//
// Log events have the target kestrune_core::pack_runtime. Errors are chained
// types::Error values; logs and the rescan carry only an error's own message.
#pragma once

#include <filesystem>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/services/pack_runtime.h"
#include "async/awaitable.h"
#include "personas/personas.h"
#include "storage/db.h"
#include "types/spec_pack.h"

namespace kestrune::core {

inline constexpr std::string_view kPackRuntimeLogTarget = "kestrune_core::pack_runtime";

struct EnabledPack {
  std::string slug;
  std::string pack_dir;  // as stored, possibly empty
};

struct PackPersonaSpec {
  std::string name;  // "<pack>/<agent>"
  std::string system_prompt;
  std::string model;  // possibly empty
};

struct PackTeamSpec {
  std::string name;
  std::string description;
  std::string lead;
  std::vector<std::string> members;  // never the lead
};

struct PackAgentPlan {
  std::vector<PackPersonaSpec> personas;
  std::vector<std::string> event_triggered;
  std::vector<std::string> warnings;
  std::optional<PackTeamSpec> team;  // present exactly when personas is not empty
};

// The error's own message, without its causes (what logs of pack errors
// carry). REQUIRES: a std::exception.
std::string own_message(const std::exception_ptr& e);

// Rows of installed_skill_packs whose config has `enabled` true (the
// boolean) and a string `pack_dir`, in the store's order. A bad config skips
// its row (WARN for unparseable JSON and for a missing pack_dir). Throws
// "read installed_skill_packs" (cause: the database error), or the database
// error itself for a pack_slug that is not text.
async::Task<std::vector<EnabledPack>> list_enabled_packs(storage::StorePool pool);

// Reads the pack's agent definitions (never fails: per-agent failures and
// inline tools become warnings; agents with triggers get no persona).
async::Task<PackAgentPlan> activate_pack_agents(const types::PackManifest& manifest, std::filesystem::path pack_dir);

// "<pack>/<lead_agent>" when that is one of `names`, else the first name.
std::string pick_team_lead_persona(const types::PackManifest& manifest, const std::vector<std::string>& names);

// Loads the pack, creates its missing personas and its expert team (reusing
// active ones by name) and sets config.agents (lead first) in one IMMEDIATE
// transaction. False when the pack has no agent to activate.
async::Task<bool> activate_pack_agent_team(storage::StorePool pool, std::shared_ptr<personas::PersonaRepository> personas,
                                           std::shared_ptr<personas::TeamRepository> teams, std::string slug,
                                           std::string pack_dir);

// Runs between the read and the write of a configuration rewrite (tests
// only; empty by default). Called on the store's worker thread.
std::function<void()>& pack_config_rewrite_hook();

// Activates every enabled pack one after the other; a pack that fails is
// logged (WARN "failed to activate pack agent team; skipping": slug,
// pack_dir, error) and skipped. Returns the activated slugs.
async::Task<std::vector<std::string>> activate_enabled_packs(const storage::StorePool& pool,
                                                             std::shared_ptr<personas::PersonaRepository> personas,
                                                             std::shared_ptr<personas::TeamRepository> teams,
                                                             std::vector<EnabledPack> packs);

class SqlitePackRuntime final : public api::PackRuntime {
 public:
  SqlitePackRuntime(storage::StorePool pool, std::shared_ptr<personas::PersonaRepository> personas,
                    std::shared_ptr<personas::TeamRepository> teams)
      : pool_(std::move(pool)), personas_(std::move(personas)), teams_(std::move(teams)) {}

  async::Task<std::vector<std::string>> rescan() override;

 private:
  storage::StorePool pool_;
  std::shared_ptr<personas::PersonaRepository> personas_;
  std::shared_ptr<personas::TeamRepository> teams_;
};

}  // namespace kestrune::core
