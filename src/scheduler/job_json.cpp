/*
 * Converts jobs, triggers, retry policies and sink lists between records and JSON. Each reader
 * builds a table of Field entries whose lambdas fill local slots by reference. read_record, or one
 * of the variant readers, then walks the JSON value and calls the matching entry for each key or
 * position. Required fields are checked only after every present value has been read. read_trigger
 * first finds the "type" tag, then picks that variant's field table, then reads the object or
 * array form. Writers build objects key by key in a fixed order, and date-time failures are
 * rethrown as JobFormatError.
 */
#include "scheduler/job_json.h"

#include <functional>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "types/date_time_reader.h"

namespace kestrune::scheduler {

using types::Json;

JobFormatError::JobFormatError(std::string message) : types::Error(std::move(message)) {}

// The diagnostic is a one-element tuple named "JobFormatError" that holds the display text.
types::Diag JobFormatError::diagnostic() const {
  return types::Diag::tuple("JobFormatError", {types::Diag::text(display())});
}

namespace {

// Every reader failure passes through here, so JobFormatError is the only exception type these
// readers raise for bad input.
[[noreturn]] void fail(std::string message) { throw JobFormatError(std::move(message)); }

[[noreturn]] void fail_type(const Json& found, std::string_view expected) {
  fail(types::invalid_type_message(found, expected));
}

[[noreturn]] void fail_length(size_t n, std::string_view expected) {
  fail(fmt::format("invalid length {}, expected {}", n, expected));
}

[[noreturn]] void fail_missing(std::string_view key) { fail(fmt::format("missing field `{}`", key)); }

constexpr std::string_view kTextExpected = "a string";
constexpr std::string_view kTimestampExpected = "an RFC 3339 formatted date and time string";

// Only JSON strings are accepted; a number or null gives "invalid type: ..., expected a string".
std::string read_text(const Json& v) {
  if (!v.is_string()) fail_type(v, kTextExpected);
  return v.get<std::string>();
}

// Unsigned integers: an integer out of range is a value error; a float
// (a fraction, an exponent, or an integer past 64 bits) is a type error.
uint64_t read_unsigned(const Json& v, uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // For example, 5000000000 read as u32 exceeds 4294967295 and gives "invalid value: ...,
    // expected u32".
    if (n > max) fail(fmt::format("invalid value: {}, expected {}", types::describe_json_value(v), expected));
    return n;
  }
  // Integers that parse as signed land here. A value of -1 is rejected as an out-of-range value,
  // not as a type error.
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0 || static_cast<uint64_t>(n) > max) {
      fail(fmt::format("invalid value: {}, expected {}", types::describe_json_value(v), expected));
    }
    return static_cast<uint64_t>(n);
  }
  // fail_type never returns, so control cannot fall off the end of this non-void function.
  fail_type(v, expected);
}

uint64_t read_u64(const Json& v) { return read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64"); }

// The cast cannot truncate, because read_unsigned has already bounded the value by the u32
// maximum.
uint32_t read_u32(const Json& v) {
  return static_cast<uint32_t>(read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32"));
}

// Integer JSON numbers are accepted too and converted to double, so 2 reads as 2.0.
double read_f64(const Json& v) {
  if (!v.is_number()) fail_type(v, "f64");
  return v.get<double>();
}

bool read_bool(const Json& v) {
  if (!v.is_boolean()) fail_type(v, "a boolean");
  return v.get<bool>();
}

types::Timestamp read_timestamp_value(const Json& v) {
  if (!v.is_string()) fail_type(v, kTimestampExpected);
  // The text itself is parsed by read_job_timestamp, so the type check here and the format check
  // there give different messages.
  return read_job_timestamp(v.get_ref<const std::string&>());
}

// One field of a record: its key, whether it must be present, and how its
// value is read into the caller's slot.
struct Field {
  std::string_view key;
  bool required;
  // The callback writes straight into a caller's local variable, so a Field must not outlive the
  // slot it captures.
  std::function<void(const Json&)> read;
};

// Reads an object (keys in their order, unknown ones dropped, then the
// first absent required field) or an array of exactly fields.size() values.
void read_record(const Json& v, std::string_view type_name, std::span<Field> fields) {
  if (v.is_object()) {
    // seen is indexed like fields and records which table entries received a value.
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == it.key()) {
          // A read error thrown here ends the whole read at once, so a bad value earlier in key
          // order wins over any later problem.
          fields[i].read(it.value());
          seen[i] = true;
          break;
        }
      }
    }
    // Missing fields are reported only after all present keys have been read, and in table order.
    // If two are absent, the first declared one is named.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) fail_missing(fields[i].key);
    }
    return;
  }
  if (v.is_array()) {
    // Values are read one by one before the length is known to be short. For example, a 2-element
    // RetryPolicy array reads both, then fails with "invalid length 2, expected struct RetryPolicy
    // with 4 elements".
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) fail_length(i, fmt::format("{} with {} elements", type_name, fields.size()));
      fields[i].read(v[i]);
    }
    // Surplus elements are reported only after all declared fields were read. Five values for
    // RetryPolicy give "invalid length 5, expected fewer elements in array".
    if (v.size() > fields.size()) fail_length(v.size(), "fewer elements in array");
    return;
  }
  fail_type(v, type_name);
}

