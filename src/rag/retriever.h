// Keyword retrieval over named collections of text documents.
//
// `Retriever` is the interface; `InMemoryRetriever` keeps everything in
// process memory (lost when the process ends), splits each document into
// lines and scores a document by the share of its lines that contain the
// query. The scheduler's "rag_reindex" jobs fill it through ingest_path.
//
// Thread safety: a retriever is shared (std::shared_ptr) and may be used by
// any number of tasks. InMemoryRetriever serialises its operations with one
// mutex, held for the whole of each operation's work on the collections
// (a search holds it for its full scan); nothing is awaited under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::rag {

struct Document {
  std::string collection_id;
  std::string uri;  // the key for replacement
  std::string text;
  types::Json metadata = types::Json::object();  // accepted, not kept
};

struct IngestReceipt {
  std::string doc_id;
  uint32_t chunks = 0;  // lines stored, saturating
};

struct CollectionInfo {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  size_t document_count = 0;
  types::Timestamp created_at;
};

struct SearchQuery {
  std::string collection_id;
  std::string query;
  uint32_t top_k = 0;
  std::optional<float> min_score;  // hits scoring below it are dropped
};

struct SearchHit {
  std::string doc_id;
  std::string source_uri;
  std::string collection_id;
  std::pair<uint32_t, uint32_t> span;  // the first matching line, from 1, twice
  float score = 0.0F;                  // in (0, 1]
  std::string preview;                 // that line as stored
};

struct SearchResult {
  std::vector<SearchHit> hits;  // best first
  uint32_t took_ms = 0;
};

class RagError : public types::Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind { Backend, NotFound, InvalidArgument, Unsupported };

  static RagError backend(std::string text);           // "backend: {}"
  static RagError not_found(std::string text);         // "not found: {}"
  static RagError invalid_argument(std::string text);  // "invalid argument: {}"
  static RagError unsupported(std::string text);       // "unsupported: {}"

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  types::Diag diagnostic() const override;

 private:
  RagError(Kind kind, std::string text, std::string display);
  Kind kind_;
  std::string text_;
};

class Retriever {
 public:
  virtual ~Retriever() = default;
  // Sorted by name, byte order. Never fails.
  virtual async::Task<std::vector<CollectionInfo>> list_collections() const = 0;
  // InvalidArgument "query is empty"; NotFound with the collection id.
  virtual async::Task<SearchResult> search(SearchQuery query) const = 0;
  virtual async::Task<IngestReceipt> upsert_document(Document document) = 0;
  // An unknown collection or document is not an error.
  virtual async::Task<void> delete_document(std::string collection_id, std::string doc_id) = 0;
  // Reads the file (UTF-8) and upserts it with the uri "file://" + path;
  // the number of lines stored, or InvalidArgument "read <path>: <why>".
  virtual async::Task<size_t> ingest_path(std::string collection_id, std::string path) = 0;
};

class InMemoryRetriever final : public Retriever {
 public:
  // Empty, with a fresh random seed for its map's hash.
  InMemoryRetriever();

  async::Task<std::vector<CollectionInfo>> list_collections() const override;
  async::Task<SearchResult> search(SearchQuery query) const override;
  async::Task<IngestReceipt> upsert_document(Document document) override;
  async::Task<void> delete_document(std::string collection_id, std::string doc_id) override;
  async::Task<size_t> ingest_path(std::string collection_id, std::string path) override;

 private:
  struct StoredDocument {
    std::string id;
    std::string uri;
    std::vector<std::string> chunks;
  };
  struct Collection {
    std::string name;
    std::vector<StoredDocument> documents;  // oldest first
    std::optional<std::string> description;
    types::Timestamp created_at;
  };
  // FNV-1a from a random basis, so collisions differ from run to run.
  struct SeededHash {
    uint64_t basis = 0;
    size_t operator()(const std::string& s) const noexcept;
  };

  IngestReceipt upsert_locked(Document document);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Collection, SeededHash> collections_;  // guarded by mu_
};

}  // namespace kestrune::rag
