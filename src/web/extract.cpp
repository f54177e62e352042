/*
 * Holds the request readers that handlers call before doing any work. Every refusal is thrown as a
 * Rejection, which carries a status and a plain-text body that Rejection::response renders. Path
 * captures and query pairs both go through percent_decode. Whole-body reads first check the
 * content type, then the size flag, then the parse. JsonBodyFields keeps a reference to an already
 * parsed body, so that body must outlive it. QueryParams decodes every pair up front, and its
 * readers refuse a repeated key only when that key is asked for.
 */
#include "web/extract.h"

#include <charconv>

#include "types/ids.h"
#include "types/utf8.h"

namespace kestrune::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowercases only ASCII letters, leaving other bytes unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// application/json, application/<x>+json, with any parameters.
bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  std::string mime = ascii_lower(trim_blanks(value.substr(0, semi)));
  if (mime.rfind("application/", 0) != 0) return false;
  // 12 is the length of "application/", which the check above guarantees is present.
  std::string_view sub = std::string_view(mime).substr(12);
  if (sub == "json") return true;
  // A size over 5 rejects a bare "+json" with nothing before the plus.
  return sub.size() > 5 && sub.substr(sub.size() - 5) == "+json";
}

void check_body_size(const Request& request) {
  // The flag is set by whatever buffered the body; here it only turns into a 413.
  if (request.body_too_large) {
    throw Rejection(413, "Failed to buffer the request body: length limit exceeded");
  }
}

template <typename T>
T parse_integer(const std::string& value) {
  std::string_view digits = value;
  // One leading "+" is accepted, as in "+5", because from_chars would refuse it.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) reject_query("cannot parse integer from empty string");
  T out{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // The sign decides the message: "-99999999999999999999" as int64_t is "too small", while the
    // same digits without the sign are "too large".
    reject_query(digits.front() == '-' ? "number too small to fit in target type"
                                       : "number too large to fit in target type");
  }
  // Trailing characters also count as an invalid digit: "12a" parses 12, but end stops before "a".
  if (ec != std::errc() || end != digits.data() + digits.size()) reject_query("invalid digit found in string");
  return out;
}

}  // namespace

Rejection::Rejection(uint16_t status, std::string text) : types::Error(std::move(text)), status_(status) {}

Response Rejection::response() const { return Response::text(status_, display()); }

