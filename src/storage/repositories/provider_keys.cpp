#include "storage/repositories/provider_keys.h"

#include <utility>
#include <vector>

#include "log/log.h"
#include "storage/repositories/row_codec.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace provider_keys {

namespace {

// GLOB, not LIKE: LIKE folds ASCII case, so a clear key that happens to
// start with "KSENC1:" would be taken for sealed and stay in clear forever.
constexpr std::string_view kSelectClear =
    "SELECT id, api_key FROM llm_providers WHERE api_key IS NOT NULL AND api_key <> '' "
    "AND api_key NOT GLOB 'ksenc1:*'";
// The clear value is compared again so that a key changed since the SELECT
// (another process updating the row) is not overwritten with the old one.
constexpr std::string_view kSealOne = "UPDATE llm_providers SET api_key = ? WHERE id = ? AND api_key = ?";

}  // namespace

std::optional<std::string> encrypt_at_rest(const types::KeyRing* ring, std::optional<std::string_view> key) {
  // A key that is not UTF-8 would seal, but never open again: every read
  // would then drop it. Refused before anything is written.
  if (ring != nullptr && key && !key->empty() && !types::is_at_rest_envelope(*key) && !is_valid_utf8(*key)) {
    throw StorageError::encryption("api_key is not valid UTF-8 and could not be opened once sealed");
  }
  try {
    return types::encrypt_at_rest(ring, key);
  } catch (const types::AtRestError& e) {
    throw StorageError::encryption(e.what());
  }
}

LlmProviderRecord decrypt_at_rest(const types::KeyRing* ring, LlmProviderRecord record) {
  if (!record.api_key || !types::is_at_rest_envelope(*record.api_key)) return record;
  if (ring == nullptr) {
    log::error(kLogTarget, fmt::format("llm provider api_key is encrypted at rest but {} is not configured; treating "
                                       "the key as absent (provider will be unauthenticated)",
                                       types::kAtRestKeyEnv));
    record.api_key.reset();
    return record;
  }
  try {
    record.api_key = types::decrypt_at_rest(*ring, *record.api_key);
  } catch (const types::AtRestError& e) {
    log::error(kLogTarget,
               fmt::format("failed to decrypt llm provider api_key at rest; treating the key as absent (provider will "
                           "be unauthenticated). Check {}/_PREV.",
                           types::kAtRestKeyEnv),
               {{"reason", std::string(e.what())}});
    record.api_key.reset();
  }
  return record;
}

bool cannot_open(const types::KeyRing* ring, std::string_view stored) {
  if (!types::is_at_rest_envelope(stored)) return false;
  if (ring == nullptr) return true;
  try {
    (void)types::decrypt_at_rest(*ring, stored);
    return false;
  } catch (const types::AtRestError&) {
    return true;
  }
}

}  // namespace provider_keys

std::shared_ptr<SqliteLlmProviderRepository> open_llm_provider_repo(StorePool pool, const types::EnvLookup& env) {
  std::optional<types::KeyRing> ring;
  try {
    ring = types::load_key_ring(types::kAtRestKeyEnv, types::kAtRestKeyPrevEnv, env);
  } catch (const types::AtRestError& e) {
    throw StorageError::encryption(e.what());
  }
  return std::make_shared<SqliteLlmProviderRepository>(std::move(pool), std::move(ring));
}

std::shared_ptr<SqliteLlmProviderRepository> open_llm_provider_repo(StorePool pool) {
  std::optional<types::KeyRing> ring;
  try {
    ring = types::load_key_ring_from_env(types::kAtRestKeyEnv, types::kAtRestKeyPrevEnv);
  } catch (const types::AtRestError& e) {
    throw StorageError::encryption(e.what());
  }
  return std::make_shared<SqliteLlmProviderRepository>(std::move(pool), std::move(ring));
}

asio::awaitable<int64_t> SqliteLlmProviderRepository::encrypt_cleartext_api_keys() {
  if (!ring_) co_return 0;

  auto select = [](Connection& c) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto st = c.prepare(provider_keys::kSelectClear);
    while (st.step()) rows.emplace_back(st.get_text(0), st.get_text(1));
    return rows;
  };
  auto rows = co_await pool_.run(std::move(select));
  if (rows.empty()) co_return 0;

  // No transaction: each UPDATE commits by itself, so the keys sealed
  // before a failure stay sealed.
  auto seal = [ring = *ring_, rows = std::move(rows)](Connection& c) {
    int64_t count = 0;
    for (const auto& [id, clear] : rows) {
      auto sealed = provider_keys::encrypt_at_rest(&ring, clear);
      count += c.prepare(provider_keys::kSealOne).bind_all(sealed, id, clear).execute();
    }
    return count;
  };
  int64_t count = co_await pool_.run(std::move(seal));
  if (count != 0) {
    log::info(provider_keys::kLogTarget, "encrypted pre-existing cleartext llm provider api keys at rest",
              {{"count", count}});
  }
  co_return count;
}

}  // namespace kestrune::storage
