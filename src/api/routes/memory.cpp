// Long-term memories under /v1/memories: the record routes (list, create,
// get, update, delete), similarity, recall, and the JSON Lines export and
// import. Thin handlers over AppState::memory; inputs are read (and refused)
// before the store check, so a bad id, query or body gets its refusal also
// when no store is wired. Export and import leave an audit entry; nothing
// else is logged here but the 500s' causes.
#include <limits>

#include "api/routes.h"
#include "api/services/audit_util.h"
#include "memory/jsonl.h"
#include "memory/memory.h"
#include "memory/memory_json.h"
#include "types/date_time_reader.h"
#include "types/lines.h"
#include "types/utf8.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

using memory::MemoryError;
using memory::MemoryId;
using memory::MemoryKind;
using memory::MemoryRecord;
using memory::MemoryStore;
using types::Json;

// Page size for the list route when the query gives no `limit`.
constexpr uint64_t kMemoryListDefaultLimit = 50;
// Result count for similarity (`top_k` query) and recall (`top_k` body field) when the request
// leaves it out.
constexpr uint64_t kDefaultTopK = 5;

// Turns a missing store into a 503. Each handler calls this only after reading its path, query or
// body, so malformed input is refused first.
std::shared_ptr<const MemoryStore> memory_store(const AppState& state) {
  if (!state.memory) throw web::ApiError::service_unavailable("memory_store not configured");
  return state.memory;
}

// {id} as a UUID; refused before the handler's work like any path capture.
MemoryId memory_path_id(const web::Request& request) {
  std::string text = web::path_param(request, "id");
  MemoryId id{};
  std::string why;
  // The parser's own reason follows the fixed prefix, e.g. "Invalid URL: UUID parsing failed:
  // <why>". The handler never runs its store call.
  if (!memory::parse_memory_id(text, id, why)) throw web::Rejection(400, "Invalid URL: UUID parsing failed: " + why);
  return id;
}

// What a route tells apart of a memory error; the rest is a 500 whose cause
// the server logs as "memory endpoint: <text>".
enum class MemoryErrorMap { InternalOnly, NotFound, InvalidInput, NotFoundOrInvalidInput };

// Every store error that a route does not surface becomes this 500. The store's display text is
// carried behind "memory endpoint: ".
web::ApiError memory_error_to_api_error(const MemoryError& e) {
  return web::ApiError::internal("memory endpoint: " + e.display());
}

// The map decides which store error kinds reach the client. For example, with NotFound an
// InvalidInput error still ends as a 500, and with InternalOnly even NotFound does. Only
// NotFoundOrInvalidInput surfaces both kinds.
[[noreturn]] void throw_memory_error(const MemoryError& e, MemoryErrorMap map) {
  const bool not_found = map == MemoryErrorMap::NotFound || map == MemoryErrorMap::NotFoundOrInvalidInput;
  const bool invalid = map == MemoryErrorMap::InvalidInput || map == MemoryErrorMap::NotFoundOrInvalidInput;
  if (not_found && e.kind() == MemoryError::Kind::NotFound) throw web::ApiError::not_found_detail(e.display());
  if (invalid && e.kind() == MemoryError::Kind::InvalidInput) throw web::ApiError::bad_request(e.display());
  throw memory_error_to_api_error(e);
}

// Awaits a store call and converts only MemoryError through the route's map. Any other exception
// propagates unchanged.
template <typename T>
async::Task<T> memory_answer(async::Task<T> op, MemoryErrorMap map) {
  try {
    co_return co_await std::move(op);
  } catch (const MemoryError& e) {
    throw_memory_error(e, map);
  }
}

// A kind text of a query or body; `what` prefixes the given text in the 400.
MemoryKind kind_or_bad_request(const std::string& text, std::string_view what) {
  // The 400 text is `what` plus the rejected text, e.g. "unknown kind: foo".
  auto kind = memory::memory_kind_from_text(text);
  if (!kind) throw web::ApiError::bad_request(std::string(what) + text);
  return *kind;
}

// The body is already-serialized JSON text, sent verbatim with a JSON content type.
web::Response memory_json_response(uint16_t status, std::string body) {
  return web::Response::text(status, std::move(body), "application/json");
}

// Wraps one record as {"data":{...}}. Create passes 201; the other routes keep the default 200.
web::Response memory_data_response(const MemoryRecord& record, uint16_t status = 200) {
  std::string out = "{\"data\":";
  memory::write_memory_json(out, record);
  out += '}';
  return memory_json_response(status, std::move(out));
}

// Writes a comma before every hit except the first, so no hits yields {"data":[]}.
web::Response hits_response(const std::vector<memory::RecallHit>& hits) {
  std::string out = "{\"data\":[";
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += ',';
    memory::write_recall_hit_json(out, hits[i]);
  }
  out += "]}";
  return memory_json_response(200, std::move(out));
}

