/*
 * Stores skill proposals in a SQLite table through a store pool, and reads two tenant settings
 * from the same store. Every database job goes through `run`, which turns database and type
 * failures into SkillAuthorError; a uniqueness failure becomes DuplicateProposal. Rows come back
 * through `read_row` in one fixed column order. A manifest is written as JSON text by
 * manifest_json and read back by decode_manifest, which rejects duplicate keys and missing or
 * mistyped fields. Decisions go through run_decide, which stamps the current time and, in the
 * pending-only variant, runs a second query to tell an already decided proposal from a missing
 * one.
 */
#include "skill_author/proposals.h"

#include <utility>

#include "storage/repositories/timestamps.h"
#include "types/utf8.h"

namespace kestrune::skill_author {

namespace asio = boost::asio;
using storage::Connection;
using storage::DbError;
using storage::Statement;

namespace {

// Eleven placeholders, bound in column order by insert. Name, description and version are stored
// in their own columns as well as inside manifest_json.
constexpr std::string_view kInsert =
    "INSERT INTO skill_proposals (id, proposed_by, name, description, version, manifest_json, status, reason, "
    "created_at, decided_at, decided_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kGet =
    "SELECT id, proposed_by, manifest_json, status, reason, created_at, decided_at, decided_by FROM "
    "skill_proposals WHERE id = ?";
constexpr std::string_view kListAll =
    "SELECT id, proposed_by, manifest_json, status, reason, created_at, decided_at, decided_by FROM "
    "skill_proposals ORDER BY created_at DESC";
constexpr std::string_view kListStatus =
    "SELECT id, proposed_by, manifest_json, status, reason, created_at, decided_at, decided_by FROM "
    "skill_proposals WHERE status = ? ORDER BY created_at DESC";
// The numbered parameters follow run_decide's bind_all order: ?1 id, ?2 status, ?3 decided_by, ?4
// decided_at, ?5 reason. COALESCE keeps the stored reason when the new one is NULL. RETURNING
// lists the columns in the SELECT order, so read_row can read the updated row.
constexpr std::string_view kDecide =
    "UPDATE skill_proposals SET status = ?2, decided_by = ?3, decided_at = ?4, reason = COALESCE(?5, reason) "
    "WHERE id = ?1 RETURNING id, proposed_by, manifest_json, status, reason, created_at, decided_at, decided_by";
// The routes' decision: only a pending proposal moves.
constexpr std::string_view kDecidePending =
    "UPDATE skill_proposals SET status = ?2, decided_by = ?3, decided_at = ?4, reason = COALESCE(?5, reason) "
    "WHERE id = ?1 AND status = 'pending' RETURNING id, proposed_by, manifest_json, status, reason, created_at, "
    "decided_at, decided_by";
constexpr std::string_view kExists = "SELECT 1 FROM skill_proposals WHERE id = ?";
// Both settings queries read only the first tenant_settings row; json_extract yields NULL when the
// key is absent, which setting_text turns into nullopt.
constexpr std::string_view kAllowAuthoring =
    "SELECT json_extract(settings, '$.allow_skill_authoring') FROM tenant_settings LIMIT 1";
constexpr std::string_view kSandboxTier =
    "SELECT json_extract(settings, '$.sandbox_tier') FROM tenant_settings LIMIT 1";

// Columns in the order of the SELECT lists; the manifest before the status.
SkillProposal read_row(const Statement& st) {
  // An unknown status text throws Other naming that text; a manifest that fails to decode throws
  // Other from decode_manifest.
  SkillProposal p;
  p.id = st.get_text(0);
  p.proposed_by = st.get_text(1);
  std::string manifest = st.get_text(2);
  std::string status = st.get_text(3);
  p.reason = st.get<std::optional<std::string>>(4);
  p.created_at = storage::read_timestamp(st, 5);
  p.decided_at = storage::read_optional_timestamp(st, 6);
  p.decided_by = st.get<std::optional<std::string>>(7);
  p.manifest = decode_manifest(manifest);
  auto parsed = parse_status(status);
  if (!parsed) throw SkillAuthorError::other("unknown proposal status " + status);
  p.status = *parsed;
  return p;
}

// 2067 and 1555 are SQLite's extended codes for UNIQUE and PRIMARY KEY constraint failures. The
// message check covers errors that carry no code.
bool is_unique_violation(const DbError& e) {
  if (e.kind() != DbError::Kind::Sqlite) return false;
  if (e.code() && (*e.code() == 2067 || *e.code() == 1555)) return true;
  return e.message().find("UNIQUE constraint failed") != std::string::npos;
}

// Runs `job`; SQL-layer and other failures become Other with their text.
template <typename F>
auto run(const storage::StorePool& pool, F job) -> asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  // The SkillAuthorError clause must stay first: SkillAuthorError is a types::Error, so the last
  // clause would otherwise rewrap errors the job threw on purpose as Other.
  try {
    co_return co_await pool.run_raw(std::move(job));
  } catch (const SkillAuthorError&) {
    throw;
  } catch (const DbError& e) {
    if (is_unique_violation(e)) throw SkillAuthorError::duplicate_proposal();
    throw SkillAuthorError::other(e.display());
  } catch (const types::Error& e) {
    throw SkillAuthorError::other(e.display());
  }
}

// The settings value of `sql`: nullopt for no row or NULL; text required.
asio::awaitable<std::optional<std::string>> setting_text(const storage::StorePool& pool, std::string_view sql) {
  auto job = [sql](Connection& c) -> std::optional<std::string> {
    auto st = c.prepare(sql);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.get_text(0);
  };
  co_return co_await run(pool, std::move(job));
}

asio::awaitable<SkillProposal> run_decide(const storage::StorePool& pool, std::string_view sql, std::string id,
                                          SkillProposalStatus status, std::string decided_by,
                                          std::optional<std::string> reason, bool pending_only) {
  // One timestamp is taken before the job runs, so the stored decided_at is the same value
  // returned in the row.
  std::string at = storage::encode_timestamp(types::Timestamp::now());
  // The job captures the parameters by reference. They live in this coroutine's frame, which stays
  // alive while the co_await below waits for the job.
  auto job = [&](Connection& c) -> SkillProposal {
    auto st = c.prepare(sql);
    st.bind_all(id, std::string(status_text(status)), decided_by, at, reason);
    if (st.step()) return read_row(st);
    // Reached only when no row was updated. With pending_only set, kExists separates the cases:
    // deciding an approved proposal gives NotPending, while an unknown id gives NotFound. Plain
    // decide always reports NotFound here.
    if (pending_only && c.prepare(kExists).bind_all(id).step()) throw SkillAuthorError::not_pending();
    throw SkillAuthorError::not_found();
  };
  co_return co_await run(pool, std::move(job));
}

}  // namespace

