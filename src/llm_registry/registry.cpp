/*
 * Builds the LLM router from stored provider rows and an environment lookup, in three passes over
 * the rows. The first pass resolves each row's key, builds and masks its backend, and marks its
 * standing. The second sorts row indices by fallback_order and then created_at. The third routes
 * only rows still marked Routed and picks the default model from them. standing is indexed like
 * rows and links the passes. Warnings are appended to the RouterBuild as they arise. The remaining
 * helpers override the local Ollama endpoint, derive a default model from list order, check for
 * loopback endpoints and read the process environment.
 */
#include "llm_registry/registry.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include <fmt/format.h>

#include "http/client.h"
#include "http/url.h"
#include "llm/anthropic.h"
#include "llm/azure_openai.h"
#include "llm/bedrock.h"
#include "llm/gemini.h"
#include "llm/groq_mistral.h"
#include "llm/minimax.h"
#include "llm/ollama.h"
#include "llm/openai_compat.h"
#include "llm/secret_mask.h"
#include "types/kinds.h"
#include "types/utf8.h"

namespace kestrune::llm_registry {

using types::ProviderKind;

namespace {

// A variable counts as set when it exists and holds valid UTF-8.
std::optional<std::string> read_var(const types::EnvLookup& env, std::string_view name) {
  // A variable holding invalid UTF-8 is treated exactly like one that is missing.
  auto value = env(name);
  if (!value || !types::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// True when `s` holds nothing but Unicode white space (or nothing at all).
// An ill-formed byte is not white space.
bool is_blank(std::string_view s) { return types::trim_unicode_white_space(s).empty(); }

// A key that is empty or blank is no key: sent, it would only look like one.
std::optional<std::string> usable_key(std::optional<std::string> key) {
  // Both an empty key and one of only Unicode white space, such as "  ", become nothing.
  if (key && is_blank(*key)) return std::nullopt;
  return key;
}

// How a row stands in routing.
enum class Standing {
  Routed,
  Keyless,               // needs a key and has none
  UnauthenticatedRemote, // openai_compat without a key, endpoint not on loopback
};

// Rule B: the key of a kind that needs one, or the empty text with a warning.
std::string required_key(const LlmProviderRecord& row, const std::optional<std::string>& stored,
                         const std::optional<std::string>& from_env, std::vector<std::string>& warnings) {
  // The empty text returned on the two failing paths still builds a backend; the row is then
  // marked Keyless after the switch.
  if (stored) return *stored;
  if (!row.api_key_env) {
    warnings.push_back(fmt::format("provider {} ({}): no api_key or api_key_env set for {} provider", row.name,
                                   row.id, types::to_string(row.kind)));
    return {};
  }
  if (from_env) return *from_env;
  warnings.push_back(fmt::format("provider {} ({}): env var {} is unset and no stored api_key; backend will be "
                                 "unauthenticated",
                                 row.name, row.id, *row.api_key_env));
  return {};
}

// Rule C: the region and the AWS credentials from the environment. A value
// that is empty or blank counts as unset, like every other key.
llm::BedrockSettings bedrock_settings(const LlmProviderRecord& row, const types::EnvLookup& env,
                                      std::vector<std::string>& warnings) {
  llm::BedrockSettings s;
  // For Bedrock, the row's endpoint text is used as the region.
  s.region = row.endpoint.empty() ? std::string(kBedrockDefaultRegion) : row.endpoint;
  auto access = usable_key(read_var(env, "AWS_ACCESS_KEY_ID"));
  if (!access) warnings.push_back(fmt::format("provider {} ({}): AWS_ACCESS_KEY_ID unset; Bedrock calls will fail", row.name, row.id));
  auto secret = usable_key(read_var(env, "AWS_SECRET_ACCESS_KEY"));
  if (!secret) {
    warnings.push_back(fmt::format("provider {} ({}): AWS_SECRET_ACCESS_KEY unset; Bedrock calls will fail", row.name, row.id));
  }
  s.access_key_id = access.value_or("");
  s.secret_access_key = secret.value_or("");
  // The session token is optional and raises no warning when absent.
  s.session_token = usable_key(read_var(env, "AWS_SESSION_TOKEN"));
  return s;
}

}  // namespace

RouterBuild build_llm_router(std::vector<LlmProviderRecord> rows, const types::EnvLookup& env) {
  RouterBuild out;
  llm::LlmRouter::Config config;
  std::vector<Standing> standing(rows.size(), Standing::Routed);

  // 1. Backends, in input order.
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    std::optional<std::string> stored = usable_key(row.api_key);
    std::optional<std::string> from_env;
    // Ollama rows never read a variable, even when they name one; a stored key stops the variable
    // from being read at all.
    if (!stored && row.api_key_env && row.kind != ProviderKind::Ollama) {
      from_env = usable_key(read_var(env, *row.api_key_env));
    }

    // What the backend's error texts must never show.
    std::vector<std::string> secrets;
    if (stored) secrets.push_back(*stored);
    if (from_env) secrets.push_back(*from_env);

    std::shared_ptr<llm::LlmBackend> backend;
    // Each backend gets a client of its own, with the client's defaults.
    auto client = std::make_shared<http::Client>();
    switch (row.kind) {
      case ProviderKind::Ollama:
        backend = std::make_shared<llm::OllamaBackend>(row.endpoint, client);
        break;
      case ProviderKind::OpenaiCompat: {
        std::optional<std::string> key = stored ? stored : from_env;
        // Without a key, a remote endpoint is only marked here and warned about during routing; a
        // loopback endpoint is warned about only when a variable was named.
        if (!key && !is_loopback_endpoint(row.endpoint)) {
          standing[i] = Standing::UnauthenticatedRemote;  // warned once, while routing
        } else if (!key && row.api_key_env) {
          out.warnings.push_back(fmt::format("provider {} ({}): env var {} is unset and no stored api_key; backend "
                                             "will run unauthenticated",
                                             row.name, row.id, *row.api_key_env));
        }
        backend = std::make_shared<llm::OpenAiCompatBackend>(row.endpoint, std::move(key), client);
        break;
      }
      case ProviderKind::AzureOpenai:
        backend = std::make_shared<llm::AzureOpenAiBackend>(row.endpoint, required_key(row, stored, from_env, out.warnings),
                                                            client);
        break;
      case ProviderKind::Mistral:
        backend = llm::make_mistral_backend(row.endpoint.empty() ? std::string(llm::kMistralDefaultEndpoint) : row.endpoint,
                                            required_key(row, stored, from_env, out.warnings), client);
        break;
      case ProviderKind::Groq:
        backend = llm::make_groq_backend(row.endpoint.empty() ? std::string(llm::kGroqDefaultEndpoint) : row.endpoint,
                                         required_key(row, stored, from_env, out.warnings), client);
        break;
      case ProviderKind::Minimax:
        backend = std::make_shared<llm::MinimaxBackend>(
            row.endpoint.empty() ? std::string(llm::kMinimaxDefaultEndpoint) : row.endpoint,
            required_key(row, stored, from_env, out.warnings), client);
        break;
      case ProviderKind::Anthropic:
        backend = std::make_shared<llm::AnthropicBackend>(row.endpoint, required_key(row, stored, from_env, out.warnings),
                                                          client);
        break;
      case ProviderKind::Gemini:
        backend = std::make_shared<llm::GeminiBackend>(row.endpoint, required_key(row, stored, from_env, out.warnings),
                                                       client);
        break;
      case ProviderKind::Bedrock: {
        llm::BedrockSettings settings = bedrock_settings(row, env, out.warnings);
        // The AWS credentials join the row's keys in the masking list, so error texts cannot show
        // them.
        secrets.push_back(settings.access_key_id);
        secrets.push_back(settings.secret_access_key);
        if (settings.session_token) secrets.push_back(*settings.session_token);
        backend = std::make_shared<llm::BedrockBackend>(std::move(settings), client);
        break;
      }
    }
    // Bedrock rows also reach this check, so they count as keyed only by api_key or api_key_env,
    // not by their AWS credentials.
    if (standing[i] == Standing::Routed && row.kind != ProviderKind::Ollama &&
        row.kind != ProviderKind::OpenaiCompat && !stored && !from_env) {
      standing[i] = Standing::Keyless;
    }
    // A row whose switch produced no backend stays out of the map.
    if (!backend) continue;
    backend = llm::mask_backend_secrets(std::move(backend), std::move(secrets));
    // With a duplicate id, the later row's backend replaces the earlier one, but each row keeps
    // its own standing.
    auto [it, inserted] = config.backends.try_emplace(row.id, backend);
    if (!inserted) {
      it->second = std::move(backend);
      out.warnings.push_back(fmt::format("duplicate provider id {} — keeping the last one", row.id));
    }
  }

  // 2. Order.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // stable_sort keeps input order among rows equal in both fallback_order and created_at.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (rows[a].fallback_order != rows[b].fallback_order) return rows[a].fallback_order < rows[b].fallback_order;
    return rows[a].created_at < rows[b].created_at;
  });

