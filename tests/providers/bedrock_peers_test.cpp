// The Bedrock adapter against AWS's own code (tests/peers/aws-sdks, pinned):
// @smithy/signature-v4 as the signing oracle, @smithy/eventstream-codec
// writing the frames, and @aws-sdk/client-bedrock-runtime reading the same
// recorded frames from the fixture server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/fixture_server.h"
#include "llm/bedrock.h"
#include "providers/node_peer.h"
#include "providers/support.h"
#include "types/json.h"

namespace kestrune::providers_test {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using llm::BedrockModelFamily;
using llm::BedrockSettings;

const types::Timestamp kNow = *types::Timestamp::from_civil(2025, 3, 4, 5, 6, 7, 0);

// The oracle's authorization value, without the blanks it puts after commas.
std::string oracle_authorization(const BedrockSettings& s, const std::string& host, const std::string& path,
                                 const std::string& body) {
  types::Json in = {{"method", "POST"},
                    {"host", host},
                    {"path", path},
                    {"body", body},
                    {"region", s.region},
                    {"access_key_id", s.access_key_id},
                    {"secret_access_key", s.secret_access_key},
                    {"time", "2025-03-04T05:06:07Z"}};
  if (s.session_token) in["session_token"] = *s.session_token;
  auto out = types::parse_json(run_node_peer("aws-sdks", "sign.js", {}, types::to_json_text(in) + "\n"));
  std::string auth = out["authorization"].get<std::string>();
  for (size_t at; (at = auth.find(", ")) != std::string::npos;) auth.erase(at + 1, 1);
  return auth;
}

BedrockSettings settings(std::optional<std::string> token) {
  BedrockSettings s;
  s.region = "us-east-1";
  s.access_key_id = "AKIDEXAMPLE";
  s.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  s.session_token = std::move(token);
  return s;
}

TEST(BedrockPeers, OurSignatureIsTheSdks) {
  struct Case {
    std::string path;  // as sent
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"/model/anthropic.x-v1:0/invoke-with-response-stream", std::nullopt},
      {"/model/anthropic.x-v1:0/invoke-with-response-stream", "FwoGZXIvYXdzEJr//////////token"},
      {"/model/meta.llama%203/invoke-with-response-stream", std::nullopt},
      {"/model/meta.llama%203/invoke-with-response-stream", "tok"},
  };
  llm::ChatRequest request;
  request.messages = {llm::Message::user("hi \xC3\xA9")};
  const std::string body = llm::build_bedrock_body(request, BedrockModelFamily::Anthropic);
  const std::string host = "bedrock-runtime.us-east-1.amazonaws.com";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.token ? " with token" : ""));
    auto s = settings(c.token);
    auto ours = llm::sign_bedrock_request(s, llm::SignedTarget{host, c.path, ""}, body, kNow);
    EXPECT_EQ(ours.amz_date, "20250304T050607Z");
    EXPECT_EQ(ours.authorization, oracle_authorization(s, host, c.path, body));
  }
}

TEST(BedrockPeers, ACallThroughTheOverrideCarriesASignatureTheOracleConfirms) {
  FixtureServer server;
  ScriptedResponse reply;
  reply.parts.push_back(std::string());  // an empty body: the reply closes with Stop
  server.enqueue(reply);
  server.enqueue(reply);
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  for (size_t i = 0; i < 2; ++i) {
    auto s = settings(i == 0 ? std::nullopt : std::optional<std::string>("session"));
    s.endpoint_override = server.url("/");
    auto backend = std::make_shared<llm::BedrockBackend>(s, nullptr, [] { return kNow; });
    llm::ChatRequest request;
    request.model = i == 0 ? "anthropic.claude-3-haiku-20240307-v1:0" : "meta.llama 3";
    request.messages = {llm::Message::system("S"), llm::Message::user("hi")};
    ask(rt, backend, request);
    auto sent = server.wait_request(i);
    EXPECT_EQ(sent.header("authorization"), oracle_authorization(s, "127.0.0.1", sent.target, sent.body));
  }
}

