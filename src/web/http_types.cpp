/*
 * Implements the request and response records. Headers keeps its fields in a vector scanned
 * linearly, matching names without regard to ASCII case. YieldedPlace toggles a connection's
 * yielded state for its own lifetime. BodyStream owns a chunk receiver together with its producer
 * task, and Response offers three builders.
 */
#include "web/http_types.h"

#include <algorithm>

namespace kestrune::web {

namespace {

// Only A-Z are folded, independent of locale; every other byte compares as it is.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (header_name_equals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// The views point into fields_, so they stay valid only until the headers are changed or
// destroyed.
std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (header_name_equals(n, name)) out.emplace_back(v);
  }
  return out;
}

size_t Headers::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return header_name_equals(f.first, name); }));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// The new field goes to the end, so set moves a name behind any fields that were added after its
// old position.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return header_name_equals(f.first, name); });
}

std::string Request::target() const {
  if (query.empty()) return path;
  return path + "?" + query;
}

// The weak pointer is locked on each call. A request made in-process, or a connection already
// gone, makes the call a no-op, and the destructor undoes the yield only if the connection still
// lives then.
YieldedPlace::YieldedPlace(const Request& request) : connection_(request.connection) {
  if (auto place = connection_.lock()) place->yield_place(true);
}

YieldedPlace::~YieldedPlace() {
  if (auto place = connection_.lock()) place->yield_place(false);
}

BodyStream::BodyStream(async::Receiver<std::string> chunks, async::JoinHandle<void> producer)
    : chunks_(std::move(chunks)), producer_(std::move(producer)) {}

BodyStream::BodyStream(async::Receiver<std::string> chunks, async::JoinHandle<void> producer,
                       async::CancellationToken close_early)
    : chunks_(std::move(chunks)), producer_(std::move(producer)), close_early_(std::move(close_early)) {}

// The producer owned so far is aborted before the other stream's parts are taken over, so a
// replaced stream does not leave its task running.
BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    producer_.abort();
    chunks_ = std::move(other.chunks_);
    producer_ = std::move(other.producer_);
    close_early_ = std::move(other.close_early_);
  }
  return *this;
}

// Closes the receiving side and aborts the producer, so dropping a response's stream stops the
// task that fills it.
BodyStream::~BodyStream() {
  chunks_.close();
  producer_.abort();
}

// The content type is added rather than set; a fresh Response has no fields, so it ends up with
// exactly one content-type field.
Response Response::text(uint16_t status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::json(uint16_t status, const types::Json& value) {
  return text(status, types::to_json_text(value), "application/json");
}

Response Response::empty(uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace kestrune::web
