// ApiError: the one error of the HTTP handlers, and its conversion into a
// response.
//
// Handlers throw it; the router converts it with into_response. The body is
// always {"code": ..., "message": ...}. The three 500 kinds (Internal,
// Storage, Agent) never show their cause to the client: it goes to one ERROR
// event (target kestrune_api::error) instead. Which errors other than
// ApiError a router answers as Storage or Agent is its ErrorMapper's choice
// (the API's is in api/error_mapping.h).
//
// When a kind or its status changes, update the table in error.cpp and the
// error mappings of the services and routes (their *_error_to_api_error).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "types/error.h"
#include "web/http_types.h"

namespace kestrune::web {

enum class BearerErrorCode { InvalidRequest, InvalidToken, InsufficientScope };

// "invalid_request", "invalid_token", "insufficient_scope".
std::string_view to_string(BearerErrorCode code);

struct BearerChallenge {
  std::string realm;
  std::optional<BearerErrorCode> error;
  std::optional<std::string> error_description;
};

// The WWW-Authenticate value of a Bearer challenge:
//   Bearer realm="r", error="invalid_token", error_description="d"
// with '"' and '\' in the description escaped by a backslash. Nothing when
// the value would hold a control byte (below 0x20 but tab, or 0x7F).
std::optional<std::string> bearer_challenge_header(const BearerChallenge& challenge);

class ApiError : public types::Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind {
    NotFound,
    NotFoundDetail,
    Unauthorized,
    BadRequest,
    InvalidRequest,
    Conflict,
    Unprocessable,
    ServiceUnavailable,
    PayloadTooLarge,
    BadGateway,
    GatewayTimeout,
    Internal,
    Storage,
    Agent,
  };

  static ApiError not_found();
  static ApiError not_found_detail(std::string text);
  static ApiError unauthorized(BearerChallenge challenge);
  static ApiError bad_request(std::string text);
  static ApiError invalid_request(std::string text);
  static ApiError conflict(std::string text);
  static ApiError unprocessable(std::string text);
  static ApiError service_unavailable(std::string text);
  static ApiError payload_too_large(std::string text);
  static ApiError bad_gateway(std::string text);
  static ApiError gateway_timeout(std::string text);
  // Any error; its display text (and its causes) go to the log only.
  static ApiError internal(std::exception_ptr error);
  static ApiError internal(std::string message);
  // Internal, Storage or Agent around `cause`: the display text is the
  // kind's prefix ("storage: ") and `cause_text`; the client reads the kind's
  // fixed text, the cause goes to the log when the error is written.
  // REQUIRES: kind is Internal, Storage or Agent.
  static ApiError wrapping(Kind kind, std::string cause_text, std::exception_ptr cause);

  Kind kind() const noexcept { return kind_; }
  // The payload text of the text kinds; empty otherwise.
  const std::string& text() const noexcept { return text_; }
  // Kind::Unauthorized only.
  const BearerChallenge& challenge() const { return *challenge_; }
  // Internal, Storage and Agent: the wrapped error (also cause()).
  const std::exception_ptr& wrapped() const noexcept { return cause_; }

  uint16_t status() const noexcept;
  // "not_found", "bad_request", ...
  std::string_view code() const noexcept;
  // What the client reads: the display text, or the fixed text of the three
  // 500 kinds.
  std::string client_message() const;

  types::Diag diagnostic() const override;

 private:
  ApiError(Kind kind, std::string display, std::string text, std::exception_ptr cause = nullptr);
  Kind kind_;
  std::string text_;
  std::optional<BearerChallenge> challenge_;
};

// Status, {"code","message"} body (content type application/json) and, for
// Unauthorized, the Bearer challenge header. Logs one ERROR event for the
// 500 kinds: "internal api error", "storage error in api" or "agent error in
// api", field `err` with the wrapped error's diagnostic form.
Response into_response(const ApiError& error);

// Maps an error a handler let escape to the ApiError it is answered with;
// nothing leaves it to the frame (answered as Internal). A router is built
// with one (Router(ErrorMapper)).
using ErrorMapper = std::optional<ApiError> (*)(const std::exception_ptr& error);

// The response for any exception a handler let escape: ApiError as above,
// the extractor refusals of web/extract.h as their plain-text answers, then
// what `mapper` maps, anything else as ApiError::internal. Cancellation is
// rethrown.
Response response_for_exception(const std::exception_ptr& error, ErrorMapper mapper = nullptr);

}  // namespace kestrune::web
