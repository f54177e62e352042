/*
 * Turns a watch's configured source into rows. SQL results become one JSON object per result row
 * through cell_json and rows_of, and HTTP responses are parsed and then narrowed by select_rows.
 * Both poll coroutines catch the storage or HTTP library's own error, keep only its display text,
 * and throw it again after the catch block as a WatchSourceError. The error's kind prefixes the
 * displayed message, while its diagnostic keeps the bare text. The factory functions check the
 * spec's variant before building a source.
 */
#include "watch/source.h"

#include <cmath>

#include "log/log.h"
#include "storage/error.h"
#include "types/utf8.h"

namespace kestrune::watch {

namespace {

// Log target shared by the DEBUG "poll" line of both sources.
constexpr std::string_view kTarget = "kestrune_watch::source";
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr int kMaxRedirects = 5;
// The JSON reader admits 128 levels; a text nested that deep stays a string.
constexpr size_t kTextJsonMaxDepth = types::kJsonMaxDepth - 1;

// Prefix of the displayed message, so sql("no such table") displays "sql error: no such table".
// The final return is reached only for a value outside the three enumerators.
const char* kind_prefix(WatchSourceError::Kind kind) {
  switch (kind) {
    case WatchSourceError::Kind::Sql: return "sql error: ";
    case WatchSourceError::Kind::Http: return "http error: ";
    case WatchSourceError::Kind::SourceConfig: return "source config error: ";
  }
  return "";
}

// Tag of the diagnostic tuple, so the same error's diagnostic is Sql("no such table"), without the
// prefix.
const char* kind_name(WatchSourceError::Kind kind) {
  switch (kind) {
    case WatchSourceError::Kind::Sql: return "Sql";
    case WatchSourceError::Kind::Http: return "Http";
    case WatchSourceError::Kind::SourceConfig: return "SourceConfig";
  }
  return "";
}

// Non-finite REAL values become null because JSON has no NaN or infinity. A TEXT cell is trimmed
// and parsed as JSON, so " 42 " becomes the number 42 and "null" becomes JSON null. Text that
// fails to parse, such as "hello", is kept as the original untrimmed string.
types::Json cell_json(const storage::QueryCell& cell) {
  if (const auto* i = std::get_if<int64_t>(&cell)) return *i;
  if (const auto* d = std::get_if<double>(&cell)) return std::isfinite(*d) ? types::Json(*d) : types::Json(nullptr);
  if (const auto* text = std::get_if<std::string>(&cell)) {
    try {
      types::JsonReadOptions options;
      options.max_depth = kTextJsonMaxDepth;
      return types::parse_json(types::trim_unicode_white_space(*text), options);
    } catch (const types::JsonError&) {
      return *text;
    }
  }
  return nullptr;  // NULL, BLOB
}

// Only a to z change, so UTF-8 bytes at or above 0x80 pass through untouched.
std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The size check comes first, so substr never gets a start position past the end.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The display string is what types::Error shows. text_ stays bare for diagnostic().
WatchSourceError::WatchSourceError(Kind kind, std::string text, std::string display)
    : types::Error(std::move(display)), kind_(kind), text_(std::move(text)) {}

WatchSourceError WatchSourceError::sql(std::string text) {
  std::string display = kind_prefix(Kind::Sql) + text;
  return WatchSourceError(Kind::Sql, std::move(text), std::move(display));
}

WatchSourceError WatchSourceError::http(std::string text) {
  std::string display = kind_prefix(Kind::Http) + text;
  return WatchSourceError(Kind::Http, std::move(text), std::move(display));
}

WatchSourceError WatchSourceError::source_config(std::string text) {
  std::string display = kind_prefix(Kind::SourceConfig) + text;
  return WatchSourceError(Kind::SourceConfig, std::move(text), std::move(display));
}

types::Diag WatchSourceError::diagnostic() const {
  return types::Diag::tuple(kind_name(kind_), {types::Diag::text(text_)});
}

// ---------------------------------------------------------------------------
// Rows

std::vector<types::Json> rows_of(const storage::QueryRows& result) {
  std::vector<types::Json> rows;
  rows.reserve(result.rows.size());
  for (const auto& cells : result.rows) {
    types::Json row = types::Json::object();
    // Stops at the shorter of cells and columns: extra cells are dropped and missing ones leave
    // the member out. For columns [a,b,a] with cells [1,2,3], the row is {"a":3,"b":2}.
    for (size_t c = 0; c < cells.size() && c < result.columns.size(); ++c) {
      // ordered_json keeps a replaced member where it first appeared.
      row[result.columns[c]] = cell_json(cells[c]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<types::Json> select_rows(const types::Json& document, std::string_view jsonpath) {
  const std::string_view path = types::trim_unicode_white_space(jsonpath);
  std::vector<types::Json> items;
  // An array contributes each element, null contributes nothing, and any other value contributes
  // itself.
  auto add_items_of = [&items](const types::Json& selected) {
    if (selected.is_array()) {
      for (const auto& item : selected) items.push_back(item);
    } else if (!selected.is_null()) {
      items.push_back(selected);
    }
  };
  if (path == "$[*]" || path == "$.*") {
    add_items_of(document);
  } else if (!path.starts_with("$.")) {
    items.push_back(document);
  } else {
    // "$.items[*]" gives key "items" and "$.data.*" gives "data". "$.a.b" gives "a.b", which is
    // looked up as one literal member name.
    std::string_view key = path.substr(2);
    while (ends_with(key, "[*]")) key.remove_suffix(3);
    while (ends_with(key, ".*")) key.remove_suffix(2);
    if (key.empty()) {
      items.push_back(document);
    } else if (document.is_object()) {
      auto it = document.find(key);
      if (it != document.end()) add_items_of(*it);
    }
  }
  std::vector<types::Json> rows;
  rows.reserve(items.size());
  // Items are moved out of the vector. A non-object is wrapped, so "$[*]" over [1,{"x":2}] yields
  // {"value":1} and {"x":2}.
  for (auto& item : items) {
    if (item.is_object()) {
      rows.push_back(std::move(item));
    } else {
      types::Json row = types::Json::object();
      row["value"] = std::move(item);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Sources

SqlSource::SqlSource(std::string query, storage::StorePool pool) : query_(std::move(query)), pool_(std::move(pool)) {}

asio::awaitable<std::vector<types::Json>> SqlSource::poll() {
  log::debug(kTarget, "poll", {{"query", query_}});
  std::optional<storage::QueryRows> result;
  std::optional<std::string> failure;
  try {
    // result is filled only on success, so dereferencing it below is reached only when failure is
    // empty.
    result.emplace(co_await storage::read_only_query(pool_, query_));
  } catch (const storage::DbError& e) {
    failure = e.display();
  }
  if (failure) throw WatchSourceError::sql(std::move(*failure));
  co_return rows_of(*result);
}

HttpSource::HttpSource(std::string url, std::string method, std::string jsonpath,
                       std::shared_ptr<const http::Client> client)
    : url_(std::move(url)), method_(std::move(method)), jsonpath_(std::move(jsonpath)), client_(std::move(client)) {}

asio::awaitable<std::vector<types::Json>> HttpSource::poll() {
  http::Request request;
  // "post" and "Post" become POST. Any other method, including PUT, is sent as GET.
  request.method = ascii_upper(method_) == "POST" ? "POST" : "GET";
  request.url = url_;
  // Logs method_ as configured, not the normalized method that is actually sent.
  log::debug(kTarget, "poll", {{"url", http::display_url(url_)}, {"method", method_}});
  std::string body;
  std::optional<std::string> failure;
  try {
    http::Response response = co_await client_->send(std::move(request));
    body = co_await response.read_to_string();
  } catch (const http::HttpError& e) {
    failure = e.display();
  }
  if (failure) throw WatchSourceError::http(std::move(*failure));
  types::Json document;
  try {
    // Parsed with the default reader options, unlike SQL text cells, which are held one level
    // below the reader's limit.
    document = types::parse_json(body);
  } catch (const types::JsonError& e) {
    // A body that is not JSON is also an Http error, displayed as "http error: error decoding
    // response body: ...".
    failure = "error decoding response body: " + e.display();
  }
  if (failure) throw WatchSourceError::http(std::move(*failure));
  co_return select_rows(document, jsonpath_);
}

http::ClientOptions watch_http_client_options() {
  http::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.max_redirects = kMaxRedirects;
  return options;
}

// Any spec that is not Sql is read as Http.
std::string debug_form(const types::WatchSourceSpec& spec) {
  if (const auto* sql = std::get_if<types::WatchSourceSpec::Sql>(&spec.value)) {
    return "Sql { query: " + types::debug_quote(sql->query) + " }";
  }
  const auto& h = std::get<types::WatchSourceSpec::Http>(spec.value);
  return "Http { url: " + types::debug_quote(h.url) + ", jsonpath: " + types::debug_quote(h.jsonpath) +
         ", method: " + types::debug_quote(h.method) + " }";
}

std::unique_ptr<SqlSource> sql_source_from_spec(storage::StorePool pool, const types::WatchSourceSpec& spec) {
  const auto* sql = std::get_if<types::WatchSourceSpec::Sql>(&spec.value);
  // The pool is moved into the source only after the spec's kind has been checked.
  if (!sql) throw WatchSourceError::source_config("SqlSource requires a Sql spec, got: " + debug_form(spec));
  return std::make_unique<SqlSource>(sql->query, std::move(pool));
}

std::unique_ptr<HttpSource> http_source_from_spec(const types::WatchSourceSpec& spec,
                                                  std::shared_ptr<const http::Client> client) {
  const auto* h = std::get_if<types::WatchSourceSpec::Http>(&spec.value);
  if (!h) throw WatchSourceError::source_config("HttpSource requires an Http spec, got: " + debug_form(spec));
  // Each call without a client builds a new one, so sources created this way share no client.
  if (!client) client = std::make_shared<const http::Client>(watch_http_client_options());
  return std::make_unique<HttpSource>(h->url, h->method, h->jsonpath, std::move(client));
}

}  // namespace kestrune::watch