// Every memory audit entry uses the resource name "memories". Only the action and details differ.
async::Task<void> audit_memory_event(const AppState& state, std::string action, Json details) {
  std::string resource = "memories";
  co_await append_audit_best_effort(state.audit, std::move(action), std::move(resource), std::move(details));
}

// ---------------------------------------------------------------------------
// Request bodies. Each is an object (unknown keys ignored; the reader already
// refused repeated keys) or an array with one position per field.

// The members of `body` by field name, null pointer for an absent one.
std::vector<const Json*> body_fields(const Json& body, std::string_view record,
                                     std::initializer_list<std::string_view> names) {
  // In array form, positions map to `names` in order. For example, ["note","hi",[],null] for
  // CreateMemoryBody gives kind "note", content "hi", empty tags, and a null ttl_at. Every field
  // is then non-null, so absence can only occur in object form.
  std::vector<const Json*> out;
  if (body.is_array()) {
    if (body.size() != names.size()) {
      web::reject_json_shape("invalid length " + std::to_string(body.size()) + ", expected struct " +
                             std::string(record) + " with " + std::to_string(names.size()) + " elements");
    }
    for (const auto& v : body) out.push_back(&v);
    return out;
  }
  // In object form, `member` yields a null pointer for an absent name, which the readers treat as
  // "not given".
  web::JsonBodyFields fields(body, record);
  for (auto name : names) out.push_back(fields.member(name));
  return out;
}

// Lets optional fields accept an explicit JSON null as well as absence.
bool absent_or_null(const Json* v) { return v == nullptr || v->is_null(); }

std::string body_text(const Json& v) {
  // Numbers, null, arrays and objects are all refused with the shared type-mismatch message.
  if (!v.is_string()) web::reject_json_shape(types::invalid_type_message(v, "a string"));
  return v.get<std::string>();
}

std::string required_body_text(const Json* v, std::string_view name) {
  // Only absence gives "missing field". A present null fails in body_text with the type message
  // instead.
  if (!v) web::reject_json_shape("missing field `" + std::string(name) + "`");
  return body_text(*v);
}

