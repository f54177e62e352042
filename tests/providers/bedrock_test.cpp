// The Bedrock adapter: bodies against golden files, the family and URL
// rules, the signature's shape, and the stream reader over frames and lines.
#include "llm/bedrock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/fixture_server.h"
#include "providers/support.h"

namespace kestrune::providers_test {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using llm::BedrockBackend;
using llm::BedrockModelFamily;
using llm::BedrockSettings;
using llm::BedrockStreamReader;
using llm::ChatRequest;
using llm::Message;

// Reads a fixture from the providers/ test directory; golden bodies and recorded streams are
// compared byte for byte against these files.
std::string test_file(std::string_view path) { return FixtureServer::read_test_file(fmt::format("providers/{}", path)); }

// Writes v as four bytes, most significant first, the order the frame's length and CRC fields use;
// e.g. 258 gives the bytes 0, 0, 1, 2.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One event-stream frame around `payload` (no headers unless given).
std::string frame(std::string_view payload, std::string_view headers = "") {
  // The 16 counts the fixed fields around headers and payload: total length, header length,
  // prelude CRC and message CRC, four bytes each; e.g. a 10-byte payload without headers gives a
  // total of 26.
  const uint32_t total = static_cast<uint32_t>(16 + headers.size() + payload.size());
  std::string f = be32(total) + be32(static_cast<uint32_t>(headers.size()));
  // The prelude CRC covers only the eight length bytes, so it has to be computed before headers
  // and payload are appended.
  f += be32(llm::crc32_ieee(f));
  f += headers;
  f += payload;
  // The message CRC covers every byte before it, the prelude CRC included, so it must be appended
  // last.
  f += be32(llm::crc32_ieee(f));
  return f;
}

// Base64 with the standard alphabet and '=' padding, turning each group of up to three input bytes
// into four symbols; the tests use it to build the "bytes" field of an event.
std::string b64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    // The first byte of a group always exists; the second and third are ORed in only when present,
    // so a short group leaves zero bits that padding then covers.
    uint32_t n = uint32_t(static_cast<unsigned char>(s[i])) << 16;
    if (i + 1 < s.size()) n |= uint32_t(static_cast<unsigned char>(s[i + 1])) << 8;
    if (i + 2 < s.size()) n |= uint32_t(static_cast<unsigned char>(s[i + 2]));
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    // With one byte left in the group, both final symbols become '='; with two bytes left, only
    // the last one does.
    out += i + 1 < s.size() ? a[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? a[n & 63] : '=';
  }
  return out;
}

// Wraps a chunk the way the stream carries it: base64 under "bytes", plus a "p" field that the
// expected items show the reader ignores.
std::string wrapped(std::string_view chunk) { return "{\"bytes\":\"" + b64(chunk) + "\",\"p\":\"abc\"}"; }

// Feeds every block to one reader in order, gathering all items in one vector; passing false for
// `ends` skips finish, so only what the blocks alone produce is returned.
std::vector<ChatItem> read_all(BedrockModelFamily family, const std::vector<std::string>& blocks, bool ends = true) {
  BedrockStreamReader reader(family);
  std::vector<ChatItem> out;
  for (const auto& b : blocks) reader.feed(b, out);
  if (ends) reader.finish(out);
  return out;
}

// kDelta1 and kDelta2 are two text deltas that together spell "Hello"; kEndTurn is a message_delta
// whose end_turn reason the reader turns into the final Stop chunk.
const std::string kDelta1 = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})";
const std::string kDelta2 = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})";
const std::string kEndTurn = R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})";

