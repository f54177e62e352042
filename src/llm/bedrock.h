// BedrockBackend: the backend for models hosted on AWS Bedrock (Anthropic and
// Meta Llama families), reached through the runtime's streaming invocation
// and signed with AWS Signature Version 4.
//
// One stream_chat call:
//   1. the family from the model id's byte prefix ("anthropic." or "meta.");
//      any other id, or one holding '/', '\', '?', '#' or '%' (it goes into
//      the signed URL path), is InvalidRequest and nothing is sent;
//   2. the URL "https://bedrock-runtime.<region>.amazonaws.com" (a region
//      other than letters, digits and hyphens is InvalidRequest), or the
//      endpoint override without its trailing "/"s, then "/model/<id>/invoke-
//      with-response-stream", the id percent-encoded as a URL parser encodes
//      a path (a blank becomes %20; ':' stays);
//   3. the body of build_bedrock_body, signed by sign_bedrock_request with the
//      clock read once;
//   4. one POST with content-type, x-amz-date, x-amz-content-sha256,
//      authorization and, with a session token, x-amz-security-token, in that
//      order (credentials as secrets: never shown, no redirect followed).
// A 2xx reply becomes read_bedrock_stream's stream; any other status is
// Provider "status <code and phrase>: <body>"; a request that cannot be sent
// is Network with the client's text (see provider_http.h for the bounds on
// error bodies and silent providers). Credentials are sent as they are, also
// when empty: Bedrock's refusal comes back as a status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "llm/backend.h"
#include "llm/bedrock_stream.h"
#include "types/time.h"

namespace kestrune::llm {

struct BedrockSettings {
  std::string region;  // names the endpoint and the credential scope
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  // A base URL in place of the regional endpoint (tests, private endpoints).
  std::optional<std::string> endpoint_override;
};

// The wall clock the signature reads.
using WallClock = std::function<types::Timestamp()>;

class BedrockBackend final : public LlmBackend {
 public:
  // Checks nothing and contacts nothing. Without `client` the backend makes
  // its own with the client's default settings; without `clock` it reads the
  // system's UTC clock.
  explicit BedrockBackend(BedrockSettings settings, std::shared_ptr<http::Client> client = nullptr,
                          WallClock clock = nullptr);

  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override;
  std::string_view backend_name() const override { return "bedrock"; }

 private:
  BedrockSettings settings_;
  std::shared_ptr<http::Client> client_;
  WallClock clock_;
};

// The family a model id selects: "anthropic." → Anthropic, else "meta." →
// Llama, compared byte for byte; nothing for any other id.
std::optional<BedrockModelFamily> bedrock_family(std::string_view model);

// The compact JSON body for the family.
//   Anthropic: "anthropic_version" "bedrock-2023-05-31", "max_tokens" (4096
//     when absent), "messages" (every non-system message as {"role","content"}
//     with its text; tool → "user"), "system" (non-empty system texts joined
//     by "\n"; left out when none), "temperature" (left out when absent,
//     null when not finite).
//   Llama: "prompt" (per message "<|role|>\n" + text + "\n", tool tagged
//     user, then "<|assistant|>\n"), "max_gen_len" (2048 when absent),
//     "temperature" as above.
std::string build_bedrock_body(const ChatRequest& request, BedrockModelFamily family);

// The parts of a URL that signing needs.
struct SignedTarget {
  std::string host;   // without port, lower case
  std::string path;   // as sent (already percent-encoded)
  std::string query;  // empty when none
};

struct BedrockSignature {
  std::string amz_date;       // "%Y%m%dT%H%M%SZ"
  std::string payload_hash;   // sha256_hex(body)
  std::string authorization;  // "AWS4-HMAC-SHA256 Credential=...,SignedHeaders=...,Signature=..."
};

// AWS Signature Version 4 for service "bedrock", method POST: canonical
// headers content-type, host, x-amz-date (and x-amz-security-token with a
// session token); x-amz-content-sha256 is sent but not signed; each path
// segment URI-encoded once more.
BedrockSignature sign_bedrock_request(const BedrockSettings& settings, const SignedTarget& target,
                                      std::string_view body, types::Timestamp now);

// SHA-256 as 64 lower-case hex digits; HMAC-SHA256 (32 bytes).
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace kestrune::llm
