// Personas and expert teams: the records, the one error type of both
// stores, and the two store interfaces.
//
// A persona is a named agent profile (system prompt, optional default model,
// optional tool allow-list, optional escalation tier). An expert team is a
// named composition of personas with a lead, an ordered member list,
// display-only pack recommendations and an optional markdown glossary. A
// session has at most one persona and at most one team attached.
//
// Both stores are shared between every request handler and task; their
// operations may run concurrently. Failures are PersonaError (the team store
// reports the same variants with the same texts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "types/error.h"
#include "types/time.h"

namespace kestrune::personas {

using Uuid = std::array<uint8_t, 16>;

struct UuidHash {
  size_t operator()(const Uuid& id) const noexcept {
    uint64_t h = 0;
    for (uint8_t b : id) h = h * 131 + b;
    return static_cast<size_t>(h);
  }
};

// The 36-character lower-case hyphenated form.
std::string uuid_text(const Uuid& id);

struct Persona {
  Uuid id{};
  std::string name;
  std::string system_prompt;
  std::optional<std::string> default_model;
  // Absent: every tool allowed; empty: no tools.
  std::optional<std::vector<std::string>> tool_allowlist;
  std::optional<std::string> escalation_tier;
  types::Timestamp created_at;
  bool archived = false;
};

struct Team {
  Uuid id{};
  std::string name;
  std::string description;
  Uuid lead_persona_id{};
  std::vector<Uuid> member_persona_ids;  // ordered, includes the lead
  std::vector<std::string> recommended_pack_slugs;
  std::optional<std::string> glossary_md;
  types::Timestamp created_at;
  bool archived = false;
};

struct SessionPersona {
  std::string session_id;
  Uuid persona_id{};
  types::Timestamp attached_at;
};

struct SessionTeam {
  std::string session_id;
  Uuid team_id{};
  types::Timestamp attached_at;
};

struct CreatePersonaRequest {
  std::string name;
  std::string system_prompt;
  std::optional<std::string> default_model;
  std::optional<std::vector<std::string>> tool_allowlist;
  std::optional<std::string> escalation_tier;
};

// Absent members keep the stored value. The allow-list has a third state:
// Clear (all tools allowed again).
struct UpdatePersonaRequest {
  enum class Allowlist { Keep, Clear, Replace };

  std::optional<std::string> name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> default_model;
  Allowlist allowlist = Allowlist::Keep;
  std::vector<std::string> tool_allowlist;  // the list of Replace
  std::optional<std::string> escalation_tier;
};

struct CreateTeamRequest {
  std::string name;
  std::string description;
  Uuid lead_persona_id{};
  std::vector<Uuid> member_persona_ids;
  std::vector<std::string> recommended_pack_slugs;
  std::optional<std::string> glossary_md;
};

// Absent members keep the stored value; a present glossary that is empty or
// only white space clears it.
struct UpdateTeamRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<Uuid> lead_persona_id;
  std::optional<std::vector<Uuid>> member_persona_ids;
  std::optional<std::vector<std::string>> recommended_pack_slugs;
  std::optional<std::string> glossary_md;
};

// The longest team glossary, in bytes (16 KiB).
inline constexpr size_t kMaxGlossaryBytes = 16384;

class PersonaError : public types::Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind { NotFound, Duplicate, Archived, ForeignKey, Database, Serialization, InvalidArgument };

  // "persona not found"
  static PersonaError not_found();
  // "duplicate persona name: <the database's message>"
  static PersonaError duplicate(std::string message);
  // "persona is archived and cannot be attached to new sessions"
  static PersonaError archived();
  // "foreign key violation: <the database's message>"
  static PersonaError foreign_key(std::string message);
  // "database error: <the SQL layer's text>"
  static PersonaError database(std::string text);
  // "serialization error: <the JSON error's text>"
  static PersonaError serialization(std::string text);
  // "invalid argument: <message>"
  static PersonaError invalid_argument(std::string message);

  Kind kind() const noexcept { return kind_; }
  // What the variant carries ("" for NotFound and Archived).
  const std::string& detail() const noexcept { return detail_; }
  types::Diag diagnostic() const override;

 private:
  PersonaError(Kind kind, std::string detail, std::string display);
  Kind kind_;
  std::string detail_;
};

// The team member rules, in this order: a member list that is not empty, no
// id twice, the lead among the members. Throws InvalidArgument.
void validate_team_members(const Uuid& lead, const std::vector<Uuid>& members);

// Throws InvalidArgument when `glossary` is longer than kMaxGlossaryBytes.
void check_glossary_size(const std::optional<std::string>& glossary);

// True when `text` holds no character other than white space.
bool is_blank(std::string_view text);

class PersonaRepository {
 public:
  virtual ~PersonaRepository() = default;

  // The active personas by name (byte order).
  virtual async::Task<std::vector<Persona>> list() = 0;
  // Archived or not; NotFound when there is no row.
  virtual async::Task<Persona> get(Uuid id) = 0;
  virtual async::Task<Persona> create(CreatePersonaRequest request) = 0;
  virtual async::Task<Persona> update(Uuid id, UpdatePersonaRequest patch) = 0;
  // Succeeds whether or not a row matched.
  virtual async::Task<void> archive(Uuid id) = 0;
  // NotFound for an unknown persona, Archived for an archived one (nothing
  // written); otherwise replaces any persona the session had.
  virtual async::Task<SessionPersona> attach_to_session(std::string session_id, Uuid persona_id) = 0;
  virtual async::Task<void> detach_from_session(std::string session_id) = 0;
  // The attached persona, archived or not.
  virtual async::Task<std::optional<Persona>> persona_for_session(std::string session_id) = 0;
};

class TeamRepository {
 public:
  virtual ~TeamRepository() = default;

  virtual async::Task<std::vector<Team>> list() = 0;
  virtual async::Task<Team> get(Uuid id) = 0;
  virtual async::Task<Team> create(CreateTeamRequest request) = 0;
  virtual async::Task<Team> update(Uuid id, UpdateTeamRequest patch) = 0;
  virtual async::Task<void> archive(Uuid id) = 0;
  virtual async::Task<SessionTeam> attach_to_session(std::string session_id, Uuid team_id) = 0;
  virtual async::Task<void> detach_from_session(std::string session_id) = 0;
  virtual async::Task<std::optional<Team>> team_for_session(std::string session_id) = 0;
};

}  // namespace kestrune::personas
