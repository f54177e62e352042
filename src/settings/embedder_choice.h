// Which embedding backend the memory store uses. The variable OLLAMA_HOST
// wins over the configuration: a server pointed at a local Ollama embeds with
// it whatever `memory.embedder` says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace kestrune::settings {

inline constexpr std::string_view kOllamaHostVariable = "OLLAMA_HOST";
// What both backends produce, and the model the Ollama backend asks for.
inline constexpr std::size_t kEmbeddingDimension = 384;
inline constexpr std::string_view kOllamaEmbeddingModel = "all-minilm";

struct EmbeddingBackendChoice {
  enum class Kind { InMemory, Ollama };
  Kind kind = Kind::InMemory;
  std::string host;  // Ollama only: the base URL, trimmed

  // The `choice` field of the one log line "memory: selected embedding
  // backend": InMemory, or Ollama("<host>") with `"` and `\` escaped.
  std::string describe() const;

  bool operator==(const EmbeddingBackendChoice&) const = default;
};

// In this order: `ollama_host_env` (the value of OLLAMA_HOST, nullopt when
// unset) when it is valid UTF-8 and not blank after trimming Unicode white
// space, its trimmed text the host; else an Ollama embedder whose trimmed
// host is not blank; else the built-in hashing embedder (InMemory).
EmbeddingBackendChoice choose_embedding_backend(const MemorySettings& memory,
                                                std::optional<std::string_view> ollama_host_env);
// The same, reading OLLAMA_HOST from the process environment.
EmbeddingBackendChoice choose_embedding_backend(const MemorySettings& memory);

}  // namespace kestrune::settings