// These texts are what the status column stores, and kDecidePending compares against the literal
// 'pending'. A value outside the four enumerators falls through to "pending".
std::string_view status_text(SkillProposalStatus status) {
  switch (status) {
    case SkillProposalStatus::Pending:
      return "pending";
    case SkillProposalStatus::Approved:
      return "approved";
    case SkillProposalStatus::Rejected:
      return "rejected";
    case SkillProposalStatus::Installed:
      return "installed";
  }
  return "pending";
}

// The inverse of status_text, found by trying each of the four statuses. The match is exact and
// case-sensitive, so "Pending" gives nullopt.
std::optional<SkillProposalStatus> parse_status(std::string_view text) {
  for (auto s : {SkillProposalStatus::Pending, SkillProposalStatus::Approved, SkillProposalStatus::Rejected,
                 SkillProposalStatus::Installed}) {
    if (status_text(s) == text) return s;
  }
  return std::nullopt;
}

// The tool allowlist becomes a JSON array in the manifest's order. decode_manifest requires all
// five keys produced here.
types::Json manifest_value(const SkillManifest& m) {
  types::Json tools = types::Json::array();
  for (const auto& t : m.tool_allowlist) tools.push_back(t);
  types::Json v = types::Json::object();
  v["name"] = m.name;
  v["description"] = m.description;
  v["version"] = m.version;
  v["system_prompt"] = m.system_prompt;
  v["tool_allowlist"] = std::move(tools);
  return v;
}