// Each request pairs one family with edge inputs (empty system and user messages, a tool call and
// its reply, a NaN temperature, a zero max_tokens, no messages at all); the exact JSON expected is
// the golden file's content.
TEST(BedrockBody, MatchesTheGoldenFiles) {
  using llm::build_bedrock_body;
  ChatRequest full;
  full.model = "anthropic.x";
  full.messages = {Message::system("A"), Message::user("U1"), Message::system(""),
                   Message::assistant("A1", {ToolCall{"c", "f", "{}"}}), Message::tool("c", "T"), Message::system("B"),
                   Message::user("")};
  full.tools = {llm::ToolSpec("f", std::nullopt, nullptr)};
  full.temperature = 0.2f;
  full.max_tokens = 0;
  EXPECT_EQ(build_bedrock_body(full, BedrockModelFamily::Anthropic), test_file("golden/bedrock_anthropic_full.json"));

  ChatRequest system_only;
  system_only.messages = {Message::system("S")};
  system_only.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(build_bedrock_body(system_only, BedrockModelFamily::Anthropic),
            test_file("golden/bedrock_anthropic_system_only.json"));

  ChatRequest llama;
  llama.messages = {Message::system("S"), Message::user("U"), Message::assistant("A"), Message::tool("c", "T"),
                    Message::system("")};
  EXPECT_EQ(build_bedrock_body(llama, BedrockModelFamily::Llama), test_file("golden/bedrock_llama_full.json"));

  ChatRequest empty;
  empty.max_tokens = 0;
  empty.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(build_bedrock_body(empty, BedrockModelFamily::Llama), test_file("golden/bedrock_llama_empty.json"));
}

// The prefix comparison is case-sensitive and needs the trailing dot: an uppercase first letter, a
// region prefix such as "us.", a bare "anthropic" or "meta", the empty id and other vendors all
// give no family.
TEST(BedrockFamily, ByExactBytePrefix) {
  EXPECT_EQ(llm::bedrock_family("anthropic."), BedrockModelFamily::Anthropic);
  EXPECT_EQ(llm::bedrock_family("anthropic.claude-3-haiku-20240307-v1:0"), BedrockModelFamily::Anthropic);
  EXPECT_EQ(llm::bedrock_family("meta."), BedrockModelFamily::Llama);
  for (std::string id : {"Anthropic.x", "us.anthropic.x", "anthropic", "meta", "", "amazon.titan"}) {
    EXPECT_EQ(llm::bedrock_family(id), std::nullopt) << id;
  }
}

