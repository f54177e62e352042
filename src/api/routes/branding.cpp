// The assistant's display name shown by the web clients, kept as one JSON
// document under the "branding" app setting. An empty name means none is set.
#include <fmt/format.h>

#include "api/admin_routes.h"
#include "api/error_mapping.h"
#include "storage/error.h"
#include "types/utf8.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

// The single app-setting key whose value is the whole branding JSON document.
constexpr std::string_view kBrandingKey = "branding";
using SettingsStore = std::shared_ptr<storage::AppSettingsRepository>;

web::ApiError branding_error(const std::string& text) { return web::ApiError::internal("branding: " + text); }

types::Json branding_json(std::string name) {
  types::Json out = types::Json::object();
  out["assistant_name"] = std::move(name);
  return out;
}

// The stored name; a document that does not read counts as not set.
std::string stored_name(const std::string& text) {
  try {
    // Duplicate keys make the parse throw, which the catch turns into "not set". A non-object
    // document and a non-string assistant_name also read as not set.
    types::Json doc = types::parse_json(text, {.duplicates = types::DuplicateKeys::Reject});
    if (!doc.is_object()) return {};
    auto it = doc.find("assistant_name");
    if (it == doc.end()) return {};
    return it->is_string() ? it->get<std::string>() : std::string();
  } catch (const types::JsonError&) {
    return {};
  }
}

size_t scalar_count(std::string_view utf8) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "Zoë" is 4
  // bytes but 3.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

async::Task<web::Response> get_branding(SettingsStore store, web::Request) {
  std::optional<std::string> text;
  try {
    text = co_await store->get_app_setting(std::string(kBrandingKey));
  } catch (const storage::StorageError& e) {
    throw branding_error(e.display());
  }
  // A missing setting and an unreadable stored document both answer {"assistant_name":""}.
  co_return web::Response::json(200, branding_json(text ? stored_name(*text) : std::string()));
}

async::Task<web::Response> put_branding(SettingsStore store, web::Request request) {
  types::Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "BrandingSettings");
  // An absent assistant_name stores an empty name, which clears it. Surrounding Unicode white
  // space is trimmed before the length check.
  std::string name(types::trim_unicode_white_space(fields.text_if_present("assistant_name").value_or("")));
  // The limit counts characters, not bytes.
  if (scalar_count(name) > kMaxAssistantNameChars) {
    throw web::ApiError::bad_request(fmt::format("assistant_name too long (max {} chars)", kMaxAssistantNameChars));
  }
  // The stored document is rebuilt from the name alone, so other body fields are dropped. The same
  // document is echoed back as the answer.
  types::Json doc = branding_json(name);
  try {
    co_await store->put_app_setting(std::string(kBrandingKey), types::to_json_text(doc));
  } catch (const storage::StorageError& e) {
    throw branding_error(e.display());
  }
  co_return web::Response::json(200, doc);
}

}  // namespace

web::Router branding_router(SettingsStore settings) {
  // Each handler lambda holds its own copy of the shared_ptr, so the router shares ownership of
  // the settings store.
  web::Router r(&domain_error_to_api_error);
  r.route("/v1/branding",
          web::MethodRouter()
              .get([settings](web::Request request) { return get_branding(settings, std::move(request)); })
              .put([settings](web::Request request) { return put_branding(settings, std::move(request)); }));
  return r;
}

}  // namespace kestrune::api
