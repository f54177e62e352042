/*
 * Turns alert delivery bodies from Sentry, Datadog or manual submission into NewIncident values.
 * normalize_alert dispatches on the exact source name. Each normaliser returns Ignored for alert
 * kinds that open nothing, Invalid for missing or mistyped required fields, and Accepted
 * otherwise. Time-parsing and manual-field failures are thrown deeper down as a private Refusal
 * and turned into Invalid by the two public entry points. The severity maps, Datadog tag parser
 * and Sentry tag lookup are shared helpers the normalisers call.
 */
#include "incidents/normalize.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "types/date_time_reader.h"
#include "types/ids.h"
#include "types/yaml.h"

namespace kestrune::incidents {

namespace {

using types::Json;

std::string_view trim_blanks(std::string_view s) {
  // Only the six ASCII blank characters count; Unicode spaces such as U+00A0 are kept.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The pointer refers into `object` and stays valid only while that Json lives unchanged; a
// non-object, a missing key and a non-string value all give null.
const std::string* string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool absent_or_null(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// Thrown inside the normalisers, caught at their edge.
struct Refusal {
  std::string message;
};

types::Timestamp read_alert_time(const std::string& text, std::string_view prefix) {
  try {
    // The reader's own message follows the prefix, so the caller sees which field held the bad
    // time.
    return types::read_rfc3339_date_time(text);
  } catch (const types::DateTimeError& e) {
    throw Refusal{std::string(prefix) + e.what()};
  }
}

NormalizeOutcome normalize_sentry(const Json& body) {
  const std::string* action = string_member(body, "action");
  if (!action) return Invalid{"missing `action` field"};
  // The action is checked before any other field, so an ignored action is never reported as
  // Invalid even when `data` is missing.
  if (*action != "created" && *action != "triggered" && *action != "assigned") return Ignored{*action};
  const Json* issue = nullptr;
  if (auto data = body.find("data"); data != body.end() && data->is_object()) {
    // `issue` may have any type; a non-object makes string_member return null, which surfaces as a
    // missing `data.issue.id`.
    if (auto it = data->find("issue"); it != data->end()) issue = &*it;
  }
  if (!issue) return Invalid{"missing `data.issue`"};
  const std::string* id = string_member(*issue, "id");
  if (!id) return Invalid{"missing `data.issue.id`"};
  const std::string* title = string_member(*issue, "title");
  if (!title) return Invalid{"missing `data.issue.title`"};
  const std::string* level = string_member(*issue, "level");
  // A missing or non-string level is treated as "error", which gives High.
  IncidentSeverity severity = severity_from_sentry_level(level ? *level : "error");
  const std::string* first_seen = string_member(*issue, "firstSeen");
  if (!first_seen) return Invalid{"missing `data.issue.firstSeen`"};
  NewIncident out;
  // May throw Refusal, which normalize_alert turns into Invalid.
  out.occurred_at = read_alert_time(*first_seen, "invalid firstSeen timestamp: ");
  out.project = "unknown";
  if (auto project = issue->find("project"); project != issue->end()) {
    if (const std::string* slug = string_member(*project, "slug")) out.project = *slug;
  }
  if (auto tags = issue->find("tags"); tags != issue->end() && tags->is_array()) {
    out.environment = sentry_environment_tag(*tags);
  }
  out.source = "sentry";
  // Source-prefixed ids keep Sentry and Datadog alerts with the same numeric id apart: issue id
  // "123" becomes "sentry:123".
  out.external_id = "sentry:" + *id;
  out.title = *title;
  out.severity = severity;
  return Accepted{std::move(out)};
}

NormalizeOutcome normalize_datadog(const Json& body) {
  const std::string* alert_type = string_member(body, "alert_type");
  if (!alert_type) return Invalid{"missing `alert_type`"};
  if (*alert_type != "error" && *alert_type != "warning" && *alert_type != "info") return Ignored{*alert_type};
  const std::string* alert_id = string_member(body, "alert_id");
  // `alert_id` wins when it is a string; otherwise `id` is tried.
  if (!alert_id) alert_id = string_member(body, "id");
  if (!alert_id) return Invalid{"missing `alert_id`"};
  const std::string* title = string_member(body, "title");
  if (!title) return Invalid{"missing `title`"};
  const std::string* priority = string_member(body, "alert_priority");
  // A missing or non-string priority defaults to "P3", which gives Medium.
  IncidentSeverity severity = severity_from_datadog_priority(priority ? *priority : "P3");
  const std::string* last_updated = string_member(body, "last_updated_at");
  if (!last_updated) return Invalid{"missing `last_updated_at`"};
  NewIncident out;
  out.occurred_at = read_alert_time(*last_updated, "invalid last_updated_at timestamp: ");
  std::map<std::string, std::string> tags;
  // Tags are read only from a string value; an array or other type leaves the map empty.
  if (const std::string* text = string_member(body, "tags")) tags = parse_datadog_tags(*text);
  auto tag = [&](std::string_view key) -> const std::string* {
    auto it = tags.find(std::string(key));
    return it == tags.end() ? nullptr : &it->second;
  };
  // "env" takes precedence over "environment", and "host" over "service": tags "env:prod,
  // service:api" give environment "prod" and project "api".
  if (auto env = tag("env")) {
    out.environment = *env;
  } else if (auto environment = tag("environment")) {
    out.environment = *environment;
  }
  if (auto host = tag("host")) {
    out.project = *host;
  } else if (auto service = tag("service")) {
    out.project = *service;
  } else {
    out.project = "unknown";
  }
  out.source = "datadog";
  out.external_id = "datadog:" + *alert_id;
  out.title = *title;
  out.severity = severity;
  return Accepted{std::move(out)};
}

std::string must_be_string(std::string_view member) {
  return fmt::format("manual incident `{}` must be a string", member);
}

// Absent or null: nothing; a string: itself; another type: refused.
std::optional<std::string> optional_string_field(const Json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Refusal{must_be_string(key)};
  return it->get<std::string>();
}

// Fields are checked in a fixed order (title, id, severity, occurred_at, url, project,
// environment) and the first failure is the one reported; `url` is only type-checked, and its
// value is not stored.
NormalizeOutcome normalize_manual(const Json& body) {
  if (!body.is_object()) return Invalid{"manual incident body must be a JSON object"};
  NewIncident out;
  if (absent_or_null(body, "title")) return Invalid{"manual incident `title` must be a non-empty string"};
  // Indexing happens only after absent_or_null has shown the member exists.
  const Json& title = body["title"];
  if (!title.is_string()) return Invalid{must_be_string("title")};
  // A title of only blanks is refused, but an accepted title is stored untrimmed.
  if (trim_blanks(title.get_ref<const std::string&>()).empty()) {
    return Invalid{"manual incident `title` must be a non-empty string"};
  }
  out.title = title.get<std::string>();

  if (absent_or_null(body, "id")) {
    // Only generated ids get the "manual:" prefix; a supplied id such as "INC-7" is stored exactly
    // as given.
    out.external_id = "manual:" + types::new_uuid_v4();
  } else if (const Json& id = body["id"]; id.is_string()) {
    if (trim_blanks(id.get_ref<const std::string&>()).empty()) return Invalid{"manual incident `id` must be non-empty"};
    out.external_id = id.get<std::string>();
  } else {
    return Invalid{must_be_string("id")};
  }

  if (absent_or_null(body, "severity")) {
    out.severity = IncidentSeverity::Medium;
  } else {
    try {
      // Accepts "high" or {"high": null}; any other shape gives Invalid carrying the reader's
      // message.
      out.severity = parse_severity_name(body["severity"]);
    } catch (const types::JsonError& e) {
      return Invalid{std::string("manual incident `severity`: ") + e.what()};
    }
  }

  if (absent_or_null(body, "occurred_at")) {
    // With no time given, the incident is dated at the moment of normalisation.
    out.occurred_at = types::Timestamp::now();
  } else if (const Json& at = body["occurred_at"]; at.is_string()) {
    out.occurred_at = read_alert_time(at.get<std::string>(), "manual incident `occurred_at`: ");
  } else {
    return Invalid{must_be_string("occurred_at")};
  }

  (void)optional_string_field(body, "url");
  // A non-string project or environment throws Refusal, which normalize_manual_alert turns into
  // Invalid.
  auto project = optional_string_field(body, "project");
  out.environment = optional_string_field(body, "environment");
  out.project = project ? *project : "unknown";
  out.source = "manual";
  return Accepted{std::move(out)};
}

}  // namespace

NormalizeOutcome normalize_manual_alert(const Json& body) {
  try {
    return normalize_manual(body);
  } catch (const Refusal& r) {
    return Invalid{r.message};
  }
}

NormalizeOutcome normalize_alert(std::string_view source, const Json& body) {
  try {
    // The manual path stays outside this try because normalize_manual_alert catches its own
    // Refusal.
    if (source == "sentry") return normalize_sentry(body);
    if (source == "datadog") return normalize_datadog(body);
  } catch (const Refusal& r) {
    return Invalid{r.message};
  }
  if (source == "manual") return normalize_manual_alert(body);
  return UnknownSource{};
}

IncidentSeverity severity_from_sentry_level(std::string_view level) {
  // Matching is case-sensitive, so "FATAL" or "Error" falls through to Medium.
  if (level == "fatal") return IncidentSeverity::Critical;
  if (level == "error") return IncidentSeverity::High;
  if (level == "info" || level == "debug") return IncidentSeverity::Low;
  return IncidentSeverity::Medium;
}

IncidentSeverity severity_from_datadog_priority(std::string_view priority) {
  // "p1" or " P1" does not match and gives Medium.
  if (priority == "P1") return IncidentSeverity::Critical;
  if (priority == "P2") return IncidentSeverity::High;
  if (priority == "P4" || priority == "P5") return IncidentSeverity::Low;
  return IncidentSeverity::Medium;
}

std::map<std::string, std::string> parse_datadog_tags(std::string_view tags) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // `<=` lets a trailing comma produce one last empty piece, which is skipped, before the npos
  // check ends the loop.
  while (start <= tags.size()) {
    size_t comma = tags.find(',', start);
    std::string_view piece =
        tags.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = trim_blanks(piece);
    if (size_t colon = piece.find(':'); colon != std::string_view::npos) {
      std::string_view key = trim_blanks(piece.substr(0, colon));
      std::string_view value = trim_blanks(piece.substr(colon + 1));
      if (!key.empty()) out[std::string(key)] = std::string(value);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::string> sentry_environment_tag(const Json& tags) {
  if (!tags.is_array()) return std::nullopt;
  for (const Json& element : tags) {
    const std::string* key = string_member(element, "key");
    // Non-object elements and elements without a string `key` are skipped; an "environment"
    // element whose value is not a string is passed over and the search continues.
    if (!key || *key != "environment") continue;
    if (const std::string* value = string_member(element, "value")) return *value;
  }
  return std::nullopt;
}

IncidentSeverity parse_severity_name(const Json& value) {
  static constexpr std::array<std::string_view, 4> kNames = {"critical", "high", "medium", "low"};
  auto by_name = [](const std::string& name) {
    if (auto severity = parse_incident_severity(name)) return *severity;
    // The error lists the four accepted names through the shared unknown-variant message.
    throw types::JsonError(types::unknown_variant_message(name, kNames), types::JsonError::Category::Data);
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) {
      throw types::JsonError("invalid value: map, expected map with a single key", types::JsonError::Category::Data);
    }
    auto it = value.begin();
    // The key is checked before its value, so {"bogus": 1} reports the unknown name rather than
    // the non-null value.
    IncidentSeverity severity = by_name(it.key());
    if (!it->is_null()) {
      throw types::JsonError(types::invalid_type_message(*it, "unit variant"), types::JsonError::Category::Data);
    }
    return severity;
  }
  throw types::JsonError(types::invalid_type_message(value, "string or map"), types::JsonError::Category::Data);
}

}  // namespace kestrune::incidents