// Splitting the body at every possible point, and feeding it one byte per call, must give the same
// three items, so the reader has to buffer partial preludes, headers, payloads and CRCs between
// feeds.
TEST(BedrockStream, FramesSplitAnywhereDecodeToTheChunks) {
  const std::string body = frame(wrapped(kDelta1)) + frame(wrapped(kDelta2), "\x05:type\x07\x00\x05" "chunk") +
                           frame(wrapped(kEndTurn)) + frame(wrapped(R"({"type":"message_stop"})"));
  // The message_stop frame adds nothing: the reader stops at the first final chunk, which here
  // comes from the end_turn frame.
  const std::vector<ChatItem> expected = {text("Hel"), text("lo"), final_chunk({}, FinishReason::stop())};
  // (An empty first block would select lines, as a body starting with a line
  // feed does; the client never delivers one.)
  for (size_t cut = 1; cut <= body.size(); ++cut) {
    // ASSERT ends the loop at the first failing cut, and the streamed cut value names it.
    ASSERT_EQ(read_all(BedrockModelFamily::Anthropic, {body.substr(0, cut), body.substr(cut)}), expected) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(read_all(BedrockModelFamily::Anthropic, bytes), expected);
}

TEST(BedrockStream, FramingFallsBackToLines) {
  const std::string good = frame(wrapped(kDelta1));
  std::string bad = frame(wrapped(kDelta2));
  bad[bad.size() - 6] ^= 0x20;  // message CRC no longer matches
  // The bad frame's bytes become lines: no line feed among them, so they
  // wait; the body's end then closes the reply.
  EXPECT_EQ(read_all(BedrockModelFamily::Anthropic, {good + bad}),
            (std::vector<ChatItem>{text("Hel"), final_chunk({}, FinishReason::stop())}));
  // A line that follows them ends in the decoder, which stops the reader.
  auto items = read_all(BedrockModelFamily::Anthropic, {good + bad + "\n" + wrapped(kDelta1) + "\n"});
  // Exactly two items: the line after the error yields no second "Hel" and finish adds no Stop
  // chunk, because the decode error stopped the reader.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], ChatItem(text("Hel")));
  EXPECT_TRUE(std::get<LlmError>(items[1]).message().starts_with("decode anthropic bedrock chunk: "));

  // Total lengths 15 and 1,048,577 give up on frames once 16 bytes are in.
  for (uint32_t total : {15u, 1048577u}) {
    SCOPED_TRACE(total);
    BedrockStreamReader reader(BedrockModelFamily::Llama);
    std::vector<ChatItem> out;
    std::string head = be32(total) + std::string(11, 'x');
    // Fifteen bytes are too few to judge the prelude, so the reader waits and produces nothing.
    reader.feed(head.substr(0, 15), out);
    EXPECT_TRUE(out.empty());
    reader.feed(head.substr(15), out);  // 16 bytes: lines from here on
    // The first line is the 15 header bytes ended by this line feed; it fails to decode as a Llama
    // chunk and stops the reader, so the good line after it gives no item.
    reader.feed("\n{\"generation\":\"ok\"}\n", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::get<LlmError>(out[0]).message().starts_with("decode llama bedrock chunk: "));
    EXPECT_TRUE(reader.stopped());
  }
}

// Line-mode cases; each lists the blocks fed and every item expected, including the Stop chunk
// that finish adds when no final chunk was seen and the reader has not stopped.
TEST(BedrockStream, JsonLines) {
  struct Case {
    std::string name;
    BedrockModelFamily family;
    std::vector<std::string> blocks;
    std::vector<ChatItem> items;
  };
  const auto A = BedrockModelFamily::Anthropic;
  const auto L = BedrockModelFamily::Llama;
  // In the table: invalid UTF-8 becomes U+FFFD within its own line only; a last line without a
  // line feed is dropped; base64 must have canonical padding and zero unused bits, the first bad
  // line stopping the reader after earlier good ones; an array event is unwrapped to its base64
  // string.
  const std::vector<Case> cases = {
      {"wrapped and bare lines, blank lines skipped, a line split across blocks", A,
       {wrapped(kDelta1) + "\n\n  \r\n" + kDelta2.substr(0, 10), kDelta2.substr(10) + "\n" + kEndTurn + "\n"},
       {text("Hel"), text("lo"), final_chunk({}, FinishReason::stop())}},
      {"the array form of an event", L, {"[\"" + b64(R"({"generation":"x"})") + "\"]\n"},
       {text("x"), final_chunk({}, FinishReason::stop())}},
      {"a line with invalid UTF-8 is decoded on its own; the next one is intact", L,
       {"{\"generation\":\"a\xff\"}\n{\"generation\":\"b\",\"stop_reason\":\"stop\"}\n"},
       {text("a\xEF\xBF\xBD"), final_chunk({}, FinishReason::stop(), "b")}},
      {"a null bytes line goes to the decoder: Anthropic fails", A, {"{\"bytes\":null}\n"},
       {LlmError::provider("decode anthropic bedrock chunk: missing field `type` at line 1 column 14")}},
      {"a null bytes line goes to the decoder: Llama gives an empty chunk", L, {"{\"bytes\":null}\n"},
       {text(""), final_chunk({}, FinishReason::stop())}},
      {"a line without its line feed is never decoded", L, {"{\"generation\":\"lost\"}"},
       {final_chunk({}, FinishReason::stop())}},
      {"padding must be canonical", L, {"{\"bytes\":\"" + b64("{}").substr(0, 3) + "\"}\n"},
       {LlmError::provider("base64 decode: invalid length 3: not a multiple of 4")}},
      {"unused bits must be zero", L, {"{\"bytes\":\"e30=\"}\n{\"bytes\":\"e31=\"}\n"},
       {text(""), LlmError::provider("base64 decode: non-zero unused bits in the last symbol at offset 2")}},
      {"the reader stops at the first final chunk", A, {kEndTurn + "\n" + R"({"type":"message_stop"})" + "\n" + kDelta1 + "\n"},
       {final_chunk({}, FinishReason::stop())}},
      {"an empty first block selects lines", L, {"", "{\"generation\":\"z\"}\n"},
       {text("z"), final_chunk({}, FinishReason::stop())}},
  };
  // The case name is printed on failure, since all cases share one loop.
  for (const auto& c : cases) EXPECT_EQ(read_all(c.family, c.blocks), c.items) << c.name;
}

// A frame whose payload has a null "bytes" or none at all yields no item, and reading goes on with
// the next frame; the body's end still adds Stop.
TEST(BedrockStream, FramesWithoutBytesAreSkipped) {
  // The second assertion shows a non-text "bytes" sends the whole payload to the Llama decoder, so
  // its stop_reason "length" ends the reply with Length and its generation as text.
  EXPECT_EQ(read_all(BedrockModelFamily::Anthropic,
                     {frame("{\"bytes\":null}") + frame("{\"message\":\"throttled\"}") + frame(wrapped(kDelta1))}),
            (std::vector<ChatItem>{text("Hel"), final_chunk({}, FinishReason::stop())}));
  // A payload that is no event ("bytes" not a text) goes to the decoder as it is.
  EXPECT_EQ(read_all(BedrockModelFamily::Llama, {frame(R"({"bytes":5,"generation":"raw","stop_reason":"length"})")}),
            (std::vector<ChatItem>{final_chunk({}, FinishReason::length(), "raw")}));
}

// Only text deltas give text (an absent text gives ""); message_stop and a message_delta carrying
// a delta give final chunks; input_json deltas, a delta-less block or message_delta, and
// message_start give nothing.
TEST(BedrockChunks, AnthropicMapping) {
  using llm::decode_anthropic_bedrock_chunk;
  EXPECT_EQ(decode_anthropic_bedrock_chunk(kDelta1), ChatItem(text("Hel")));
  EXPECT_EQ(decode_anthropic_bedrock_chunk(R"({"type":"content_block_delta","delta":{"type":"text_delta"}})"),
            ChatItem(text("")));
  EXPECT_EQ(decode_anthropic_bedrock_chunk(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})"),
            std::nullopt);
  EXPECT_EQ(decode_anthropic_bedrock_chunk(R"({"type":"content_block_delta"})"), std::nullopt);
  EXPECT_EQ(decode_anthropic_bedrock_chunk(R"({"type":"message_delta"})"), std::nullopt);
  EXPECT_EQ(decode_anthropic_bedrock_chunk(R"({"type":"message_start","message":{}})"), std::nullopt);
  EXPECT_EQ(decode_anthropic_bedrock_chunk(R"({"type":"message_stop"})"), ChatItem(final_chunk({}, FinishReason::stop())));
  struct Stop {
    std::string reason;
    FinishReason finish;
  };
  // The reason mapping: null and end_turn give Stop, tool_use gives ToolCalls, max_tokens gives
  // Length, and any other string becomes Other with that string kept.
  for (const auto& s : std::vector<Stop>{{"null", FinishReason::stop()},
                                         {"\"end_turn\"", FinishReason::stop()},
                                         {"\"tool_use\"", FinishReason::tool_calls()},
                                         {"\"max_tokens\"", FinishReason::length()},
                                         {"\"stop_sequence\"", FinishReason::of_other("stop_sequence")}}) {
    // Braces are doubled because fmt reads single braces as placeholders; only {} takes the
    // reason.
    EXPECT_EQ(decode_anthropic_bedrock_chunk(fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":{}}}}})", s.reason)),
              ChatItem(final_chunk({}, s.finish)))
        << s.reason;
  }
  // A repeated key is an error rather than last-wins, and errors carry the JSON line and column.
  EXPECT_EQ(decode_anthropic_bedrock_chunk(R"({"type":"message_stop","type":"x"})"),
            ChatItem(LlmError::provider("decode anthropic bedrock chunk: duplicate field `type` at line 1 column 30")));
  EXPECT_EQ(decode_anthropic_bedrock_chunk(R"({"type":"content_block_delta","delta":{"text":1}})"),
            ChatItem(LlmError::provider("decode anthropic bedrock chunk: invalid type: integer `1`, expected a string at "
                                        "line 1 column 47")));
}

