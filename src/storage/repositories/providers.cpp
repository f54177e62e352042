/*
 * Implements the SQLite provider store. Each operation packs its database work into a job that
 * pool_.run executes on one pooled connection, and the coroutine resumes with the job's result.
 * Writes build every stored column text, the sealed key included, before the job exists, so a
 * sealing or UTF-8 failure throws before any connection is used. Reads copy raw columns inside the
 * job and turn kinds, lists and keys into a record only after it returns. update_llm_provider is
 * the one path that reads before it writes, under an immediate transaction, so that it can keep a
 * stored key this ring cannot open.
 */
#include "storage/repositories/providers.h"

#include <utility>

#include "log/log.h"
#include "storage/repositories/provider_keys.h"
#include "storage/repositories/row_codec.h"
#include "storage/repositories/timestamps.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

// Named SQL texts: statements are cached per connection by their text.
const std::string kInsertProvider =
    "INSERT INTO llm_providers (" + std::string(kLlmProviderColumns) +
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const std::string kGetProvider = "SELECT " + std::string(kLlmProviderColumns) + " FROM llm_providers WHERE id = ?";
// Ties within one fallback rank are broken by created_at compared as stored text, not as an
// instant.
const std::string kListProviders =
    "SELECT " + std::string(kLlmProviderColumns) + " FROM llm_providers ORDER BY fallback_order ASC, created_at ASC";
constexpr std::string_view kDeleteProvider = "DELETE FROM llm_providers WHERE id = ?";
// Leaves id, name and created_at alone; run_update binds its twelve values in exactly this
// placeholder order.
constexpr std::string_view kUpdateProvider =
    "UPDATE llm_providers SET kind = ?, endpoint = ?, models = ?, default_for_models = ?, verified_models = ?, "
    "fallback_order = ?, api_key_env = ?, api_key = ?, updated_at = ?, cost_per_1k_input_usd = ?, "
    "cost_per_1k_output_usd = ? WHERE id = ?";
// Used only by update_llm_provider, to see what a NULL key write would replace.
constexpr std::string_view kStoredProviderKey = "SELECT api_key FROM llm_providers WHERE id = ?";
constexpr std::string_view kRenameProvider = "UPDATE llm_providers SET name = ? WHERE id = ?";
constexpr std::string_view kSetVerifiedModels =
    "UPDATE llm_providers SET verified_models = ?, updated_at = ? WHERE id = ?";

// A row as read inside the job; converted to a record after it.
struct ProviderRow {
  // Filled straight from columns; kind and the three lists are left at their defaults until
  // provider_from_row.
  LlmProviderRecord record;  // all but kind and the three lists
  std::string kind;
  types::Json models;
  types::Json default_for_models;
  std::optional<types::Json> verified_models;
};

// Resolves each index by name, so the select list may change order without touching the decoder; a
// missing name throws DbError ColumnDecode. list_llm_providers builds one and reuses it for every
// row.
struct ProviderColumns {
  int id, name, kind, endpoint, models, default_for_models, verified_models, fallback_order, api_key_env, api_key,
      created_at, updated_at, cost_in, cost_out;
  explicit ProviderColumns(const Statement& st)
      : id(column_index(st, "id")),
        name(column_index(st, "name")),
        kind(column_index(st, "kind")),
        endpoint(column_index(st, "endpoint")),
        models(column_index(st, "models")),
        default_for_models(column_index(st, "default_for_models")),
        verified_models(column_index(st, "verified_models")),
        fallback_order(column_index(st, "fallback_order")),
        api_key_env(column_index(st, "api_key_env")),
        api_key(column_index(st, "api_key")),
        created_at(column_index(st, "created_at")),
        updated_at(column_index(st, "updated_at")),
        cost_in(column_index(st, "cost_per_1k_input_usd")),
        cost_out(column_index(st, "cost_per_1k_output_usd")) {}
};

