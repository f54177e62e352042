// The module is compiled with -ffp-contract=off: a fused multiply-add would
// change the hashing embedding and the cosine scores in their last bits.
#include "memory/embedders.h"

#include <cmath>

#include <fmt/format.h>

#include "http/client.h"
#include "http/status.h"
#include "types/json.h"
#include "types/utf8.h"

namespace kestrune::memory {

namespace {

// Multipliers of the per-byte hash in hashing_embedding.
constexpr uint64_t kPositionFactor = 0x517CC1B727220A95ULL;
constexpr uint64_t kByteFactor = 0x9E3779B97F4A7C15ULL;

constexpr std::string_view kMissingEmbeddingArray =
    "Ollama response missing `embedding` array — verify that the model supports embeddings "
    "(`ollama pull all-minilm`)";

}  // namespace

// Each byte at position i gives a wrapping 64-bit hash h; the byte's value is added to slot h % d
// and 1 to slot (h >> 32) % d, which may be the same slot. E.g. "ab" adds 97 and 1 for 'a', 98 and
// 1 for 'b'. The vector is then scaled to unit length.
std::vector<float> hashing_embedding(std::string_view text, size_t dimension) {
  std::vector<float> v(dimension, 0.0F);
  const uint64_t d = dimension;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint64_t b = static_cast<unsigned char>(text[i]);
    const uint64_t h = static_cast<uint64_t>(i) * kPositionFactor + b * kByteFactor;
    v[h % d] += static_cast<float>(b);
    v[(h >> 32) % d] += 1.0F;
  }
  float sum = -0.0F;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  // Empty text leaves an all-zero vector, which is returned unscaled rather than divided by zero.
  if (norm > 1e-9F) {
    for (float& x : v) x = x / norm;
  }
  return v;
}

async::Task<std::vector<float>> InMemoryEmbedder::embed(std::string text) const {
  co_return hashing_embedding(text, dimension_);
}

// A null client is replaced by a default http::Client.
OllamaEmbedder::OllamaEmbedder(std::string base_url, std::shared_ptr<const http::Client> client)
    : base_url_(std::move(base_url)), client_(client ? std::move(client) : std::make_shared<const http::Client>()) {}

// Takes the `embedding` array of the reply; a body that is not an object, or lacks the array,
// raises the missing-array message, and an empty array yields an empty vector.
std::vector<float> read_ollama_embedding(std::string_view body) {
  types::Json value;
  try {
    value = types::parse_json(body);
  } catch (const types::JsonError& e) {
    throw MemoryError::embedding("Ollama response parse error: " + e.display());
  }
  if (!value.is_object()) throw MemoryError::embedding(std::string(kMissingEmbeddingArray));
  auto it = value.find("embedding");
  if (it == value.end() || !it->is_array()) throw MemoryError::embedding(std::string(kMissingEmbeddingArray));
  std::vector<float> out;
  out.reserve(it->size());
  for (const auto& element : *it) {
    // Elements that are not numbers become 0.
    out.push_back(element.is_number() ? static_cast<float>(element.get<double>()) : 0.0F);
  }
  return out;
}

// Sends one POST to base_url_ + "/api/embeddings" with the model and prompt, and parses the body
// only after a 2xx status.
async::Task<std::vector<float>> OllamaEmbedder::embed(std::string text) const {
  types::Json payload = types::Json::object();
  payload["model"] = std::string(kOllamaEmbeddingModel);
  payload["prompt"] = std::move(text);
  http::Request request;
  request.method = "POST";
  request.url = base_url_ + "/api/embeddings";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = types::to_json_text(payload);

  http::Response response;
  try {
    response = co_await client_->send(std::move(request));
  } catch (const http::HttpError& e) {
    throw MemoryError::embedding(
        fmt::format("Ollama HTTP request failed (is Ollama running at {}?): {}", base_url_, e.display()));
  }
  const uint16_t status = response.status();
  // Any status outside 200 to 299 fails, with the body's text as detail.
  if (status < 200 || status > 299) {
    std::string detail;
    try {
      detail = co_await response.read_to_string();
    } catch (const http::HttpError&) {
      detail.clear();  // an unreadable body counts as empty
    }
    throw MemoryError::embedding(fmt::format(
        "Ollama returned HTTP {} — check that the model is available (`ollama pull {}`). Detail: {}",
        http::status_text(status), kOllamaEmbeddingModel, types::lossy_utf8(detail)));
  }
  std::string body;
  try {
    // A body that cannot be read is reported as a parse error.
    body = co_await response.read_to_string();
  } catch (const http::HttpError& e) {
    throw MemoryError::embedding("Ollama response parse error: " + e.display());
  }
  co_return read_ollama_embedding(body);
}

}  // namespace kestrune::memory
