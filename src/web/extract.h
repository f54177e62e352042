// Request readers for handlers: path captures, query strings, whole bodies.
//
// Their refusals are Rejection errors: plain-text answers made before the
// handler does any work (400, 413, 415, 422), not the JSON error body of
// ApiError. Handlers call the readers first, then do their work.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/error.h"
#include "types/json.h"
#include "web/http_types.h"

namespace kestrune::web {

// A refused request: status and plain-text body.
class Rejection : public types::Error {
 public:
  Rejection(uint16_t status, std::string text);
  uint16_t status() const noexcept { return status_; }
  Response response() const;
  types::Diag diagnostic() const override;

 private:
  uint16_t status_;
};

// The default limit of whole-body reads (2 MiB).
inline constexpr size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// The named path capture, percent-decoded. 400 when the decoded bytes are
// not UTF-8. REQUIRES: the route's pattern has a capture of this name.
std::string path_param(const Request& request, std::string_view name);

// The named path capture as a UUID in any standard text form
// (types::parse_uuid_text); 400 "Invalid URL: UUID parsing failed: <why>"
// otherwise.
std::array<uint8_t, 16> uuid_path_param(const Request& request, std::string_view name);

// Percent-decodes `s` ("%41" -> "A"; a "%" not followed by two hex digits
// stays as it is). With `plus_is_space`, "+" becomes a blank (forms).
std::string percent_decode(std::string_view s, bool plus_is_space = false);

// How a JSON body treats a key repeated within one object.
enum class RepeatedKeys {
  Refuse,    // 422 "... duplicate field `k`": typed request records
  LastWins,  // the last value, at the first position: bodies that may be any JSON value
};

// The body as JSON: 413 when it exceeded the route's limit, 415 without a
// JSON content type ("application/json" or "application/<x>+json"), 400 when
// it is not JSON, 422 when an object repeats a key (unless `repeated` says
// the last one wins).
types::Json read_json_body(const Request& request, RepeatedKeys repeated = RepeatedKeys::Refuse);

// 415 ("Expected request with `Content-Type: application/json`") unless the
// request declares a JSON content type; for handlers that read the body as
// JSON their own way.
void require_json_content_type(const Request& request);

// The body as text: 413 over the limit, 400 when not UTF-8.
std::string read_text_body(const Request& request);

// The refusal of a JSON body of the wrong shape (422, "Failed to deserialize
// the JSON body into the target type: <message>").
[[noreturn]] void reject_json_shape(std::string message);

// Reads the members of one JSON object body for a request record. Unknown
// members are ignored; every refusal is reject_json_shape.
class JsonBodyFields {
 public:
  // 422 "invalid type: ..., expected struct <record>" when `body` is not an
  // object.
  JsonBodyFields(const types::Json& body, std::string_view record);

  // Absent or null: nothing. Another type: 422.
  std::optional<std::string> optional_text(std::string_view key) const;
  // Absent: nothing. Null or another type: 422.
  std::optional<std::string> text_if_present(std::string_view key) const;
  // Absent: 422 "missing field `key`"; null or another type: 422.
  std::string required_text(std::string_view key) const;
  // Absent or null: nothing. Not an integer in range: 422.
  std::optional<int64_t> optional_i64(std::string_view key) const;
  std::optional<bool> optional_bool(std::string_view key) const;
  // Absent or null: nothing. Not an integer in the 32-bit range: 422.
  std::optional<int32_t> optional_i32(std::string_view key) const;
  // Absent or null: nothing. Not a number: 422 (integers read as floats).
  std::optional<double> optional_f64(std::string_view key) const;
  // Absent or null: nothing. Not an array of strings: 422.
  std::optional<std::vector<std::string>> optional_strings(std::string_view key) const;
  // The raw member, when present.
  const types::Json* member(std::string_view key) const;

 private:
  const types::Json& body_;
};

// A query string read the way forms are: pairs split at "&" and "=", "+" as
// a blank, percent-decoded. Readers refuse (400, "Failed to deserialize query
// string: ...") a repeated known key or a value that does not parse; unknown
// keys are ignored.
class QueryParams {
 public:
  explicit QueryParams(std::string_view raw);

  std::optional<std::string> text(std::string_view key) const;
  std::optional<int64_t> i64(std::string_view key) const;
  std::optional<uint64_t> u64(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  const std::string* single(std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

[[noreturn]] void reject_query(std::string message);

}  // namespace kestrune::web