TEST(BedrockChunks, LlamaMapping) {
  using llm::decode_llama_bedrock_chunk;
  // A null stop_reason means the reply goes on, so only text is produced.
  EXPECT_EQ(decode_llama_bedrock_chunk(R"({"generation":"a","stop_reason":null})"), ChatItem(text("a")));
  struct Stop {
    std::string reason;
    FinishReason finish;
  };
  // Matching is exact: "Stop" with a capital and the empty string both fall through to Other.
  for (const auto& s : std::vector<Stop>{{"stop", FinishReason::stop()},
                                         {"end_of_turn", FinishReason::stop()},
                                         {"max_gen_len", FinishReason::length()},
                                         {"length", FinishReason::length()},
                                         {"", FinishReason::of_other("")},
                                         {"Stop", FinishReason::of_other("Stop")}}) {
    EXPECT_EQ(decode_llama_bedrock_chunk(fmt::format(R"({{"stop_reason":"{}"}})", s.reason)), ChatItem(final_chunk({}, s.finish)))
        << s.reason;
  }
  // The chunk decoder itself rejects an array; only the stream reader unwraps the array form of an
  // event.
  EXPECT_EQ(decode_llama_bedrock_chunk("[1]"),
            ChatItem(LlmError::provider("decode llama bedrock chunk: invalid type: sequence, expected struct "
                                        "LlamaBedrockChunk at line 1 column 3")));
}

