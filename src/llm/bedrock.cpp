/*
 * Builds, signs and opens a streamed Bedrock invoke call. stream_chat picks a body format from the
 * model id's prefix and builds the URL from the region or an override. It then splits the URL back
 * into host, path and query and signs the request with Signature Version 4 using OpenSSL digests.
 * The signature covers the body hash, content type, host, date and, when one is set, the session
 * token. The request goes out through the shared provider HTTP helper, and read_bedrock_stream
 * decodes the reply; the injected clock fixes the signing time.
 */
#include "llm/bedrock.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "llm/provider_http.h"
#include "llm/wire_json.h"
#include "types/ids.h"
#include "types/json.h"

namespace kestrune::llm {

using wire::write_key;

// ---------------------------------------------------------------------------
// Hashes

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success; any other result is raised as an invalid-request error.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw LlmError::invalid_request("sha256 failed");
  }
  // Lowercase hex, 64 characters for SHA-256.
  return types::hex_lower(md, len);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), md, &len) == nullptr) {
    throw LlmError::invalid_request("hmac-sha256 failed");
  }
  // Raw bytes rather than hex, since each key-derivation step uses this result as the next key.
  return std::string(reinterpret_cast<const char*>(md), len);
}

// ---------------------------------------------------------------------------
// Family and body

std::optional<BedrockModelFamily> bedrock_family(std::string_view model) {
  // Only these two prefixes are known; anything else gives nullopt, which stream_chat turns into
  // an error.
  if (model.starts_with("anthropic.")) return BedrockModelFamily::Anthropic;
  if (model.starts_with("meta.")) return BedrockModelFamily::Llama;
  return std::nullopt;
}

namespace {

void write_temperature(std::string& out, const ChatRequest& request) {
  if (!request.temperature) return;
  out += ',';
  write_key(out, "temperature");
  out += types::format_f32(*request.temperature);  // "null" when not finite
}

// Tool messages have no tag of their own and are written as user turns.
std::string_view llama_tag(types::Role role) {
  switch (role) {
    case types::Role::System: return "<|system|>\n";
    case types::Role::Assistant: return "<|assistant|>\n";
    case types::Role::User:
    case types::Role::Tool: return "<|user|>\n";
  }
  // Reached only for a role value outside the listed enumerators.
  return "<|user|>\n";
}

}  // namespace

