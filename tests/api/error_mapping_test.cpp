/*
 * Checks how domain exceptions become API answers. Storage and agent errors map to ApiErrors whose
 * display text keeps the full cause chain while the 500 body stays generic. Any other exception
 * maps to nothing and is answered as internal_error. Rendering a mapped error logs one ERROR line
 * naming the cause's kind.
 */
#include "api/error_mapping.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/events.h"
#include "api_fixture.h"
#include "llm/error.h"
#include "storage/error.h"

using namespace kestrune;
using web::ApiError;
using testing_web::LogCapture;

TEST(ApiErrorMapping, StorageAndAgentErrorsAreAnsweredWithTheirKinds) {
  LogCapture logs;
  struct Case {
    std::exception_ptr error;
    const char* body;
    const char* display;
  };
  // Each row pairs an exception with the generic body the client sees and the detailed what() text
  // kept for the log; the agent row shows the nested LLM cause joined with ": ".
  const Case cases[] = {
      {std::make_exception_ptr(storage::StorageError::not_found()),
       R"({"code":"storage_error","message":"storage failure"})", "storage: not found"},
      {std::make_exception_ptr(agent::AgentError::llm(llm::LlmError::network("down"))),
       R"({"code":"agent_error","message":"agent failure"})", "agent: llm backend error: network: down"},
  };
  for (const auto& c : cases) {
    std::optional<ApiError> mapped = api::domain_error_to_api_error(c.error);
    ASSERT_TRUE(mapped);
    EXPECT_STREQ(mapped->what(), c.display);
    web::Response r = api::api_response_for_exception(c.error);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.body);
  }
  // Anything else is left to the frame, which answers it as internal.
  EXPECT_FALSE(api::domain_error_to_api_error(std::make_exception_ptr(std::runtime_error("x"))));
  // An ApiError is not itself a domain error, so it is not remapped here.
  EXPECT_FALSE(api::domain_error_to_api_error(std::make_exception_ptr(ApiError::not_found())));
  EXPECT_EQ(api::api_response_for_exception(std::make_exception_ptr(std::runtime_error("x"))).body,
            R"({"code":"internal_error","message":"internal error"})");
}

TEST(ApiErrorMapping, TheCauseGoesToTheErrorEvent) {
  LogCapture logs;
  web::into_response(api::storage_error_to_api_error(storage::StorageError::invalid_argument("bad limit")));
  web::into_response(api::agent_error_to_api_error(agent::AgentError::other("loop broke")));
  auto lines = logs.lines();
  // One line per rendered error, in call order, each naming the error variant.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR kestrune_api::error: storage error in api"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("InvalidArgument"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("agent error in api"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("Other"), std::string::npos) << lines[1];
}
