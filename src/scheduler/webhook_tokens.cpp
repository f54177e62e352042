/*
 * Issues, lists, revokes and verifies webhook tokens over SQLite, storing each token's SHA-256 hex
 * digest and a 12-character display prefix instead of the plaintext. Every database job goes
 * through run_token_db, which turns storage::DbError into WebhookTokenError Backend, so callers
 * see one error type. create draws 16 random bytes, verify hashes the presented token the same way
 * before lookup, and hash_clear_webhook_tokens rewrites rows whose stored token is not yet a
 * 64-digit digest.
 */
#include "scheduler/webhook_tokens.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <openssl/evp.h>

#include "log/log.h"
#include "scheduler/translate_error.h"
#include "storage/connection.h"
#include "storage/repositories/timestamps.h"
#include "types/ids.h"
#include "types/utf8.h"

namespace kestrune::scheduler {

using storage::Connection;

namespace {

constexpr std::string_view kTokenLogTarget = "kestrune_core::scheduler_bridge";

constexpr std::string_view kInsertSql =
    "INSERT INTO scheduler_webhook_tokens (token, route_id, created_at, token_prefix)\n"
    "             VALUES (?, ?, ?, ?)";
// Rows without a stored prefix show the first 12 characters of their stored token instead.
constexpr std::string_view kListTokensSql =
    "SELECT COALESCE(token_prefix, substr(token, 1, 12)), route_id, created_at, last_used_at\n"
    "                 FROM scheduler_webhook_tokens\n"
    "                 ORDER BY created_at DESC\n"
    "                 LIMIT ?";
constexpr std::string_view kRevokeSql =
    "DELETE FROM scheduler_webhook_tokens\n"
    "             WHERE token_prefix = ? OR token = ? OR token = ?";
constexpr std::string_view kVerifySql =
    "SELECT token FROM scheduler_webhook_tokens\n"
    "             WHERE token = ? AND route_id = ?";
constexpr std::string_view kTouchSql =
    "UPDATE scheduler_webhook_tokens SET last_used_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE token = ?";
// A digest is always 64 hex characters, so any other length marks a row still holding its
// plaintext.
constexpr std::string_view kClearTokensSql = "SELECT token FROM scheduler_webhook_tokens WHERE length(token) <> 64";
constexpr std::string_view kRehashSql =
    "UPDATE scheduler_webhook_tokens SET token = ?, token_prefix = ? WHERE token = ?";

const char* prefix_of(WebhookTokenError::Kind kind) {
  switch (kind) {
    case WebhookTokenError::Kind::NotFound: return "not found: ";
    case WebhookTokenError::Kind::InvalidArgument: return "invalid argument: ";
    case WebhookTokenError::Kind::Backend: return "backend: ";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

const char* name_of(WebhookTokenError::Kind kind) {
  switch (kind) {
    case WebhookTokenError::Kind::NotFound: return "NotFound";
    case WebhookTokenError::Kind::InvalidArgument: return "InvalidArgument";
    case WebhookTokenError::Kind::Backend: return "Backend";
  }
  return "";
}

WebhookTokenError backend(std::string text) {
  return WebhookTokenError(WebhookTokenError::Kind::Backend, std::move(text));
}

// The database error's display text becomes the Backend message, so the thrown text reads
// "backend: <display>".
WebhookTokenError token_database_failure(const storage::DbError& e) { return backend(e.display()); }

// Runs a pool job; database-layer failures become Backend.
template <typename F>
auto run_token_db(const storage::StorePool& pool, F job) {
  auto call = pool.run_raw(std::move(job));
  return translate_error<storage::DbError>(std::move(call), &token_database_failure);
}

}  // namespace

std::string hash_webhook_token(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256 EVP_Digest writes 32 bytes and sets len to 32, which hex_lower turns into 64
  // digits.
  if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return types::hex_lower(digest, len);
}

std::string webhook_token_prefix(std::string_view token) {
  size_t i = 0;
  // Walks at most 12 UTF-8 sequences; a zero length from utf8_sequence_length still advances one
  // byte, so the loop always ends. For a 32-digit hex token this yields its first 12 characters.
  for (int n = 0; n < 12 && i < token.size(); ++n) {
    size_t len = types::utf8_sequence_length(token, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(token.substr(0, i));
}

WebhookTokenError::WebhookTokenError(Kind kind, std::string message)
    : types::Error(prefix_of(kind) + message), kind_(kind), message_(std::move(message)) {}

types::Diag WebhookTokenError::diagnostic() const {
  return types::Diag::tuple(name_of(kind_), {types::Diag::text(message_)});
}

void system_random(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop resumes at done; EINTR retries, and
  // any other failure throws with errno.
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<size_t>(n);
  }
}

SqliteWebhookTokenStore::SqliteWebhookTokenStore(storage::StorePool pool, RandomSource random)
    : pool_(std::move(pool)), random_(std::move(random)) {}

boost::asio::awaitable<WebhookTokenRecord> SqliteWebhookTokenStore::create(std::string route_id) {
  if (route_id.empty()) throw WebhookTokenError(WebhookTokenError::Kind::InvalidArgument, "route_id required");
  std::array<uint8_t, 16> bytes{};
  try {
    // Any exception from the injected source is rethrown as Backend "random source: <what>", so
    // callers only see WebhookTokenError.
    random_(bytes);
  } catch (const std::exception& e) {
    throw backend(std::string("random source: ") + e.what());
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 9562 variant
  std::string token = types::hex_lower(bytes.data(), bytes.size());
  auto created = types::Timestamp::now();
  // Captures by reference because the coroutine frame holding token, route_id and created outlives
  // the awaited job. The row receives the digest and prefix, never the plaintext.
  auto work = [&](Connection& c) {
    return c.prepare(kInsertSql)
        .bind_all(hash_webhook_token(token), route_id, storage::encode_timestamp(created), webhook_token_prefix(token))
        .execute();
  };
  co_await run_token_db(pool_, std::move(work));
  // Only this record carries the plaintext; last_used_at starts empty.
  co_return WebhookTokenRecord{std::move(token), std::move(route_id), created, std::nullopt};
}

boost::asio::awaitable<std::vector<WebhookTokenRecord>> SqliteWebhookTokenStore::list(int64_t limit) {
  // Clamping example: 0 becomes 1 and 5000 becomes 1000.
  auto work = [limit = std::clamp<int64_t>(limit, 1, 1000)](Connection& c) {
    auto st = c.prepare(kListTokensSql);
    st.bind(1, limit);
    std::vector<WebhookTokenRecord> out;
    while (st.step()) {
      out.push_back(WebhookTokenRecord{st.get_text(0), st.get_text(1), storage::read_timestamp(st, 2),
                                       storage::read_optional_timestamp(st, 3)});
    }
    return out;
  };
  co_return co_await run_token_db(pool_, std::move(work));
}

boost::asio::awaitable<void> SqliteWebhookTokenStore::revoke(std::string value) {
  auto work = [&](Connection& c) {
    return c.prepare(kRevokeSql).bind_all(value, value, hash_webhook_token(value)).execute();
  };
  // execute returns the number of deleted rows; zero means no form of the value matched, reported
  // as NotFound carrying the value given.
  if (co_await run_token_db(pool_, std::move(work)) == 0) {
    throw WebhookTokenError(WebhookTokenError::Kind::NotFound, std::move(value));
  }
}

boost::asio::awaitable<bool> SqliteWebhookTokenStore::verify(std::string token, std::string route_id) {
  std::string digest = hash_webhook_token(token);
  auto lookup = [&](Connection& c) {
    auto st = c.prepare(kVerifySql);
    st.bind_all(digest, route_id);
    return st.step();
  };
  // A missing row, including a token issued for another route, returns false without stamping any
  // row.
  if (!co_await run_token_db(pool_, std::move(lookup))) co_return false;
  auto touch = [&](Connection& c) { return c.prepare(kTouchSql).bind_all(digest).execute(); };
  // run_token_db has already turned a DbError into WebhookTokenError, so only that type is caught;
  // a failed stamp still returns true.
  try {
    co_await run_token_db(pool_, std::move(touch));
  } catch (const WebhookTokenError& e) {
    log::warn(kTokenLogTarget, "scheduler_webhook_tokens last_used_at update failed", {{"error", e.message()}});
  }
  co_return true;
}

boost::asio::awaitable<uint64_t> hash_clear_webhook_tokens(storage::StorePool pool) {
  auto select = [](Connection& c) {
    auto st = c.prepare(kClearTokensSql);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.get_text(0));
    return out;
  };
  // All candidate rows are read first, then each is rewritten by its own statement; a failure
  // stops the pass with earlier rows already committed.
  auto clear = co_await run_token_db(pool, std::move(select));
  uint64_t count = 0;
  for (auto& old : clear) {
    auto rewrite = [&old](Connection& c) {
      return c.prepare(kRehashSql).bind_all(hash_webhook_token(old), webhook_token_prefix(old), old).execute();
    };
    co_await run_token_db(pool, std::move(rewrite));
    // The count grows for each statement run, whether or not it changed a row.
    ++count;
  }
  co_return count;
}

}  // namespace kestrune::scheduler