std::string manifest_json(const SkillManifest& manifest) {
  std::string out;
  types::write_json(out, manifest_value(manifest));
  return out;
}

// Fields beyond the five are ignored. Parser errors use their message, other type errors their
// display text, and both are prefixed with "decode manifest_json: ".
SkillManifest decode_manifest(std::string_view text) {
  try {
    types::JsonReadOptions options;
    options.duplicates = types::DuplicateKeys::Reject;
    types::Json v = types::parse_json(text, options);
    if (!v.is_object()) throw types::Error(types::invalid_type_message(v, "struct SkillManifest"));
    auto text_of = [&](const char* key) {
      auto it = v.find(key);
      if (it == v.end()) throw types::Error(std::string("missing field `") + key + "`");
      if (!it->is_string()) throw types::Error(types::invalid_type_message(*it, "a string"));
      return it->get<std::string>();
    };
    SkillManifest m;
    m.name = text_of("name");
    m.description = text_of("description");
    m.version = text_of("version");
    m.system_prompt = text_of("system_prompt");
    auto it = v.find("tool_allowlist");
    if (it == v.end()) throw types::Error("missing field `tool_allowlist`");
    if (!it->is_array()) throw types::Error(types::invalid_type_message(*it, "a sequence"));
    for (const auto& t : *it) {
      if (!t.is_string()) throw types::Error(types::invalid_type_message(t, "a string"));
      m.tool_allowlist.push_back(t.get<std::string>());
    }
    return m;
  } catch (const types::JsonError& e) {
    throw SkillAuthorError::other("decode manifest_json: " + e.message());
  } catch (const SkillAuthorError&) {
    throw;
  } catch (const types::Error& e) {
    throw SkillAuthorError::other("decode manifest_json: " + e.display());
  }
}

// The Error base gets empty text, and the display text is built here in display_. Disabled,
// DuplicateProposal, NotFound, SkillExists and NotPending ignore text_.
SkillAuthorError::SkillAuthorError(Kind kind, std::string text) : Error(""), kind_(kind), text_(std::move(text)) {
  switch (kind_) {
    case Kind::Disabled:
      display_ = "agent-authored skills are not enabled";
      break;
    case Kind::InvalidManifest:
      display_ = "invalid manifest: " + text_;
      break;
    case Kind::GateDenied:
      display_ = "hotl gate denied: " + text_;
      break;
    case Kind::DuplicateProposal:
      display_ = "proposal already exists";
      break;
    case Kind::NotFound:
      display_ = "proposal not found";
      break;
    case Kind::YamlRender:
      display_ = "yaml render: " + text_;
      break;
    case Kind::SkillExists:
      display_ = "a skill with this name and version already exists on disk";
      break;
    case Kind::NotPending:
      display_ = "proposal is not pending (already decided)";
      break;
    case Kind::Other:
      display_ = text_;
      break;
  }
}

SkillAuthorError SkillAuthorError::disabled() { return {Kind::Disabled, {}}; }
SkillAuthorError SkillAuthorError::invalid_manifest(std::string t) { return {Kind::InvalidManifest, std::move(t)}; }
SkillAuthorError SkillAuthorError::gate_denied(std::string t) { return {Kind::GateDenied, std::move(t)}; }
SkillAuthorError SkillAuthorError::duplicate_proposal() { return {Kind::DuplicateProposal, {}}; }
SkillAuthorError SkillAuthorError::not_found() { return {Kind::NotFound, {}}; }
SkillAuthorError SkillAuthorError::yaml_render(std::string t) { return {Kind::YamlRender, std::move(t)}; }
SkillAuthorError SkillAuthorError::skill_exists() { return {Kind::SkillExists, {}}; }
SkillAuthorError SkillAuthorError::not_pending() { return {Kind::NotPending, {}}; }
SkillAuthorError SkillAuthorError::other(std::string t) { return {Kind::Other, std::move(t)}; }

