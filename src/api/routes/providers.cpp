// Provider administration: the stored LLM providers listed, added, edited,
// removed and probed live. The handlers hold only the provider store; the
// running model router keeps the rows it was built from until the next start.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>

#include <fmt/format.h>

#include "api/admin_routes.h"
#include "api/error_mapping.h"
#include "async/executor.h"
#include "async/task.h"
#include "llm/error.h"
#include "llm_registry/registry.h"
#include "storage/error.h"
#include "types/ids.h"
#include "types/kinds.h"
#include "types/utf8.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

using storage::LlmProviderRecord;
using storage::StorageError;
using ProviderStore = std::shared_ptr<storage::LlmProviderRepository>;

// This list only appears in the unknown-kind message; parse_provider_kind decides what is
// accepted, so the two must be kept in step by hand.
constexpr std::string_view kKindList = "ollama, openai_compat, anthropic, gemini, bedrock, azure_openai, mistral, groq, minimax";
// A probe asks for at most 16 tokens, and its reply stream is dropped unread anyway.
constexpr uint32_t kProbeMaxTokens = 16;
// At most four probes run at once within one probe request.
constexpr size_t kProbeWindow = 4;

// Storage failures leave as the fixed internal error; the text goes to the log.
web::ApiError provider_store_error(const StorageError& e) {
  return web::ApiError::internal("provider endpoint: " + e.display());
}

web::ApiError name_taken(const std::string& name) {
  return web::ApiError::conflict(fmt::format("a provider named '{}' already exists", name));
}

web::ApiError provider_not_found() { return web::ApiError::not_found_detail("provider not found"); }

// Trims Unicode white space, not only ASCII, so a name made only of non-breaking spaces counts as
// empty.
std::string trimmed(std::string_view s) { return std::string(types::trim_unicode_white_space(s)); }

types::Json view_json(const LlmProviderRecord& r) {
  auto strings = [](const std::vector<std::string>& list) {
    types::Json out = types::Json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
  };
  types::Json v = types::Json::object();
  v["id"] = r.id;
  v["name"] = r.name;
  v["kind"] = std::string(types::to_string(r.kind));
  v["endpoint"] = r.endpoint;
  v["models"] = strings(r.models);
  v["default_for_models"] = strings(r.default_for_models);
  // Null means no probe result is stored, for example after an edit that outdated the last probe;
  // an empty array means the last probe verified no model.
  v["verified_models"] = r.verified_models ? strings(*r.verified_models) : types::Json(nullptr);
  v["fallback_order"] = r.fallback_order;
  v["api_key_env"] = r.api_key_env ? types::Json(*r.api_key_env) : types::Json(nullptr);
  // The key itself is never returned; a stored key that is empty counts as having none.
  v["has_api_key"] = r.api_key.has_value() && !r.api_key->empty();
  return v;
}

// The endpoint as stored: trimmed, and for every kind but bedrock a
// non-empty http(s) URL.
std::string checked_endpoint(std::string_view sent, types::ProviderKind kind) {
  std::string endpoint = trimmed(sent);
  // Bedrock skips the URL checks entirely, so its endpoint may be empty or any text; only trimming
  // applies.
  if (kind == types::ProviderKind::Bedrock) return endpoint;
  if (endpoint.empty()) throw web::ApiError::bad_request("endpoint is required (a local URL or a hosted API base URL)");
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    throw web::ApiError::bad_request("endpoint must be an http(s) URL");
  }
  return endpoint;
}

// A key of a create body that may be left out but not be null.
void refuse_null(const web::JsonBodyFields& fields, std::string_view key, std::string_view expected) {
  if (const auto* v = fields.member(key); v && v->is_null()) {
    web::reject_json_shape(types::invalid_type_message(*v, expected));
  }
}

// Blank text is treated as absent, so a whitespace-only key is not stored and has_api_key stays
// false.
std::optional<std::string> unless_blank(std::optional<std::string> value) {
  if (value && types::trim_unicode_white_space(*value).empty()) return std::nullopt;
  return value;
}