std::vector<std::string> body_text_list(const Json& v) {
  // One non-string item refuses the whole body; there is no partial list.
  if (!v.is_array()) web::reject_json_shape(types::invalid_type_message(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(body_text(item));
  return out;
}

types::Timestamp body_instant(const Json& v) {
  std::string text = body_text(v);
  try {
    return types::read_offset_date_time(text);
  } catch (const types::DateTimeError& e) {
    // The parser's message becomes the 400 text. Only the timestamp is reported, not which field
    // held it.
    web::reject_json_shape(e.display());
  }
}

uint64_t body_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Negative integers get their own message quoting the value, e.g. "invalid value: integer `-3`,
  // expected u64". Floats, strings and null fall through to the generic type message.
  if (v.is_number_integer()) {
    web::reject_json_shape("invalid value: integer `" + types::to_json_text(v) + "`, expected u64");
  }
  web::reject_json_shape(types::invalid_type_message(v, "u64"));
}

MemoryId body_uuid(const Json& v) {
  std::string text = body_text(v);
  MemoryId id{};
  std::string why;
  // Uses the same UUID parser as the path id, but refuses as a body shape error rather than an URL
  // error.
  if (!memory::parse_memory_id(text, id, why)) web::reject_json_shape("UUID parsing failed: " + why);
  return id;
}

// Holds the kind as raw text. The handler checks it against the known kinds only after the store
// check, so with no store an unknown kind still yields 503.
struct CreateMemoryBody {
  std::string kind;
  memory::NewMemory memory;
};

CreateMemoryBody read_create_body(const web::Request& request) {
  Json body = web::read_json_body(request);
  auto f = body_fields(body, "CreateMemoryBody", {"kind", "content", "tags", "ttl_at"});
  CreateMemoryBody out;
  out.kind = required_body_text(f[0], "kind");
  out.memory.content = required_body_text(f[1], "content");
  // Tags accept absence but not null: a null reaches body_text_list and is refused. By contrast, a
  // null ttl_at is allowed.
  if (f[2]) out.memory.tags = body_text_list(*f[2]);
  // Absent or null ttl_at leaves the new memory without an expiry.
  if (!absent_or_null(f[3])) out.memory.ttl_at = body_instant(*f[3]);
  return out;
}

// Null and absence both leave a member unchanged: an update never clears an
// expiry.
memory::MemoryPatch read_update_body(const web::Request& request) {
  Json body = web::read_json_body(request);
  auto f = body_fields(body, "UpdateMemoryBody", {"content", "tags", "ttl_at"});
  memory::MemoryPatch patch;
  // Each member is patched only when given a non-null value. Content and tags therefore follow the
  // same rule as ttl_at.
  if (!absent_or_null(f[0])) patch.content = body_text(*f[0]);
  if (!absent_or_null(f[1])) patch.tags = body_text_list(*f[1]);
  if (!absent_or_null(f[2])) {
    // The expiry flag is raised only here, so the patch can only set or keep an expiry.
    patch.expiry = memory::MemoryPatch::Expiry::Set;
    patch.ttl_at = body_instant(*f[2]);
  }
  return patch;
}

struct RecallBody {
  memory::RecallQuery query;
  std::optional<std::string> kind_filter;
};

RecallBody read_recall_body(const web::Request& request) {
  Json body = web::read_json_body(request);
  auto f = body_fields(body, "RecallBody", {"query", "top_k", "kind_filter", "tag_filter", "session_id"});
  RecallBody out;
  out.query.query = required_body_text(f[0], "query");
  // A present top_k must be an unsigned integer; null is refused rather than defaulted. Only
  // absence yields 5.
  out.query.top_k = f[1] ? body_u64(*f[1]) : kDefaultTopK;
  // Held as text so the handler can validate it against the known kinds after the store check,
  // with its own "unknown kind filter: " prefix.
  if (!absent_or_null(f[2])) out.kind_filter = body_text(*f[2]);
  // tag_filter follows the tags rule: a null is refused, absence means none.
  if (f[3]) out.query.tag_filter = body_text_list(*f[3]);
  // A null or absent session_id leaves the recall unscoped to any session.
  if (!absent_or_null(f[4])) out.query.session_id = body_uuid(*f[4]);
  return out;
}

// "a,,b, " -> a, b: pieces trimmed of Unicode white space, empty ones
// dropped, order and duplicates kept.
std::vector<std::string> split_tag_list(std::string_view text) {
  std::vector<std::string> tags;
  for (;;) {
    // When no comma remains, substr(0, npos) takes the whole rest as the last piece, and the loop
    // ends after it. Empty text yields one empty piece, which is dropped, so the result is no
    // tags.
    size_t comma = text.find(',');
    std::string_view piece = types::trim_unicode_white_space(text.substr(0, comma));
    if (!piece.empty()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return tags;
}

// ---------------------------------------------------------------------------
// Handlers

async::Task<web::Response> handle_list_memories(AppState state, web::Request request) {
  // Query values are parsed before the store check, so a bad `limit` or `offset` is refused even
  // with no store. Absent values default to 50 and 0.
  web::QueryParams query(request.query);
  auto kind_text = query.text("kind");
  auto tags_text = query.text("tags");
  uint64_t limit = query.u64("limit").value_or(kMemoryListDefaultLimit);
  uint64_t offset = query.u64("offset").value_or(0);
  auto store = memory_store(state);
  std::optional<MemoryKind> kind;
  // Unlike the query numbers, the kind is validated only after the store lookup.
  if (kind_text) kind = kind_or_bad_request(*kind_text, "unknown kind: ");
  std::vector<std::string> tags = tags_text ? split_tag_list(*tags_text) : std::vector<std::string>{};
  auto records =
      co_await memory_answer(store->list_memories(kind, std::move(tags), limit, offset), MemoryErrorMap::InternalOnly);
  std::string out = "{\"data\":[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    memory::write_memory_json(out, records[i]);
  }
  out += "]}";
  co_return memory_json_response(200, std::move(out));
}

async::Task<web::Response> handle_create_memory(AppState state, web::Request request) {
  CreateMemoryBody body = read_create_body(request);
  auto store = memory_store(state);
  body.memory.kind = kind_or_bad_request(body.kind, "unknown kind: ");
  // The store's InvalidInput becomes a 400; a NotFound from insert is a 500.
  auto record = co_await memory_answer(store->insert_memory(std::move(body.memory)), MemoryErrorMap::InvalidInput);
  // A successful create answers 201 with the stored record, not the request body.
  co_return memory_data_response(record, 201);
}

async::Task<web::Response> handle_get_memory(AppState state, web::Request request) {
  MemoryId id = memory_path_id(request);
  auto store = memory_store(state);
  // Only NotFound is surfaced, as a 404; anything else is a 500.
  auto record = co_await memory_answer(store->get_memory(id), MemoryErrorMap::NotFound);
  co_return memory_data_response(record);
}

async::Task<web::Response> handle_update_memory(AppState state, web::Request request) {
  // The path id is read before the body, so a bad id is reported even when the body is also
  // malformed.
  MemoryId id = memory_path_id(request);
  memory::MemoryPatch patch = read_update_body(request);
  auto store = memory_store(state);
  auto record =
      co_await memory_answer(store->update_memory(id, std::move(patch)), MemoryErrorMap::NotFoundOrInvalidInput);
  co_return memory_data_response(record);
}

async::Task<web::Response> handle_delete_memory(AppState state, web::Request request) {
  MemoryId id = memory_path_id(request);
  auto store = memory_store(state);
  // Handled inline rather than through memory_answer. The mapping is the same NotFound-only one
  // used by get.
  try {
    co_await store->delete_memory(id);
  } catch (const MemoryError& e) {
    throw_memory_error(e, MemoryErrorMap::NotFound);
  }
  // Success returns 204 with no body.
  co_return web::Response::empty(204);
}

async::Task<web::Response> handle_similar_memories(AppState state, web::Request request) {
  MemoryId id = memory_path_id(request);
  web::QueryParams query(request.query);
  uint64_t top_k = query.u64("top_k").value_or(kDefaultTopK);
  auto store = memory_store(state);
  // An unknown source id gives 404. Hits use the same {"data":[...]} shape as recall.
  auto hits = co_await memory_answer(store->similar_memories(id, top_k), MemoryErrorMap::NotFound);
  co_return hits_response(hits);
}

async::Task<web::Response> handle_recall_memories(AppState state, web::Request request) {
  RecallBody body = read_recall_body(request);
  auto store = memory_store(state);
  // The filter text is checked only here, after the store check.
  if (body.kind_filter) body.query.kind_filter = kind_or_bad_request(*body.kind_filter, "unknown kind filter: ");
  // Every store failure from recall is a 500.
  auto hits = co_await memory_answer(store->recall_memories(std::move(body.query)), MemoryErrorMap::InternalOnly);
  co_return hits_response(hits);
}

async::Task<web::Response> handle_export_memories(AppState state, web::Request request) {
  web::QueryParams query(request.query);
  auto kind_text = query.text("kind");
  auto store = memory_store(state);
  std::optional<MemoryKind> kind;
  if (kind_text) kind = kind_or_bad_request(*kind_text, "unknown kind: ");
  std::string text;
  try {
    std::vector<std::string> no_tags;
    // Asks for every record: the maximum limit, offset 0 and no tags. Only the optional kind
    // narrows the export.
    auto records = co_await store->list_memories(kind, std::move(no_tags), std::numeric_limits<uint64_t>::max(), 0);
    text = memory::export_memories_jsonl(records);
  } catch (const MemoryError& e) {
    // A failed list or encoding throws here, so no audit entry is written for a failed export.
    throw_memory_error(e, MemoryErrorMap::InternalOnly);
  }
  Json details = Json::object();
  // The audited count is the number of LF-separated lines in the exported text.
  details["count"] = types::split_lf_lines(text).size();
  std::string action = "memory.export";
  co_await audit_memory_event(state, std::move(action), std::move(details));
  // The JSON Lines text is returned as UTF-8 plain text, not as JSON.
  co_return web::Response::text(200, std::move(text), "text/plain; charset=utf-8");
}

async::Task<web::Response> handle_import_memories(AppState state, web::Request request) {
  // Read as raw text; this route's own body limit applies.
  std::string text = web::read_text_body(request);
  auto store = memory_store(state);
  auto report = co_await memory_answer(memory::import_memories_jsonl(store, std::move(text)),
                                       MemoryErrorMap::InvalidInput);
  Json details = Json::object();
  details["imported"] = report.imported;
  details["skipped"] = report.skipped.size();
  // Only counts and the aborted flag are audited, not the skipped entries themselves. The report
  // itself is returned with 200 even when aborted is set.
  details["aborted"] = report.aborted.has_value();
  std::string action = "memory.import";
  co_await audit_memory_event(state, std::move(action), std::move(details));
  co_return memory_json_response(200, memory::import_report_json_text(report));
}

}  // namespace

void register_memory_routes(web::Router& router, const AppState& state) {
  router.route("/v1/memories", web::MethodRouter()
                                   .get(web::with_state(state, &handle_list_memories))
                                   .post(web::with_state(state, &handle_create_memory)));
  router.route("/v1/memories/recall", web::MethodRouter().post(web::with_state(state, &handle_recall_memories)));
  // Export and import sit on fixed paths beside "/v1/memories/{id}". Similarity lives under its
  // own "similar/" segment.
  router.route("/v1/memories/export", web::MethodRouter().get(web::with_state(state, &handle_export_memories)));
  router.route(
      "/v1/memories/import",
      web::MethodRouter().post(web::with_state(state, &handle_import_memories)).body_limit(kMemoryImportBodyLimit));
  router.route("/v1/memories/similar/{id}", web::MethodRouter().get(web::with_state(state, &handle_similar_memories)));
  router.route("/v1/memories/{id}", web::MethodRouter()
                                        .get(web::with_state(state, &handle_get_memory))
                                        .put(web::with_state(state, &handle_update_memory))
                                        .delete_(web::with_state(state, &handle_delete_memory)));
}

}  // namespace kestrune::api
