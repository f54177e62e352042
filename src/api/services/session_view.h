// The JSON form of a session in every session route (create, list, get,
// update, fork).
#pragma once

#include <optional>
#include <string>

#include "storage/repositories/sessions.h"
#include "types/json.h"

namespace kestrune::api {

struct SessionView {
  std::string id;
  std::string user_id;
  std::optional<std::string> title;
  std::string model;
  storage::SessionStatus status = storage::SessionStatus::Active;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> forked_from_message_id;
  std::optional<std::string> working_dir;
};

// Drops the record's timestamps.
SessionView session_view_from_record(storage::SessionRecord record);

// {"id","user_id","title" (null when none),"model","status", then
// "parent_session_id", "forked_from_message_id", "working_dir" only when set}.
types::Json to_json(const SessionView& view);

}  // namespace kestrune::api
