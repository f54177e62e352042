/*
 * Reads a watch spec from YAML and converts a watch source to and from JSON. parse_watch_spec_yaml
 * reads the top-level record and hands source and schedule to tagged readers whose variant numbers
 * follow kSourceTags and kWatchScheduleTags, while on_match is read as an action record.
 * watch_source_to_json writes a "kind" tag plus every field of the chosen variant, and
 * watch_source_from_json reads that shape back, filling a missing jsonpath or method from the
 * default functions.
 */
#include "types/spec_watch.h"

namespace kestrune::types {

namespace {

// Tag positions are variant numbers, 0 sql and 1 http; the same list names the accepted tags in
// watch_source_from_json's unknown-variant message.
constexpr std::string_view kSourceTags[] = {"sql", "http"};
constexpr std::string_view kWatchScheduleTags[] = {"cron", "interval_secs"};
constexpr YamlField kSqlFields[] = {{"query", true}};
// Only url is required; read_source maps field 0 to url, 1 to jsonpath and 2 to method.
constexpr YamlField kHttpFields[] = {{"url", true}, {"jsonpath", false}, {"method", false}};

WatchSourceSpec read_source(YamlCursor& c) {
  YamlTaggedNode node = c.read_tagged("WatchSourceSpec", kSourceTags);
  // Any variant other than 0 is read as Http.
  if (node.variant == 0) {
    WatchSourceSpec::Sql sql;
    yaml_buffered::variant(node, "struct variant WatchSourceSpec::Sql", kSqlFields,
                           [&](size_t, const YamlValue& v) { sql.query = yaml_buffered::text(v); });
    return {sql};
  }
  WatchSourceSpec::Http http;
  yaml_buffered::variant(node, "struct variant WatchSourceSpec::Http", kHttpFields,
                         [&](size_t field, const YamlValue& v) {
                           std::string& target = field == 0 ? http.url : field == 1 ? http.jsonpath : http.method;
                           target = yaml_buffered::text(v);
                         });
  return {http};
}

WatchSchedule read_watch_schedule(YamlCursor& c) {
  YamlTaggedNode node = c.read_tagged("WatchSchedule", kWatchScheduleTags);
  if (node.variant == 0) {
    static constexpr YamlField kFields[] = {{"expr", true}};
    WatchSchedule::Cron cron;
    yaml_buffered::variant(node, "struct variant WatchSchedule::Cron", kFields,
                           [&](size_t, const YamlValue& v) { cron.expr = yaml_buffered::text(v); });
    return {cron};
  }
  static constexpr YamlField kFields[] = {{"secs", true}};
  WatchSchedule::IntervalSecs interval;
  yaml_buffered::variant(node, "struct variant WatchSchedule::IntervalSecs", kFields,
                         [&](size_t, const YamlValue& v) { interval.secs = yaml_buffered::u64(v); });
  return {interval};
}

watch::ActionRef read_watch_action(YamlCursor& c) {
  static constexpr YamlField kFields[] = {{"action", true}, {"target", false}, {"params", false}};
  watch::ActionRef a;
  c.read_record("struct ActionRef", kFields, [&](size_t field, YamlCursor& v) {
    switch (field) {
      case 0: a.action = v.read_text(); break;
      case 1: a.target = v.read_optional_text(); break;
      case 2: a.params = v.read_json_object(); break;
    }
  });
  return a;
}

[[noreturn]] void fail_json(std::string message) {
  throw JsonError(std::move(message), JsonError::Category::Data);
}

// A missing key returns *fallback, or fails when fallback is null; a present key must be a string
// even when a fallback exists, so "method": 5 fails rather than defaulting.
std::string json_text_field(const Json& object, std::string_view key, const std::string* fallback) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (!fallback) fail_json(missing_field_message(key));
    return *fallback;
  }
  if (!it->is_string()) fail_json(invalid_type_message(*it, "a string"));
  return it->get<std::string>();
}

}  // namespace

std::string default_watch_jsonpath() { return "$[*]"; }
std::string default_watch_http_method() { return "GET"; }
WatchSchedule default_watch_schedule() { return {WatchSchedule::IntervalSecs{60}}; }

WatchSpec parse_watch_spec_yaml(std::string_view text) {
  return read_yaml_document(text, [](YamlCursor& c) {
    static constexpr YamlField kFields[] = {
        {"id", true}, {"source", true}, {"schedule", false}, {"on_match", true}};
    WatchSpec spec;
    c.read_record("struct WatchSpec", kFields, [&](size_t field, YamlCursor& v) {
      switch (field) {
        case 0: spec.id = v.read_text(); break;
        case 1: spec.source = read_source(v); break;
        case 2: spec.schedule = read_watch_schedule(v); break;
        case 3: spec.on_match = read_watch_action(v); break;
      }
    });
    return spec;
  });
}

Json watch_source_to_json(const WatchSourceSpec& source) {
  Json out = Json::object();
  // Http writes jsonpath and method even when they equal the defaults, so the output always names
  // all three fields.
  if (const auto* sql = std::get_if<WatchSourceSpec::Sql>(&source.value)) {
    out["kind"] = "sql";
    out["query"] = sql->query;
  } else {
    const auto& http = std::get<WatchSourceSpec::Http>(source.value);
    out["kind"] = "http";
    out["url"] = http.url;
    out["jsonpath"] = http.jsonpath;
    out["method"] = http.method;
  }
  return out;
}

WatchSourceSpec watch_source_from_json(const Json& json) {
  if (!json.is_object()) fail_json(invalid_type_message(json, "internally tagged enum WatchSourceSpec"));
  auto kind = json.find("kind");
  if (kind == json.end()) fail_json(missing_field_message("kind"));
  if (!kind->is_string()) fail_json(invalid_type_message(*kind, "variant identifier"));
  const auto& tag = kind->get_ref<const std::string&>();
  if (tag == "sql") return {WatchSourceSpec::Sql{json_text_field(json, "query", nullptr)}};
  if (tag == "http") {
    const std::string jsonpath = default_watch_jsonpath();
    const std::string method = default_watch_http_method();
    // Braced initialization evaluates left to right, so a missing url is reported before a bad
    // jsonpath or method; {"kind":"http","url":"u"} gives jsonpath "$[*]" and method "GET", and
    // keys not looked up are ignored.
    return {WatchSourceSpec::Http{json_text_field(json, "url", nullptr), json_text_field(json, "jsonpath", &jsonpath),
                                  json_text_field(json, "method", &method)}};
  }
  // Any other tag fails, listing sql and http as the accepted variants.
  fail_json(unknown_variant_message(tag, kSourceTags));
}

}  // namespace kestrune::types
