// The two embedders: a deterministic hashing embedder that needs nothing
// outside the process, and a client of a local Ollama server's embeddings
// endpoint. Both are immutable once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory.h"

namespace kestrune::http {
class Client;
}

namespace kestrune::memory {

inline constexpr size_t kEmbeddingDimension = 384;
inline constexpr std::string_view kOllamaEmbeddingModel = "all-minilm";

// The hashing embedding of `text` with `dimension` cells (> 0): every byte
// adds its value to one cell and 1 to another, both picked by a wrapping
// 64-bit hash of its position and value; the vector is then divided by its
// norm when that is above 1e-9. Single precision throughout, so the result
// is the same bit for bit on every machine.
std::vector<float> hashing_embedding(std::string_view text, size_t dimension);

class InMemoryEmbedder final : public Embedder {
 public:
  explicit InMemoryEmbedder(size_t dimension = kEmbeddingDimension) : dimension_(dimension) {}
  async::Task<std::vector<float>> embed(std::string text) const override;
  size_t dimension() const override { return dimension_; }

 private:
  size_t dimension_;
};

// POSTs {"model","prompt"} to `base_url` + "/api/embeddings" (the base as
// given: a trailing slash stays) and reads the "embedding" array of the
// answer. No time-out and no retry of its own. Failures are MemoryError
// Embedding with the four texts of the embeddings exchange.
class OllamaEmbedder final : public Embedder {
 public:
  // `client` null: a client with the default settings.
  explicit OllamaEmbedder(std::string base_url, std::shared_ptr<const http::Client> client = nullptr);

  async::Task<std::vector<float>> embed(std::string text) const override;
  size_t dimension() const override { return kEmbeddingDimension; }

  const std::string& base_url() const { return base_url_; }
  std::string_view model() const { return kOllamaEmbeddingModel; }

 private:
  std::string base_url_;
  std::shared_ptr<const http::Client> client_;
};

// The vector of an embeddings answer's body: numbers as single-precision
// values, anything else as 0. Throws MemoryError Embedding for a body that
// is not JSON or has no "embedding" array.
std::vector<float> read_ollama_embedding(std::string_view body);

}  // namespace kestrune::memory
