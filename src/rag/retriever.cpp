/*
 * Stores text documents in memory, one list per named collection, and answers keyword searches
 * over them. The async methods take `mu_` and then work on the collections; `upsert_document` and
 * `ingest_path` both end in `upsert_locked`. `ingest_path` reads its file on a blocking-pool job
 * before it takes the lock. A document is replaced by URI, kept as one chunk per line, and scored
 * by the share of its lines that contain the lowered query. `RagError` carries a kind and a bare
 * text, and shows the text behind a kind prefix.
 */
#include "rag/retriever.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "async/runtime.h"
#include "types/ids.h"
#include "types/lines.h"
#include "types/utf8.h"

namespace kestrune::rag {

namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Only ASCII A–Z are lowered; other bytes, including every byte of a multi-byte UTF-8 character,
// are copied unchanged, so "É" never matches "é". Writing into `out` lets the search loop reuse
// one buffer for every chunk.
void ascii_lower_into(std::string_view s, std::string& out) {
  out.assign(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Each `InMemoryRetriever` draws its own basis once, in its constructor, and keeps it for the
// map's lifetime.
uint64_t random_hash_basis() {
  uint64_t basis = 0;
  types::os_random_bytes(&basis, sizeof basis);
  return basis;
}

// Clamps instead of wrapping: 5000000000 becomes 4294967295, while a plain cast would keep only
// the low 32 bits.
uint32_t saturate_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// The file's whole text, or why it could not be read.
std::variant<std::string, std::string> read_utf8_file(const std::string& path) {
  // Both alternatives are `std::string`, so every return names its index: 0 holds the file text
  // and 1 the error text.
  auto os_error = [](int err) { return fmt::format("{} (os error {})", std::strerror(err), err); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::variant<std::string, std::string>(std::in_place_index<1>, os_error(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported as a failure.
      if (errno == EINTR) continue;
      // `errno` is saved before `close`, which may overwrite it.
      int err = errno;
      ::close(fd);
      return std::variant<std::string, std::string>(std::in_place_index<1>, os_error(err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The check runs only after the whole file is read, so a multi-byte character split across two
  // 64 KiB reads is not rejected.
  if (!types::is_valid_utf8(text)) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, "stream did not contain valid UTF-8");
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(text));
}

}  // namespace

RagError::RagError(Kind kind, std::string text, std::string display)
    : types::Error(std::move(display)), kind_(kind), text_(std::move(text)) {}

RagError RagError::backend(std::string text) {
  std::string display = "backend: " + text;
  return RagError(Kind::Backend, std::move(text), std::move(display));
}
RagError RagError::not_found(std::string text) {
  std::string display = "not found: " + text;
  return RagError(Kind::NotFound, std::move(text), std::move(display));
}
RagError RagError::invalid_argument(std::string text) {
  std::string display = "invalid argument: " + text;
  return RagError(Kind::InvalidArgument, std::move(text), std::move(display));
}
RagError RagError::unsupported(std::string text) {
  std::string display = "unsupported: " + text;
  return RagError(Kind::Unsupported, std::move(text), std::move(display));
}

types::Diag RagError::diagnostic() const {
  // Indexed by the `Kind` value, so this array must follow the enum's declaration order.
  const char* names[] = {"Backend", "NotFound", "InvalidArgument", "Unsupported"};
  return types::Diag::tuple(names[static_cast<int>(kind_)], {types::Diag::text(text_)});
}

size_t InMemoryRetriever::SeededHash::operator()(const std::string& s) const noexcept {
  uint64_t h = basis;
  // Each byte is XORed in before the multiply, which is the FNV-1a order.
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
  return static_cast<size_t>(h);
}

// The map starts with 16 buckets and hashes with this instance's random basis.
InMemoryRetriever::InMemoryRetriever() : collections_(16, SeededHash{random_hash_basis()}) {}

// The caller must hold `mu_`. An unknown collection is created on first use, with its name set to
// its id and no description. A document whose URI is already stored is removed first, so the new
// copy goes to the end of the oldest-first list.
IngestReceipt InMemoryRetriever::upsert_locked(Document document) {
  auto it = collections_.find(document.collection_id);
  if (it == collections_.end()) {
    Collection fresh;
    fresh.name = document.collection_id;
    fresh.created_at = types::Timestamp::now();
    it = collections_.emplace(document.collection_id, std::move(fresh)).first;
  }
  auto& docs = it->second.documents;
  std::erase_if(docs, [&](const StoredDocument& d) { return d.uri == document.uri; });
  StoredDocument stored;
  // The number comes from the count left after the same-URI removal. For example, two stored
  // documents plus a new URI give "doc_3".
  stored.id = "doc_" + std::to_string(docs.size() + 1);
  stored.uri = std::move(document.uri);
  for (std::string_view line : types::split_lf_lines(document.text)) stored.chunks.emplace_back(line);
  IngestReceipt receipt{stored.id, saturate_u32(stored.chunks.size())};
  docs.push_back(std::move(stored));
  return receipt;
}

async::Task<IngestReceipt> InMemoryRetriever::upsert_document(Document document) {
  std::lock_guard lock(mu_);
  co_return upsert_locked(std::move(document));
}

async::Task<void> InMemoryRetriever::delete_document(std::string collection_id, std::string doc_id) {
  std::lock_guard lock(mu_);
  auto it = collections_.find(collection_id);
  if (it == collections_.end()) co_return;
  std::erase_if(it->second.documents, [&](const StoredDocument& d) { return d.id == doc_id; });
}

// The collections are copied under the lock, and the sort runs after the lock is released.
async::Task<std::vector<CollectionInfo>> InMemoryRetriever::list_collections() const {
  std::vector<CollectionInfo> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : collections_) {
      out.push_back(CollectionInfo{id, c.name, c.description, c.documents.size(), c.created_at});
    }
  }
  std::sort(out.begin(), out.end(), [](const CollectionInfo& a, const CollectionInfo& b) { return a.name < b.name; });
  co_return out;
}

async::Task<SearchResult> InMemoryRetriever::search(SearchQuery query) const {
  const auto started = std::chrono::steady_clock::now();
  std::string needle;
  // A query that is empty after trimming, or made only of white space, is rejected before the lock
  // is taken.
  ascii_lower_into(types::trim_unicode_white_space(query.query), needle);
  if (needle.empty()) throw RagError::invalid_argument("query is empty");

  SearchResult result;
  {
    std::lock_guard lock(mu_);
    auto it = collections_.find(query.collection_id);
    if (it == collections_.end()) throw RagError::not_found(query.collection_id);
    std::string lowered;
    for (const auto& doc : it->second.documents) {
      size_t matches = 0;
      size_t first = 0;
      for (size_t i = 0; i < doc.chunks.size(); ++i) {
        ascii_lower_into(doc.chunks[i], lowered);
        // This is a plain substring test, so "cat" also matches "concatenate".
        if (::memmem(lowered.data(), lowered.size(), needle.data(), needle.size()) == nullptr) continue;
        if (matches++ == 0) first = i;
      }
      if (matches == 0) continue;
      const float lines = doc.chunks.empty() ? 1.0F : static_cast<float>(doc.chunks.size());
      // The score is matching lines over all lines. For example, 1 of 4 lines gives 0.25. A
      // document is kept when `min_score` is unset or is at most the score.
      const float score = std::min(static_cast<float>(matches) / lines, 1.0F);
      if (query.min_score && *query.min_score > score) continue;
      const uint32_t line = saturate_u32(first + 1);
      result.hits.push_back(
          SearchHit{doc.id, doc.uri, query.collection_id, {line, line}, score, doc.chunks[first]});
    }
    // The sort is stable, so equal scores keep the collection's oldest-first order.
    std::stable_sort(result.hits.begin(), result.hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
    // A `top_k` of 0 leaves no hits.
    if (result.hits.size() > query.top_k) result.hits.resize(query.top_k);
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // The elapsed time starts before the query is lowered and before the lock wait, so it includes
    // both.
    result.took_ms = ms < 0 ? 0 : saturate_u32(static_cast<uint64_t>(ms));
  }
  co_return result;
}

async::Task<size_t> InMemoryRetriever::ingest_path(std::string collection_id, std::string path) {
  std::variant<std::string, std::string> read;
  bool completed = false;
  auto job = [path] { return read_utf8_file(path); };
  try {
    // The file is read on a blocking job, so the async thread is not stalled and `mu_` is not held
    // during I/O.
    read = co_await async::run_blocking(std::move(job));
    completed = true;
  } catch (const std::exception&) {
    // Cancellation passes through unchanged. Any other `std::exception` from the job becomes the
    // generic "background task failed" error below.
    if (async::is_cancellation(std::current_exception())) throw;
  }
  if (!completed) throw RagError::invalid_argument(fmt::format("read {}: background task failed", path));
  if (read.index() == 1) throw RagError::invalid_argument(fmt::format("read {}: {}", path, std::get<1>(read)));

  Document document;
  document.collection_id = std::move(collection_id);
  document.uri = "file://" + path;
  document.text = std::move(std::get<0>(read));
  document.metadata["reindexed_at"] =
      types::format_rfc3339(types::Timestamp::now(), types::FractionDigits::Auto, types::UtcSuffix::PlusZero);
  // The lock is taken only now, after the read, because `upsert_locked` requires it.
  std::lock_guard lock(mu_);
  IngestReceipt receipt = upsert_locked(std::move(document));
  co_return receipt.chunks;
}

}  // namespace kestrune::rag