// Only copies column values: the kind stays text and the lists stay JSON, so an unknown kind or a
// non-array list fails after the job, while text that is not JSON at all throws here as DbError
// ColumnDecode.
ProviderRow decode_provider_row(const Statement& st, const ProviderColumns& c) {
  ProviderRow row;
  auto& r = row.record;
  r.id = st.get_text(c.id);
  r.name = st.get_text(c.name);
  row.kind = st.get_text(c.kind);
  r.endpoint = st.get_text(c.endpoint);
  row.models = read_json_column(st, c.models);
  row.default_for_models = read_json_column(st, c.default_for_models);
  // SQL NULL stays absent (never probed); "[]" becomes an empty list (probed, nothing answered).
  row.verified_models = read_optional_json_column(st, c.verified_models);
  r.fallback_order = st.get<int32_t>(c.fallback_order);
  r.api_key_env = st.get<std::optional<std::string>>(c.api_key_env);
  // Still as stored, sealed or clear; opened only after the job, by decrypt_at_rest.
  r.api_key = st.get<std::optional<std::string>>(c.api_key);
  r.created_at = read_timestamp(st, c.created_at);
  r.updated_at = read_timestamp(st, c.updated_at);
  r.cost_per_1k_input_usd = st.get<std::optional<double>>(c.cost_in);
  r.cost_per_1k_output_usd = st.get<std::optional<double>>(c.cost_out);
  return row;
}

// Everything but opening the key, which comes last so that a listing that
// fails on a later row logs nothing about earlier ones.
LlmProviderRecord provider_from_row(ProviderRow row) {
  auto kind = types::parse_provider_kind(row.kind);
  if (!kind) throw StorageError::invalid_argument("unknown provider kind in DB: " + row.kind);
  auto& r = row.record;
  r.kind = *kind;
  r.models = text_list_from_json(row.models);
  r.default_for_models = text_list_from_json(row.default_for_models);
  if (row.verified_models) r.verified_models = text_list_from_json(*row.verified_models);
  return std::move(r);
}

// The column values of a write, made before any connection is taken.
struct WriteValues {
  std::string models;
  std::string default_for_models;
  std::optional<std::string> verified_models;
  std::optional<std::string> api_key;  // sealed, or as the ring rules keep it
};

// Runs on the caller's side before any job: a list item that is not UTF-8 throws Serialization and
// a failed seal throws Encryption, with nothing written. An absent api_key stays absent and binds
// as NULL.
WriteValues write_values(const LlmProviderRecord& r, const types::KeyRing* ring) {
  WriteValues v;
  v.models = encode_text_list(r.models);
  v.default_for_models = encode_text_list(r.default_for_models);
  if (r.verified_models) v.verified_models = encode_text_list(*r.verified_models);
  v.api_key = provider_keys::encrypt_at_rest(ring, r.api_key);
  return v;
}

}  // namespace

asio::awaitable<void> SqliteLlmProviderRepository::insert_llm_provider(LlmProviderRecord record) {
  auto values = write_values(record, ring());
  // The job closure then holds only the sealed copy in values, not the key in clear.
  record.api_key.reset();  // the job needs only the sealed form
  // The fourteen values follow kLlmProviderColumns one for one, matching the placeholders of
  // kInsertProvider.
  auto job = [record = std::move(record), values = std::move(values)](Connection& c) {
    c.prepare(kInsertProvider)
        .bind_all(record.id, record.name, types::to_string(record.kind), record.endpoint, values.models,
                  values.default_for_models, values.verified_models, record.fallback_order, record.api_key_env,
                  values.api_key, encode_timestamp(record.created_at), encode_timestamp(record.updated_at),
                  record.cost_per_1k_input_usd, record.cost_per_1k_output_usd)
        .execute();
  };
  co_await pool_.run(std::move(job));
}

asio::awaitable<std::optional<LlmProviderRecord>> SqliteLlmProviderRepository::get_llm_provider(std::string id) {
  auto job = [id = std::move(id)](Connection& c) -> std::optional<ProviderRow> {
    auto st = c.prepare(kGetProvider);
    st.bind_all(id);
    // No row: the coroutine returns nullopt without converting or opening anything.
    if (!st.step()) return std::nullopt;
    return decode_provider_row(st, ProviderColumns(st));
  };
  auto row = co_await pool_.run(std::move(job));
  if (!row) co_return std::nullopt;
  // Kind and list checks throw here, after the connection has gone back to the pool.
  auto record = provider_from_row(std::move(*row));
  co_return provider_keys::decrypt_at_rest(ring(), std::move(record));
}

asio::awaitable<std::vector<LlmProviderRecord>> SqliteLlmProviderRepository::list_llm_providers() {
  auto job = [](Connection& c) {
    std::vector<ProviderRow> rows;
    auto st = c.prepare(kListProviders);
    ProviderColumns cols(st);
    while (st.step()) rows.push_back(decode_provider_row(st, cols));
    return rows;
  };
  auto rows = co_await pool_.run(std::move(job));
  std::vector<LlmProviderRecord> out;
  out.reserve(rows.size());
  // With three rows and an unknown kind on the third, the exception leaves this loop before the
  // next loop logs anything for the first two.
  for (auto& row : rows) out.push_back(provider_from_row(std::move(row)));
  for (auto& record : out) record = provider_keys::decrypt_at_rest(ring(), std::move(record));
  co_return out;
}

