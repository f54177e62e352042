#include "storage/repositories/im_identities.h"

#include <string_view>
#include <utility>

#include "storage/repositories/timestamps.h"
#include "types/ids.h"
#include "types/time.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFindUser =
    "SELECT user_id FROM im_identities WHERE provider = ? AND tenant_external_id = ? AND user_external_id = ?";
constexpr std::string_view kInsertUser =
    "INSERT INTO users (id, email, display_name, created_at) VALUES (?, ?, ?, ?) ON CONFLICT (email) DO NOTHING";
constexpr std::string_view kUserByEmail = "SELECT id FROM users WHERE email = ?";
constexpr std::string_view kLinkUser =
    "INSERT INTO im_identities (provider, tenant_external_id, user_external_id, user_id) VALUES (?, ?, ?, ?) "
    "ON CONFLICT DO NOTHING";
constexpr std::string_view kFindConversation =
    "SELECT session_id FROM im_conversations WHERE provider = ? AND tenant_external_id = ? AND conversation_id = ?";
constexpr std::string_view kInsertImSession =
    "INSERT INTO sessions (id, user_id, title, model, status, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, 'active', ?, ?)";
constexpr std::string_view kLinkConversation =
    "INSERT INTO im_conversations (provider, tenant_external_id, conversation_id, session_id) VALUES (?, ?, ?, ?) "
    "ON CONFLICT DO NOTHING";
constexpr std::string_view kDeleteImSession = "DELETE FROM sessions WHERE id = ?";

// Runs a lookup of one text column; nullopt when it yields no row.
template <typename... Binds>
std::optional<std::string> find_one(Connection& c, std::string_view sql, const Binds&... binds) {
  auto st = c.prepare(sql);
  st.bind_all(binds...);
  if (!st.step()) return std::nullopt;
  return st.get_text(0);
}

}  // namespace

asio::awaitable<std::string> SqliteImIdentityRepository::resolve_im_user(ImUserKey key,
                                                                         std::optional<std::string> display_name) {
  auto job = [key = std::move(key), display_name = std::move(display_name)](Connection& c) -> std::string {
    // The common case: a known person, read without a write lock.
    if (auto known = find_one(c, kFindUser, key.provider, key.tenant_external_id, key.user_external_id)) {
      return *known;
    }
    // A concurrent first call may link the same identity meanwhile; the
    // e-mail is the same for both, so the second insert does nothing and
    // both read the one person and the one link back.
    Transaction tx(c, TxMode::Immediate);
    auto email = key.user_external_id + "@" + key.tenant_external_id + "." + key.provider + ".im.invalid";
    const auto& name = display_name ? *display_name : key.user_external_id;
    c.prepare(kInsertUser)
        .bind_all(types::new_user_id(), email, name, encode_timestamp(types::Timestamp::now()))
        .execute();
    auto user_id = find_one(c, kUserByEmail, email);
    if (!user_id) throw StorageError::not_found();
    c.prepare(kLinkUser).bind_all(key.provider, key.tenant_external_id, key.user_external_id, *user_id).execute();
    auto linked = find_one(c, kFindUser, key.provider, key.tenant_external_id, key.user_external_id);
    if (!linked) throw StorageError::not_found();
    tx.commit();
    return *linked;
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<std::string> SqliteImIdentityRepository::resolve_im_conversation(ImConversationKey key,
                                                                                 std::string user_id,
                                                                                 std::optional<std::string> model) {
  auto job = [key = std::move(key), user_id = std::move(user_id), model = std::move(model)](Connection& c) -> std::string {
    if (auto known = find_one(c, kFindConversation, key.provider, key.tenant_external_id, key.conversation_id)) {
      return *known;
    }
    // Two first calls for one conversation both get here and both insert a
    // session; the link goes to the first, and the second removes its own
    // session again before it commits.
    Transaction tx(c, TxMode::Immediate);
    auto session_id = types::new_session_id();
    auto title = key.provider + ":" + key.conversation_id;
    auto created_at = encode_timestamp(types::Timestamp::now());
    auto updated_at = encode_timestamp(types::Timestamp::now());
    c.prepare(kInsertImSession)
        .bind_all(session_id, user_id, title, model ? std::string_view(*model) : kImDefaultModel, created_at,
                  updated_at)
        .execute();
    c.prepare(kLinkConversation)
        .bind_all(key.provider, key.tenant_external_id, key.conversation_id, session_id)
        .execute();
    auto linked = find_one(c, kFindConversation, key.provider, key.tenant_external_id, key.conversation_id);
    if (!linked) throw StorageError::not_found();
    if (*linked != session_id) c.prepare(kDeleteImSession).bind_all(session_id).execute();
    tx.commit();
    return *linked;
  };
  co_return co_await pool_.run(std::move(job));
}

}  // namespace kestrune::storage