std::string build_bedrock_body(const ChatRequest& request, BedrockModelFamily family) {
  std::string out;
  out.reserve(256 + request.messages.size() * 128);
  // This body carries only role and text per message: tool calls, tool-result ids and tools are
  // not sent, and tool messages go as user.
  if (family == BedrockModelFamily::Anthropic) {
    out += "{\"anthropic_version\":\"bedrock-2023-05-31\",";
    write_key(out, "max_tokens");
    out += std::to_string(request.max_tokens.value_or(4096));
    out += ',';
    write_key(out, "messages");
    out += '[';
    bool first = true;
    for (const auto& m : request.messages) {
      if (m.role == types::Role::System) continue;
      if (!std::exchange(first, false)) out += ',';
      out += "{\"role\":";
      out += m.role == types::Role::Assistant ? "\"assistant\"" : "\"user\"";
      out += ",\"content\":";
      types::write_json_string(out, m.content);
      out += '}';
    }
    out += ']';
    if (auto system = wire::joined_system_text(request.messages)) {
      out += ',';
      write_key(out, "system");
      types::write_json_string(out, *system);
    }
  } else {
    // The other family gets one flat prompt, each message as tag, text and newline, then an open
    // assistant tag; e.g. system S and user U give system tag, S, newline, user tag, U, newline,
    // assistant tag.
    std::string prompt;
    for (const auto& m : request.messages) {
      prompt += llama_tag(m.role);
      prompt += m.content;
      prompt += '\n';
    }
    prompt += "<|assistant|>\n";
    out += '{';
    write_key(out, "prompt");
    types::write_json_string(out, prompt);
    out += ',';
    write_key(out, "max_gen_len");
    // This family defaults to 2048, where the other body defaults to 4096.
    out += std::to_string(request.max_tokens.value_or(2048));
  }
  // Temperature is appended to either body before the closing brace.
  write_temperature(out, request);
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// URL and signature

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// As a URL parser writes a path: C0 controls, the blank, '"', '<', '>', '`',
// '{', '}' and every byte from 0x7F up are percent-encoded ('#' and '?' are
// refused before this point).
std::string encode_path_part(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes up to 0x20 cover the C0 controls and the blank; e.g. a space becomes %20 and byte 0xC3
    // becomes %C3.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Each segment of the path encoded once more, every byte but the unreserved
// ones, as Signature Version 4 wants for services other than S3.
std::string canonical_uri(std::string_view path) {
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // Slashes stay so segments keep their boundaries; a '%' from encode_path_part is encoded
    // again, e.g. %3A becomes %253A.
    if (c == '/' || is_unreserved(c)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Only ASCII capitals change; every other byte passes through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Host (without port), path and query of an absolute URL.
std::optional<SignedTarget> split_url(std::string_view url) {
  const size_t scheme = url.find("://");
  // A URL with no scheme separator, or with an empty scheme, gives nullopt.
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  // The authority ends at the first '/', '?' or '#', or at the end of the string.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  rest.remove_prefix(authority.size());
  // Anything up to the last '@' is user information and is dropped, so only the host is signed.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host keeps its brackets and loses any port after them; otherwise everything
  // from the first ':' is the port.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  // The fragment is cut before path and query are split.
  rest = rest.substr(0, rest.find('#'));
  SignedTarget t;
  t.host = lower_ascii(host);
  const size_t q = rest.find('?');
  t.path = std::string(rest.substr(0, q));
  // An empty path is signed as "/".
  if (t.path.empty()) t.path = "/";
  // The query is kept as written, without sorting or re-encoding.
  if (q != std::string_view::npos) t.query = std::string(rest.substr(q + 1));
  return t;
}

bool is_region(std::string_view region) {
  // Non-empty, letters, digits and hyphens only, since the region is pasted into the host name.
  if (region.empty()) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

BedrockSignature sign_bedrock_request(const BedrockSettings& settings, const SignedTarget& target,
                                      std::string_view body, types::Timestamp now) {
  // The time is broken down in UTC by gmtime_r; date becomes YYYYMMDD and amz_date
  // YYYYMMDDTHHMMSSZ.
  const std::time_t t = static_cast<std::time_t>(now.unix_seconds());
  std::tm tm{};
  gmtime_r(&t, &tm);
  const std::string date = fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  BedrockSignature sig;
  sig.amz_date = fmt::format("{}T{:02}{:02}{:02}Z", date, tm.tm_hour, tm.tm_min, tm.tm_sec);
  sig.payload_hash = sha256_hex(body);

  // Header names are lowercase and in sorted order, each line ending in a newline; they must match
  // signed_headers and the headers actually sent.
  std::string headers = fmt::format("content-type:application/json\nhost:{}\nx-amz-date:{}\n", target.host, sig.amz_date);
  std::string signed_headers = "content-type;host;x-amz-date";
  // The token sorts after x-amz-date, so appending keeps both lists in order.
  if (settings.session_token) {
    headers += fmt::format("x-amz-security-token:{}\n", *settings.session_token);
    signed_headers += ";x-amz-security-token";
  }
  // Method, canonical path, query, headers, signed-header list and body hash, one per line; the
  // headers block already ends in a newline, which leaves a blank line before the signed-header
  // list.
  const std::string canonical_request = fmt::format("POST\n{}\n{}\n{}\n{}\n{}", canonical_uri(target.path), target.query,
                                                    headers, signed_headers, sig.payload_hash);
  // The credential scope ties date, region and service into the string to sign and the Credential
  // field.
  const std::string scope = fmt::format("{}/{}/bedrock/aws4_request", date, settings.region);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", sig.amz_date, scope, sha256_hex(canonical_request));
  // The signing key is a chain of HMACs over date, region, service and the terminator, each result
  // keying the next.
  std::string key = hmac_sha256("AWS4" + settings.secret_access_key, date);
  key = hmac_sha256(key, settings.region);
  key = hmac_sha256(key, "bedrock");
  key = hmac_sha256(key, "aws4_request");
  const std::string signature = hmac_sha256(key, to_sign);
  sig.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{},SignedHeaders={},Signature={}",
                                  settings.access_key_id, scope, signed_headers,
                                  types::hex_lower(signature.data(), signature.size()));
  return sig;
}

// ---------------------------------------------------------------------------
// Backend

BedrockBackend::BedrockBackend(BedrockSettings settings, std::shared_ptr<http::Client> client, WallClock clock)
    : settings_(std::move(settings)),
      client_(client ? std::move(client) : std::make_shared<http::Client>()),
      clock_(clock ? std::move(clock) : WallClock([] { return types::Timestamp::now(); })) {}

asio::awaitable<ChatStreamPtr> BedrockBackend::stream_chat(ChatRequest request) {
  const auto family = bedrock_family(request.model);
  if (!family) {
    throw LlmError::invalid_request(fmt::format(
        "unsupported Bedrock model family for model '{}'; expected prefix 'anthropic.' or 'meta.'", request.model));
  }
  // Runs before the URL is built, so only ids this check accepts reach encode_path_part.
  check_model_id_for_path(request.model);
  std::string base;
  // An override replaces the regional host, loses its trailing slashes and skips the region check;
  // the region still goes into the signing scope.
  if (settings_.endpoint_override) {
    std::string_view o = *settings_.endpoint_override;
    while (!o.empty() && o.back() == '/') o.remove_suffix(1);
    base = std::string(o);
  } else {
    if (!is_region(settings_.region)) {
      throw LlmError::invalid_request(
          fmt::format("invalid Bedrock region {}: expected letters, digits and hyphens", types::debug_quote(settings_.region)));
    }
    base = fmt::format("https://bedrock-runtime.{}.amazonaws.com", settings_.region);
  }
  // The model id is percent-encoded once here; canonical_uri encodes it again for signing only.
  const std::string url = fmt::format("{}/model/{}/invoke-with-response-stream", base, encode_path_part(request.model));
  auto target = split_url(url);
  // An override without a scheme or host, such as a bare host name, ends here.
  if (!target) throw LlmError::invalid_request(fmt::format("invalid Bedrock URL {}", types::debug_quote(url)));

  http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = build_bedrock_body(request, *family);
  // The body string is hashed into the signature, so it must be sent exactly as built.
  const BedrockSignature sig = sign_bedrock_request(settings_, *target, req.body, clock_());
  req.headers.push_back(http::Header{"content-type", "application/json", false});
  req.headers.push_back(http::Header{"x-amz-date", sig.amz_date, false});
  req.headers.push_back(http::Header{"x-amz-content-sha256", sig.payload_hash, false});
  // The authorization value and the session token are marked secret; the date and the payload hash
  // are not.
  req.headers.push_back(http::Header{"authorization", sig.authorization, true});
  if (settings_.session_token) req.headers.push_back(http::Header{"x-amz-security-token", *settings_.session_token, true});
  http::Response response = co_await open_provider_reply(*client_, std::move(req));
  // The family chosen above also picks how the reply stream is decoded.
  co_return read_bedrock_stream(std::move(response), *family);
}

}  // namespace kestrune::llm