asio::awaitable<void> SqliteLlmProviderRepository::delete_llm_provider(std::string id) {
  // The changed-row count is not checked, so deleting a missing id completes without error.
  auto job = [id = std::move(id)](Connection& c) { c.prepare(kDeleteProvider).bind_all(id).execute(); };
  co_await pool_.run(std::move(job));
}

asio::awaitable<void> SqliteLlmProviderRepository::update_llm_provider(LlmProviderRecord record) {
  auto values = write_values(record, ring());
  // Taken before the reset below, which empties every record's key; otherwise every update would
  // look like a request to clear it.
  bool clears_key = !record.api_key.has_value();
  record.api_key.reset();
  std::string id = record.id;
  // The job gets its own copy of the ring instead of reading this object's member while it runs on
  // the pool.
  std::optional<types::KeyRing> ring = ring_;
  auto job = [record = std::move(record), values = std::move(values), clears_key,
              ring = std::move(ring)](Connection& c) -> bool {
    // Returns the number of rows changed, reported by execute.
    auto run_update = [&](const std::optional<std::string>& api_key) {
      return c.prepare(kUpdateProvider)
          .bind_all(types::to_string(record.kind), record.endpoint, values.models, values.default_for_models,
                    values.verified_models, record.fallback_order, record.api_key_env, api_key,
                    encode_timestamp(record.updated_at), record.cost_per_1k_input_usd, record.cost_per_1k_output_usd,
                    record.id)
          .execute();
    };
    // A key was given: write its sealed form without reading first; zero rows changed means no row
    // has the id.
    if (!clears_key) {
      if (run_update(values.api_key) == 0) throw StorageError::not_found();
      return false;
    }
    // A record without a key may come from a read that could not open the
    // stored one: writing NULL would destroy a key the owner can still
    // recover with the right ring. Such a key stays as stored.
    Transaction tx(c, TxMode::Immediate);
    // Read under the write lock taken above, so no other writer can change the key between this
    // read and the update.
    std::optional<std::string> stored;
    {
      auto st = c.prepare(kStoredProviderKey);
      st.bind_all(record.id);
      if (!st.step()) throw StorageError::not_found();
      stored = st.get<std::optional<std::string>>(0);
    }
    // Example: a stored "ksenc1:" text sealed under a key no longer in the ring gives keep = true
    // and is bound back unchanged; a key stored in clear, or one the current ring opens, gives
    // keep = false and the column becomes NULL.
    bool keep = stored && provider_keys::cannot_open(ring ? &*ring : nullptr, *stored);
    // The count is not checked: the read above, inside the same transaction, already proved the
    // row exists.
    run_update(keep ? stored : std::nullopt);
    tx.commit();
    // Tells the coroutine to warn; the warning is written after the connection is returned and
    // carries only the id.
    return keep;
  };
  bool kept = co_await pool_.run(std::move(job));
  if (kept) {
    log::warn(provider_keys::kLogTarget,
              "llm provider api_key cannot be opened with the configured at-rest keys; the update keeps it as stored",
              {{"id", id}});
  }
}

asio::awaitable<void> SqliteLlmProviderRepository::set_verified_models(std::string id,
                                                                       std::vector<std::string> models) {
  // The list is encoded and the time taken when the lambda is built, so a non-UTF-8 model throws
  // before the job runs and updated_at is the moment of the call.
  auto job = [id = std::move(id), models = encode_text_list(models),
              now = encode_timestamp(types::Timestamp::now())](Connection& c) {
    if (c.prepare(kSetVerifiedModels).bind_all(models, now, id).execute() == 0) throw StorageError::not_found();
  };
  co_await pool_.run(std::move(job));
}

asio::awaitable<void> SqliteLlmProviderRepository::rename_llm_provider(std::string id, std::string name) {
  auto job = [id = std::move(id), name = std::move(name)](Connection& c) {
    // Zero rows changed means no row has the id.
    if (c.prepare(kRenameProvider).bind_all(name, id).execute() == 0) throw StorageError::not_found();
  };
  co_await pool_.run(std::move(job));
}

}  // namespace kestrune::storage
