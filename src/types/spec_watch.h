// The watch document: one recurring poll of a data source (a SQL query on the
// system's own database, or an HTTP endpoint whose JSON answer is cut into
// items by a JSONPath), its schedule and what to do with new items.
//
// Reading checks shape and types only: the query, the cron expression, the
// JSONPath and the URL are checked by the components that use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "types/json.h"
#include "types/yaml.h"

namespace kestrune::types {

std::string default_watch_jsonpath();     // "$[*]"
std::string default_watch_http_method();  // "GET"

// What to poll; tag key "kind" with the tags `sql` and `http`.
struct WatchSourceSpec {
  struct Sql {
    std::string query;
    bool operator==(const Sql&) const = default;
  };
  struct Http {
    std::string url;
    std::string jsonpath = default_watch_jsonpath();
    std::string method = default_watch_http_method();  // as written, not upper-cased
    bool operator==(const Http&) const = default;
  };
  std::variant<Sql, Http> value;
  bool operator==(const WatchSourceSpec&) const = default;
};

// How often to poll; tag key "kind" with the tags `cron` and `interval_secs`.
struct WatchSchedule {
  struct Cron {
    std::string expr;
    bool operator==(const Cron&) const = default;
  };
  struct IntervalSecs {
    uint64_t secs = 0;  // 0 is accepted here; the scheduler refuses it
    bool operator==(const IntervalSecs&) const = default;
  };
  std::variant<Cron, IntervalSecs> value;
  bool operator==(const WatchSchedule&) const = default;
};

// interval_secs with 60 seconds.
WatchSchedule default_watch_schedule();

namespace watch {

// What to do with new items. Only the action "notify" with a target has an
// effect (the target becomes the job's delivery sink).
struct ActionRef {
  std::string action;
  std::optional<std::string> target;
  Json params = Json::object();  // free parameters, insertion order kept
  bool operator==(const ActionRef&) const = default;
};

}  // namespace watch

struct WatchSpec {
  std::string id;  // part of the job id and the prefix of the deduplication key
  WatchSourceSpec source;
  WatchSchedule schedule = default_watch_schedule();
  watch::ActionRef on_match;
  bool operator==(const WatchSpec&) const = default;
};

// Reads a watch document's text. Throws SpecReadError; pure and callable from
// any thread.
WatchSpec parse_watch_spec_yaml(std::string_view text);

// The source as it travels in a scheduled job's payload: "kind" first, then
// the variant's fields in declaration order, all as strings, defaults applied.
Json watch_source_to_json(const WatchSourceSpec& source);
// Reads that form back with the same tags, required fields and defaults.
// Throws JsonError (Data).
WatchSourceSpec watch_source_from_json(const Json& json);

}  // namespace kestrune::types