// Empty input decodes to an empty string; missing, extra, leading or inner padding, non-zero
// unused bits, URL-safe symbols and whitespace all give nullopt.
TEST(BedrockBase64, StrictDecoding) {
  std::string error;
  EXPECT_EQ(llm::decode_base64_strict("", error), "");
  EXPECT_EQ(llm::decode_base64_strict("YQ==", error), "a");
  EXPECT_EQ(llm::decode_base64_strict("YWI=", error), "ab");
  EXPECT_EQ(llm::decode_base64_strict("YWJj", error), "abc");
  EXPECT_EQ(llm::decode_base64_strict("+/8=", error), "\xFB\xFF");
  for (std::string bad : {"YQ", "YQ=", "Y===", "YQ=a", "=YQ=", "YR==", "YWJ=", "YW-j", "YW_j", "YWJj YWJj"}) {
    EXPECT_EQ(llm::decode_base64_strict(bad, error), std::nullopt) << bad;
  }
}

// Builds backends against the local fixture server with fixed region and credentials, an optional
// session token and endpoint suffix, and a fixed clock, so the date header and credential scope
// are the same on every run.
class BedrockTest : public ::testing::Test {
 protected:
  std::shared_ptr<BedrockBackend> backend(std::optional<std::string> token = std::nullopt, std::string suffix = "") {
    BedrockSettings s;
    s.region = "us-west-2";
    s.access_key_id = "AKIDEXAMPLE";
    s.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    s.session_token = std::move(token);
    s.endpoint_override = server.url() + suffix;
    return std::make_shared<BedrockBackend>(s, nullptr, [] { return *types::Timestamp::from_civil(2025, 3, 4, 5, 6, 7, 0); });
  }
  static ChatRequest hello(std::string model = "anthropic.claude-v2:1") {
    ChatRequest r;
    r.model = std::move(model);
    r.messages = {Message::user("hi")};
    return r;
  }

  FixtureServer server;
  // Runs the backends' coroutines for the TEST_F tests; `ask` and `ask_fails` take it.
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
};

// Turns each chunk into one wrapped event in its own frame, written as a separate part, under the
// event-stream content type.
ScriptedResponse frames_reply(std::vector<std::string> chunks) {
  ScriptedResponse r;
  r.headers = {{"content-type", "application/vnd.amazon.eventstream"}};
  for (const auto& c : chunks) r.parts.push_back(frame(wrapped(c)));
  return r;
}

// Two requests: a plain one, then one with a session token, a "///" endpoint suffix and a model id
// containing a space.
TEST_F(BedrockTest, SendsTheSignedRequestWithItsHeadersInOrder) {
  server.enqueue(frames_reply({kDelta1, kEndTurn}));
  server.enqueue(frames_reply({kEndTurn}));
  EXPECT_EQ(ask(rt, backend(), hello()), (std::vector<ChatItem>{text("Hel"), final_chunk({}, FinishReason::stop())}));
  // This call's reply is not checked; only the request it sends is.
  ask(rt, backend("session-token", "///"), hello("meta.llama 3"));

  auto plain = server.wait_request(0);
  EXPECT_EQ(plain.target, "/model/anthropic.claude-v2:1/invoke-with-response-stream");
  std::vector<std::string> names;
  // Only headers the adapter sets are kept, in the order received, so headers the HTTP client adds
  // do not affect the comparison.
  for (const auto& [name, value] : plain.headers) {
    if (name.starts_with("x-amz") || name == "authorization" || name == "content-type") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "x-amz-date", "x-amz-content-sha256", "authorization"}));
  EXPECT_EQ(plain.header("x-amz-date"), "20250304T050607Z");
  // The payload hash header must match the body the server actually received.
  EXPECT_EQ(plain.header("x-amz-content-sha256"), llm::sha256_hex(plain.body));
  const auto auth = plain.header("authorization").value_or("");
  // The scope joins key id, date, region, the service name bedrock and aws4_request;
  // x-amz-content-sha256 is sent but not among the signed headers.
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20250304/us-west-2/bedrock/aws4_request,"
                               "SignedHeaders=content-type;host;x-amz-date,Signature="))
      << auth;

  auto with_token = server.wait_request(1);
  // The space is percent-encoded, and the "///" suffix adds no extra slashes to the path.
  EXPECT_EQ(with_token.target, "/model/meta.llama%203/invoke-with-response-stream");
  EXPECT_EQ(with_token.header("x-amz-security-token"), "session-token");
  // With a session token, x-amz-security-token is both sent and signed.
  EXPECT_NE(with_token.header("authorization").value_or("").find(
                "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,Signature="),
            std::string::npos);
  // The Llama body is one tagged prompt; hello sets no max_tokens, and the body carries
  // max_gen_len 2048.
  EXPECT_EQ(with_token.body, R"({"prompt":"<|user|>\nhi\n<|assistant|>\n","max_gen_len":2048})");
}