async::Task<web::Response> list_providers(ProviderStore store, web::Request) {
  std::vector<LlmProviderRecord> rows;
  try {
    rows = co_await store->list_llm_providers();
  } catch (const StorageError& e) {
    throw provider_store_error(e);
  }
  types::Json out = types::Json::array();
  for (const auto& r : rows) out.push_back(view_json(r));
  co_return web::Response::json(200, out);
}

// All fields are read and shape-checked first; then kind, endpoint and name are validated in that
// order, so a body with several mistakes reports the kind first.
async::Task<web::Response> create_provider(ProviderStore store, web::Request request) {
  types::Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "CreateProviderRequest");
  std::string name = fields.required_text("name");
  std::string kind_text = fields.required_text("kind");
  std::string endpoint = fields.required_text("endpoint");
  // These three may be omitted, and then get defaults below (empty lists and 100), but a null
  // value is refused as a shape error.
  refuse_null(fields, "models", "a sequence");
  refuse_null(fields, "default_for_models", "a sequence");
  refuse_null(fields, "fallback_order", "i32");
  auto models = fields.optional_strings("models");
  auto default_for_models = fields.optional_strings("default_for_models");
  auto api_key = fields.optional_text("api_key");
  auto api_key_env = fields.optional_text("api_key_env");
  auto fallback_order = fields.optional_i32("fallback_order");

  auto kind = types::parse_provider_kind(kind_text);
  if (!kind)
    throw web::ApiError::bad_request(fmt::format("unknown provider kind '{}'; one of: {}", kind_text, kKindList));
  LlmProviderRecord row;
  row.endpoint = checked_endpoint(endpoint, *kind);
  row.name = trimmed(name);
  if (row.name.empty()) throw web::ApiError::bad_request("name is required");
  // Each create gets a fresh id; a name already in use is refused by the store with DuplicateKey,
  // which becomes 409 below.
  row.id = types::new_provider_id();
  row.kind = *kind;
  row.models = models.value_or(std::vector<std::string>{});
  row.default_for_models = default_for_models.value_or(std::vector<std::string>{});
  row.fallback_order = fallback_order.value_or(100);
  row.api_key = unless_blank(std::move(api_key));
  row.api_key_env = unless_blank(std::move(api_key_env));
  // created_at and updated_at share one timestamp on creation.
  row.created_at = row.updated_at = types::Timestamp::now();
  try {
    co_await store->insert_llm_provider(row);
  } catch (const StorageError& e) {
    if (e.kind() == StorageError::Kind::DuplicateKey) throw name_taken(row.name);
    throw provider_store_error(e);
  }
  co_return web::Response::json(201, view_json(row));
}

// Applies a partial edit to the stored row, where absent members keep their values; a changed
// endpoint or model list, or a new non-blank key, outdates the last probe and clears
// verified_models.
async::Task<web::Response> update_provider(ProviderStore store, web::Request request) {
  std::string id = web::path_param(request, "id");
  types::Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "UpdateProviderRequest");
  auto name = fields.optional_text("name");
  auto endpoint = fields.optional_text("endpoint");
  auto models = fields.optional_strings("models");
  auto default_for_models = fields.optional_strings("default_for_models");
  auto fallback_order = fields.optional_i32("fallback_order");
  auto api_key = fields.optional_text("api_key");
  auto api_key_env = fields.optional_text("api_key_env");

  std::optional<LlmProviderRecord> stored;
  try {
    // A missing row is reported as 404 only after the body has been read and shape-checked.
    stored = co_await store->get_llm_provider(id);
  } catch (const StorageError& e) {
    throw provider_store_error(e);
  }
  if (!stored) throw provider_not_found();
  LlmProviderRecord row = *stored;

  if (name) {
    row.name = trimmed(*name);
    if (row.name.empty()) throw web::ApiError::bad_request("name must not be empty");
  }
  bool probe_outdated = false;
  if (endpoint) {
    row.endpoint = checked_endpoint(*endpoint, row.kind);
    probe_outdated = probe_outdated || row.endpoint != stored->endpoint;
  }
  if (models) {
    probe_outdated = probe_outdated || *models != stored->models;
    row.models = std::move(*models);
  }
  if (default_for_models) row.default_for_models = std::move(*default_for_models);
  if (fallback_order) row.fallback_order = *fallback_order;
  // A blank api_key leaves the stored key as it is; a non-blank one replaces it and outdates the
  // probe even when it equals the old key.
  if (api_key) {
    std::string key = trimmed(*api_key);
    if (!key.empty()) {
      row.api_key = std::move(key);
      probe_outdated = true;
    }
  }
  if (probe_outdated) row.verified_models.reset();
  // Unlike api_key, a blank api_key_env clears the stored env name.
  if (api_key_env) {
    std::string env = trimmed(*api_key_env);
    row.api_key_env = env.empty() ? std::nullopt : std::optional<std::string>(std::move(env));
  }
  row.updated_at = types::Timestamp::now();

  try {
    // The store's update keeps the name; a new name is written first, so a
    // taken one leaves the row as it was.
    if (row.name != stored->name) co_await store->rename_llm_provider(row.id, row.name);
    co_await store->update_llm_provider(row);
  } catch (const StorageError& e) {
    if (e.kind() == StorageError::Kind::DuplicateKey) throw name_taken(row.name);
    throw provider_store_error(e);
  }
  co_return web::Response::json(200, view_json(row));
}