  // 3. Routing.
  for (size_t i : order) {
    const auto& row = rows[i];
    switch (standing[i]) {
      // Keyless and unauthenticated remote rows skip routing here, and each gives one warning, in
      // sorted order. Their backends stay registered.
      case Standing::Keyless:
        out.warnings.push_back(fmt::format("provider {} ({}): {} requires an API key but none is configured; "
                                           "excluded from default/fallback routing (configure a key to enable it)",
                                           row.name, row.id, types::to_string(row.kind)));
        continue;
      case Standing::UnauthenticatedRemote:
        if (row.api_key_env) {
          out.warnings.push_back(fmt::format("provider {} ({}): env var {} is unset and no stored api_key; excluded "
                                             "from default/fallback routing so that conversations are not sent "
                                             "unauthenticated to an endpoint off this machine (set the variable or "
                                             "store a key to enable it)",
                                             row.name, row.id, *row.api_key_env));
        } else {
          out.warnings.push_back(fmt::format("provider {} ({}): no api_key or api_key_env set; excluded from "
                                             "default/fallback routing so that conversations are not sent "
                                             "unauthenticated to an endpoint off this machine (store a key or name "
                                             "a variable in api_key_env to enable it)",
                                             row.name, row.id));
        }
        continue;
      case Standing::Routed:
        break;
    }
    config.fallback_order.push_back(row.id);
    // try_emplace keeps the first routed row in sorted order for each model.
    for (const auto& model : row.default_for_models) config.routes.try_emplace(model, row.id);
  }

