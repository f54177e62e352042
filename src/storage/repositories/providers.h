// The registry of LLM backends: one row of `llm_providers` per provider,
// with its kind, endpoint, model lists, fallback rank, how to find its API
// key, cost rates and the models its last probe reached.
//
// API keys at rest. A key stored on a row is sealed with the at-rest key
// ring ("ksenc1:" envelope, AES-256-GCM, see types/at_rest.h and
// provider_keys.h) on every write and opened on every read:
//   * a record read back carries the usable key, the stored text when it
//     was kept in clear (no ring at the time), or no key when a sealed text
//     cannot be opened (no ring, or no key of the ring fits); the last two
//     cases are logged, without the key;
//   * with no ring, keys are written in clear and sealed by
//     encrypt_cleartext_api_keys once a ring is configured;
//   * an update whose record carries no key keeps a stored sealed key that
//     this store cannot open, rather than erasing it: the record could not
//     have shown it. A key this store can open is cleared as asked.
// Key values never appear in a log line or an error text. Records carry
// the key in the clear for the callers that authenticate with it (the
// router): never log or display a record whole.
//
// Sharing. One instance serves every caller: each operation borrows one
// pooled connection and gives it back; the key ring is fixed when the
// instance is built.
//
// Errors (StorageError): DuplicateKey for a taken id or name; NotFound for
// an update of a missing row; InvalidArgument for a stored kind this build
// does not know ("unknown provider kind in DB: ..."); Serialization for a
// stored model list that is JSON but not an array of strings, or a model id
// that is not UTF-8; Encryption when a key cannot be sealed (nothing is
// written) or the ring in the environment is malformed; Database for the
// rest, undecodable columns included. A failed read returns nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "types/at_rest.h"
#include "types/kinds.h"
#include "types/time.h"

namespace kestrune::storage {

struct LlmProviderRecord {
  std::string id;  // types::new_provider_id() for providers added at run time
  std::string name;  // unique across the table
  types::ProviderKind kind = types::ProviderKind::OpenaiCompat;
  std::string endpoint;
  std::vector<std::string> models;
  std::vector<std::string> default_for_models;
  // Absent: never probed. Empty: probed, nothing answered.
  std::optional<std::vector<std::string>> verified_models;
  int32_t fallback_order = 100;  // lower first
  std::optional<std::string> api_key_env;  // a variable's name, never its value
  std::optional<std::string> api_key;      // the usable key (see above)
  types::Timestamp created_at;
  types::Timestamp updated_at;
  std::optional<double> cost_per_1k_input_usd;
  std::optional<double> cost_per_1k_output_usd;
  bool operator==(const LlmProviderRecord&) const = default;
};

// The select list of both reads, in the record's order.
inline constexpr std::string_view kLlmProviderColumns =
    "id, name, kind, endpoint, models, default_for_models, verified_models, fallback_order, api_key_env, "
    "api_key, created_at, updated_at, cost_per_1k_input_usd, cost_per_1k_output_usd";

class LlmProviderRepository {
 public:
  virtual ~LlmProviderRepository() = default;

  // Stores every field as given (the key sealed).
  virtual boost::asio::awaitable<void> insert_llm_provider(LlmProviderRecord record) = 0;
  // nullopt when no row has the id.
  virtual boost::asio::awaitable<std::optional<LlmProviderRecord>> get_llm_provider(std::string id) = 0;
  // Every provider by fallback_order, then created_at (as text).
  virtual boost::asio::awaitable<std::vector<LlmProviderRecord>> list_llm_providers() = 0;
  // A missing id is no error.
  virtual boost::asio::awaitable<void> delete_llm_provider(std::string id) = 0;
  // Overwrites everything but id, name and created_at of the record's row,
  // `updated_at` with the record's own value. NotFound when no row has the
  // id.
  virtual boost::asio::awaitable<void> update_llm_provider(LlmProviderRecord record) = 0;
  // Records the models a probe reached and stamps updated_at with now.
  // NotFound when no row has the id.
  virtual boost::asio::awaitable<void> set_verified_models(std::string id, std::vector<std::string> models) = 0;
  // Gives the row a new name (update_llm_provider keeps the stored one).
  // DuplicateKey when another row has the name; NotFound when no row has
  // the id.
  virtual boost::asio::awaitable<void> rename_llm_provider(std::string id, std::string name) = 0;
};

class SqliteLlmProviderRepository final : public LlmProviderRepository {
 public:
  // Does no database work. Prefer open_llm_provider_repo, which reads the
  // ring from the environment.
  SqliteLlmProviderRepository(StorePool pool, std::optional<types::KeyRing> ring)
      : pool_(std::move(pool)), ring_(std::move(ring)) {}

  boost::asio::awaitable<void> insert_llm_provider(LlmProviderRecord record) override;
  boost::asio::awaitable<std::optional<LlmProviderRecord>> get_llm_provider(std::string id) override;
  boost::asio::awaitable<std::vector<LlmProviderRecord>> list_llm_providers() override;
  boost::asio::awaitable<void> delete_llm_provider(std::string id) override;
  boost::asio::awaitable<void> update_llm_provider(LlmProviderRecord record) override;
  boost::asio::awaitable<void> set_verified_models(std::string id, std::vector<std::string> models) override;
  boost::asio::awaitable<void> rename_llm_provider(std::string id, std::string name) override;

  // Seals every key still stored in clear, row by row (each UPDATE commits
  // by itself, so keys sealed before a failure stay sealed), and returns how
  // many it sealed. Without a ring it does nothing and returns 0. A key is
  // in clear unless it starts with "ksenc1:" exactly (case-sensitive). Run
  // once at server start, before the providers are listed.
  boost::asio::awaitable<int64_t> encrypt_cleartext_api_keys();

  bool has_key_ring() const { return ring_.has_value(); }

 private:
  const types::KeyRing* ring() const { return ring_ ? &*ring_ : nullptr; }

  StorePool pool_;
  std::optional<types::KeyRing> ring_;
};

// Builds the store over `pool` with the at-rest ring read from
// KESTRUNE_AT_REST_KEY and KESTRUNE_AT_REST_KEY_PREV (no ring when the
// first is unset or blank). A malformed key throws StorageError Encryption
// with the ring's message ("encryption key KESTRUNE_AT_REST_KEY is
// malformed: ..."), and no store is built.
std::shared_ptr<SqliteLlmProviderRepository> open_llm_provider_repo(StorePool pool);
// The same with the variables looked up through `env` (tests, and callers
// that hold their own environment).
std::shared_ptr<SqliteLlmProviderRepository> open_llm_provider_repo(StorePool pool, const types::EnvLookup& env);

}  // namespace kestrune::storage
