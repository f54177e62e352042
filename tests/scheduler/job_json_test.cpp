/*
 * Checks how scheduled jobs are read from and written to JSON. read_job must report the first
 * broken rule in a fixed wording, accept several lenient shapes as the same job, and also read a
 * job given as a 12-value array in field order. read_job_timestamp's accepted and rejected
 * timestamp texts are listed with their messages. The writers must emit keys in a fixed order and
 * read back equal values after a trip through text. Every case starts from base_job, a complete
 * valid object, and edits one thing.
 */
#include "scheduler/job_json.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "scheduler/civil_time.h"

namespace kestrune::scheduler {
namespace {

using types::Json;

// A complete job object; rows replace or drop single members.
Json base_job() {
  // Twelve top-level members; the array-form test relies on this count and on their iteration
  // order.
  return types::parse_json(R"({
    "id": "daily-report", "name": "daily", "description": "d",
    "trigger": {"type": "cron", "expr": "0 0 8 * * *"},
    "payload": {"prompt": "hi"},
    "retry_policy": {"max_attempts": 3, "initial_backoff_secs": 30, "multiplier": 2.0, "max_backoff_secs": 3600},
    "sinks": [], "enabled": true, "next_fire_at": null, "last_fire_at": null,
    "created_at": "2024-05-01T00:00:00Z", "updated_at": "2024-05-01T00:00:00Z"})");
}

using testing::at;

// An empty string means the read succeeded, so an unexpected success shows up as a mismatch
// against the expected message.
std::string read_error(const Json& job) {
  try {
    (void)read_job(job);
  } catch (const JobFormatError& e) {
    return e.display();
  }
  return "";
}

struct ErrorCase {
  const char* name;
  std::function<void(Json&)> edit;
  const char* message;
};

TEST(JobJson, ReadingFailsWithTheFirstBrokenRule) {
  // Messages are compared exactly; traced: with id and name both missing, id is reported; a wrong
  // enabled value wins over a missing id; in the array forms, too few values report the shortfall,
  // while a bad value is reported before the length is checked.
  const std::vector<ErrorCase> cases = {
      {"type Cron", [](Json& j) { j["trigger"]["type"] = "Cron"; },
       "unknown variant `Cron`, expected one of `cron`, `interval`, `file_watch`, `webhook`, `git_push`, `db_poll`, "
       "`proactive`"},
      {"type 3", [](Json& j) { j["trigger"]["type"] = 3; }, "invalid type: integer `3`, expected variant identifier"},
      {"no sinks", [](Json& j) { j.erase("sinks"); }, "missing field `sinks`"},
      {"no retry policy", [](Json& j) { j.erase("retry_policy"); }, "missing field `retry_policy`"},
      {"no id nor name",
       [](Json& j) {
         j.erase("id");
         j.erase("name");
       },
       "missing field `id`"},
      {"no payload", [](Json& j) { j.erase("payload"); }, "missing field `payload`"},
      {"no trigger type", [](Json& j) { j["trigger"] = Json::object({{"expr", "* * * * * *"}}); },
       "missing field `type`"},
      {"cron without expr", [](Json& j) { j["trigger"] = Json::object({{"type", "cron"}}); },
       "missing field `expr`"},
      {"secs -5", [](Json& j) { j["trigger"] = types::parse_json(R"({"type":"interval","secs":-5})"); },
       "invalid value: integer `-5`, expected u64"},
      {"secs 1e3", [](Json& j) { j["trigger"] = types::parse_json(R"({"type":"interval","secs":1e3})"); },
       "invalid type: floating point `1000.0`, expected u64"},
      {"secs 60.5", [](Json& j) { j["trigger"] = types::parse_json(R"({"type":"interval","secs":60.5})"); },
       "invalid type: floating point `60.5`, expected u64"},
      {"secs \"60\"", [](Json& j) { j["trigger"] = types::parse_json(R"({"type":"interval","secs":"60"})"); },
       "invalid type: string \"60\", expected u64"},
      {"max_attempts 2^32", [](Json& j) { j["retry_policy"]["max_attempts"] = 4294967296ull; },
       "invalid value: integer `4294967296`, expected u32"},
      {"max_attempts -1", [](Json& j) { j["retry_policy"]["max_attempts"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"multiplier text", [](Json& j) { j["retry_policy"]["multiplier"] = "2"; },
       "invalid type: string \"2\", expected f64"},
      {"enabled 1", [](Json& j) { j["enabled"] = 1; }, "invalid type: integer `1`, expected a boolean"},
      {"name null", [](Json& j) { j["name"] = nullptr; }, "invalid type: null, expected a string"},
      {"description 5", [](Json& j) { j["description"] = 5; }, "invalid type: integer `5`, expected a string"},
      {"sinks not a list", [](Json& j) { j["sinks"] = "inbox:owner"; },
       "invalid type: string \"inbox:owner\", expected a sequence"},
      {"sinks entry 1", [](Json& j) { j["sinks"] = Json::array({"a", 1}); },
       "invalid type: integer `1`, expected a string"},
      {"created_at a word", [](Json& j) { j["created_at"] = "yesterday"; }, "input contains invalid characters"},
      {"created_at 5", [](Json& j) { j["created_at"] = 5; },
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"next_fire_at 30 February", [](Json& j) { j["next_fire_at"] = "2024-02-30T00:00:00Z"; },
       "input is out of range"},
      {"bad value before missing field",
       [](Json& j) {
         j.erase("id");
         j["enabled"] = "yes";
       },
       "invalid type: string \"yes\", expected a boolean"},
      {"values read in key order",
       [](Json& j) {
         // Rebuilds the object with enabled placed first and makes name invalid too; enabled is
         // the error expected.
         Json k = Json::object();
         k["enabled"] = 1;
         for (auto& [key, v] : j.items()) {
           if (key != "enabled") k[key] = v;
         }
         k["name"] = 2;
         j = k;
       },
       "invalid type: integer `1`, expected a boolean"},
      {"job as integer", [](Json& j) { j = 5; }, "invalid type: integer `5`, expected struct ScheduledJob"},
      {"trigger as string", [](Json& j) { j["trigger"] = "cron"; },
       "invalid type: string \"cron\", expected internally tagged enum Trigger"},
      {"retry policy as bool", [](Json& j) { j["retry_policy"] = true; },
       "invalid type: boolean `true`, expected struct RetryPolicy"},
      {"trigger []", [](Json& j) { j["trigger"] = Json::array(); }, "missing field `type`"},
      {"trigger [git_push, x]", [](Json& j) { j["trigger"] = Json::array({"git_push", "x"}); },
       "invalid length 1, expected struct variant Trigger::GitPush with 2 elements"},
      {"trigger [cron]", [](Json& j) { j["trigger"] = Json::array({"cron"}); },
       "invalid length 0, expected struct variant Trigger::Cron with 1 element"},
      {"trigger [cron, a, b]", [](Json& j) { j["trigger"] = Json::array({"cron", "a", "b"}); },
       "invalid length 2, expected 1 element in sequence"},
      {"trigger [proactive, p, 1, 2]", [](Json& j) { j["trigger"] = Json::array({"proactive", "p", 1, 2}); },
       "invalid length 3, expected 2 elements in sequence"},
      {"trigger [7, 60]", [](Json& j) { j["trigger"] = Json::array({7, 60}); },
       "invalid type: integer `7`, expected variant identifier"},
      {"retry policy of 3 values", [](Json& j) { j["retry_policy"] = Json::array({3, 30, 2.0}); },
       "invalid length 3, expected struct RetryPolicy with 4 elements"},
      {"retry policy of 5 values", [](Json& j) { j["retry_policy"] = Json::array({3, 30, 2.0, 60, 1}); },
       "invalid length 5, expected fewer elements in array"},
      {"retry policy array, bad second value", [](Json& j) { j["retry_policy"] = Json::array({3, -30}); },
       "invalid value: integer `-30`, expected u64"},
  };
  for (const auto& c : cases) {
    Json job = base_job();
    c.edit(job);
    EXPECT_EQ(read_error(job), c.message) << c.name;
  }
}

TEST(JobJson, LenientShapesReadAsTheSameJob) {
  const ScheduledJob base = read_job(base_job());
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
  };
  // Each edit must read as exactly the base job: unknown keys are ignored, the type tag may come
  // last, trigger and retry policy may be positional arrays, and an integer multiplier is
  // accepted.
  const std::vector<Case> same = {
      {"extra keys at every level",
       [](Json& j) {
         j["trigger"]["timezone"] = "Europe/Paris";
         j["retry_policy"]["jitter"] = true;
         j["owner"] = Json::object({{"x", 1}});
       }},
      {"type last", [](Json& j) { j["trigger"] = types::parse_json(R"({"expr":"0 0 8 * * *","type":"cron"})"); }},
      {"trigger as array", [](Json& j) { j["trigger"] = Json::array({"cron", "0 0 8 * * *"}); }},
      {"retry policy as array", [](Json& j) { j["retry_policy"] = Json::array({3, 30, 2, 3600}); }},
      {"multiplier as integer", [](Json& j) { j["retry_policy"]["multiplier"] = 2; }},
      {"absent optionals",
       [](Json& j) {
         j.erase("next_fire_at");
         j.erase("last_fire_at");
       }},
  };
  for (const auto& c : same) {
    Json job = base_job();
    c.edit(job);
    EXPECT_EQ(read_job(job), base) << c.name;
  }

  Json no_description = base_job();
  no_description.erase("description");
  EXPECT_EQ(read_job(no_description).description, std::nullopt);
  Json null_description = base_job();
  null_description["description"] = nullptr;
  EXPECT_EQ(read_job(null_description).description, std::nullopt);

  // The parser keeps the last of two repeated keys, so the name read is "second".
  auto repeated = types::parse_json(R"({"id":"a","name":"first","name":"second"})");
  Json job = base_job();
  job["name"] = repeated["name"];
  EXPECT_EQ(read_job(job).name, "second");

  Json string_payload = base_job();
  string_payload["payload"] = "hello";
  // The payload accepts any JSON value, including a plain string.
  EXPECT_EQ(read_job(string_payload).payload, Json("hello"));

  Json interval = base_job();
  interval["trigger"] = Json::array({"interval", 60});
  EXPECT_EQ(read_job(interval).trigger, Trigger(Trigger::Interval{60}));

  Json zero_attempts = base_job();
  zero_attempts["retry_policy"]["max_attempts"] = 0;
  // Zero attempts is accepted as is; no lower bound is applied.
  EXPECT_EQ(read_job(zero_attempts).retry_policy.max_attempts, 0u);

  Json offset = base_job();
  offset["next_fire_at"] = "2024-05-01 16:00:00+08:00";
  // Traced: 16:00 at +08:00 is 08:00 UTC, the same instant as the `at` value.
  EXPECT_EQ(read_job(offset).next_fire_at, at(2024, 5, 1, 8));
}

TEST(JobJson, JobAsArrayOfTwelveValues) {
  Json obj = base_job();
  Json arr = Json::array();
  // Values are taken in the object's iteration order, which must match the struct's field order
  // for the array form to read the same job.
  for (auto& [k, v] : obj.items()) arr.push_back(v);
  ASSERT_EQ(arr.size(), 12u);
  EXPECT_EQ(read_job(arr), read_job(obj));

  Json short_arr = arr;
  short_arr.erase(short_arr.size() - 1);
  // One value short reports the length read against twelve; one extra is reported as too many.
  EXPECT_EQ(read_error(short_arr), "invalid length 11, expected struct ScheduledJob with 12 elements");
  Json long_arr = arr;
  long_arr.push_back(1);
  EXPECT_EQ(read_error(long_arr), "invalid length 13, expected fewer elements in array");
}

TEST(JobJson, TimestampTexts) {
  struct Case {
    const char* text;
    std::optional<types::Timestamp> instant;
    const char* message;
  };
  // Accepted: lowercase t and z, a space instead of T, a "UTC" suffix, spaces before separators
  // and at the end; fractions beyond nine digits are cut to nanoseconds (.1234567899 gives
  // 123456789). Rejected: leading spaces, a space after a hyphen, other zone names, dates outside
  // years 1 to 9999 after applying the offset, and second 60, which has its own message.
  const std::vector<Case> cases = {
      {"2024-05-01T08:00:00Z", at(2024, 5, 1, 8), ""},
      {"2024-05-01t08:00:00z", at(2024, 5, 1, 8), ""},
      {"2024-05-01 16:00:00+08:00", at(2024, 5, 1, 8), ""},
      {"2024-05-01T08:00:00-01:30", at(2024, 5, 1, 9, 30), ""},
      {"2024-05-01T08:00:00 UTC", at(2024, 5, 1, 8), ""},
      {"2024-05-01T08:00:00utc", at(2024, 5, 1, 8), ""},
      {"2024 -05 -01T08 :00 :00 +02 :00  ", at(2024, 5, 1, 6), ""},
      {"2024-05-01T08:00:00.5 Z", at(2024, 5, 1, 8, 0, 0, 500000000), ""},
      {"2024-05-01T08:00:00.1234567899Z", at(2024, 5, 1, 8, 0, 0, 123456789), ""},
      {"9999-12-31T23:59:59Z", at(9999, 12, 31, 23, 59, 59), ""},
      {"yesterday", std::nullopt, "input contains invalid characters"},
      {" 2024-05-01T08:00:00Z", std::nullopt, "input contains invalid characters"},
      {"2024- 05-01T08:00:00Z", std::nullopt, "input contains invalid characters"},
      {"2024-05-01X08:00:00Z", std::nullopt, "input contains invalid characters"},
      {"2024-05-01T08:00:00.Z", std::nullopt, "input contains invalid characters"},
      {"2024-05-01T08:00:00 EST", std::nullopt, "input contains invalid characters"},
      {"2024-05-01", std::nullopt, "premature end of input"},
      {"2024-05-01T08:00", std::nullopt, "premature end of input"},
      {"2024-05-01T08:00:00", std::nullopt, "premature end of input"},
      {"2024-05-01T08:00:00+08", std::nullopt, "premature end of input"},
      {"2024-05-01T08:00:00Z x", std::nullopt, "trailing input"},
      {"2024-05-01T08:00:00+08:00:00", std::nullopt, "trailing input"},
      {"2024-13-01T00:00:00Z", std::nullopt, "input is out of range"},
      {"2023-02-29T00:00:00Z", std::nullopt, "input is out of range"},
      {"2024-05-01T24:00:00Z", std::nullopt, "input is out of range"},
      {"2024-05-01T08:00:00+24:00", std::nullopt, "input is out of range"},
      {"0000-01-01T00:00:00Z", std::nullopt, "input is out of range"},
      {"0001-01-01T00:00:00+01:00", std::nullopt, "input is out of range"},
      {"9999-12-31T23:59:59-00:01", std::nullopt, "input is out of range"},
      {"2024-05-01T08:00:60Z", std::nullopt, "no possible date and time matching input"},
  };
  for (const auto& c : cases) {
    if (c.instant) {
      EXPECT_EQ(read_job_timestamp(c.text), *c.instant) << c.text;
      continue;
    }
    try {
      (void)read_job_timestamp(c.text);
      ADD_FAILURE() << c.text << " was read";
    } catch (const JobFormatError& e) {
      EXPECT_EQ(e.display(), c.message) << c.text;
    }
  }
}

TEST(JobJson, WrittenFormsAndTheirOrder) {
  EXPECT_EQ(types::to_json_text(write_trigger(Trigger::GitPush{"https://g/r.git", "main"})),
            R"({"type":"git_push","repo_url":"https://g/r.git","branch":"main"})");
  EXPECT_EQ(types::to_json_text(write_trigger(Trigger::Proactive{"disk full?", 300})),
            R"({"type":"proactive","check_prompt":"disk full?","interval_secs":300})");
  // The multiplier read as the integer 2 is written back as a float.
  RetryPolicy p = read_retry_policy(types::parse_json(
      R"({"max_backoff_secs":60,"multiplier":2,"initial_backoff_secs":5,"max_attempts":3})"));
  // The integer multiplier 2 read earlier comes back out as 2.0, and the keys are written in field
  // order whatever order they were read in.
  EXPECT_EQ(types::to_json_text(write_retry_policy(p)),
            R"({"max_attempts":3,"initial_backoff_secs":5,"multiplier":2.0,"max_backoff_secs":60})");
  EXPECT_EQ(types::to_json_text(write_sinks({"feishu:chat-x", "inbox:owner"})), R"(["feishu:chat-x","inbox:owner"])");
}

TEST(JobJson, WhatIsWrittenReadsBackTheSame) {
  // A fixed seed keeps the 500 rounds the same on every run.
  std::mt19937_64 rng(51);
  auto text = [&] {
    // The pool includes an empty string, whitespace, and quote, backslash, newline and non-ASCII
    // text, to exercise escaping.
    static const char* pool[] = {"", " ", "a", "0 0 8 * * *", "/data/in", "é\"\\\n", "https://x/y.git"};
    return std::string(pool[rng() % 7]);
  };
  // Half the numbers are the extremes 0 and u64 max, to check that large values survive the trip
  // through text.
  auto number = [&]() -> uint64_t {
    switch (rng() % 4) {
      case 0: return 0;
      case 1: return std::numeric_limits<uint64_t>::max();
      default: return rng();
    }
  };
  for (int i = 0; i < 500; ++i) {
    std::vector<Trigger> triggers = {Trigger::Cron{text()},       Trigger::Interval{number()},
                                     Trigger::FileWatch{text()},  Trigger::Webhook{text()},
                                     Trigger::GitPush{text(), text()}, Trigger::DbPoll{text()},
                                     Trigger::Proactive{text(), number()}};
    for (const auto& t : triggers) {
      // Through text, as the store keeps it.
      EXPECT_EQ(read_trigger(types::parse_json(types::to_json_text(write_trigger(t)))), t);
    }
    // Multipliers cover zero, a fraction, a huge value, a negative value and a random non-integer,
    // each of which must come back equal.
    double multipliers[] = {0.0, 2.0, 0.5, 1e300, -3.25, static_cast<double>(rng()) / 7.0};
    RetryPolicy p{static_cast<uint32_t>(rng()), number(), multipliers[rng() % 6], number()};
    EXPECT_EQ(read_retry_policy(types::parse_json(types::to_json_text(write_retry_policy(p)))), p);
  }
}

}  // namespace
}  // namespace kestrune::scheduler