  // 4. Default model: the first routed row, in order, that lists models.
  if (!config.backends.empty()) {
    for (size_t i : order) {
      const auto& row = rows[i];
      if (standing[i] != Standing::Routed || row.models.empty() || !config.backends.contains(row.id)) continue;
      config.default_model = row.models.front();
      break;
    }
  }

  out.router = std::make_shared<llm::LlmRouter>(std::move(config));
  return out;
}

RouterBuild build_llm_router(std::vector<LlmProviderRecord> rows) {
  return build_llm_router(std::move(rows), process_env_lookup());
}

std::optional<std::string> apply_ollama_host_override(std::vector<LlmProviderRecord>& rows,
                                                      const types::EnvLookup& env) {
  auto value = read_var(env, kOllamaHostEnv);
  if (!value) return std::nullopt;
  // Trims the value first, so a value of only white space changes nothing.
  std::string host(types::trim_unicode_white_space(*value));
  if (host.empty()) return std::nullopt;
  bool applied = false;
  for (auto& row : rows) {
    // Every row with exactly this id is moved, not only the first.
    if (row.id != kLocalOllamaId) continue;
    row.endpoint = host;
    applied = true;
  }
  if (!applied) return std::nullopt;
  return host;
}

std::string derive_default_model(const std::vector<LlmProviderRecord>& rows) {
  // Follows list order, not fallback_order, and ignores standing.
  for (const auto& row : rows) {
    if (!row.default_for_models.empty()) return row.default_for_models.front();
  }
  if (!rows.empty() && !rows.front().models.empty()) return rows.front().models.front();
  return {};
}

bool is_loopback_endpoint(std::string_view endpoint) { return http::is_loopback_url(endpoint); }

types::EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // Copies the name into a std::string, since a string_view need not end in a null character;
    // the environment is read on every call.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace kestrune::llm_registry
