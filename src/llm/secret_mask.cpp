/*
 * Masks a backend's credentials in error texts. maskable puts the raw list into the order masking
 * needs, mask_sorted replaces each credential and then applies types::redact_secrets, and masked
 * rebuilds an LlmError with the same kind. MaskingBackend wraps each opened stream in a
 * MaskingStream. Both share one prepared list through a shared_ptr, so a stream keeps the list
 * after the backend is gone.
 */
#include "llm/secret_mask.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "types/redact.h"

namespace kestrune::llm {

namespace {

// The credentials worth masking, longest first, so that one that contains
// another is masked whole.
std::vector<std::string> maskable(std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.size() < kMinMaskedSecret; });
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    // Secrets of equal length sort by content, so duplicates sit side by side for std::unique.
    // With "abcdefgh12" and "abcdefgh", the longer one is masked first, and the shorter one no
    // longer finds that occurrence.
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

void replace_all(std::string& text, std::string_view needle) {
  std::string out;
  size_t copied = 0;
  // Matches are taken left to right without overlap: "x=abcdefghij y" with the needle "abcdefghij"
  // becomes "x=[redacted-token] y".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    out.append(text, copied, at - copied);
    out.append(kMaskedSecret);
    copied = at + needle.size();
  }
  // copied stays 0 only when nothing matched, because every needle is at least kMinMaskedSecret
  // bytes long; the text is then left as it was.
  if (copied == 0) return;
  out.append(text, copied);
  text = std::move(out);
}

std::string mask_sorted(std::string_view text, const std::vector<std::string>& sorted) {
  std::string current(text);
  for (const auto& secret : sorted) replace_all(current, secret);
  return types::redact_secrets(current);
}

LlmError masked(const LlmError& e, const std::vector<std::string>& sorted) {
  return LlmError(e.kind(), mask_sorted(e.message(), sorted));
}

class MaskingStream final : public ChatStream {
 public:
  MaskingStream(ChatStreamPtr inner, std::shared_ptr<const std::vector<std::string>> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}

  asio::awaitable<std::optional<ChatChunk>> next() override {
    std::optional<LlmError> failure;
    try {
      // Chunks are returned untouched; only a thrown LlmError is rebuilt, with its message masked.
      co_return co_await inner_->next();
    } catch (const LlmError& e) {
      failure = masked(e, *secrets_);
    }
    throw std::move(*failure);
  }

  SizeHint size_hint() const override { return inner_->size_hint(); }

 private:
  ChatStreamPtr inner_;
  std::shared_ptr<const std::vector<std::string>> secrets_;
};

class MaskingBackend final : public LlmBackend {
 public:
  MaskingBackend(std::shared_ptr<LlmBackend> inner, std::vector<std::string> secrets)
      : inner_(std::move(inner)),
        secrets_(std::make_shared<const std::vector<std::string>>(maskable(std::move(secrets)))) {}

  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override {
    std::optional<LlmError> failure;
    try {
      ChatStreamPtr stream = co_await inner_->stream_chat(std::move(request));
      // The inner stream is wrapped, so error items met while reading are masked as well as errors
      // from opening.
      co_return std::make_unique<MaskingStream>(std::move(stream), secrets_);
    } catch (const LlmError& e) {
      failure = masked(e, *secrets_);
    }
    throw std::move(*failure);
  }

  std::string_view backend_name() const override { return inner_->backend_name(); }

 private:
  std::shared_ptr<LlmBackend> inner_;
  std::shared_ptr<const std::vector<std::string>> secrets_;
};

}  // namespace

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  return mask_sorted(text, maskable(secrets));
}

std::shared_ptr<LlmBackend> mask_backend_secrets(std::shared_ptr<LlmBackend> inner, std::vector<std::string> secrets) {
  return std::make_shared<MaskingBackend>(std::move(inner), std::move(secrets));
}

}  // namespace kestrune::llm