// A trigger variant's fields, read from the object's keys other than
// "type" or from the array's values after the first.
struct VariantFields {
  std::string_view name;  // "Cron", "GitPush", ...
  std::span<Field> fields;
};

void read_variant_object(const Json& v, std::span<Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The tag was already consumed by read_trigger, so it is not offered to the variant's fields.
    if (it.key() == "type") continue;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == it.key()) {
        fields[i].read(it.value());
        seen[i] = true;
        break;
      }
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    // Unlike read_record, every variant field is treated as required regardless of its required
    // flag.
    if (!seen[i]) fail_missing(fields[i].key);
  }
}

void read_variant_array(const Json& v, const VariantFields& variant) {
  size_t n = variant.fields.size();
  // Index 0 holds the tag, and read_trigger has already rejected an empty array, so this
  // subtraction cannot wrap.
  size_t present = v.size() - 1;
  std::string_view noun = n == 1 ? "element" : "elements";
  for (size_t i = 0; i < n; ++i) {
    // For example, ["git_push","u"] has 1 present value against 2 fields and fails with "invalid
    // length 1, expected struct variant Trigger::GitPush with 2 elements".
    if (i >= present) {
      fail_length(i, fmt::format("struct variant Trigger::{} with {} {}", variant.name, n, noun));
    }
    variant.fields[i].read(v[i + 1]);
  }
  // For example, ["cron","a","b"] gives "invalid length 2, expected 1 element in sequence".
  if (present > n) fail_length(present, fmt::format("{} {} in sequence", n, noun));
}

// These names appear only in length messages and are indexed by TriggerKind's value, so their
// order must match the enum's.
constexpr std::string_view kVariantNames[] = {"Cron", "Interval", "FileWatch", "Webhook", "GitPush", "DbPoll",
                                              "Proactive"};

// A non-string tag, such as 3, is a type error. An unknown string is a value error that lists all
// seven wire names.
TriggerKind read_trigger_tag(const Json& tag) {
  if (!tag.is_string()) fail_type(tag, "variant identifier");
  const auto& name = tag.get_ref<const std::string&>();
  auto kind = trigger_kind_from_wire(name);
  if (!kind) {
    fail(fmt::format("unknown variant `{}`, expected one of `cron`, `interval`, `file_watch`, `webhook`, "
                     "`git_push`, `db_poll`, `proactive`",
                     name));
  }
  return *kind;
}

}  // namespace

