// Links from IM platforms' own identifiers to this store's users and
// sessions: the first message of a platform user creates a `users` row and
// its `im_identities` link; the first message of a platform conversation
// creates a session and its `im_conversations` link. Later calls with the
// same keys return the same ids.
//
// Sharing. A shared handle holding only its StorePool. The common case (a
// known key) is one read outside any transaction. Concurrent first calls
// for one key settle on one row and one link without an error: both
// return the same id, and a session made by the losing call is removed.
//
// Errors. StorageError as the database reports it; NotFound when a re-read
// inside the creating transaction finds no link (it should not happen).
// A failure after the transaction began leaves nothing behind.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"

namespace kestrune::storage {

// A person on a platform. Keys are compared exactly as stored text.
struct ImUserKey {
  std::string provider;            // the platform's name
  std::string tenant_external_id;  // the platform's workspace or organisation id
  std::string user_external_id;    // the person's id on that platform
};

// A chat on a platform.
struct ImConversationKey {
  std::string provider;
  std::string tenant_external_id;
  std::string conversation_id;  // the platform's chat id
};

// The model a session created for an IM conversation gets when the caller
// names none.
inline constexpr std::string_view kImDefaultModel = "im-default";

class ImIdentityRepository {
 public:
  virtual ~ImIdentityRepository() = default;

  // The user id linked to the identity. A new person gets a "usr_" id, the
  // e-mail "<user>@<tenant>.<provider>.im.invalid" (a reuse of a `users`
  // row already holding that e-mail, whose display name stays) and
  // `display_name`, or the platform user id when none is given.
  virtual boost::asio::awaitable<std::string> resolve_im_user(ImUserKey key,
                                                              std::optional<std::string> display_name) = 0;
  // The session id linked to the conversation. A new session belongs to
  // `user_id` (not checked against `users`), is titled
  // "<provider>:<conversation_id>" and uses `model`, or kImDefaultModel when
  // none is given.
  virtual boost::asio::awaitable<std::string> resolve_im_conversation(ImConversationKey key, std::string user_id,
                                                                      std::optional<std::string> model) = 0;
};

class SqliteImIdentityRepository final : public ImIdentityRepository {
 public:
  explicit SqliteImIdentityRepository(StorePool pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<std::string> resolve_im_user(ImUserKey key,
                                                      std::optional<std::string> display_name) override;
  boost::asio::awaitable<std::string> resolve_im_conversation(ImConversationKey key, std::string user_id,
                                                              std::optional<std::string> model) override;

 private:
  StorePool pool_;
};

}  // namespace kestrune::storage