// kNames is indexed by the enum value, so its nine entries must follow Kind's declaration order.
// Only the four kinds that carry text put it in the tuple.
types::Diag SkillAuthorError::diagnostic() const {
  static constexpr const char* kNames[] = {"Disabled",   "InvalidManifest", "GateDenied", "DuplicateProposal", "NotFound",
                                           "YamlRender", "SkillExists",     "NotPending", "Other"};
  const char* name = kNames[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::InvalidManifest:
    case Kind::GateDenied:
    case Kind::YamlRender:
    case Kind::Other:
      return types::Diag::tuple(name, {types::Diag::text(text_)});
    default:
      return types::Diag::tuple(name);
  }
}

// The proposal is returned as given. A second insert with an existing id fails a uniqueness check,
// which `run` maps to DuplicateProposal. decided_at is bound as NULL when absent.
asio::awaitable<SkillProposal> SqliteSkillProposalRepository::insert(SkillProposal p) {
  std::string json = manifest_json(p.manifest);
  auto job = [&](Connection& c) {
    std::optional<std::string> decided_at;
    if (p.decided_at) decided_at = storage::encode_timestamp(*p.decided_at);
    c.prepare(kInsert)
        .bind_all(p.id, p.proposed_by, p.manifest.name, p.manifest.description, p.manifest.version, json,
                  std::string(status_text(p.status)), p.reason, storage::encode_timestamp(p.created_at), decided_at,
                  p.decided_by)
        .execute();
  };
  co_await run(pool_, std::move(job));
  co_return p;
}

// Returns nullopt when no row has this id. A row whose status or manifest cannot be read throws
// instead.
asio::awaitable<std::optional<SkillProposal>> SqliteSkillProposalRepository::get(std::string id) {
  auto job = [&id](Connection& c) -> std::optional<SkillProposal> {
    auto st = c.prepare(kGet);
    st.bind_all(id);
    if (!st.step()) return std::nullopt;
    return read_row(st);
  };
  co_return co_await run(pool_, std::move(job));
}

// Returns newest first by created_at; with a status given, only rows with that status text.
asio::awaitable<std::vector<SkillProposal>> SqliteSkillProposalRepository::list(
    std::optional<SkillProposalStatus> status) {
  auto job = [status](Connection& c) {
    auto st = c.prepare(status ? kListStatus : kListAll);
    if (status) st.bind_all(std::string(status_text(*status)));
    std::vector<SkillProposal> out;
    while (st.step()) out.push_back(read_row(st));
    return out;
  };
  co_return co_await run(pool_, std::move(job));
}

// Moves a proposal to `status` whatever its current status; decide_pending below moves it only out
// of pending.
asio::awaitable<SkillProposal> SqliteSkillProposalRepository::decide(std::string id, SkillProposalStatus status,
                                                                     std::string decided_by,
                                                                     std::optional<std::string> reason) {
  co_return co_await run_decide(pool_, kDecide, std::move(id), status, std::move(decided_by), std::move(reason),
                                false);
}

asio::awaitable<SkillProposal> SqliteSkillProposalRepository::decide_pending(std::string id,
                                                                             SkillProposalStatus status,
                                                                             std::string decided_by,
                                                                             std::optional<std::string> reason) {
  co_return co_await run_decide(pool_, kDecidePending, std::move(id), status, std::move(decided_by),
                                std::move(reason), true);
}

// True only when the stored text is exactly "true". A missing row, a missing key, NULL or any
// other text gives false.
asio::awaitable<bool> SqliteTenantSettingsReader::allow_skill_authoring() {
  auto value = co_await setting_text(pool_, kAllowAuthoring);
  co_return value && *value == "true";
}

// Trims Unicode white space, upper-cases ASCII letters, then accepts only "L3". For example, " l3
// " becomes "L3" and gives true, while "L3+" gives false.
asio::awaitable<bool> SqliteTenantSettingsReader::sandbox_tier() {
  auto value = co_await setting_text(pool_, kSandboxTier);
  if (!value) co_return false;
  std::string tier(types::trim_unicode_white_space(*value));
  for (char& ch : tier) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  co_return tier == "L3";
}

}  // namespace kestrune::skill_author
