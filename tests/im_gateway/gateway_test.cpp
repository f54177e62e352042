// The webhook route: how each adapter outcome is answered, the duplicate
// filter, the header hand-over, and the shared signature helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "agent/config.h"
#include "agent_loop/support.h"
#include "api/app_state.h"
#include "gateway_support.h"
#include "im_gateway/dedup.h"
#include "im_gateway/history.h"
#include "im_gateway/router.h"

using namespace kestrune;
using namespace kestrune::im_gateway;
using namespace kestrune::im_gateway::testing;

namespace {

// This is minimal state for the route: a "mock" agent config on the given model backend with an
// empty toolbox, and the two leading arguments left null.
api::AppState gateway_state(std::shared_ptr<llm::LlmBackend> llm) {
  auto toolbox = std::make_shared<const agent::Toolbox>();
  agent::AgentConfig config("mock", llm, toolbox);
  return api::AppState(nullptr, nullptr, llm, toolbox, config);
}

// Builds a POST to the fake provider's webhook path; headers are added in the given order, repeats
// included.
web::Request post(std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string path = "/v1/im/fake/webhook") {
  web::Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  for (auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

// An inbound message from the fake provider in conversation "c1"; an empty event_id skips
// duplicate filtering.
InboundMessage message(std::string event_id, std::string text = "hi") {
  return InboundMessage{"fake", "u1", "t1", "c1", std::move(text), std::move(event_id)};
}

// Each Route owns its own provider, a 50-entry history and a router built over them, so routes
// share no duplicate filter.
struct Route {
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<ConversationHistory> history = std::make_shared<ConversationHistory>(50);
  web::Router router;
  explicit Route(std::shared_ptr<llm::LlmBackend> llm = agent::testing::script({agent::testing::text_turn("hello")}))
      : router(build_im_router("/v1/im/fake/webhook", gateway_state(std::move(llm)), provider, history)) {}
  web::Response handle(web::Request r) { return run_on_runtime(router.handle(std::move(r))); }
};

std::string header_of(const web::Response& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? std::string(*v) : std::string("<none>");
}

}  // namespace

TEST(ImWebhook, EachOutcomeHasItsAnswer) {
  struct Case {
    std::string what;
    std::optional<WebhookOutcome> outcome;
    std::optional<ImError> error;
    int status;
    std::string body;
    std::string content_type;
  };
  // Errors map to 401, 400 and 500, and only the malformed error's detail is sent back, as plain
  // text. Challenge, ignored and message outcomes are all answered 200 with JSON.
  const std::vector<Case> cases = {
      {"bad signature", {}, ImError::bad_signature(), 401, "", "<none>"},
      {"malformed", {}, ImError::malformed("decode envelope: x"), 400, "decode envelope: x",
       "text/plain; charset=utf-8"},
      {"transport", {}, ImError::transport("token"), 500, "", "<none>"},
      {"challenge", Challenge{"x\"y"}, {}, 200, R"({"challenge":"x\"y"})", "application/json"},
      {"ignored", Ignored{}, {}, 200, R"({"status":"ignored"})", "application/json"},
      {"no event id", message(""), {}, 200, R"({"status":"accepted"})", "application/json"},
  };
  for (const auto& c : cases) {
    Route route;
    route.provider->outcome = c.outcome;
    route.provider->parse_error = c.error;
    agent::testing::LogCapture logs("info");
    auto r = route.handle(post("{}"));
    // An accepted message starts a reply in the background; waiting for the provider to receive it
    // confirms that the reply was started.
    if (c.status == 200 && c.what == "no event id") {
      EXPECT_TRUE(route.provider->wait_sent(1));
    }
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(header_of(r, "content-type"), c.content_type) << c.what;
    // Only the transport case logs this error line, which names the detail and the provider.
    const bool logged = logs.contains("ERROR kestrune_im_gateway::router: im transport error parsing webhook msg=token "
                                      "provider=fake");
    EXPECT_EQ(logged, c.what == "transport") << c.what;
  }
}

TEST(ImWebhook, AcceptedMessagesStartOneReplyAndRepeatsAreDuplicates) {
  // Two scripted turns, one for each reply this test starts.
  Route route(agent::testing::script({agent::testing::text_turn("one"), agent::testing::text_turn("two")}));
  route.provider->outcome = message("ev1");
  agent::testing::LogCapture logs("info");
  EXPECT_EQ(route.handle(post("{}")).body, R"({"status":"accepted"})");
  ASSERT_TRUE(route.provider->wait_sent(1));
  // The same event id after acceptance is answered as a duplicate and starts no reply.
  EXPECT_EQ(route.handle(post("{}")).body, R"({"status":"duplicate"})");
  EXPECT_TRUE(logs.contains("INFO kestrune_im_gateway::router: duplicate im event dropped provider=fake event_id=ev1"));

  // Without an event id every delivery is a new message.
  route.provider->outcome = message("");
  // An empty id bypasses the filter, so this delivery starts the second reply.
  EXPECT_EQ(route.handle(post("{}")).body, R"({"status":"accepted"})");
  ASSERT_TRUE(route.provider->wait_sent(2));
  EXPECT_EQ(route.provider->sent().size(), 2u);
  EXPECT_EQ(route.provider->sent()[0].conversation_id, "c1");

  // Another route has its own filter.
  Route other;
  // ev1 is new to this route's filter.
  other.provider->outcome = message("ev1");
  EXPECT_EQ(other.handle(post("{}")).body, R"({"status":"accepted"})");
}

TEST(ImWebhook, TheAdapterSeesLowerCaseNamesPrintableValuesAndNoQuery) {
  Route route;
  route.provider->outcome = Ignored{};
  // The request carries a control byte in the body, a non-ASCII value, a tab and a repeated header
  // name.
  auto r = post("raw \x01 body", {{"X-Lark-Signature", "abc"}, {"X-Odd", "caf\xc3\xa9"}, {"X-Tab", "a\tb"},
                                  {"x-lark-signature", "second"}});
  r.query = "sign=from-query";
  EXPECT_EQ(route.handle(std::move(r)).status, 200);
  auto seen = route.provider->parsed().at(0);
  EXPECT_EQ(seen.body, "raw \x01 body");
  // Names are lower-cased and kept in order, repeats included. The non-ASCII value becomes empty
  // while the tab survives, and the query string is not handed over.
  EXPECT_EQ(seen.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"x-lark-signature", "abc"}, {"x-odd", ""}, {"x-tab", "a\tb"}, {"x-lark-signature", "second"}}));
  // find_header matches names in any case and returns the first value; an empty value is distinct
  // from an absent header, which gives nullopt.
  EXPECT_EQ(find_header(seen.headers, "X-LARK-SIGNATURE"), "abc");
  EXPECT_EQ(find_header(seen.headers, "x-odd"), "");
  EXPECT_EQ(find_header(seen.headers, "x-missing"), std::nullopt);

  // Other methods never reach the adapter; the route passes the Host check by.
  auto get = post("");
  get.method = "GET";
  auto refused = route.handle(std::move(get));
  // GET is refused with 405, and parse has still run only once, for the POST above.
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(route.provider->parsed().size(), 1u);
  EXPECT_TRUE(route.router.routes().at(0).self_guarded);
}

