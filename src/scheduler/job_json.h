// The JSON forms of jobs, triggers, retry policies and sink lists.
//
// Readers take a parsed JSON value (types::parse_json keeps a repeated key at
// its first position with its last value) and give the record or throw
// JobFormatError, whose text is one line without a position:
//
//   * objects: keys matched exactly, in any order; unknown keys dropped at
//     every level; values read in key order, the first bad value ends the
//     read; then the first absent required field, in declaration order, is
//     "missing field `name`";
//   * arrays: a record may be given as its field values in declaration order
//     (a trigger as its "type" followed by its fields), with the length
//     messages "invalid length N, expected ...";
//   * value messages: "invalid type: <found>, expected <what>" and
//     "invalid value: <found>, expected u32|u64" (types::describe_json_value
//     names what was found);
//   * a trigger object's "type" is read first wherever it stands.
//
// Writers give the stored forms: a trigger as "type" followed by its fields
// in declaration order; a retry policy with its four keys in declaration
// order and the multiplier always a float. Reading what a writer wrote gives
// the same record.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "scheduler/job.h"
#include "types/error.h"
#include "types/json.h"

namespace kestrune::scheduler {

class JobFormatError : public types::Error {
 public:
  explicit JobFormatError(std::string message);
  types::Diag diagnostic() const override;
};

ScheduledJob read_job(const types::Json& value);
Trigger read_trigger(const types::Json& value);
RetryPolicy read_retry_policy(const types::Json& value);
std::vector<std::string> read_sinks(const types::Json& value);

types::Json write_trigger(const Trigger& trigger);
types::Json write_retry_policy(const RetryPolicy& policy);
types::Json write_sinks(const std::vector<std::string>& sinks);
// A whole job: its fields in declaration order, absent texts and instants as
// null, instants as RFC 3339 UTC text ending "Z" with a fraction only when
// it is not zero. read_job gives the same job back.
types::Json write_job(const ScheduledJob& job);

// Reads a job's date-time text: RFC 3339 with "T", "t" or one blank between
// date and time, seconds required, fraction kept to the nanosecond (further
// digits dropped), "Z", "z", "UTC" in any case or ±HH:MM. White space may
// stand before each hyphen and colon, after the seconds, before the offset
// and after the whole text. Converted to UTC. Throws JobFormatError with one
// of "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range" (a field, a date or an instant
// outside its range) or "no possible date and time matching input" (a leap
// second, which the instant type cannot hold).
types::Timestamp read_job_timestamp(std::string_view text);

}  // namespace kestrune::scheduler
