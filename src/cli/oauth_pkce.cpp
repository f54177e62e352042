/*
 * Supplies the OAuth authorization-code-with-PKCE steps used by mcp registration: a random
 * verifier with its S256 challenge, a random state, the authorization URL, and the token exchange.
 * exchange_authorization_code checks the token URL's scheme and posts a form-encoded body. The
 * body repeats the redirect URI and client id from the authorization URL and adds the verifier.
 * The JSON answer becomes an OAuthTokenBundle with an absolute expiry. Token bodies are read by
 * two strict JSON readers that reject duplicate and wrongly typed fields. Every exchange failure
 * is thrown as agent::McpError of kind Transport, AuthenticationFailed or Protocol.
 */
#include "cli/oauth_pkce.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "agent/tool_source.h"
#include "http/status.h"
#include "http/url.h"
#include "log/log.h"
#include "types/base64.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/json.h"
#include "types/time.h"
#include "types/utf8.h"

namespace kestrune::cli {

namespace {

using agent::McpError;
using Kind = agent::McpError::Kind;

// Log target of the warning printed when TLS verification is turned off.
constexpr std::string_view kLogTarget = "kestrune_mcp::auth::oauth2_pkce";
// Base used when auth_url cannot take a query, so a URL is still produced.
constexpr std::string_view kPlaceholderUrl = "http://invalid-auth-url.localhost/";
// Lifetime used when the token answer has no expires_in or a null one.
constexpr uint64_t kDefaultLifetimeSecs = 3600;
// Upper bound on the lifetime, keeping the addition to the current Unix time well inside int64.
constexpr uint64_t kMaxLifetimeSecs = uint64_t{400} * 1000 * 1000 * 1000;

// URL-safe alphabet without padding, so the text can go into URLs and form values as is.
std::string base64url(const unsigned char* data, size_t n) {
  return types::encode_base64(std::string_view(reinterpret_cast<const char*>(data), n),
                              types::Base64Alphabet::Url, types::Base64Padding::Forbidden);
}

std::string random_base64url(size_t bytes) {
  std::array<unsigned char, 64> buf{};
  // bytes must not exceed 64, the buffer's size. If OpenSSL's generator fails, the system's random
  // source fills the buffer instead.
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) types::os_random_bytes(buf.data(), bytes);
  return base64url(buf.data(), bytes);
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool loopback_host(std::string host) {
  if (host.starts_with('[')) host.erase(0, 1);
  if (host.ends_with(']')) host.pop_back();
  host = lower_ascii(std::move(host));
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> expires_in;
};

// A null leaves the field empty, and any value that is not a string fails as a type error.
std::optional<std::string> read_text_or_null(types::JsonCursor& c) {
  if (c.peek() == 'n') {
    c.skip_value();
    return std::nullopt;
  }
  if (c.peek() != '"') c.fail_data(types::invalid_type_message(c.read_value(), "a string"));
  return c.read_string();
}

// A second occurrence of a known key fails the whole body.
void mark(types::JsonCursor& c, bool& seen, std::string_view key) {
  if (seen) c.fail_data(fmt::format("duplicate field `{}`", key));
  seen = true;
}

TokenAnswer read_token_answer(std::string_view body) {
  TokenAnswer out;
  bool access = false, refresh = false, expires = false;
  types::JsonCursor c(body);
  // Unknown keys are skipped, so extra fields in the answer do not matter.
  c.read_members("struct TokenResponse", [&](const std::string& key) {
    if (key == "access_token") {
      mark(c, access, key);
      if (c.peek() != '"') c.fail_data(types::invalid_type_message(c.read_value(), "a string"));
      out.access_token = c.read_string();
    } else if (key == "refresh_token") {
      mark(c, refresh, key);
      out.refresh_token = read_text_or_null(c);
    } else if (key == "expires_in") {
      mark(c, expires, key);
      types::Json v = c.read_value();
      // A null expires_in leaves it unset, so the default lifetime applies.
      if (v.is_null()) return;
      if (!v.is_number_unsigned()) c.fail_data(types::invalid_type_message(v, "u64"));
      out.expires_in = v.get<uint64_t>();
    } else {
      c.skip_value();
    }
  });
  c.finish();
  // Absence is checked after finish, so an otherwise valid object still fails without
  // access_token.
  if (!access) c.fail_data("missing field `access_token`");
  return out;
}

struct TokenRefusal {
  std::string error;
  std::string description;
};

TokenRefusal read_token_refusal(std::string_view body) {
  TokenRefusal out;
  bool error = false, description = false;
  types::JsonCursor c(body);
  c.read_members("struct TokenErrorResponse", [&](const std::string& key) {
    if (key == "error") {
      mark(c, error, key);
      if (c.peek() != '"') c.fail_data(types::invalid_type_message(c.read_value(), "a string"));
      out.error = c.read_string();
    } else if (key == "error_description") {
      mark(c, description, key);
      // A null or absent description becomes empty, giving messages like "invalid_grant: ".
      out.description = read_text_or_null(c).value_or("");
    } else {
      c.skip_value();
    }
  });
  c.finish();
  if (!error) c.fail_data("missing field `error`");
  return out;
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw types::Error("SHA-256 digest failed");
  }
  // The verifier's text is hashed with SHA-256 and the 32-byte digest is base64url encoded without
  // padding, giving 43 characters.
  return base64url(digest, len);
}

PkcePair generate_pkce_pair() {
  PkcePair pair;
  // 64 random bytes encode to an 86-character verifier, and the 32 bytes of the state give 43
  // characters.
  pair.verifier = random_base64url(64);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string generate_oauth_state() { return random_base64url(32); }

std::string build_authorization_url(const OAuthPkceConfig& config, std::string_view state,
                                    std::string_view challenge) {
  std::string scope;
  // Scopes are joined with single spaces into one scope value.
  for (const std::string& s : config.scopes) scope += (scope.empty() ? "" : " ") + s;
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"response_type", "code"},      {"client_id", config.client_id},   {"redirect_uri", config.redirect_uri},
      {"scope", scope},               {"state", state},                  {"code_challenge", challenge},
      {"code_challenge_method", "S256"}};
  std::string query;
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query += '&';
    query += http::form_encode(k) + "=" + http::form_encode(v);
  }
  // When auth_url cannot be combined with the query, the placeholder base is used instead.
  if (auto url = http::url_with_query(config.auth_url, query)) return *url;
  return *http::url_with_query(kPlaceholderUrl, query);
}

