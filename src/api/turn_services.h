// The services a chat turn consults when the server has them: the coding
// tool box of a session's working directory, the persona and the team
// attached to a session. Each is an optional AppState handle; a turn without
// one leaves its step out. Implementations are shared and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/toolbox.h"
#include "async/awaitable.h"
#include "coding/toolbox_factory.h"

namespace kestrune::api {

// Builds the governed coding tools of a chat's working directory
// (coding/toolbox_factory.h).
using CodingToolboxFactory = coding::CodingToolboxFactory;

// What a turn reads of the persona attached to a session.
struct SessionPersona {
  std::string name;
  std::string system_prompt;
  std::optional<std::vector<std::string>> tool_allowlist;  // absent: every tool
  bool archived = false;
};

class PersonaRepository {
 public:
  virtual ~PersonaRepository() = default;
  // The session's persona, archived or not; throws on failure.
  virtual async::Task<std::optional<SessionPersona>> persona_for_session(std::string session_id) = 0;
};

// What a turn reads of the team attached to a session.
struct SessionTeam {
  std::string name;
  std::optional<std::string> glossary_md;
};

class TeamRepository {
 public:
  virtual ~TeamRepository() = default;
  // The session's team, archived or not; throws on failure.
  virtual async::Task<std::optional<SessionTeam>> team_for_session(std::string session_id) = 0;
};

// What a loop tick brings to its turn: the loop, and whether it paces itself
// (the turn then also offers loop_next_tick).
struct LoopTickContext {
  std::array<uint8_t, 16> loop_id{};
  bool dynamic_pacing = false;
};

}  // namespace kestrune::api