TEST(ImDedup, KeysLiveSixHundredSecondsFromTheirFirstAcceptance) {
  // The clock starts one hour after EventDedup::Clock's epoch and moves only when the test changes
  // it.
  auto now = std::make_shared<EventDedup::Clock::time_point>(EventDedup::Clock::time_point{} + std::chrono::hours(1));
  EventDedup dedup([now] { return *now; });
  // The first sighting, at 1h, is accepted and stored with that time.
  EXPECT_FALSE(dedup.is_duplicate_event("feishu", "e1"));
  *now += std::chrono::seconds(10);
  EXPECT_TRUE(dedup.is_duplicate_event("feishu", "e1"));
  // Keys include the provider, so the same id under "wecom" is new; it is stored at 1h+10s.
  EXPECT_FALSE(dedup.is_duplicate_event("wecom", "e1"));
  *now += std::chrono::seconds(589);
  EXPECT_TRUE(dedup.is_duplicate_event("feishu", "e1"));  // 599 s: a repeat does not refresh it
  *now += std::chrono::seconds(1);
  // At 600 s the feishu entry is swept, and the id is stored again with this time.
  EXPECT_FALSE(dedup.is_duplicate_event("feishu", "e1"));  // 600 s: swept, accepted again
  // An empty id is never stored, so it is never a duplicate.
  EXPECT_FALSE(dedup.is_duplicate_event("feishu", ""));
  EXPECT_FALSE(dedup.is_duplicate_event("feishu", ""));
  // The wecom key (10 s after the first) is still there; the empty id never is.
  EXPECT_EQ(dedup.size(), 2u);
  // A clock reading earlier than an entry counts as age 0.
  *now -= std::chrono::seconds(1000);
  // Going back 1000 s puts the clock before the feishu entry's time; its age counts as 0, so it is
  // still a duplicate.
  EXPECT_TRUE(dedup.is_duplicate_event("feishu", "e1"));
}

TEST(ImSignatureHelpers, DecimalsWindowsAndCompares) {
  struct Dec {
    std::string text;
    std::optional<int64_t> value;
  };
  // Exactly one optional sign followed by decimal digits is accepted, across the full int64 range;
  // overflow, blanks, exponents and hex give nullopt.
  for (const auto& c : std::vector<Dec>{{"1700000000", 1700000000},
                                        {"+5", 5},
                                        {"-5", -5},
                                        {"9223372036854775807", INT64_MAX},
                                        {"-9223372036854775808", INT64_MIN},
                                        {"9223372036854775808", {}},
                                        {"", {}},
                                        {"+", {}},
                                        {"-", {}},
                                        {"+-5", {}},
                                        {"--5", {}},
                                        {" 5", {}},
                                        {"5 ", {}},
                                        {"1e3", {}},
                                        {"0x10", {}}}) {
    EXPECT_EQ(parse_signed_decimal(c.text), c.value) << c.text;
  }
  // The absolute difference is compared with the limit inclusively: 1300-1000=300 passes and 301
  // fails, and the extreme pairs must be rejected without overflow.
  EXPECT_TRUE(within_window(1000, 1300, 300));
  EXPECT_TRUE(within_window(1300, 1000, 300));
  EXPECT_FALSE(within_window(1000, 1301, 300));
  EXPECT_FALSE(within_window(INT64_MIN, INT64_MAX, 300));
  EXPECT_FALSE(within_window(INT64_MAX, 0, 300));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  // Strings of different length compare unequal.
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  // debug_form escapes quotes inside the field values.
  EXPECT_EQ(debug_form(OutgoingReply{"c\"1", "hi"}), R"(OutgoingReply { conversation_id: "c\"1", text: "hi" })");
}