bool oauth_insecure_enabled(const types::EnvLookup& env) {
  auto value = env("KESTRUNE_MCP_OAUTH_INSECURE");
  // Only "1" or "true" in any letter case turn it on; unset, non-UTF-8 or any other value leaves
  // TLS verification on.
  if (!value || !types::is_valid_utf8(*value)) return false;
  return *value == "1" || lower_ascii(*value) == "true";
}

std::shared_ptr<const http::Client> build_oauth_http_client(const types::EnvLookup& env) {
  http::ClientOptions options;
  if (oauth_insecure_enabled(env)) {
    log::warn(kLogTarget, "TLS verification DISABLED for OAuth token endpoint; do NOT use in production",
              {{"env", "KESTRUNE_MCP_OAUTH_INSECURE"}});
    options.verify_tls = false;
  }
  try {
    return std::make_shared<const http::Client>(std::move(options));
  } catch (const std::exception& e) {
    // A failure to build the client becomes a Transport error.
    throw McpError(Kind::Transport, fmt::format("build http client: {}", e.what()));
  }
}

async::Task<mcp::OAuthTokenBundle> exchange_authorization_code(const http::Client& client, const OAuthPkceConfig& config,
                                                        std::string code, std::string verifier,
                                                        const types::EnvLookup& env) {
  std::string parse_error;
  std::optional<http::UrlParts> url = http::parse_url(config.token_url, &parse_error);
  if (!url) {
    throw McpError(Kind::Transport,
                   fmt::format("invalid token_url {}: {}", types::debug_quote(config.token_url), parse_error));
  }
  std::string scheme = lower_ascii(url->scheme);
  // Cleartext http is allowed only to a loopback host or with the insecure variable set, and any
  // scheme but http and https is refused. The scheme is lowered first, so "HTTPS" passes.
  if (scheme == "http") {
    if (!loopback_host(url->host) && !oauth_insecure_enabled(env)) {
      throw McpError(Kind::Transport,
                     fmt::format("refusing to POST OAuth credentials to a cleartext http token endpoint ({}); use "
                                 "https, a loopback address, or set KESTRUNE_MCP_OAUTH_INSECURE=1 for a local test "
                                 "server",
                                 types::debug_quote(config.token_url)));
    }
  } else if (scheme != "https") {
    throw McpError(Kind::Transport, fmt::format("unsupported token_url scheme {} in {}", types::debug_quote(scheme),
                                                types::debug_quote(config.token_url)));
  }

  // redirect_uri and client_id must equal the values put into the authorization URL.
  const std::pair<std::string_view, std::string_view> form[] = {{"grant_type", "authorization_code"},
                                                                 {"code", code},
                                                                 {"redirect_uri", config.redirect_uri},
                                                                 {"client_id", config.client_id},
                                                                 {"code_verifier", verifier}};
  http::Request request;
  request.method = "POST";
  request.url = config.token_url;
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  for (const auto& [k, v] : form) {
    if (!request.body.empty()) request.body += '&';
    request.body += http::form_encode(k) + "=" + http::form_encode(v);
  }
  std::optional<http::Response> response;
  std::string failure;
  try {
    response.emplace(co_await client.send(std::move(request)));
  } catch (const http::HttpError& e) {
    failure = e.what();
  }
  // Only http::HttpError is reworded here; other exceptions pass through unchanged.
  if (!response) throw McpError(Kind::Transport, fmt::format("token endpoint POST: {}", failure));
  std::string body;
  try {
    body = co_await response->read_to_string();
  } catch (const http::HttpError& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw McpError(Kind::Transport, fmt::format("token endpoint body: {}", failure));

  uint16_t status = response->status();
  // On a non-2xx status the body is read as an OAuth error object. The McpError thrown inside the
  // try is no JsonError and leaves the function as it is. A body that does not parse yields the
  // status text and the raw body instead.
  if (status < 200 || status > 299) {
    try {
      TokenRefusal refusal = read_token_refusal(body);
      throw McpError(Kind::AuthenticationFailed, fmt::format("{}: {}", refusal.error, refusal.description));
    } catch (const types::JsonError&) {
      throw McpError(Kind::AuthenticationFailed,
                     fmt::format("token endpoint HTTP {}: {}", http::status_text(status), body));
    }
  }
  TokenAnswer answer;
  try {
    answer = read_token_answer(body);
  } catch (const types::JsonError& e) {
    // The body may hold the tokens: only its length is reported.
    throw McpError(Kind::Protocol, fmt::format("decode token response: {}; body of {} bytes", e.what(), body.size()));
  }
  mcp::OAuthTokenBundle bundle;
  bundle.access_token = std::move(answer.access_token);
  bundle.refresh_token = std::move(answer.refresh_token);
  // A lifetime past the year 9999 ends there.
  uint64_t lifetime = std::min<uint64_t>(answer.expires_in.value_or(kDefaultLifetimeSecs), kMaxLifetimeSecs);
  types::Timestamp now = types::Timestamp::now();
  bundle.expires_at = types::Timestamp::from_unix(now.unix_seconds() + static_cast<int64_t>(lifetime), now.subsec_nanos());
  // If from_unix yields no time, the expiry falls back to the fixed latest time built here.
  if (!bundle.expires_at) bundle.expires_at = types::Timestamp::from_civil(9999, 12, 31, 23, 59, 59);
  co_return bundle;
}

}  // namespace kestrune::cli
