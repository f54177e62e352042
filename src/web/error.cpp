/*
 * Builds ApiError values and turns them, and anything else a handler throws, into HTTP responses.
 * Each kind's status, code, display prefix and diagnostic name come from one table, which is
 * indexed by the kind's enum value. The factories set the display text and the payload text;
 * unauthorized also keeps a BearerChallenge, which is rendered into a WWW-Authenticate value.
 * into_response logs the causes of the three 500 kinds and writes the {"code","message"} body.
 * response_for_exception is the catch-all: it rethrows cancellation first, then tries ApiError,
 * then Rejection, then the router's mapper, and finally falls back to internal.
 */
#include "web/error.h"

#include <array>

#include "async/awaitable.h"
#include "log/log.h"
#include "types/error_text.h"
#include "web/extract.h"

namespace kestrune::web {

namespace {

constexpr std::string_view kErrorTarget = "kestrune_api::error";

struct KindRow {
  uint16_t status;
  std::string_view code;
  // Empty for NotFound and NotFoundDetail, whose display text carries no prefix.
  std::string_view prefix;  // of the display text, before the payload
  std::string_view name;    // in the diagnostic form
};

// Indexed by ApiError::Kind.
constexpr std::array<KindRow, 14> kKinds{{
    {404, "not_found", "", "NotFound"},
    {404, "not_found", "", "NotFoundDetail"},
    {401, "unauthorized", "unauthorized: ", "Unauthorized"},
    {400, "bad_request", "bad request: ", "BadRequest"},
    {400, "invalid_request", "invalid request: ", "InvalidRequest"},
    {409, "conflict", "conflict: ", "Conflict"},
    {422, "unprocessable_entity", "unprocessable: ", "Unprocessable"},
    {503, "service_unavailable", "service unavailable: ", "ServiceUnavailable"},
    {413, "payload_too_large", "payload too large: ", "PayloadTooLarge"},
    {502, "bad_gateway", "bad gateway: ", "BadGateway"},
    {504, "gateway_timeout", "gateway timeout: ", "GatewayTimeout"},
    {500, "internal_error", "internal: ", "Internal"},
    {500, "storage_error", "storage: ", "Storage"},
    {500, "agent_error", "agent: ", "Agent"},
}};

// The row order must match the declaration order of ApiError::Kind, since the cast uses the enum
// value as the index.
const KindRow& kind_row(ApiError::Kind kind) { return kKinds[static_cast<size_t>(kind)]; }


bool is_header_safe(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string_view to_string(BearerErrorCode code) {
  switch (code) {
    case BearerErrorCode::InvalidRequest:
      return "invalid_request";
    case BearerErrorCode::InvalidToken:
      return "invalid_token";
    case BearerErrorCode::InsufficientScope:
      return "insufficient_scope";
  }
  // Reached only for a value outside the three enumerators.
  return "invalid_request";
}

std::optional<std::string> bearer_challenge_header(const BearerChallenge& challenge) {
  // Only the description is escaped. The whole value is checked afterwards instead of being
  // cleaned byte by byte.
  std::string value = "Bearer realm=\"" + challenge.realm + "\"";
  if (challenge.error) {
    value += ", error=\"";
    value += to_string(*challenge.error);
    value += "\"";
  }
  if (challenge.error_description) {
    value += ", error_description=\"";
    // Example: the description `bad "x"` becomes error_description="bad \"x\"".
    for (char c : *challenge.error_description) {
      if (c == '"' || c == '\\') value += '\\';
      value += c;
    }
    value += "\"";
  }
  // A control byte anywhere drops the header entirely, and into_response then sends the 401
  // without it.
  if (!is_header_safe(value)) return std::nullopt;
  return value;
}

ApiError::ApiError(Kind kind, std::string display, std::string text, std::exception_ptr cause)
    : types::Error(std::move(display), std::move(cause)), kind_(kind), text_(std::move(text)) {}

ApiError ApiError::not_found() { return ApiError(Kind::NotFound, "not found", ""); }

ApiError ApiError::not_found_detail(std::string text) {
  // The display text is the payload itself, with no prefix, so the client reads exactly `text`.
  std::string display = text;
  return ApiError(Kind::NotFoundDetail, std::move(display), std::move(text));
}

ApiError ApiError::unauthorized(BearerChallenge challenge) {
  // With no description, the display text is "unauthorized: unauthorized".
  std::string display = "unauthorized: " + challenge.error_description.value_or("unauthorized");
  ApiError e(Kind::Unauthorized, std::move(display), "");
  // The challenge is set only here, so challenge() and diagnostic() may dereference it only for
  // Kind::Unauthorized.
  e.challenge_ = std::move(challenge);
  return e;
}

// Defines each plain text kind: the display text is the table prefix followed by the payload, e.g.
// conflict("name taken") displays "conflict: name taken", and text() still returns "name taken".
#define KESTRUNE_WEB_TEXT_KIND(fn, K)                                   \
  ApiError ApiError::fn(std::string text) {                             \
    std::string display = std::string(kind_row(Kind::K).prefix) + text; \
    return ApiError(Kind::K, std::move(display), std::move(text));      \
  }
KESTRUNE_WEB_TEXT_KIND(bad_request, BadRequest)
KESTRUNE_WEB_TEXT_KIND(invalid_request, InvalidRequest)
KESTRUNE_WEB_TEXT_KIND(conflict, Conflict)
KESTRUNE_WEB_TEXT_KIND(unprocessable, Unprocessable)
KESTRUNE_WEB_TEXT_KIND(service_unavailable, ServiceUnavailable)
KESTRUNE_WEB_TEXT_KIND(payload_too_large, PayloadTooLarge)
KESTRUNE_WEB_TEXT_KIND(bad_gateway, BadGateway)
KESTRUNE_WEB_TEXT_KIND(gateway_timeout, GatewayTimeout)
#undef KESTRUNE_WEB_TEXT_KIND

ApiError ApiError::internal(std::exception_ptr error) {
  // The display text uses the first message of the cause chain, or "unknown error" when the chain
  // is empty. text_ stays empty for this kind.
  std::string message = types::error_chain(error).empty() ? "unknown error" : types::error_chain(error).front();
  return ApiError(Kind::Internal, "internal: " + message, "", std::move(error));
}

ApiError ApiError::internal(std::string message) {
  // The message is wrapped as an exception, so both overloads log and display it the same way.
  return internal(std::make_exception_ptr(types::Error(std::move(message))));
}

ApiError ApiError::wrapping(Kind kind, std::string cause_text, std::exception_ptr cause) {
  // The cause text enters only the display text, which client_message replaces for the 500 kinds.
  return ApiError(kind, std::string(kind_row(kind).prefix) + cause_text, "", std::move(cause));
}

uint16_t ApiError::status() const noexcept { return kind_row(kind_).status; }

std::string_view ApiError::code() const noexcept { return kind_row(kind_).code; }

// The 500 kinds answer fixed texts, so their causes reach only the log.
std::string ApiError::client_message() const {
  switch (kind_) {
    case Kind::Internal:
      return "internal error";
    case Kind::Storage:
      return "storage failure";
    case Kind::Agent:
      return "agent failure";
    default:
      return display();
  }
}

types::Diag ApiError::diagnostic() const {
  std::string name(kind_row(kind_).name);
  switch (kind_) {
    case Kind::NotFound:
      return types::Diag::tuple(name);
    case Kind::Unauthorized: {
      // This dereference is valid only because unauthorized() always sets challenge_.
      const auto& c = *challenge_;
      auto opt_text = [](const std::optional<std::string>& s) {
        return s ? types::Diag::tuple("Some", {types::Diag::text(*s)}) : types::Diag::raw("None");
      };
      auto code = challenge_->error ? types::Diag::tuple("Some", {types::Diag::raw(std::string(to_string(*c.error)))})
                                    : types::Diag::raw("None");
      return types::Diag::tuple(
          name, {types::Diag::record("BearerChallenge", {{"realm", types::Diag::text(c.realm)},
                                                         {"error", std::move(code)},
                                                         {"error_description", opt_text(c.error_description)}})});
    }
    case Kind::Internal:
      // Internal shows its whole cause chain as text. Storage and Agent show the cause's debug
      // form instead.
      return types::Diag::tuple(name, {types::Diag::text(types::error_chain_text(cause_))});
    case Kind::Storage:
    case Kind::Agent:
      return types::Diag::tuple(name, {types::Diag::raw(types::debug_of(cause_))});
    default:
      return types::Diag::tuple(name, {types::Diag::text(text_)});
  }
}

// Logging happens before the body is built, so every 500 response produced here leaves exactly one
// ERROR event.
Response into_response(const ApiError& error) {
  switch (error.kind()) {
    case ApiError::Kind::Internal:
      log::error(kErrorTarget, "internal api error", {{"err", types::error_chain_text(error.wrapped())}});
      break;
    case ApiError::Kind::Storage:
      log::error(kErrorTarget, "storage error in api", {{"err", types::debug_of(error.wrapped())}});
      break;
    case ApiError::Kind::Agent:
      log::error(kErrorTarget, "agent error in api", {{"err", types::debug_of(error.wrapped())}});
      break;
    default:
      break;
  }
  types::Json body = types::Json::object();
  body["code"] = std::string(error.code());
  body["message"] = error.client_message();
  Response r = Response::json(error.status(), body);
  if (error.kind() == ApiError::Kind::Unauthorized) {
    if (auto value = bearer_challenge_header(error.challenge())) r.headers.add("www-authenticate", std::move(*value));
  }
  return r;
}

Response response_for_exception(const std::exception_ptr& error, ErrorMapper mapper) {
  // Cancellation must propagate and not be answered as a 500, so it is rethrown before any
  // conversion.
  if (async::is_cancellation(error)) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return into_response(e);
  } catch (const Rejection& e) {
    return e.response();
  } catch (...) {
  }
  if (mapper) {
    // The mapper is asked only about errors that are neither ApiError nor Rejection. If it returns
    // nothing, the error is answered as Internal.
    if (auto mapped = mapper(error)) return into_response(*mapped);
  }
  return into_response(ApiError::internal(error));
}

}  // namespace kestrune::web
