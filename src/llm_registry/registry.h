// The provider registry: turns the stored provider rows and the environment
// into the router every agent turn talks through.
//
// build_llm_router makes one backend per row, chosen by the row's kind, with
// its endpoint and credentials resolved; orders the usable rows by
// fallback_order, then created_at (stable); routes each model a row lists in
// default_for_models to the first such row; and takes the default model from
// the first usable row that lists models. It never fails and contacts
// nothing: every problem becomes a warning text, in the order it arose, for
// the caller to log. The router gets neither a circuit breaker nor a usage
// recorder.
//
// Keys: a stored key wins; else the variable the row names in api_key_env
// (set = present and valid UTF-8). A key that is empty or only white space,
// stored or from a variable, counts as no key at all. Ollama rows take no
// key; "openai_compat" rows may go without one; every other kind needs one.
// Bedrock rows count as keyed by api_key / api_key_env like the others, but
// sign with AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN
// (empty or blank values count as unset); their endpoint is the region
// (kBedrockDefaultRegion when empty).
//
// Rows that take no part in routing (their backend stays registered for
// callers that pin a provider, such as the admin probe):
//   * a row that needs a key and has none;
//   * an "openai_compat" row without a key (no variable named, the variable
//     unset, or an empty or blank key), unless its endpoint is on loopback:
//     such a row would be sent whole conversations unauthenticated,
//     typically a public vendor seeded without a key.
// Each of these yields exactly one warning about routing.
//
// Warning texts never hold a key or an endpoint. Every backend is wrapped by
// llm::mask_backend_secrets with the row's key and, for Bedrock, the AWS
// credentials, so a provider that quotes them in an error body shows
// neither in a log line nor in an answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/router.h"
#include "storage/repositories/providers.h"
#include "types/at_rest.h"

namespace kestrune::llm_registry {

using storage::LlmProviderRecord;

struct RouterBuild {
  std::shared_ptr<llm::LlmRouter> router;  // never null
  std::vector<std::string> warnings;       // in the order they arose
};

// Reads the variables through `env`.
RouterBuild build_llm_router(std::vector<LlmProviderRecord> rows, const types::EnvLookup& env);
// Reads the process environment.
RouterBuild build_llm_router(std::vector<LlmProviderRecord> rows);

// The region of a bedrock row without an endpoint.
inline constexpr std::string_view kBedrockDefaultRegion = "us-east-1";

// The variable that moves the local Ollama server, and the id of the Ollama
// row the store seeds (the only row it moves).
inline constexpr std::string_view kOllamaHostEnv = "OLLAMA_HOST";
inline constexpr std::string_view kLocalOllamaId = "ollama-local";

// When OLLAMA_HOST is set, valid UTF-8 and not blank, its value trimmed of
// Unicode white space replaces the endpoint of every row whose id is exactly
// "ollama-local". Returns that value when a row was changed (for the
// caller's log line), else nothing. Only the given rows change, never the
// store.
std::optional<std::string> apply_ollama_host_override(std::vector<LlmProviderRecord>& rows,
                                                      const types::EnvLookup& env);

// The model a server or an editor session uses when a request names none:
// the first entry of the first non-empty default_for_models in list order;
// else the first model of the first row; else the empty text. Keys and kinds
// are not looked at.
std::string derive_default_model(const std::vector<LlmProviderRecord>& rows);

// True when `endpoint` is an absolute URL whose host is "localhost" (any
// case), an IPv4 address in 127.0.0.0/8, or the IPv6 loopback address
// (also as an IPv4-mapped 127 address). Anything else, or anything that does
// not parse, is not loopback.
bool is_loopback_endpoint(std::string_view endpoint);

// The process environment as an EnvLookup.
types::EnvLookup process_env_lookup();

}  // namespace kestrune::llm_registry
