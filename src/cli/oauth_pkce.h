// The client half of an OAuth 2.1 authorisation-code grant with PKCE
// (S256) for a remote MCP server: verifier, challenge and state, the
// consent URL, the token endpoint's client and the code exchange.
//
// Secrets: the verifier, the code and the tokens are never logged, and no
// error text carries a token.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "http/client.h"
#include "mcp/oauth_token_store.h"
#include "types/env.h"

namespace kestrune::cli {

struct OAuthPkceConfig {
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::string redirect_uri;
  std::vector<std::string> scopes;
};

struct PkcePair {
  std::string verifier;   // 64 random bytes, base64url without padding (86)
  std::string challenge;  // base64url of the verifier's SHA-256 (43)
};

PkcePair generate_pkce_pair();
// The S256 challenge of `verifier`.
std::string pkce_challenge(std::string_view verifier);
// 32 random bytes, base64url without padding (43).
std::string generate_oauth_state();

// The auth URL (a never-resolving placeholder when it does not parse) with
// response_type, client_id, redirect_uri, scope, state, code_challenge and
// code_challenge_method appended to its query, form-encoded.
std::string build_authorization_url(const OAuthPkceConfig& config, std::string_view state,
                                    std::string_view challenge);

// KESTRUNE_MCP_OAUTH_INSECURE is "1" or "true" in any case (untrimmed UTF-8).
bool oauth_insecure_enabled(const types::EnvLookup& env = types::process_env());

// The token endpoint's client; certificate checks off (with a warning
// event) only when the insecure switch is on. Throws agent::McpError.
std::shared_ptr<const http::Client> build_oauth_http_client(const types::EnvLookup& env = types::process_env());

// Posts the code and verifier to the token endpoint (https, loopback http,
// or any http with the insecure switch) and reads the tokens; 3600 s when
// the answer names no lifetime. Throws agent::McpError (Transport,
// AuthFailed with the server's error, Protocol for an unreadable 2xx).
async::Task<mcp::OAuthTokenBundle> exchange_authorization_code(const http::Client& client, const OAuthPkceConfig& config,
                                                        std::string code, std::string verifier,
                                                        const types::EnvLookup& env = types::process_env());

}  // namespace kestrune::cli