// Frames written by the SDK's codec, with the event headers Bedrock sends.
std::string sdk_frames(const std::vector<std::string>& chunks) {
  std::string input;
  for (const auto& c : chunks) input += c + "\n";
  std::string b64 = run_node_peer("aws-sdks", "frames.js", {}, input);
  while (!b64.empty() && b64.back() == '\n') b64.pop_back();
  std::string error;
  auto body = llm::decode_base64_strict(b64, error);
  EXPECT_TRUE(body) << error;
  return body.value_or("");
}

const std::vector<std::string> kAnthropicChunks = {
    R"({"type":"message_start","message":{"id":"msg_bdrk_01","type":"message","role":"assistant","model":"claude-3-haiku","content":[],"usage":{"input_tokens":9,"output_tokens":1}}})",
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo, w\u00f6rld"}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"output_tokens":5}})",
    R"({"type":"message_stop","amazon-bedrock-invocationMetrics":{"inputTokenCount":9,"outputTokenCount":5}})",
};
const std::vector<std::string> kLlamaChunks = {
    R"({"generation":"Bonjour","prompt_token_count":7,"generation_token_count":1,"stop_reason":null})",
    R"({"generation":" le monde","prompt_token_count":null,"generation_token_count":3,"stop_reason":null})",
    R"({"generation":"","prompt_token_count":null,"generation_token_count":3,"stop_reason":"stop"})",
};

TEST(BedrockPeers, SdkFramesSplitAnywhereDecodeToTheChunks) {
  const std::string body = sdk_frames(kAnthropicChunks);
  const std::vector<ChatItem> expected = {text("Hel"), text("lo, w\xC3\xB6rld"), final_chunk({}, FinishReason::length())};
  for (size_t cut = 1; cut <= body.size(); ++cut) {
    llm::BedrockStreamReader reader(BedrockModelFamily::Anthropic);
    std::vector<ChatItem> out;
    reader.feed(std::string_view(body).substr(0, cut), out);
    reader.feed(std::string_view(body).substr(cut), out);
    reader.finish(out);
    ASSERT_EQ(out, expected) << cut;
  }
}

TEST(BedrockPeers, TheSdkClientReadsWhatWeRead) {
  struct Case {
    std::string model;
    std::vector<std::string> chunks;
  };
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  for (const auto& c : std::vector<Case>{{"anthropic.claude-3-haiku-20240307-v1:0", kAnthropicChunks},
                                         {"meta.llama3-8b-instruct-v1:0", kLlamaChunks}}) {
    SCOPED_TRACE(c.model);
    FixtureServer server;
    ScriptedResponse reply;
    reply.headers = {{"content-type", "application/vnd.amazon.eventstream"}};
    reply.parts = {sdk_frames(c.chunks)};
    server.enqueue(reply);
    server.enqueue(reply);

    auto s = settings(std::nullopt);
    s.endpoint_override = server.url();
    llm::ChatRequest request;
    request.model = c.model;
    request.messages = {llm::Message::user("hi")};
    std::string ours;
    std::optional<FinishReason> finish;
    for (const auto& item : ask(rt, std::make_shared<llm::BedrockBackend>(s), request)) {
      const auto& chunk = std::get<ChatChunk>(item);
      ours += chunk.delta;
      if (chunk.done) finish = chunk.finish_reason;
    }

    auto theirs = types::parse_json(run_node_peer("aws-sdks", "invoke.js", {server.url(), c.model}));
    EXPECT_EQ(ours, theirs["text"].get<std::string>());
    EXPECT_EQ(theirs["chunks"].get<int>(), static_cast<int>(c.chunks.size()));
    const std::string stop = theirs["stop"].get<std::string>();
    EXPECT_EQ(finish, stop == "max_tokens" ? FinishReason::length() : FinishReason::stop()) << stop;
  }
}

}  // namespace
}  // namespace kestrune::providers_test
