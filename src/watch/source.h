// Watch sources: where a skill pack's watch reads its data. Each poll gives
// the source's current data as a list of rows, each a JSON object in source
// order; what the rows are used for is the caller's.
//
//   * SqlSource runs one query on the store through the read-only runner
//     (storage/read_only_query.h: its own read-only connection, one
//     statement, no writes, no secret columns, a 10 s time limit) and makes
//     one object per result row.
//   * HttpSource fetches one JSON document and selects rows from it with a
//     small subset of JSONPath (select_rows). Unless given another, it uses
//     a client of its own with a connect time-out and at most 5 redirects
//     (only http and https, as every client of the system).
//
// A source holds only its configuration and shared handles; polls of
// different sources may run at once. Each poll logs one DEBUG line "poll"
// under `kestrune_watch::source` (the query, or the URL without user
// information, query or fragment, and the method).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "http/client.h"
#include "storage/db.h"
#include "storage/read_only_query.h"
#include "types/error.h"
#include "types/json.h"
#include "types/spec_watch.h"

namespace kestrune::watch {

// "sql error: ", "http error: " or "source config error: " followed by the
// cause's text.
class WatchSourceError : public types::Error {
 public:
  enum class Kind { Sql, Http, SourceConfig };
  static WatchSourceError sql(std::string text);
  static WatchSourceError http(std::string text);
  static WatchSourceError source_config(std::string text);

  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  WatchSourceError(Kind kind, std::string text, std::string display);
  Kind kind_;
  std::string text_;
};

class WatchSource {
 public:
  virtual ~WatchSource() = default;
  // The rows of the source's current data. Throws WatchSourceError.
  virtual asio::awaitable<std::vector<types::Json>> poll() = 0;
};

class SqlSource final : public WatchSource {
 public:
  SqlSource(std::string query, storage::StorePool pool);
  asio::awaitable<std::vector<types::Json>> poll() override;

 private:
  std::string query_;
  storage::StorePool pool_;
};

class HttpSource final : public WatchSource {
 public:
  HttpSource(std::string url, std::string method, std::string jsonpath, std::shared_ptr<const http::Client> client);
  asio::awaitable<std::vector<types::Json>> poll() override;

 private:
  std::string url_;
  std::string method_;
  std::string jsonpath_;
  std::shared_ptr<const http::Client> client_;
};

// The watch sources' own client settings: a connect time-out of 10 s and at
// most 5 redirects.
http::ClientOptions watch_http_client_options();

// A source for an `Sql` spec; SourceConfig "SqlSource requires a Sql spec,
// got: <debug form>" for an `Http` one. Nothing else is checked.
std::unique_ptr<SqlSource> sql_source_from_spec(storage::StorePool pool, const types::WatchSourceSpec& spec);
// A source for an `Http` spec over `client` (a client with
// watch_http_client_options when null); SourceConfig "HttpSource requires an
// Http spec, got: <debug form>" for an `Sql` one.
std::unique_ptr<HttpSource> http_source_from_spec(const types::WatchSourceSpec& spec,
                                                  std::shared_ptr<const http::Client> client = nullptr);

// `Sql { query: "…" }` or `Http { url: "…", jsonpath: "…", method: "…" }`,
// each value quoted as types::debug_quote does.
std::string debug_form(const types::WatchSourceSpec& spec);

// One object per row: members by column name in column order (a repeated
// name keeps its first place and takes the later value); NULL and BLOB
// null, INTEGER the integer, REAL the number (null when not finite), TEXT
// the JSON document it holds when the trimmed text is one (nested less than
// 128 levels), else the text.
std::vector<types::Json> rows_of(const storage::QueryRows& result);

// The rows the path selects from a fetched document:
//   "$[*]" and "$.*" select the document itself; another path not beginning
//   with "$." takes the whole document as one item; "$.K" with every
//   trailing "[*]", then every trailing ".*" removed selects the member
//   named exactly K of an object document (null otherwise; an empty K takes
//   the whole document as one item). An array gives its elements, null
//   nothing, another value itself. An item that is not an object becomes
//   {"value": item}. The path is trimmed of white space first.
std::vector<types::Json> select_rows(const types::Json& document, std::string_view jsonpath);

}  // namespace kestrune::watch
