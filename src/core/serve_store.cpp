// Serve steps 1-6: open and migrate the store, refuse stored MCP OAuth
// tokens without their key ring, open the provider table with the at-rest
// key ring, seal provider keys still stored in clear, list the providers.
#include <fmt/format.h>

#include "core/in_context.h"
#include "core/serve_steps.h"
#include "log/log.h"
#include "storage/migrate.h"
#include "types/at_rest.h"

namespace kestrune::core {

namespace {

// The log target shared by every step in this file.
constexpr std::string_view kStoreLogTarget = "kestrune_core";

// Used by both keyring failure paths below. For 3 stored rows, it builds text that names the count
// and the reason, then says which key to set before restarting.
std::string mcp_oauth_keyring_message(int64_t rows, std::string_view reason) {
  return fmt::format(
      "mcp_oauth_tokens contains {} row(s) but the encryption keyring is unavailable: {}.\n"
      "Set KESTRUNE_MCP_OAUTH_TOKEN_KEY (32-byte base64url AES-256-GCM key) and restart.",
      rows, reason);
}

}  // namespace

// Migrations need the pool that was just opened. The "db connect" and "db migrate" contexts are
// attached to any failure, which ends start-up.
async::Task<void> open_store_step(ServeContext& ctx) {
  log::info(kStoreLogTarget, "serve: opening the SQLite store");
  ctx.pool = co_await in_context(
      "db connect", storage::open_store(ctx.settings.database.url, ctx.settings.database.max_connections));
  co_await in_context("db migrate", storage::run_migrations(*ctx.pool));
}

async::Task<void> require_mcp_oauth_keyring_step(ServeContext& ctx) {
  // COUNT(*) always yields exactly one row, so a single step followed by reading column 0 is
  // enough.
  auto count_job = [](storage::Connection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM mcp_oauth_tokens");
    st.step_one();
    return st.get<int64_t>(0);
  };
  const int64_t rows = co_await in_context("db count mcp_oauth_tokens", ctx.pool->run(std::move(count_job)));
  // With no stored tokens there is nothing to decrypt, so a missing key ring is allowed on a fresh
  // install.
  if (rows == 0) {
    log::debug(kStoreLogTarget, "mcp_oauth_tokens empty; skipping keyring requirement (fresh install path)");
    co_return;
  }
  // A key ring that is malformed (AtRestError) and one that is simply unset (nullopt) both become
  // the same fatal message form, differing only in the reason.
  std::optional<types::KeyRing> ring;
  try {
    ring = types::load_key_ring(types::kMcpOauthTokenKeyEnv, types::kMcpOauthTokenKeyPrevEnv, ctx.env);
  } catch (const types::AtRestError& e) {
    throw types::Error(mcp_oauth_keyring_message(rows, e.what()));
  }
  if (!ring) throw types::Error(mcp_oauth_keyring_message(rows, types::AtRestError::key_missing().what()));
  log::info(kStoreLogTarget, "mcp_oauth_tokens keyring loaded; refresh-token encryption-at-rest active", {{"rows", rows}});
}

async::Task<void> open_provider_table_step(ServeContext& ctx) {
  // A failure to load the key is fatal under this context. A store without a key ring still opens,
  // but only produces the warning below.
  ctx.providers = types::with_context("load at-rest encryption key",
                                      [&] { return storage::open_llm_provider_repo(*ctx.pool, ctx.env); });
  if (!ctx.providers->has_key_ring()) {
    log::warn(kStoreLogTarget,
              "serve: KESTRUNE_AT_REST_KEY is not set — provider API keys are stored unencrypted; set it to a "
              "32-byte base64url key (for example: openssl rand 32 | basenc --base64url) to seal them at rest");
  }
  co_return;
}

async::Task<void> seal_clear_provider_keys_step(ServeContext& ctx) {
  // Any failure of the backfill is caught and logged as a warning rather than stopping start-up;
  // keys left in clear are retried on the next start.
  std::exception_ptr failure;
  try {
    co_await ctx.providers->encrypt_cleartext_api_keys();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();
    }
    log::warn(kStoreLogTarget, "llm provider api_key encryption-at-rest backfill failed (non-fatal)", {{"error", text}});
  }
}

// Stores the provider rows in ctx.provider_rows for later steps; a listing failure is fatal.
async::Task<void> list_providers_step(ServeContext& ctx) {
  ctx.provider_rows = co_await in_context("db list llm providers", ctx.providers->list_llm_providers());
}

}  // namespace kestrune::core
