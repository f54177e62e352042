// The failures of start-up steps that the server names with fixed texts.
// Only the decision-registry replay stops the server; the others are
// reported in a warning and the step skips the item concerned.
#pragma once

#include <string>
#include <string_view>

#include "types/error.h"

namespace kestrune::core {

class StartupError : public types::Error {
 public:
  enum class Kind {
    ListPersonas,          // "list personas: {}"
    ListTeams,             // "list teams: {}"
    CreatePersona,         // "create persona {}: {}"
    MissingLeadPersona,    // "derived lead persona '{}' missing"
    CreateTeam,            // "create team {}: {}"
    AnomalyRegistryPoisoned,  // "anomaly registry poisoned"
    FileWatchStart,        // "file_watch source start: {}"
    DecisionReplay,        // "HOTL decision registry boot replay failed: {}"
  };

  // `inner` is the display text of the error beneath.
  static StartupError list_personas(std::string_view inner);
  static StartupError list_teams(std::string_view inner);
  static StartupError create_persona(std::string_view persona, std::string_view inner);
  static StartupError missing_lead_persona(std::string_view persona);
  static StartupError create_team(std::string_view team, std::string_view inner);
  static StartupError anomaly_registry_poisoned();
  static StartupError file_watch_start(std::string_view inner);
  static StartupError decision_replay(std::string_view inner);

  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  StartupError(Kind kind, std::string display) : types::Error(std::move(display)), kind_(kind) {}
  Kind kind_;
};

}  // namespace kestrune::core
