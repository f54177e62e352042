/*
 * Stores HOTL budget policies in the hotl_policies table. Each operation builds a job lambda
 * around a single prepared statement and hands it to store_call on the pool. Rows are read back
 * through read_policy, in the column order of the SELECTs. Create and update validate the request
 * before any job is built, and the HotlStoreError factories give each failure its kind, payload
 * and display text.
 */
#include "hotl/policy_store.h"

#include <fmt/format.h>

#include "hotl/store_call.h"
#include "types/ids.h"

namespace kestrune::hotl {

namespace asio = boost::asio;
using storage::Connection;
using storage::Statement;
using types::Diag;

namespace {

// Listings order by created_at, a column the insert leaves to the database.
constexpr std::string_view kListAll =
    "SELECT id, scope, window_seconds, max_count, max_usd, escalate_to FROM hotl_policies ORDER BY created_at ASC";
constexpr std::string_view kListScope =
    "SELECT id, scope, window_seconds, max_count, max_usd, escalate_to FROM hotl_policies WHERE scope = ? "
    "ORDER BY created_at ASC";
constexpr std::string_view kInsertPolicy =
    "INSERT INTO hotl_policies (id, scope, window_seconds, max_count, max_usd, escalate_to) VALUES (?, ?, ?, ?, ?, ?)";
// id is the last placeholder, so update_hotl_policy binds it last.
constexpr std::string_view kUpdate =
    "UPDATE hotl_policies SET scope = ?, window_seconds = ?, max_count = ?, max_usd = ?, escalate_to = ? "
    "WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM hotl_policies WHERE id = ?";
constexpr std::string_view kGet =
    "SELECT id, scope, window_seconds, max_count, max_usd, escalate_to FROM hotl_policies WHERE id = ?";

// Column indexes match the SELECT lists above; max_count, max_usd and escalate_to are read through
// optional types.
HotlPolicy read_policy(const Statement& st) {
  HotlPolicy p;
  p.id = storage::read_uuid(st, 0);
  p.scope = st.get<std::string>(1);
  p.window_seconds = st.get<int32_t>(2);
  p.max_count = st.get<std::optional<int32_t>>(3);
  p.max_usd = st.get<std::optional<double>>(4);
  p.escalate_to = st.get<std::optional<std::string>>(5);
  return p;
}

// The returned policy is built from the request rather than re-read from the row, so create and
// update answer without a second query.
HotlPolicy policy_of(const Uuid& id, CreateHotlPolicyRequest r) {
  return HotlPolicy{id, std::move(r.scope), r.window_seconds, r.max_count, r.max_usd, std::move(r.escalate_to)};
}

}  // namespace

// The display text goes to types::Error and the payload is kept separately; id keeps its default
// value for every kind except NotFound.
HotlStoreError::HotlStoreError(Kind kind, std::string message, std::string display, Uuid id)
    : types::Error(std::move(display)), kind_(kind), message_(std::move(message)), id_(id) {}

// The payload is the id's hyphenated text, and the id itself is kept as well.
HotlStoreError HotlStoreError::not_found(const Uuid& id) {
  auto text = types::uuid_to_string(id);
  auto display = "policy not found: " + text;
  return HotlStoreError(Kind::NotFound, std::move(text), std::move(display), id);
}

HotlStoreError HotlStoreError::invalid_argument(std::string message) {
  auto display = "invalid argument: " + message;
  return HotlStoreError(Kind::InvalidArgument, std::move(message), std::move(display));
}

HotlStoreError HotlStoreError::backend(std::string message) {
  auto display = "backend: " + message;
  return HotlStoreError(Kind::Backend, std::move(message), std::move(display));
}

// NotFound wraps its payload with Diag::raw, while the other kinds use Diag::text. A kind outside
// the enum falls through to "Unknown".
Diag HotlStoreError::diagnostic() const {
  switch (kind_) {
    case Kind::NotFound: return Diag::tuple("NotFound", {Diag::raw(message_)});
    case Kind::InvalidArgument: return Diag::tuple("InvalidArgument", {Diag::text(message_)});
    case Kind::Backend: return Diag::tuple("Backend", {Diag::text(message_)});
  }
  return Diag::tuple("Unknown");
}

// The checks run in a fixed order and the first failure throws, so a request with window_seconds 0
// and no limits reports only the window. A max_usd of 0 passes.
void validate_hotl_policy(const CreateHotlPolicyRequest& r) {
  if (r.window_seconds <= 0) throw HotlStoreError::invalid_argument("window_seconds must be > 0");
  if (!r.max_count && !r.max_usd) {
    throw HotlStoreError::invalid_argument("at least one of max_count or max_usd must be set");
  }
  if (r.max_count && *r.max_count <= 0) throw HotlStoreError::invalid_argument("max_count must be > 0");
  if (r.max_usd && *r.max_usd < 0) throw HotlStoreError::invalid_argument("max_usd must be >= 0");
}

// Every key is always written, with JSON null for absent optionals.
types::Json hotl_policy_to_json(const HotlPolicy& p) {
  types::Json out = types::Json::object();
  out["id"] = types::uuid_to_string(p.id);
  out["scope"] = p.scope;
  out["window_seconds"] = p.window_seconds;
  out["max_count"] = p.max_count ? types::Json(*p.max_count) : types::Json(nullptr);
  out["max_usd"] = p.max_usd ? types::Json(*p.max_usd) : types::Json(nullptr);
  out["escalate_to"] = p.escalate_to ? types::Json(*p.escalate_to) : types::Json(nullptr);
  return out;
}

// Passes the scope as present, so an empty scope matches only rows whose scope is empty.
asio::awaitable<std::vector<HotlPolicy>> HotlPolicyStore::policies_for_scope(std::string scope) {
  co_return co_await list_hotl_policies(std::optional<std::string>(std::move(scope)));
}

std::string SqliteHotlPolicyStore::debug() const {
  return fmt::format("SqliteHotlPolicyStore {{ pool: StorePool({}) }}", types::debug_quote(pool_.path().string()));
}

// A present scope selects the filtered query and binds its one placeholder; an absent scope lists
// every row.
asio::awaitable<std::vector<HotlPolicy>> SqliteHotlPolicyStore::list_hotl_policies(std::optional<std::string> scope) {
  auto job = [scope = std::move(scope)](Connection& c) {
    std::vector<HotlPolicy> out;
    auto st = c.prepare(scope ? kListScope : kListAll);
    if (scope) st.bind_all(*scope);
    while (st.step()) out.push_back(read_policy(st));
    return out;
  };
  co_return co_await store_call<HotlStoreError>(pool_, std::move(job));
}

// Validation throws before an id is drawn or the pool is touched.
asio::awaitable<HotlPolicy> SqliteHotlPolicyStore::create_hotl_policy(CreateHotlPolicyRequest request) {
  validate_hotl_policy(request);
  Uuid id = types::random_uuid_bytes();
  auto job = [id, r = std::move(request)](Connection& c) mutable {
    c.prepare(kInsertPolicy).bind_all(id, r.scope, r.window_seconds, r.max_count, r.max_usd, r.escalate_to).execute();
    return policy_of(id, std::move(r));
  };
  co_return co_await store_call<HotlStoreError>(pool_, std::move(job));
}

// Validation comes first, so an invalid request for a missing id reports InvalidArgument rather
// than NotFound. Zero changed rows means no row has the id.
asio::awaitable<HotlPolicy> SqliteHotlPolicyStore::update_hotl_policy(Uuid id, CreateHotlPolicyRequest request) {
  validate_hotl_policy(request);
  auto job = [id, r = std::move(request)](Connection& c) mutable {
    auto changed =
        c.prepare(kUpdate).bind_all(r.scope, r.window_seconds, r.max_count, r.max_usd, r.escalate_to, id).execute();
    if (changed == 0) throw HotlStoreError::not_found(id);
    return policy_of(id, std::move(r));
  };
  co_return co_await store_call<HotlStoreError>(pool_, std::move(job));
}

// Zero affected rows is reported as NotFound.
asio::awaitable<void> SqliteHotlPolicyStore::delete_hotl_policy(Uuid id) {
  auto job = [id](Connection& c) {
    if (c.prepare(kDelete).bind_all(id).execute() == 0) throw HotlStoreError::not_found(id);
  };
  co_await store_call<HotlStoreError>(pool_, std::move(job));
}

// A missing row gives nullopt rather than an error.
asio::awaitable<std::optional<HotlPolicy>> SqliteHotlPolicyStore::get_hotl_policy(Uuid id) {
  auto job = [id](Connection& c) -> std::optional<HotlPolicy> {
    auto st = c.prepare(kGet);
    st.bind_all(id);
    if (!st.step()) return std::nullopt;
    return read_policy(st);
  };
  co_return co_await store_call<HotlStoreError>(pool_, std::move(job));
}

}  // namespace kestrune::hotl
