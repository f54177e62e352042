/*
 * Factory functions that pair each StartupError kind with its fixed message text, plus the
 * diagnostic that reports the kind's name alongside that text.
 */
#include "core/startup_error.h"

#include <fmt/format.h>

namespace kestrune::core {

StartupError StartupError::list_personas(std::string_view inner) {
  return {Kind::ListPersonas, fmt::format("list personas: {}", inner)};
}
StartupError StartupError::list_teams(std::string_view inner) {
  return {Kind::ListTeams, fmt::format("list teams: {}", inner)};
}
StartupError StartupError::create_persona(std::string_view persona, std::string_view inner) {
  return {Kind::CreatePersona, fmt::format("create persona {}: {}", persona, inner)};
}
// Has no underlying error, so the text carries only the persona name, quoted.
StartupError StartupError::missing_lead_persona(std::string_view persona) {
  return {Kind::MissingLeadPersona, fmt::format("derived lead persona '{}' missing", persona)};
}
StartupError StartupError::create_team(std::string_view team, std::string_view inner) {
  return {Kind::CreateTeam, fmt::format("create team {}: {}", team, inner)};
}
// Takes no arguments and always yields the same fixed text.
StartupError StartupError::anomaly_registry_poisoned() {
  return {Kind::AnomalyRegistryPoisoned, "anomaly registry poisoned"};
}
StartupError StartupError::file_watch_start(std::string_view inner) {
  return {Kind::FileWatchStart, fmt::format("file_watch source start: {}", inner)};
}
StartupError StartupError::decision_replay(std::string_view inner) {
  return {Kind::DecisionReplay, fmt::format("HOTL decision registry boot replay failed: {}", inner)};
}

// kNames is indexed by the enum's underlying value, so its order must match the declaration order
// of Kind. For example, FileWatchStart is the seventh enumerator (value 6) and maps to
// "FileWatchStart". A new Kind needs its name added at the same position here.
types::Diag StartupError::diagnostic() const {
  static constexpr const char* kNames[] = {"ListPersonas", "ListTeams",  "CreatePersona",
                                           "MissingLeadPersona", "CreateTeam", "AnomalyRegistryPoisoned",
                                           "FileWatchStart", "DecisionReplay"};
  return types::Diag::tuple(kNames[static_cast<int>(kind_)], {types::Diag::text(display_)});
}

}  // namespace kestrune::core
