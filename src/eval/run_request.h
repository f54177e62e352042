// The body of a request to run an evaluation suite on the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::eval {

struct RunEvalRequest {
  std::string suite_name;
  std::optional<std::string> cases_dir;
  bool operator==(const RunEvalRequest&) const = default;
};

// Reads an object {"suite_name": "...", "cases_dir": "..." | null} (other
// members skipped, repeated ones refused) or the positional array
// ["suite_name", cases_dir?]. Values are not checked here. Throws
// types::JsonError, e.g. "missing field `suite_name`" or
// "invalid length 0, expected struct RunEvalRequest with 2 elements".
RunEvalRequest parse_run_eval_request(std::string_view body);

// The session id of {"session_id": "..."} (other members skipped) or
// ["..."]. Throws types::JsonError, e.g.
// "invalid length 0, expected struct CaseFromSessionRequest with 1 element".
std::string parse_case_from_session_request(std::string_view body);

}  // namespace kestrune::eval