async::Task<web::Response> delete_provider(ProviderStore store, web::Request request) {
  std::string id = web::path_param(request, "id");
  // The store deletes a missing id quietly: an id that matches no row is
  // the caller's mistake (404), as for update and probe, not a failure.
  bool found = false;
  try {
    // Reading the row first turns an unknown id into 404; a row that vanishes between the read and
    // the delete still answers 204.
    found = co_await store->get_llm_provider(id) != std::nullopt;
    if (found) co_await store->delete_llm_provider(id);
  } catch (const StorageError& e) {
    throw provider_store_error(e);
  }
  if (!found) throw provider_not_found();
  co_return web::Response::empty(204);
}

// The outcome of one model's probe: its name, the failure text when it failed, and the elapsed
// milliseconds, which are measured on timeouts too.
struct ProbeResult {
  std::string model;
  std::optional<std::string> error;  // absent: the provider opened a reply
  uint64_t latency_ms = 0;
};

// Nothing when the router opened a reply stream (dropped unread at once), or
// the router's failure text.
asio::awaitable<std::optional<std::string>> open_reply(std::shared_ptr<llm::LlmRouter> router,
                                                       std::string provider_id, std::string model) {
  llm::ChatRequest request;
  request.model = std::move(model);
  request.messages = {llm::Message::user("ping")};
  request.max_tokens = kProbeMaxTokens;
  llm::RouteContext context;
  context.pinned_provider = std::move(provider_id);
  try {
    // Only opening the stream is awaited and its content is never read, so a provider that accepts
    // the request counts as working for this model.
    auto stream = co_await router->route_chat(std::move(request), std::move(context));
  } catch (const llm::LlmError& e) {
    // Router failures become text in the result; any other exception leaves this coroutine and
    // reaches probe_model.
    co_return e.display();
  }
  co_return std::nullopt;
}