types::Diag Rejection::diagnostic() const {
  return types::Diag::record("Rejection",
                             {{"status", types::Diag::uinteger(status_)}, {"text", types::Diag::text(display())}});
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A "%" followed by fewer than two characters, or by non-hex ones as in "%zz", is copied as it
    // is.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        // Skipping the plus check here keeps "%2B" as "+" even in form mode. Only a literal "+"
        // becomes a blank.
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

std::string path_param(const Request& request, std::string_view name) {
  for (const auto& [key, raw] : request.captures) {
    if (key != name) continue;
    // Decoding comes before the UTF-8 check, so "%FF" is refused even though the raw capture is
    // ASCII.
    std::string decoded = percent_decode(raw);
    if (!types::is_valid_utf8(decoded)) {
      throw Rejection(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`");
    }
    return decoded;
  }
  // A name the route does not capture is a mismatch between route and handler, not a client fault,
  // so the status is 500.
  throw Rejection(500, "No path parameter named `" + std::string(name) + "`");
}

std::array<uint8_t, 16> uuid_path_param(const Request& request, std::string_view name) {
  // Errors from path_param, such as 400 for invalid UTF-8, are thrown before the UUID is parsed.
  std::string text = path_param(request, name);
  std::string why;
  auto id = types::parse_uuid_text(text, why);
  if (!id) throw Rejection(400, "Invalid URL: UUID parsing failed: " + why);
  return *id;
}

void require_json_content_type(const Request& request) {
  auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    throw Rejection(415, "Expected request with `Content-Type: application/json`");
  }
}

types::Json read_json_body(const Request& request, RepeatedKeys repeated) {
  // The content type is checked first, so an oversized body with the wrong type gets 415, not 413.
  require_json_content_type(request);
  check_body_size(request);
  types::JsonReadOptions options;
  options.duplicates = repeated == RepeatedKeys::Refuse ? types::DuplicateKeys::Reject
                                                        : types::DuplicateKeys::KeepFirstPositionLastValue;
  try {
    return types::parse_json(request.body, options);
  } catch (const types::JsonError& e) {
    // Errors in the data category become 422 through reject_json_shape. Any other parse failure is
    // a 400.
    if (e.category() == types::JsonError::Category::Data) {
      reject_json_shape(e.display());
    }
    throw Rejection(400, "Failed to parse the request body as JSON: " + e.display());
  }
}

std::string read_text_body(const Request& request) {
  check_body_size(request);
  // The message names the index of the first bad byte, e.g. "from index 3".
  size_t bad = types::first_invalid_utf8(request.body);
  if (bad != std::string_view::npos) {
    throw Rejection(
        400, "Request body didn't contain valid UTF-8: invalid utf-8 sequence from index " + std::to_string(bad));
  }
  return request.body;
}

void reject_json_shape(std::string message) {
  throw Rejection(422, "Failed to deserialize the JSON body into the target type: " + message);
}

JsonBodyFields::JsonBodyFields(const types::Json& body, std::string_view record) : body_(body) {
  // Every field reader assumes body_ is an object, which this check ensures.
  if (!body.is_object()) {
    reject_json_shape(types::invalid_type_message(body, "struct " + std::string(record)));
  }
}

const types::Json* JsonBodyFields::member(std::string_view key) const {
  auto it = body_.find(key);
  return it == body_.end() ? nullptr : &*it;
}

std::optional<std::string> JsonBodyFields::optional_text(std::string_view key) const {
  const auto* v = member(key);
  // Null counts as absent here, unlike in text_if_present.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) reject_json_shape(types::invalid_type_message(*v, "a string"));
  return v->get<std::string>();
}

std::optional<std::string> JsonBodyFields::text_if_present(std::string_view key) const {
  const auto* v = member(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) reject_json_shape(types::invalid_type_message(*v, "a string"));
  return v->get<std::string>();
}

std::string JsonBodyFields::required_text(std::string_view key) const {
  // The presence check gives a distinct "missing field" message. text_if_present then refuses null
  // or a non-string, so the dereference always holds a value.
  if (!member(key)) reject_json_shape("missing field `" + std::string(key) + "`");
  return *text_if_present(key);
}

std::optional<int64_t> JsonBodyFields::optional_i64(std::string_view key) const {
  const auto* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_integer()) {
    // Unsigned integers above INT64_MAX, e.g. 9223372036854775808, are refused with their value.
    // Fractional numbers such as 1.5 fail the integer test and are refused as an invalid type.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      reject_json_shape("invalid value: integer `" + std::to_string(v->get<uint64_t>()) + "`, expected i64");
    }
    return v->get<int64_t>();
  }
  reject_json_shape(types::invalid_type_message(*v, "i64"));
}

std::optional<bool> JsonBodyFields::optional_bool(std::string_view key) const {
  const auto* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) reject_json_shape(types::invalid_type_message(*v, "a boolean"));
  return v->get<bool>();
}

std::optional<int32_t> JsonBodyFields::optional_i32(std::string_view key) const {
  const auto* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number_integer()) reject_json_shape(types::invalid_type_message(*v, "i32"));
  // Unsigned values need only the upper bound. Example: 3000000000 is refused as "invalid value:
  // integer `3000000000`, expected i32", while -5 passes and is cast.
  if (v->is_number_unsigned() ? v->get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)
                              : (v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX)) {
    std::string number = v->is_number_unsigned() ? std::to_string(v->get<uint64_t>()) : std::to_string(v->get<int64_t>());
    reject_json_shape("invalid value: integer `" + number + "`, expected i32");
  }
  return static_cast<int32_t>(v->get<int64_t>());
}

std::optional<double> JsonBodyFields::optional_f64(std::string_view key) const {
  const auto* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  // Any number is accepted, so integers come back as doubles.
  if (!v->is_number()) reject_json_shape(types::invalid_type_message(*v, "f64"));
  return v->get<double>();
}

std::optional<std::vector<std::string>> JsonBodyFields::optional_strings(std::string_view key) const {
  const auto* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_array()) reject_json_shape(types::invalid_type_message(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // A single non-string element refuses the whole array.
    if (!item.is_string()) reject_json_shape(types::invalid_type_message(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

void reject_query(std::string message) { throw Rejection(400, "Failed to deserialize query string: " + message); }

QueryParams::QueryParams(std::string_view raw) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // With no "&" left, raw becomes empty and the loop ends after this piece.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pieces from "&&" or a trailing "&" are skipped. Example: "a=1&&b" gives ("a","1") and
    // ("b","").
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Bytes that are not UTF-8 after decoding are replaced, not refused, so query keys and values
    // never fail at this step.
    std::string key = types::lossy_utf8(percent_decode(piece.substr(0, eq), true));
    std::string value =
        eq == std::string_view::npos ? std::string() : types::lossy_utf8(percent_decode(piece.substr(eq + 1), true));
    pairs_.emplace_back(std::move(key), std::move(value));
  }
}

// The scan covers every pair, so a repeated key is refused even when its first value would parse.
// The returned pointer points into pairs_.
const std::string* QueryParams::single(std::string_view key) const {
  const std::string* found = nullptr;
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    if (found) reject_query("duplicate field `" + std::string(key) + "`");
    found = &v;
  }
  return found;
}

std::optional<std::string> QueryParams::text(std::string_view key) const {
  const auto* v = single(key);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<int64_t> QueryParams::i64(std::string_view key) const {
  const auto* v = single(key);
  if (!v) return std::nullopt;
  return parse_integer<int64_t>(*v);
}

std::optional<uint64_t> QueryParams::u64(std::string_view key) const {
  const auto* v = single(key);
  if (!v) return std::nullopt;
  return parse_integer<uint64_t>(*v);
}

std::optional<bool> QueryParams::boolean(std::string_view key) const {
  const auto* v = single(key);
  if (!v) return std::nullopt;
  // Only the exact lower-case words "true" and "false" are accepted; "True" and "1" are refused.
  if (*v == "true") return true;
  if (*v == "false") return false;
  reject_query("provided string was not `true` or `false`");
}

}  // namespace kestrune::web
