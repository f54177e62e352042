// The persona and team stores over the shared SQLite store: the tables
// personas and session_personas, expert_teams and session_teams.
//
// Each holds only the pool handle; every operation is one statement, or a
// read followed by a write (update, attach) with no transaction around them,
// so concurrent updates of one row resolve as last writer wins. Name
// uniqueness among active rows and one attachment per session are the
// database's rules.
//
// Column encodings: ids as lower-case hyphenated text; instants through
// storage::encode_timestamp ("+00:00"); lists as compact JSON arrays; the
// allow-list NULL when absent; a blank glossary NULL.
//
// Reading never fails on content: an id that is no UUID reads as the nil
// UUID, a damaged allow-list as [] (no tools), member ids that are no UUIDs
// are dropped, damaged or NULL slugs read as []. A missing column, a column
// of an unusable type or an unreadable instant is Database.
#pragma once

#include "personas/personas.h"
#include "storage/db.h"

namespace kestrune::personas {

class SqlitePersonaRepository final : public PersonaRepository {
 public:
  explicit SqlitePersonaRepository(storage::StorePool pool);

  async::Task<std::vector<Persona>> list() override;
  async::Task<Persona> get(Uuid id) override;
  async::Task<Persona> create(CreatePersonaRequest request) override;
  async::Task<Persona> update(Uuid id, UpdatePersonaRequest patch) override;
  async::Task<void> archive(Uuid id) override;
  async::Task<SessionPersona> attach_to_session(std::string session_id, Uuid persona_id) override;
  async::Task<void> detach_from_session(std::string session_id) override;
  async::Task<std::optional<Persona>> persona_for_session(std::string session_id) override;

 private:
  storage::StorePool pool_;
};

class SqliteTeamRepository final : public TeamRepository {
 public:
  explicit SqliteTeamRepository(storage::StorePool pool);

  async::Task<std::vector<Team>> list() override;
  async::Task<Team> get(Uuid id) override;
  async::Task<Team> create(CreateTeamRequest request) override;
  async::Task<Team> update(Uuid id, UpdateTeamRequest patch) override;
  async::Task<void> archive(Uuid id) override;
  async::Task<SessionTeam> attach_to_session(std::string session_id, Uuid team_id) override;
  async::Task<void> detach_from_session(std::string session_id) override;
  async::Task<std::optional<Team>> team_for_session(std::string session_id) override;

 private:
  storage::StorePool pool_;
};

// A database-layer failure as a PersonaError: SQLite's extended codes 2067
// (unique) and 1555 (primary key) are Duplicate with SQLite's message, 787
// (foreign key) is ForeignKey with it, anything else is Database.
PersonaError persona_error_from_db(const storage::DbError& error);

}  // namespace kestrune::personas