asio::awaitable<ProbeResult> probe_model(std::shared_ptr<llm::LlmRouter> router, std::string provider_id,
                                         std::string model, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  ProbeResult result;
  result.model = model;
  auto ex = co_await asio::this_coro::executor;
  // The timer races the call below; wait_for_one resumes on whichever finishes first and cancels
  // the other.
  asio::steady_timer timer(ex, timeout);
  auto call = open_reply(std::move(router), std::move(provider_id), std::move(model));
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(call), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto [order, call_error, outcome, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // order[0] is the index of the first to finish, and 1 is the timer. A 5000 ms timeout reports
  // "probe timed out after 5s", while 1500 ms truncates to "1s".
  if (order[0] == 1) {
    result.error = fmt::format("probe timed out after {}s",
                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  } else if (call_error) {
    // An exception other than LlmError from the call is rethrown out of probe_model rather than
    // recorded as a model failure.
    std::rethrow_exception(call_error);
  } else {
    result.error = std::move(outcome);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The count is clamped at zero before the unsigned cast, so it can never wrap to a huge value.
  result.latency_ms = static_cast<uint64_t>(
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0));
  co_return result;
}

// Aborts the probes still running when the request ends early.
struct AbortProbes {
  // Refers to the handler's window, so it must be declared after the deque to be destroyed first
  // and abort whatever is still queued.
  std::deque<async::JoinHandle<ProbeResult>>& window;
  ~AbortProbes() {
    for (auto& probe : window) probe.abort();
  }
};

// Probes each model of one stored provider through a router built only from that row, stores the
// models that answered as verified_models, and returns every outcome in the provider's model
// order.
async::Task<web::Response> probe_provider(ProviderStore store, ProviderAdminOptions options, web::Request request) {
  std::string id = web::path_param(request, "id");
  std::optional<LlmProviderRecord> row;
  try {
    row = co_await store->get_llm_provider(id);
  } catch (const StorageError& e) {
    throw provider_store_error(e);
  }
  if (!row) throw provider_not_found();

  std::vector<LlmProviderRecord> rows{*row};
  // The host override and the router build work on a one-row copy, so the running model router and
  // the other providers are untouched.
  llm_registry::apply_ollama_host_override(rows, options.env);
  auto router = llm_registry::build_llm_router(std::move(rows), options.env).router;

  // An ordered window: entry k + 4 starts once entry k has been delivered.
  auto ex = async::runtime_executor(co_await asio::this_coro::executor);
  std::vector<ProbeResult> results;
  std::deque<async::JoinHandle<ProbeResult>> window;
  AbortProbes abort_on_exit{window};
  // deliver always joins the oldest probe, so results keep the model order even when later probes
  // finish first.
  auto deliver = [&]() -> asio::awaitable<void> {
    results.push_back(co_await window.front().join());
    window.pop_front();
  };
  for (const auto& model : row->models) {
    // With four in flight, the oldest is awaited before the next starts; with six models, 1 to 4
    // start together, 5 starts after 1 is delivered and 6 after 2.
    if (window.size() == kProbeWindow) co_await deliver();
    window.push_back(async::spawn_task(ex, probe_model(router, row->id, model, options.probe_timeout)));
  }
  while (!window.empty()) co_await deliver();

  std::vector<std::string> verified;
  for (const auto& r : results) {
    // A model is verified only when its probe has no error, so timed-out models are left out.
    if (!r.error) verified.push_back(r.model);
  }
  try {
    // The list is written even when it is empty.
    co_await store->set_verified_models(row->id, verified);
  } catch (const StorageError& e) {
    throw provider_store_error(e);
  }

  types::Json out = types::Json::object();
  out["results"] = types::Json::array();
  for (auto& r : results) {
    types::Json item = types::Json::object();
    item["model"] = r.model;
    // ok is true exactly when there is no error, and the error key appears only for failed models.
    item["ok"] = !r.error;
    if (r.error) item["error"] = *r.error;
    item["latency_ms"] = r.latency_ms;
    out["results"].push_back(std::move(item));
  }
  out["verified"] = types::Json::array();
  for (auto& m : verified) out["verified"].push_back(m);
  co_return web::Response::json(200, out);
}

}  // namespace

web::Router provider_admin_router(ProviderStore providers, ProviderAdminOptions options) {
  // Wraps each handler so that it receives the provider store in place of the app state.
  auto bind = [providers](auto handler) {
    return [providers, handler](web::Request request) { return handler(providers, std::move(request)); };
  };
  // The router is built with domain_error_to_api_error as its error mapping.
  web::Router r(&domain_error_to_api_error);
  r.route("/v1/admin/providers", web::MethodRouter().get(bind(&list_providers)).post(bind(&create_provider)));
  r.route("/v1/admin/providers/{id}", web::MethodRouter().put(bind(&update_provider)).delete_(bind(&delete_provider)));
  // The probe route also captures the options, which supply the env used to build its router and
  // the per-model timeout.
  r.route("/v1/admin/providers/{id}/probe",
          web::MethodRouter().post([providers, options = std::move(options)](web::Request request) {
            return probe_provider(providers, options, std::move(request));
          }));
  return r;
}

}  // namespace kestrune::api
