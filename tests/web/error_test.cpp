/*
 * Tests ApiError and into_response, which turns an error into a JSON body of code and message with
 * the status of its kind. Internal, storage and agent errors give the client a fixed message, and
 * their cause goes to one ERROR log line instead. response_for_exception answers whatever escaped
 * a handler and may take a mapper for other exception types. LogCapture collects the log lines so
 * the tests can read and count them.
 */
#include "web/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "web/extract.h"
#include "web_fixture.h"

using namespace kestrune;
using web::ApiError;
using testing_web::header;
using testing_web::LogCapture;

namespace {

types::Json body_of(const web::Response& r) { return types::parse_json(r.body); }

// Wraps text in a types::Error held as an exception_ptr, the form a hidden cause takes.
std::exception_ptr text_cause(std::string text) { return std::make_exception_ptr(types::Error(std::move(text))); }

// Maps std::range_error to a 409 and nothing else.
std::optional<ApiError> map_range_errors(const std::exception_ptr& error) {
  // Rethrowing is how an exception_ptr's type is tested. Any type other than range_error returns
  // no value, meaning this mapper declines it.
  try {
    std::rethrow_exception(error);
  } catch (const std::range_error& e) {
    return ApiError::conflict(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Client error kinds put their detail in the message after a prefix, and not_found without detail
// is a bare "not found". Internal, storage and agent kinds always give a fixed message, so their
// text, such as the path in the internal row, never reaches the client.
TEST(ApiError, EveryKindHasItsStatusCodeAndMessage) {
  LogCapture logs;
  struct Case {
    ApiError error;
    uint16_t status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {ApiError::not_found(), 404, "not_found", "not found"},
      {ApiError::not_found_detail("watcher not found: w1"), 404, "not_found", "watcher not found: w1"},
      {ApiError::unauthorized({"kestrune", std::nullopt, std::nullopt}), 401, "unauthorized",
       "unauthorized: unauthorized"},
      {ApiError::bad_request("x"), 400, "bad_request", "bad request: x"},
      {ApiError::invalid_request("x"), 400, "invalid_request", "invalid request: x"},
      {ApiError::conflict("archived"), 409, "conflict", "conflict: archived"},
      {ApiError::unprocessable("x"), 422, "unprocessable_entity", "unprocessable: x"},
      {ApiError::service_unavailable("fork not wired"), 503, "service_unavailable",
       "service unavailable: fork not wired"},
      {ApiError::payload_too_large("x"), 413, "payload_too_large", "payload too large: x"},
      {ApiError::bad_gateway("upstream"), 502, "bad_gateway", "bad gateway: upstream"},
      {ApiError::gateway_timeout("slow"), 504, "gateway_timeout", "gateway timeout: slow"},
      {ApiError::internal("secret path /etc/x"), 500, "internal_error", "internal error"},
      {ApiError::wrapping(ApiError::Kind::Internal, "boom", text_cause("boom")), 500, "internal_error",
       "internal error"},
      {ApiError::wrapping(ApiError::Kind::Storage, "select * from t", text_cause("select * from t")), 500,
       "storage_error", "storage failure"},
      {ApiError::wrapping(ApiError::Kind::Agent, "loop broke", text_cause("loop broke")), 500, "agent_error",
       "agent failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    web::Response r = web::into_response(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    // Exactly two members, code first.
    EXPECT_EQ(r.body, types::to_json_text(types::Json{{"code", c.code}, {"message", c.message}}));
  }
}

// what() is the display text, not the client message: internal, storage and agent kinds prefix
// their kind name, while not_found_detail returns its text unchanged.
TEST(ApiError, DisplayTextsCarryTheirPrefixes) {
  EXPECT_STREQ(ApiError::internal("boom").what(), "internal: boom");
  EXPECT_STREQ(ApiError::wrapping(ApiError::Kind::Storage, "not found", text_cause("not found")).what(),
               "storage: not found");
  EXPECT_STREQ(ApiError::wrapping(ApiError::Kind::Agent, "loop broke", text_cause("loop broke")).what(),
               "agent: loop broke");
  EXPECT_STREQ(ApiError::not_found_detail("plain").what(), "plain");
}

// Only kinds that hide a cause log, one ERROR line per response, so the bad_request adds none and
// three lines remain. A ContextError cause is written as its context, a colon, then the inner
// error's text.
TEST(ApiError, HiddenCausesGoToOneErrorEvent) {
  LogCapture logs;
  web::into_response(ApiError::wrapping(ApiError::Kind::Storage, "bad limit", text_cause("bad limit")));
  web::into_response(ApiError::wrapping(ApiError::Kind::Agent, "loop broke", text_cause("loop broke")));
  auto inner = std::make_exception_ptr(types::Error("disk full"));
  web::into_response(ApiError::internal(std::make_exception_ptr(types::ContextError("write cache", inner))));
  web::into_response(ApiError::bad_request("not logged"));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("ERROR kestrune_api::error: storage error in api"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bad limit"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("agent error in api"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("loop broke"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("internal api error"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("write cache: disk full"), std::string::npos) << lines[2];
}

// The message is "unauthorized: " followed by the description, or "unauthorized" again when there
// is none. In the header, quotes and backslashes are escaped and absent parts are left out. A line
// feed or DEL in the description drops the whole header while the 401 stays. Non-ASCII text is
// kept as is.
TEST(ApiError, BearerChallengeHeader) {
  using web::BearerErrorCode;
  struct Case {
    const char* name;
    web::BearerChallenge challenge;
    const char* header;  // nullptr: no header
    const char* message;
  };
  const Case cases[] = {
      {"realm only", {"mcp", std::nullopt, std::nullopt}, "Bearer realm=\"mcp\"", "unauthorized: unauthorized"},
      {"all three",
       {"mcp", BearerErrorCode::InvalidToken, "token expired"},
       "Bearer realm=\"mcp\", error=\"invalid_token\", error_description=\"token expired\"",
       "unauthorized: token expired"},
      {"quote and backslash escaped",
       {"r", BearerErrorCode::InsufficientScope, "say \"hi\" \\o/"},
       "Bearer realm=\"r\", error=\"insufficient_scope\", error_description=\"say \\\"hi\\\" \\\\o/\"",
       "unauthorized: say \"hi\" \\o/"},
      {"line feed drops the header", {"r", BearerErrorCode::InvalidRequest, "a\nb"}, nullptr, "unauthorized: a\nb"},
      {"DEL drops the header", {"r", std::nullopt, std::string("a\x7f")}, nullptr, "unauthorized: a\x7f"},
      {"non-ASCII kept",
       {"r", std::nullopt, "clé"},
       "Bearer realm=\"r\", error_description=\"clé\"",
       "unauthorized: clé"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Response r = web::into_response(ApiError::unauthorized(c.challenge));
    EXPECT_EQ(r.status, 401);
    if (c.header) {
      EXPECT_EQ(header(r, "www-authenticate"), c.header);
    } else {
      EXPECT_FALSE(r.headers.contains("www-authenticate"));
    }
    EXPECT_EQ(body_of(r)["message"], c.message);
  }
}

// An ApiError keeps its own status. Any other exception becomes a 500 internal_error unless a
// mapper returns an answer for it. A Rejection keeps its status and sends its text as a plain
// UTF-8 body. An aborted asio operation is not turned into a response but thrown again.
TEST(ApiError, EscapedExceptionsBecomeResponses) {
  LogCapture logs;
  // Wraps any exception value in an exception_ptr, the form in which an escaped exception arrives.
  auto of = [](auto e) { return web::response_for_exception(std::make_exception_ptr(e)); };
  EXPECT_EQ(of(std::runtime_error("x")).status, 500);
  EXPECT_EQ(body_of(of(std::runtime_error("x")))["code"], "internal_error");
  EXPECT_EQ(of(ApiError::conflict("taken")).status, 409);
  // A mapper answers what it maps; the rest stays internal, and ApiError and
  // Rejection never reach it.
  auto mapped = [](auto e) { return web::response_for_exception(std::make_exception_ptr(e), &map_range_errors); };
  EXPECT_EQ(body_of(mapped(std::range_error("out"))),
            types::Json({{"code", "conflict"}, {"message", "conflict: out"}}));
  EXPECT_EQ(body_of(mapped(std::runtime_error("x")))["code"], "internal_error");
  EXPECT_EQ(mapped(ApiError::not_found()).status, 404);
  EXPECT_EQ(mapped(web::Rejection(415, "no")).status, 415);
  // Without the mapper, the same range_error is only an internal error.
  EXPECT_EQ(body_of(of(std::range_error("out")))["code"], "internal_error");
  web::Response refused = of(web::Rejection(415, "Expected request with `Content-Type: application/json`"));
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(refused.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(header(refused, "content-type"), "text/plain; charset=utf-8");
  auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  EXPECT_THROW(web::response_for_exception(aborted), boost::system::system_error);
}
