/*
 * Turns a stored session record into the API's session view and renders that view as one JSON
 * object. The view keeps the record's identity, title, model, status and lineage fields.
 */
#include "api/services/session_view.h"

namespace kestrune::api {

// Takes the record by value and moves its strings into the view. Status is copied as an enum
// value.
SessionView session_view_from_record(storage::SessionRecord record) {
  SessionView v;
  v.id = std::move(record.id);
  v.user_id = std::move(record.user_id);
  v.title = std::move(record.title);
  v.model = std::move(record.model);
  v.status = record.status;
  v.parent_session_id = std::move(record.parent_session_id);
  v.forked_from_message_id = std::move(record.forked_from_message_id);
  v.working_dir = std::move(record.working_dir);
  return v;
}

types::Json to_json(const SessionView& view) {
  types::Json out = types::Json::object();
  out["id"] = view.id;
  out["user_id"] = view.user_id;
  out["title"] = view.title ? types::Json(*view.title) : types::Json(nullptr);
  out["model"] = view.model;
  // Status goes out in the storage layer's text form, not as the enum's number.
  out["status"] = std::string(storage::to_string(view.status));
  if (view.parent_session_id) out["parent_session_id"] = *view.parent_session_id;
  if (view.forked_from_message_id) out["forked_from_message_id"] = *view.forked_from_message_id;
  if (view.working_dir) out["working_dir"] = *view.working_dir;
  return out;
}

}  // namespace kestrune::api
