/*
 * Stores personas, teams and their session attachments in SQLite through a connection pool. Each
 * operation builds a job lambda that prepares one statement, binds its parameters and decodes rows
 * by column name. run_job runs that job and turns database errors into PersonaError through
 * persona_error_from_db. Update and attach first read the row with get, which can fail with
 * NotFound, then write in a second job. Team member rules are checked before any write. Lists are
 * stored as JSON array text, ids as hyphenated text and timestamps as encoded text.
 */
#include "personas/sqlite_store.h"

#include <type_traits>

#include <fmt/format.h>

#include "storage/error.h"
#include "storage/repositories/timestamps.h"
#include "types/ids.h"
#include "types/json.h"

namespace kestrune::personas {

namespace {

// One column list serves the SELECTs and every RETURNING clause, so all persona rows share one
// shape for decode_persona.
constexpr std::string_view kPersonaColumns =
    "id, name, system_prompt, default_model, tool_allowlist, escalation_tier, created_at, archived";
constexpr std::string_view kTeamColumns =
    "id, name, description, lead_persona_id, member_persona_ids, recommended_pack_slugs, glossary_md, created_at, "
    "archived";

// The statements are formatted once at static initialization and reused by every call.
const std::string kListPersonasSql =
    fmt::format("SELECT {} FROM personas WHERE NOT archived ORDER BY name ASC", kPersonaColumns);
const std::string kGetPersonaSql = fmt::format("SELECT {} FROM personas WHERE id = ?", kPersonaColumns);
// The archived column is written as false in the SQL itself, so the seven placeholders cover the
// other columns in kPersonaColumns order.
const std::string kCreatePersonaSql = fmt::format(
    "INSERT INTO personas ({0}) VALUES (?, ?, ?, ?, ?, ?, ?, false) RETURNING {0}", kPersonaColumns);
const std::string kUpdatePersonaSql = fmt::format(
    "UPDATE personas SET name = ?, system_prompt = ?, default_model = ?, tool_allowlist = ?, escalation_tier = ? "
    "WHERE id = ? RETURNING {}",
    kPersonaColumns);
constexpr std::string_view kArchivePersonaSql = "UPDATE personas SET archived = true WHERE id = ?";
// Upsert on session_id: a session keeps one row, and attaching again replaces the persona and the
// attach time.
constexpr std::string_view kAttachPersonaSql =
    "INSERT INTO session_personas (session_id, persona_id, attached_at) VALUES (?, ?, ?) ON CONFLICT (session_id) "
    "DO UPDATE SET persona_id = EXCLUDED.persona_id, attached_at = EXCLUDED.attached_at RETURNING session_id, "
    "persona_id, attached_at";
constexpr std::string_view kDetachPersonaSql = "DELETE FROM session_personas WHERE session_id = ?";
// The join has no archived filter, so a persona archived after attaching is still returned.
constexpr std::string_view kPersonaForSessionSql =
    "SELECT p.id, p.name, p.system_prompt, p.default_model, p.tool_allowlist, p.escalation_tier, p.created_at, "
    "p.archived FROM session_personas sp JOIN personas p ON p.id = sp.persona_id WHERE sp.session_id = ?";

const std::string kListTeamsSql =
    fmt::format("SELECT {} FROM expert_teams WHERE NOT archived ORDER BY name ASC", kTeamColumns);
const std::string kGetTeamSql = fmt::format("SELECT {} FROM expert_teams WHERE id = ?", kTeamColumns);
const std::string kCreateTeamSql = fmt::format(
    "INSERT INTO expert_teams ({0}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, false) RETURNING {0}", kTeamColumns);
const std::string kUpdateTeamSql = fmt::format(
    "UPDATE expert_teams SET name = ?, description = ?, lead_persona_id = ?, member_persona_ids = ?, "
    "recommended_pack_slugs = ?, glossary_md = ? WHERE id = ? RETURNING {}",
    kTeamColumns);
constexpr std::string_view kArchiveTeamSql = "UPDATE expert_teams SET archived = true WHERE id = ?";
// The same upsert shape as for personas: one team row per session.
constexpr std::string_view kAttachTeamSql =
    "INSERT INTO session_teams (session_id, team_id, attached_at) VALUES (?, ?, ?) ON CONFLICT (session_id) DO "
    "UPDATE SET team_id = EXCLUDED.team_id, attached_at = EXCLUDED.attached_at RETURNING session_id, team_id, "
    "attached_at";
constexpr std::string_view kDetachTeamSql = "DELETE FROM session_teams WHERE session_id = ?";
constexpr std::string_view kTeamForSessionSql =
    "SELECT t.id, t.name, t.description, t.lead_persona_id, t.member_persona_ids, t.recommended_pack_slugs, "
    "t.glossary_md, t.created_at, t.archived FROM session_teams st JOIN expert_teams t ON t.id = st.team_id "
    "WHERE st.session_id = ?";

// ---------------------------------------------------------------------------
// Encoding

std::optional<std::string> allowlist_param(const std::optional<std::vector<std::string>>& list) {
  // Absent becomes SQL NULL, which decodes back to absent (every tool allowed); an empty list is
  // stored as an empty JSON array (no tools).
  if (!list) return std::nullopt;
  return types::json_string_array_text(*list);
}

std::string members_param(const std::vector<Uuid>& members) {
  std::vector<std::string> texts;
  texts.reserve(members.size());
  // Members are stored as a JSON array of uuid texts, in list order.
  for (const auto& id : members) texts.push_back(uuid_text(id));
  return types::json_string_array_text(texts);
}

std::optional<std::string> glossary_param(const std::optional<std::string>& glossary) {
  // A blank glossary is stored as NULL, so decoding gives an absent glossary, not white space.
  if (!glossary || is_blank(*glossary)) return std::nullopt;
  return glossary;
}

// ---------------------------------------------------------------------------
// Decoding, by column name

int column(const storage::Statement& st, std::string_view name) {
  // Linear search by name on every read; this keeps decoding independent of column order in the
  // SQL.
  for (int i = 0; i < st.column_count(); ++i) {
    if (st.column_name(i) == name) return i;
  }
  // A missing column is a decode error with index -1, since there is no position to report.
  throw storage::DbError::column_decode(-1, std::string(name), "no such column");
}

Uuid uuid_or_nil(std::string_view text) {
  std::string why;
  // Unparseable text gives a default Uuid instead of an error; the parse reason is discarded.
  return types::parse_uuid_text(text, why).value_or(Uuid{});
}

Uuid read_id(const storage::Statement& st, std::string_view name) {
  return uuid_or_nil(st.get_text(column(st, name)));
}

std::optional<std::string> read_optional_text(const storage::Statement& st, std::string_view name) {
  return st.get<std::optional<std::string>>(column(st, name));
}

types::Timestamp read_instant(const storage::Statement& st, std::string_view name) {
  int col = column(st, name);
  std::string text = st.get_text(col);
  auto ts = storage::parse_stored_timestamp(text);
  if (!ts) {
    // Unlike an id, a bad timestamp fails the whole read, with the column index and the quoted
    // text in the error.
    throw storage::DbError::column_decode(col, std::string(name),
                                          fmt::format("not an RFC 3339 date and time: {}", types::debug_quote(text)));
  }
  return *ts;
}

Persona decode_persona(const storage::Statement& st) {
  Persona p;
  p.id = read_id(st, "id");
  p.name = st.get_text(column(st, "name"));
  p.system_prompt = st.get_text(column(st, "system_prompt"));
  p.default_model = read_optional_text(st, "default_model");
  if (auto allowlist = read_optional_text(st, "tool_allowlist")) {
    // A NULL allow-list stays absent; text that is not a JSON string array decodes as an empty
    // list.
    p.tool_allowlist = types::read_json_string_array(*allowlist).value_or(std::vector<std::string>{});
  }
  p.escalation_tier = read_optional_text(st, "escalation_tier");
  p.created_at = read_instant(st, "created_at");
  p.archived = st.get_bool(column(st, "archived"));
  return p;
}

Team decode_team(const storage::Statement& st) {
  Team t;
  t.id = read_id(st, "id");
  t.name = st.get_text(column(st, "name"));
  t.description = st.get_text(column(st, "description"));
  t.lead_persona_id = read_id(st, "lead_persona_id");
  // Member ids are read as required text; entries that are not uuids are skipped, so the decoded
  // list can be shorter than the stored one.
  for (const auto& text : types::read_json_string_array(st.get_text(column(st, "member_persona_ids"))).value_or(std::vector<std::string>{})) {
    std::string why;
    if (auto id = types::parse_uuid_text(text, why)) t.member_persona_ids.push_back(*id);
  }
  if (auto slugs = read_optional_text(st, "recommended_pack_slugs")) {
    t.recommended_pack_slugs = types::read_json_string_array(*slugs).value_or(std::vector<std::string>{});
  }
  t.glossary_md = read_optional_text(st, "glossary_md");
  t.created_at = read_instant(st, "created_at");
  t.archived = st.get_bool(column(st, "archived"));
  return t;
}

template <typename Row>
Row decode_attachment(const storage::Statement& st, std::string_view id_column) {
  Row row;
  row.session_id = st.get_text(column(st, "session_id"));
  // Selects the id field at compile time, because SessionPersona and SessionTeam name it
  // differently.
  if constexpr (std::is_same_v<Row, SessionPersona>) {
    row.persona_id = read_id(st, id_column);
  } else {
    row.team_id = read_id(st, id_column);
  }
  row.attached_at = read_instant(st, "attached_at");
  return row;
}

template <typename T, typename Decode>
std::vector<T> decode_all(storage::Statement& st, Decode decode) {
  std::vector<T> out;
  while (st.step()) out.push_back(decode(st));
  return out;
}

// The first row, if any; the statement is run to its end (a RETURNING
// statement writes as it steps).
template <typename Decode>
auto decode_first(storage::Statement& st, Decode decode) -> std::optional<decltype(decode(st))> {
  std::optional<decltype(decode(st))> out;
  // Only the first row is decoded; the drain after it lets a RETURNING statement finish its write.
  if (st.step()) out = decode(st);
  while (st.step()) {
  }
  return out;
}

// Runs one pool job; the database layer's errors become PersonaError.
template <typename F>
auto run_job(storage::StorePool pool, F job) -> async::Task<std::invoke_result_t<F&, storage::Connection&>> {
  // persona_error_from_db is the mapper, so callers see only PersonaError for database failures.
  return storage::run_mapping_db_errors(std::move(pool), std::move(job), persona_error_from_db);
}

template <typename T>
T found(std::optional<T> row) {
  // Turns an empty result into NotFound; get, create, update and attach all go through this.
  if (!row) throw PersonaError::not_found();
  return std::move(*row);
}

}  // namespace

PersonaError persona_error_from_db(const storage::DbError& error) {
  if (error.kind() == storage::DbError::Kind::Sqlite && error.code()) {
    int code = *error.code();
    // These SQLite extended codes become Duplicate and this one ForeignKey; both keep the
    // database's message as detail.
    if (code == 2067 || code == 1555) return PersonaError::duplicate(error.message());
    if (code == 787) return PersonaError::foreign_key(error.message());
  }
  // Any other failure, including one that is not a SQLite error or carries no code, becomes
  // Database with the error's display text.
  return PersonaError::database(error.display());
}

// ---------------------------------------------------------------------------
// Personas

SqlitePersonaRepository::SqlitePersonaRepository(storage::StorePool pool) : pool_(std::move(pool)) {}

// Only personas that are not archived, by name in byte order.
async::Task<std::vector<Persona>> SqlitePersonaRepository::list() {
  auto job = [](storage::Connection& c) {
    auto st = c.prepare(kListPersonasSql);
    return decode_all<Persona>(st, decode_persona);
  };
  co_return co_await run_job(pool_, std::move(job));
}

async::Task<Persona> SqlitePersonaRepository::get(Uuid id) {
  // The id is converted to text before the job, so the lambda owns its copy.
  auto job = [text = uuid_text(id)](storage::Connection& c) {
    auto st = c.prepare(kGetPersonaSql);
    st.bind(1, text);
    return decode_first(st, decode_persona);
  };
  co_return found(co_await run_job(pool_, std::move(job)));
}

async::Task<Persona> SqlitePersonaRepository::create(CreatePersonaRequest request) {
  // Capturing request by reference holds because the coroutine awaits the job before its frame,
  // and request with it, can end.
  auto job = [&request](storage::Connection& c) {
    auto st = c.prepare(kCreatePersonaSql);
    // A fresh v4 id and the current time are made inside the job; RETURNING gives back the stored
    // row.
    st.bind_all(types::new_uuid_v4(), request.name, request.system_prompt, request.default_model,
                allowlist_param(request.tool_allowlist), request.escalation_tier,
                storage::encode_timestamp(types::Timestamp::now()));
    return decode_first(st, decode_persona);
  };
  co_return found(co_await run_job(pool_, std::move(job)));
}

async::Task<Persona> SqlitePersonaRepository::update(Uuid id, UpdatePersonaRequest patch) {
  // Reads the stored row first, so an unknown id fails with NotFound before any write.
  Persona current = co_await get(id);
  std::optional<std::vector<std::string>> allowlist = std::move(current.tool_allowlist);
  // Keep leaves the stored allow-list, Clear makes it absent (all tools) and Replace takes the
  // patch list, which may be empty (no tools).
  if (patch.allowlist == UpdatePersonaRequest::Allowlist::Clear) allowlist.reset();
  if (patch.allowlist == UpdatePersonaRequest::Allowlist::Replace) allowlist = std::move(patch.tool_allowlist);
  auto job = [&](storage::Connection& c) {
    auto st = c.prepare(kUpdatePersonaSql);
    // An absent field in the patch writes back the stored value; a present default_model or
    // escalation_tier replaces it.
    st.bind_all(patch.name.value_or(current.name), patch.system_prompt.value_or(current.system_prompt),
                patch.default_model ? patch.default_model : current.default_model, allowlist_param(allowlist),
                patch.escalation_tier ? patch.escalation_tier : current.escalation_tier, uuid_text(id));
    return decode_first(st, decode_persona);
  };
  co_return found(co_await run_job(pool_, std::move(job)));
}

async::Task<void> SqlitePersonaRepository::archive(Uuid id) {
  // Succeeds whether or not a row matched, and archiving twice is harmless.
  auto job = [text = uuid_text(id)](storage::Connection& c) { c.prepare(kArchivePersonaSql).bind_all(text).execute(); };
  co_await run_job(pool_, std::move(job));
}

async::Task<SessionPersona> SqlitePersonaRepository::attach_to_session(std::string session_id, Uuid persona_id) {
  // get fails with NotFound for an unknown persona; the archived check then throws before anything
  // is written.
  Persona persona = co_await get(persona_id);
  if (persona.archived) throw PersonaError::archived();
  auto job = [&](storage::Connection& c) {
    auto st = c.prepare(kAttachPersonaSql);
    st.bind_all(session_id, uuid_text(persona_id), storage::encode_timestamp(types::Timestamp::now()));
    // The attachment row is decoded from RETURNING, so attached_at is the stored value.
    return decode_first(st, [](const storage::Statement& s) { return decode_attachment<SessionPersona>(s, "persona_id"); });
  };
  co_return found(co_await run_job(pool_, std::move(job)));
}

async::Task<void> SqlitePersonaRepository::detach_from_session(std::string session_id) {
  // Deletes nothing when the session has no persona, without error.
  auto job = [&session_id](storage::Connection& c) { c.prepare(kDetachPersonaSql).bind_all(session_id).execute(); };
  co_await run_job(pool_, std::move(job));
}

async::Task<std::optional<Persona>> SqlitePersonaRepository::persona_for_session(std::string session_id) {
  auto job = [&session_id](storage::Connection& c) {
    auto st = c.prepare(kPersonaForSessionSql);
    st.bind(1, session_id);
    return decode_first(st, decode_persona);
  };
  // No found() here: a session without a persona yields an empty optional, not NotFound.
  co_return co_await run_job(pool_, std::move(job));
}

// ---------------------------------------------------------------------------
// Teams

SqliteTeamRepository::SqliteTeamRepository(storage::StorePool pool) : pool_(std::move(pool)) {}

// Active teams by name, decoded like the persona list.
async::Task<std::vector<Team>> SqliteTeamRepository::list() {
  auto job = [](storage::Connection& c) {
    auto st = c.prepare(kListTeamsSql);
    return decode_all<Team>(st, decode_team);
  };
  co_return co_await run_job(pool_, std::move(job));
}

async::Task<Team> SqliteTeamRepository::get(Uuid id) {
  auto job = [text = uuid_text(id)](storage::Connection& c) {
    auto st = c.prepare(kGetTeamSql);
    st.bind(1, text);
    return decode_first(st, decode_team);
  };
  co_return found(co_await run_job(pool_, std::move(job)));
}

async::Task<Team> SqliteTeamRepository::create(CreateTeamRequest request) {
  // Both checks run before any database work, so invalid input never reaches a connection.
  validate_team_members(request.lead_persona_id, request.member_persona_ids);
  // The size check applies to the raw glossary, so even an over-long blank glossary is rejected.
  check_glossary_size(request.glossary_md);
  auto job = [&request](storage::Connection& c) {
    auto st = c.prepare(kCreateTeamSql);
    // The lead is stored separately from the member list, which also contains it.
    st.bind_all(types::new_uuid_v4(), request.name, request.description, uuid_text(request.lead_persona_id),
                members_param(request.member_persona_ids), types::json_string_array_text(request.recommended_pack_slugs),
                glossary_param(request.glossary_md), storage::encode_timestamp(types::Timestamp::now()));
    return decode_first(st, decode_team);
  };
  co_return found(co_await run_job(pool_, std::move(job)));
}

async::Task<Team> SqliteTeamRepository::update(Uuid id, UpdateTeamRequest patch) {
  // Checked before the read, so an oversized glossary fails even for an unknown id.
  check_glossary_size(patch.glossary_md);
  Team t = co_await get(id);
  if (patch.name) t.name = std::move(*patch.name);
  if (patch.description) t.description = std::move(*patch.description);
  if (patch.lead_persona_id) t.lead_persona_id = *patch.lead_persona_id;
  if (patch.member_persona_ids) t.member_persona_ids = std::move(*patch.member_persona_ids);
  if (patch.recommended_pack_slugs) t.recommended_pack_slugs = std::move(*patch.recommended_pack_slugs);
  // A present glossary replaces the stored one; a blank one becomes absent through glossary_param.
  if (patch.glossary_md) t.glossary_md = glossary_param(patch.glossary_md);
  // Validates the merged record: changing only the lead to X fails unless X is among the stored
  // members.
  validate_team_members(t.lead_persona_id, t.member_persona_ids);
  auto job = [&t, &id](storage::Connection& c) {
    auto st = c.prepare(kUpdateTeamSql);
    st.bind_all(t.name, t.description, uuid_text(t.lead_persona_id), members_param(t.member_persona_ids),
                types::json_string_array_text(t.recommended_pack_slugs), glossary_param(t.glossary_md), uuid_text(id));
    return decode_first(st, decode_team);
  };
  co_return found(co_await run_job(pool_, std::move(job)));
}

async::Task<void> SqliteTeamRepository::archive(Uuid id) {
  // Like persona archive, it succeeds whether or not a row matched.
  auto job = [text = uuid_text(id)](storage::Connection& c) { c.prepare(kArchiveTeamSql).bind_all(text).execute(); };
  co_await run_job(pool_, std::move(job));
}

async::Task<SessionTeam> SqliteTeamRepository::attach_to_session(std::string session_id, Uuid team_id) {
  // NotFound for an unknown team and Archived for an archived one, both before the upsert.
  Team team = co_await get(team_id);
  if (team.archived) throw PersonaError::archived();
  auto job = [&](storage::Connection& c) {
    auto st = c.prepare(kAttachTeamSql);
    st.bind_all(session_id, uuid_text(team_id), storage::encode_timestamp(types::Timestamp::now()));
    return decode_first(st, [](const storage::Statement& s) { return decode_attachment<SessionTeam>(s, "team_id"); });
  };
  co_return found(co_await run_job(pool_, std::move(job)));
}

async::Task<void> SqliteTeamRepository::detach_from_session(std::string session_id) {
  // Removes the session's team row if there is one; no error otherwise.
  auto job = [&session_id](storage::Connection& c) { c.prepare(kDetachTeamSql).bind_all(session_id).execute(); };
  co_await run_job(pool_, std::move(job));
}

async::Task<std::optional<Team>> SqliteTeamRepository::team_for_session(std::string session_id) {
  auto job = [&session_id](storage::Connection& c) {
    auto st = c.prepare(kTeamForSessionSql);
    st.bind(1, session_id);
    return decode_first(st, decode_team);
  };
  // An empty optional when no team is attached; the join returns archived teams too.
  co_return co_await run_job(pool_, std::move(job));
}

}  // namespace kestrune::personas