Trigger read_trigger(const Json& v) {
  const Json* tag = nullptr;
  // The tag is looked up by key, so it is read first wherever "type" stands among the object's
  // keys.
  if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) fail_missing("type");
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) fail_missing("type");
    tag = &v[0];
  } else {
    fail_type(v, "internally tagged enum Trigger");
  }
  TriggerKind kind = read_trigger_tag(*tag);

  // These slots are shared across kinds: text1 holds the first text field, text2 only GitPush's
  // branch, and number the Interval or Proactive count.
  std::string text1, text2;
  uint64_t number = 0;
  // The returned Field captures the slot by reference. This works because fields and the slots
  // both live until this function returns.
  auto text_field = [](std::string_view key, std::string& slot) {
    return Field{key, true, [&slot](const Json& j) { slot = read_text(j); }};
  };
  auto u64_field = [](std::string_view key, uint64_t& slot) {
    return Field{key, true, [&slot](const Json& j) { slot = read_u64(j); }};
  };
  std::vector<Field> fields;
  switch (kind) {
    case TriggerKind::Cron: fields = {text_field("expr", text1)}; break;
    case TriggerKind::Interval: fields = {u64_field("secs", number)}; break;
    case TriggerKind::FileWatch: fields = {text_field("path", text1)}; break;
    case TriggerKind::Webhook: fields = {text_field("route_id", text1)}; break;
    case TriggerKind::GitPush: fields = {text_field("repo_url", text1), text_field("branch", text2)}; break;
    case TriggerKind::DbPoll: fields = {text_field("query", text1)}; break;
    case TriggerKind::Proactive: fields = {text_field("check_prompt", text1), u64_field("interval_secs", number)}; break;
  }
  // v is either an object or an array here, since anything else was rejected before the tag was
  // read.
  if (v.is_object()) {
    read_variant_object(v, fields);
  } else {
    read_variant_array(v, VariantFields{kVariantNames[static_cast<size_t>(kind)], fields});
  }
  // The second switch builds the variant from the slots the field callbacks filled, with the same
  // pairing of kind to fields as above.
  switch (kind) {
    case TriggerKind::Cron: return Trigger::Cron{std::move(text1)};
    case TriggerKind::Interval: return Trigger::Interval{number};
    case TriggerKind::FileWatch: return Trigger::FileWatch{std::move(text1)};
    case TriggerKind::Webhook: return Trigger::Webhook{std::move(text1)};
    case TriggerKind::GitPush: return Trigger::GitPush{std::move(text1), std::move(text2)};
    case TriggerKind::DbPoll: return Trigger::DbPoll{std::move(text1)};
    case TriggerKind::Proactive: return Trigger::Proactive{std::move(text1), number};
  }
  // Reached only if kind holds a value outside the seven enumerators.
  fail("unreachable trigger kind");
}

// All four keys are required. A missing one fails rather than falling back to
// default_retry_policy.
RetryPolicy read_retry_policy(const Json& v) {
  RetryPolicy p;
  Field fields[] = {
      {"max_attempts", true, [&](const Json& j) { p.max_attempts = read_u32(j); }},
      {"initial_backoff_secs", true, [&](const Json& j) { p.initial_backoff_secs = read_u64(j); }},
      {"multiplier", true, [&](const Json& j) { p.multiplier = read_f64(j); }},
      {"max_backoff_secs", true, [&](const Json& j) { p.max_backoff_secs = read_u64(j); }},
  };
  read_record(v, "struct RetryPolicy", fields);
  return p;
}

// An empty array gives an empty list. The first non-string element ends the read with a type
// error.
std::vector<std::string> read_sinks(const Json& v) {
  if (!v.is_array()) fail_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read_text(e));
  return out;
}

ScheduledJob read_job(const Json& v) {
  std::string id, name;
  std::optional<std::string> description;
  std::optional<Trigger> trigger;
  Json payload;
  RetryPolicy policy;
  std::vector<std::string> sinks;
  // This placeholder is always overwritten, because "enabled" is required and read_record fails
  // before returning otherwise.
  bool enabled = false;
  std::optional<types::Timestamp> next_fire_at, last_fire_at;
  types::Timestamp created_at, updated_at;

  // null clears the slot, and a missing key leaves it empty. Both give an absent instant.
  auto optional_timestamp = [](std::optional<types::Timestamp>& slot) {
    return [&slot](const Json& j) {
      if (j.is_null()) {
        slot.reset();
      } else {
        slot = read_timestamp_value(j);
      }
    };
  };
  // Table order is the declaration order, and it decides which absent required field is reported
  // first.
  Field fields[] = {
      {"id", true, [&](const Json& j) { id = read_text(j); }},
      {"name", true, [&](const Json& j) { name = read_text(j); }},
      {"description", false,
       [&](const Json& j) {
         if (j.is_null()) {
           description.reset();
         } else {
           description = read_text(j);
         }
       }},
      {"trigger", true, [&](const Json& j) { trigger = read_trigger(j); }},
      {"payload", true, [&](const Json& j) { payload = j; }},
      {"retry_policy", true, [&](const Json& j) { policy = read_retry_policy(j); }},
      {"sinks", true, [&](const Json& j) { sinks = read_sinks(j); }},
      {"enabled", true, [&](const Json& j) { enabled = read_bool(j); }},
      {"next_fire_at", false, optional_timestamp(next_fire_at)},
      {"last_fire_at", false, optional_timestamp(last_fire_at)},
      {"created_at", true, [&](const Json& j) { created_at = read_timestamp_value(j); }},
      {"updated_at", true, [&](const Json& j) { updated_at = read_timestamp_value(j); }},
  };
  read_record(v, "struct ScheduledJob", fields);
  // Dereferencing trigger is valid because "trigger" is required, so read_record throws before
  // this line if it was absent.
  return ScheduledJob{std::move(id), std::move(name),   std::move(description), std::move(*trigger),
                      std::move(payload), policy,        std::move(sinks),       enabled,
                      next_fire_at,       last_fire_at,  created_at,             updated_at};
}