// Every refusal here happens before any connection is made, which the final check on the server's
// requests confirms.
TEST_F(BedrockTest, RefusalsSendNothing) {
  struct Case {
    std::string model;
    std::string message;
  };
  const std::string family = "unsupported Bedrock model family for model '{}'; expected prefix 'anthropic.' or 'meta.'";
  for (const auto& c : std::vector<Case>{{"Anthropic.claude", fmt::format(fmt::runtime(family), "Anthropic.claude")},
                                         {"us.anthropic.claude", fmt::format(fmt::runtime(family), "us.anthropic.claude")},
                                         {"", fmt::format(fmt::runtime(family), "")}}) {
    EXPECT_EQ(ask_fails(rt, backend(), hello(c.model)), LlmError::invalid_request(c.message));
  }
  // Ids with a slash, query, fragment, percent escape or backslash are refused as InvalidRequest,
  // whatever the family.
  for (std::string model : {"anthropic.a/b", "meta.x?y", "anthropic.%2e%2e", "meta.a#b", "meta.a\\b"}) {
    EXPECT_EQ(ask_fails(rt, backend(), hello(model)).kind(), LlmError::Kind::InvalidRequest) << model;
  }
  BedrockSettings odd;
  odd.region = "us-east-1.evil.example/x";
  // A backend built with only a region, one holding dots and a slash, is refused as InvalidRequest
  // too.
  auto e = ask_fails(rt, std::make_shared<BedrockBackend>(odd), hello());
  EXPECT_EQ(e.kind(), LlmError::Kind::InvalidRequest);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BedrockTest, FailingStatusesAndBrokenBodies) {
  const std::string body = R"({"message":"The security token included in the request is invalid."})";
  server.enqueue(ScriptedResponse::text(403, body));
  // The displayed error joins the status code, its reason phrase and the raw body.
  EXPECT_EQ(ask_fails(rt, backend(), hello()).display(), "provider returned error: status 403 Forbidden: " + body);

  ScriptedResponse broken = frames_reply({kDelta1});
  broken.framing = ScriptedResponse::Framing::ContentLength;
  // Declaring more bytes than are sent cuts the body short after the first frame.
  broken.declared_length = 4096;
  server.enqueue(broken);
  auto items = ask(rt, backend(), hello());
  // The frame already read still gives its text, then a Network item; no Stop chunk follows it.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], ChatItem(text("Hel")));
  EXPECT_EQ(std::get<LlmError>(items[1]).kind(), LlmError::Kind::Network);
}

TEST_F(BedrockTest, DroppingTheStreamEndsTheTransfer) {
  ScriptedResponse held = frames_reply({kDelta1, kDelta2});
  held.hold_open = true;
  server.enqueue(held);
  auto b = backend();
  // Only the first chunk is awaited while the server still holds the reply open with a second
  // frame queued.
  auto first = rt.run([](std::shared_ptr<BedrockBackend> backend) -> asio::awaitable<std::optional<ChatChunk>> {
    auto stream = co_await backend->stream_chat(hello());
    co_return co_await stream->next();  // the stream goes when this returns
  }(b));
  EXPECT_EQ(first, text("Hel"));
  // The server must see the client close the connection once the stream object is gone.
  EXPECT_TRUE(server.wait_client_closed(0));
}

}  // namespace
}  // namespace kestrune::providers_test
