/*
 * Parses the JSON bodies of the run-suite request and the case-from-session request with a
 * streaming JsonCursor. Each body may be an object with named members or a positional array. The
 * first character picks the form. Type errors are reported at the offset where the offending value
 * starts, and each parse ends with finish on the cursor.
 */
#include "eval/run_request.h"

#include "types/json.h"

namespace kestrune::eval {

namespace {

constexpr std::string_view kRecord = "struct RunEvalRequest";
constexpr std::string_view kPositional = "struct RunEvalRequest with 2 elements";

// Reads any value and then requires a string. The offset is taken before the read, so the error
// points at the start of the value.
std::string read_text(types::JsonCursor& in) {
  size_t at = in.offset();
  types::Json v = in.read_value();
  if (!v.is_string()) in.fail_data_at(at, types::invalid_type_message(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> read_optional_text(types::JsonCursor& in) {
  // Only a value starting with 'n' can be null. Anything else goes straight to read_text, so a
  // number or an object gets the "a string" type error there.
  if (in.peek() == 'n') {
    size_t at = in.offset();
    types::Json v = in.read_value();
    if (v.is_null()) return std::nullopt;
    in.fail_data_at(at, types::invalid_type_message(v, "a string"));
  }
  return read_text(in);
}

}  // namespace

RunEvalRequest parse_run_eval_request(std::string_view body) {
  types::JsonCursor in(body);
  RunEvalRequest request;
  char first = in.peek();
  if (first == '{') {
    bool have_suite = false;
    bool have_dir = false;
    // Unknown keys are skipped. A second suite_name or cases_dir is refused instead of overwriting
    // the first.
    in.read_members(kRecord, [&](const std::string& key) {
      if (key == "suite_name") {
        if (have_suite) in.fail_data("duplicate field `suite_name`");
        request.suite_name = read_text(in);
        have_suite = true;
      } else if (key == "cases_dir") {
        if (have_dir) in.fail_data("duplicate field `cases_dir`");
        // A null cases_dir leaves the field unset.
        request.cases_dir = read_optional_text(in);
        have_dir = true;
      } else {
        in.skip_value();
      }
    });
    if (!have_suite) in.fail_data("missing field `suite_name`");
  } else if (first == '[') {
    // In the positional form, element 0 is the suite name and element 1 is the optional directory.
    // Further elements are skipped but still counted, so three elements fail the length check, and
    // an empty array reports length 0.
    size_t count = 0;
    in.read_elements(kRecord, [&] {
      if (count == 0) {
        request.suite_name = read_text(in);
      } else if (count == 1) {
        request.cases_dir = read_optional_text(in);
      } else {
        in.skip_value();
      }
      ++count;
    });
    if (count == 0 || count > 2) {
      in.fail_data("invalid length " + std::to_string(count) + ", expected " + std::string(kPositional));
    }
  } else {
    size_t at = in.offset();
    types::Json v = in.read_value();
    // The body is neither an object nor an array; the value is read so that its type can be named
    // at its offset.
    in.fail_data_at(at, types::invalid_type_message(v, kRecord));
  }
  in.finish();
  return request;
}

std::string parse_case_from_session_request(std::string_view body) {
  constexpr std::string_view kName = "struct CaseFromSessionRequest";
  types::JsonCursor in(body);
  std::optional<std::string> session_id;
  char first = in.peek();
  if (first == '{') {
    in.read_members(kName, [&](const std::string& key) {
      if (key == "session_id") {
        if (session_id) in.fail_data("duplicate field `session_id`");
        session_id = read_text(in);
      } else {
        in.skip_value();
      }
    });
    if (!session_id) in.fail_data("missing field `session_id`");
  } else if (first == '[') {
    size_t count = 0;
    in.read_elements(kName, [&] {
      if (count == 0) {
        session_id = read_text(in);
      } else {
        in.skip_value();
      }
      ++count;
    });
    // Exactly one element is accepted; extra elements are skipped while counting and then refused.
    if (count != 1) in.fail_data("invalid length " + std::to_string(count) + ", expected " + std::string(kName) + " with 1 element");
  } else {
    size_t at = in.offset();
    types::Json v = in.read_value();
    in.fail_data_at(at, types::invalid_type_message(v, kName));
  }
  in.finish();
  // session_id is set on every path that reaches here, because a missing field or a wrong length
  // has already failed.
  return *session_id;
}

}  // namespace kestrune::eval