Json write_trigger(const Trigger& trigger) {
  Json out = Json::object();
  // The tag is set before the fields, which puts "type" first in the written object as the stored
  // form expects.
  out["type"] = std::string(trigger.wire_name());
  std::visit(
      [&out](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Trigger::Cron>) {
          out["expr"] = t.expr;
        } else if constexpr (std::is_same_v<T, Trigger::Interval>) {
          out["secs"] = t.secs;
        } else if constexpr (std::is_same_v<T, Trigger::FileWatch>) {
          out["path"] = t.path;
        } else if constexpr (std::is_same_v<T, Trigger::Webhook>) {
          out["route_id"] = t.route_id;
        } else if constexpr (std::is_same_v<T, Trigger::GitPush>) {
          out["repo_url"] = t.repo_url;
          out["branch"] = t.branch;
        } else if constexpr (std::is_same_v<T, Trigger::DbPoll>) {
          out["query"] = t.query;
        } else {
          out["check_prompt"] = t.check_prompt;
          out["interval_secs"] = t.interval_secs;
        }
      },
      trigger.variant());
  return out;
}

Json write_retry_policy(const RetryPolicy& p) {
  Json out = Json::object();
  out["max_attempts"] = p.max_attempts;
  out["initial_backoff_secs"] = p.initial_backoff_secs;
  out["multiplier"] = p.multiplier;  // a double: written as a float even when whole
  out["max_backoff_secs"] = p.max_backoff_secs;
  return out;
}

Json write_sinks(const std::vector<std::string>& sinks) {
  Json out = Json::array();
  for (const auto& s : sinks) out.push_back(s);
  return out;
}

Json write_job(const ScheduledJob& job) {
  auto instant = [](const std::optional<types::Timestamp>& t) {
    // created_at and updated_at are plain timestamps that convert to an engaged optional here, so
    // they are never written as null.
    return t ? Json(types::format_rfc3339(*t, types::FractionDigits::Auto)) : Json(nullptr);
  };
  Json out = Json::object();
  out["id"] = job.id;
  out["name"] = job.name;
  out["description"] = job.description ? Json(*job.description) : Json(nullptr);
  out["trigger"] = write_trigger(job.trigger);
  out["payload"] = job.payload;
  out["retry_policy"] = write_retry_policy(job.retry_policy);
  out["sinks"] = write_sinks(job.sinks);
  out["enabled"] = job.enabled;
  out["next_fire_at"] = instant(job.next_fire_at);
  out["last_fire_at"] = instant(job.last_fire_at);
  out["created_at"] = instant(job.created_at);
  out["updated_at"] = instant(job.updated_at);
  return out;
}

// ---------------------------------------------------------------------------
// Date-time text

types::Timestamp read_job_timestamp(std::string_view text) {
  // DateTimeError is mapped to JobFormatError carrying the same display text, so callers catch a
  // single error type.
  try {
    return types::read_offset_date_time(text);
  } catch (const types::DateTimeError& e) {
    fail(e.display());
  }
}

}  // namespace kestrune::scheduler
