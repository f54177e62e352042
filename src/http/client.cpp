/*
 * Asynchronous HTTP client over libcurl. Client::send checks a Request in prepare, builds a
 * Transfer that holds the curl easy handle and the state shared with the reader, and hands it to a
 * process-wide Engine. The Engine's single worker thread drives every transfer through one multi
 * handle; the header and body callbacks fill the Transfer under its mutex and wake the one parked
 * Waiter. Response reads that state: send returns once the final head is ready or the transfer
 * ended, next_chunk drains buffered chunks and resumes a paused transfer, and abort or a cancelled
 * wait marks the transfer aborted and asks the worker to drop it.
 */
#include "http/client.h"
#include "http/url.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "http/curl_library.h"
#include "http/status.h"

namespace kestrune::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A reader that falls this far behind pauses the transfer; it resumes once the
// reader has caught up to the low mark. Bounds the memory of a slow reader.
constexpr size_t kHighWater = 1u << 20;
// With 1 MiB high and 256 KiB low, a transfer paused at 1 MiB buffered is resumed only after the
// reader drains 768 KiB, so pause and resume do not alternate on every chunk.
constexpr size_t kLowWater = 256u << 10;

// These are the token characters allowed in methods and header names. (c | 0x20) folds ASCII upper
// case to lower, so 'A' (0x41) becomes 'a' (0x61). The c != 0 test is needed because strchr also
// finds the terminating NUL.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// An empty method or header name is rejected.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A header value may hold tab and visible bytes (and obs-text), nothing else:
// no CR or LF that would end the field early, no NUL, no other control byte.
bool is_header_value(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Case folding is ASCII only; all other bytes compare as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Leading space and tab are cut, and trailing space, tab, CR and LF, because libcurl hands header
// lines over with their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Owns one curl URL handle for its scope. get copies the part and frees curl's buffer; an absent
// part and a failed lookup both give an empty string.
struct UrlHandle {
  CURLU* h = curl_library().url();
  ~UrlHandle() { curl_library().url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_library().url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_library().free(out);
    return s;
  }
};

std::string url_for(std::string_view context, const std::string& url) {
  return url.empty() ? std::string(context) : fmt::format("{} for url ({})", context, url);
}

// The detail appears twice: inside the display text, and on its own for callers that only want the
// reason.
[[noreturn]] void fail_builder(const std::string& shown_url, const std::string& detail) {
  throw HttpError(HttpError::Kind::Builder, url_for("builder error", shown_url) + ": " + detail, detail);
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

HttpError::HttpError(Kind kind, std::string display, std::string detail, bool timed_out, bool stalled,
                     bool connect_failed)
    : Error(std::move(display)),
      kind_(kind),
      detail_(std::move(detail)),
      timed_out_(timed_out || stalled),
      stalled_(stalled),
      connect_failed_(connect_failed) {}

// The record carries kind, message and the two timeout flags; detail and connect_failed are left
// out.
types::Diag HttpError::diagnostic() const {
  const char* kind = kind_ == Kind::Builder ? "Builder" : kind_ == Kind::Request ? "Request" : "Body";
  return types::Diag::record("HttpError", {{"kind", types::Diag::raw(kind)},
                                           {"message", types::Diag::text(display_)},
                                           {"timed_out", types::Diag::boolean(timed_out_)},
                                           {"stalled", types::Diag::boolean(stalled_)}});
}

// Rebuilds the URL from scheme, host, port and path only, so user info, query and fragment never
// reach error text. An unparsable URL gives an empty string, which url_for treats as no URL.
std::string display_url(std::string_view url) {
  UrlHandle u;
  std::string text(url);
  if (curl_library().url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  std::string scheme = u.get(CURLUPART_SCHEME);
  std::string host = u.get(CURLUPART_HOST);
  std::string port = u.get(CURLUPART_PORT);
  std::string path = u.get(CURLUPART_PATH);
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out + path;
}

// error is optional and receives curl's message for the parse code. parts.url is curl's normalized
// rendering read back from the handle, not the input text.
std::optional<UrlParts> parse_url(std::string_view url, std::string* error) {
  UrlHandle u;
  std::string text(url);
  CURLUcode rc = curl_library().url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    if (error != nullptr) *error = curl_library().url_strerror(rc);
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = u.get(CURLUPART_SCHEME);
  parts.host = u.get(CURLUPART_HOST);
  parts.port = u.get(CURLUPART_PORT);
  parts.path = u.get(CURLUPART_PATH);
  parts.query = u.get(CURLUPART_QUERY);
  parts.fragment = u.get(CURLUPART_FRAGMENT);
  char* whole = nullptr;
  if (curl_library().url_get(u.h, CURLUPART_URL, &whole, 0) == CURLUE_OK && whole != nullptr) {
    parts.url = whole;
    curl_library().free(whole);
  }
  return parts;
}

std::optional<std::string> url_with_query(std::string_view url, std::string_view pairs) {
  if (!parse_url(url)) return std::nullopt;
  // The text as given, so nothing of it is re-encoded.
  size_t hash = url.find('#');
  std::string base(url.substr(0, hash));
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  size_t question = base.find('?');
  if (question == std::string::npos) {
    base += '?';
  } else if (question + 1 < base.size()) {
    base += '&';
  }
  base += pairs;
  base += fragment;
  return base;
}

// ---------------------------------------------------------------------------
// Transfer: the state one request shares between its reader and the worker.

struct Waiter {
  // One suspended reader: its type-erased completion handler and the executor it resumes on.
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor executor;  // tracks outstanding work while the reader waits

  Waiter() = default;
  Waiter(asio::any_completion_handler<void(error_code)> h, asio::any_io_executor ex)
      : handler(std::move(h)), executor(std::move(ex)) {}
  Waiter(Waiter&&) noexcept = default;
  // Boost 1.81's move assignment of any_completion_handler recurses without
  // end; swap through a move-constructed value instead.
  Waiter& operator=(Waiter&& other) noexcept {
    asio::any_completion_handler<void(error_code)> taken(std::move(other.handler));
    handler.swap(taken);
    executor = std::move(other.executor);
    return *this;
  }

  // An empty Waiter is false; take_waiter leaves one behind, so each wait is completed at most
  // once.
  explicit operator bool() const { return static_cast<bool>(handler); }

  // Hands the completion to the reader's executor; never runs it inline.
  // The executor that counts as outstanding work travels with the handler
  // and ends on the reader's side: the reader may resume, finish and let its
  // runtime go before this (often the transfer worker) thread returns from
  // the post, so nothing here may still hold on to the runtime afterwards.
  void complete(error_code ec) {
    // Moving the executor out first leaves the Waiter empty. The untracked copy serves only the
    // post; the tracked one rides inside the lambda until the handler has run.
    auto work = std::move(executor);
    auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
    asio::post(target, [h = std::move(handler), ec, work = std::move(work)]() mutable { std::move(h)(ec); });
  }
};

// Shared by the Response, queued engine commands and the worker's active map through shared_ptr,
// so it lives until the last of them lets go; the curl callbacks get its raw address as user data.
struct Transfer {
  // Filled in before the worker sees the transfer, then the worker's alone.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  std::string shown_url;
  bool follows_redirects = false;
  // libcurl writes its readable error text here; finish prefers it over the generic text for the
  // result code.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::vector<Header> pending_headers;  // worker: the head being received
  bool head_marked = false;              // worker: mark_head has run
  // Weak, so a Transfer never keeps the Engine alive; CancelWait locks it to send the abort.
  std::weak_ptr<Engine> engine;
  // Silence bound (zero: none), and the worker's record of the last sign of
  // life: a byte received, a byte of the request body sent, a resume.
  std::chrono::milliseconds idle_limit{0};
  std::chrono::steady_clock::time_point last_activity;  // worker
  curl_off_t uploaded = 0;                               // worker

  std::mutex mu;
  // Guarded by mu.
  bool head_ready = false;
  uint16_t status = 0;
  std::vector<Header> headers;  // immutable once head_ready is set
  std::deque<std::string> chunks;
  // The total size of chunks, compared with kHighWater by the worker and with kLowWater by the
  // reader.
  size_t buffered = 0;
  bool paused = false;    // the worker paused the transfer for a slow reader
  bool finished = false;  // nothing more will arrive
  bool aborted = false;
  std::exception_ptr error;  // why the transfer ended early, if it did
  // Bumped for every wait that parks; a CancelWait acts only while its generation still matches,
  // so a late cancellation cannot end a later wait.
  uint64_t wait_gen = 0;
  Waiter waiter;

  ~Transfer() {
    if (easy) curl_library().easy_cleanup(easy);
    if (header_list) curl_library().slist_free_all(header_list);
  }

  // Takes the waiter out (mu held) so that it can be completed after unlocking.
  Waiter take_waiter() { return std::exchange(waiter, Waiter{}); }
};

// ---------------------------------------------------------------------------
// Engine: one worker thread running every transfer through one curl multi
// handle. Readers talk to it through a command queue and curl_multi_wakeup.

class Engine {
 public:
  // The Engine exists only while a Client or Response holds it: the weak instance lets it die when
  // unused, and the next call builds a fresh one with a new worker thread.
  static std::shared_ptr<Engine> shared() {
    static std::mutex m;
    static std::weak_ptr<Engine> instance;
    std::lock_guard lock(m);
    auto e = instance.lock();
    if (!e) {
      e = std::make_shared<Engine>();
      instance = e;
    }
    return e;
  }

  Engine() {
    multi_ = curl_library().multi_init();
    // multi_ must exist before the thread starts, because run uses it at once.
    thread_ = std::thread([this] { run(); });
  }

  // Setting stop_ and waking multi_poll makes run leave its loop, fail the transfers still added
  // and return.
  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    curl_library().multi_wakeup(multi_);
    // A thread cannot join itself, hence the detach below; in that case the multi handle is not
    // cleaned up here.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last holder went away on the worker itself
      return;
    }
    // Joining first ensures run has made its last multi call before the handle is freed.
    thread_.join();
    curl_library().multi_cleanup(multi_);
  }

  void submit(std::shared_ptr<Transfer> t) { post(Op::Add, std::move(t)); }
  void abort(std::shared_ptr<Transfer> t) { post(Op::Abort, std::move(t)); }
  void resume(std::shared_ptr<Transfer> t) { post(Op::Resume, std::move(t)); }

 private:
  enum class Op { Add, Abort, Resume };

  // Only the worker touches the multi handle, so commands go through a locked queue; multi_wakeup
  // interrupts multi_poll so the command is applied without waiting out the sleep.
  void post(Op op, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(op, std::move(t));
    }
    curl_library().multi_wakeup(multi_);
  }

  // Each pass applies the queued commands in order, lets curl progress, completes the finished
  // transfers, ends the silent ones, then sleeps until socket activity, a wakeup or the nearest
  // idle deadline.
  void run() {
    std::vector<std::pair<Op, std::shared_ptr<Transfer>>> batch;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        // The swap takes the whole queue in one locked step and hands the emptied batch vector
        // back for reuse.
        batch.swap(queue_);
      }
      for (auto& [op, t] : batch) apply(op, t);
      batch.clear();
      int running = 0;
      curl_library().multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_library().multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) done(msg->easy_handle, msg->data.result);
      }
      int wait_ms = end_stalled_transfers();
      curl_library().multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    // On stop, every transfer still added is removed and finished with operation_aborted, so no
    // reader waits forever.
    for (auto& [easy, t] : active_) {
      curl_library().multi_remove_handle(multi_, easy);
      finish(*t, CURLE_ABORTED_BY_CALLBACK, true);
    }
    active_.clear();
  }

  void apply(Op op, const std::shared_ptr<Transfer>& t) {
    switch (op) {
      // A transfer aborted before the worker reached it is never added; a failed add ends it as a
      // request error with CURLE_FAILED_INIT.
      case Op::Add: {
        {
          std::lock_guard lock(t->mu);
          if (t->aborted) return;
        }
        if (curl_library().multi_add_handle(multi_, t->easy) != CURLM_OK) {
          finish(*t, CURLE_FAILED_INIT, false);
          return;
        }
        t->last_activity = std::chrono::steady_clock::now();
        active_.emplace(t->easy, t);
        return;
      }
      // Only removes the handle: the reader side has already marked the transfer aborted and
      // finished and completed its waiter. Transfers no longer in active_ are ignored.
      case Op::Abort: {
        auto it = active_.find(t->easy);
        if (it == active_.end()) return;
        curl_library().multi_remove_handle(multi_, t->easy);
        active_.erase(it);
        return;
      }
      // The resume counts as activity, so time spent paused does not count toward the idle limit;
      // transfers that left the worker are ignored.
      case Op::Resume:
        if (active_.count(t->easy)) {
          t->last_activity = std::chrono::steady_clock::now();
          curl_library().easy_pause(t->easy, CURLPAUSE_CONT);
        }
        return;
    }
  }

  // Ends every transfer whose peer has been silent past its bound; returns
  // how long the worker may sleep before the next bound falls due (ms).
  int end_stalled_transfers() {
    using std::chrono::steady_clock;
    // The sleep when no idle bound is pending; new commands still cut it short through
    // multi_wakeup.
    constexpr auto kLongestSleep = std::chrono::milliseconds(60000);
    auto now = steady_clock::now();
    auto sleep = kLongestSleep;
    for (auto it = active_.begin(); it != active_.end();) {
      Transfer& t = *it->second;
      // A transfer without an idle limit never stalls and does not shorten the sleep.
      if (t.idle_limit.count() <= 0) {
        ++it;
        continue;
      }
      bool held_back = false;
      {
        std::lock_guard lock(t.mu);
        held_back = t.paused;
      }
      curl_off_t uploaded = 0;
      curl_library().easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      // A transfer paused for a slow reader, or one whose upload counter moved, counts as alive;
      // received bytes are recorded by the callbacks. With a 30000 ms limit and last activity 12 s
      // ago, the bound is 18 s away and the sleep drops to 18000 ms.
      if (held_back || uploaded != t.uploaded) {
        t.uploaded = uploaded;
        t.last_activity = now;
      }
      auto due = t.last_activity + t.idle_limit;
      if (now < due) {
        // ceil instead of truncation, so a bound 0.4 ms away gives a 1 ms sleep, not 0.
        sleep = std::min(sleep, std::chrono::ceil<std::chrono::milliseconds>(due - now));
        ++it;
        continue;
      }
      // The shared_ptr is moved out before the erase, so the Transfer outlives its map entry while
      // it is removed and failed.
      auto stalled = std::move(it->second);
      it = active_.erase(it);
      curl_library().multi_remove_handle(multi_, stalled->easy);
      end_silent(*stalled);
    }
    return static_cast<int>(sleep.count());
  }

  // A handle no longer in active_ was already dropped by Abort or the idle check, and its message
  // is ignored.
  void done(CURL* easy, CURLcode rc) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    auto t = std::move(it->second);
    active_.erase(it);
    curl_library().multi_remove_handle(multi_, easy);
    finish(*t, rc, false);
  }

 public:
  // Records the head of the final response (worker only).
  static void mark_head(Transfer& t) {
    // head_marked is touched only by the worker and makes repeat calls from each body chunk cheap.
    if (t.head_marked) return;
    t.head_marked = true;
    long code = 0;
    curl_library().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    std::unique_lock lock(t.mu);
    if (t.head_ready) return;
    t.status = static_cast<uint16_t>(code);
    // From here on Response::headers and header read the vector without mu, relying on it never
    // changing again.
    t.headers = std::move(t.pending_headers);
    t.pending_headers.clear();
    t.head_ready = true;
    auto w = t.take_waiter();
    lock.unlock();
    // Completion happens after unlocking and only posts, so the reader never runs while mu is
    // held.
    if (w) w.complete({});
  }

  // Fails a transfer whose peer went silent (worker only).
  static void end_silent(Transfer& t) {
    std::unique_lock lock(t.mu);
    if (!t.aborted && !t.finished) {
      t.finished = true;
      auto ms = t.idle_limit.count();
      // Whole seconds are shown in seconds: 30000 ms gives "no data received for 30 s", and 1500
      // ms gives "no data received for 1500 ms".
      std::string detail = ms % 1000 == 0 ? fmt::format("no data received for {} s", ms / 1000)
                                          : fmt::format("no data received for {} ms", ms);
      // If the head was already delivered, the silence fell in the body (Kind::Body); otherwise it
      // is a request error. The two trues mark it timed out and stalled.
      bool body = t.head_ready;
      auto kind = body ? HttpError::Kind::Body : HttpError::Kind::Request;
      std::string context = body ? "error reading response body" : "error sending request";
      t.error = std::make_exception_ptr(
          HttpError(kind, url_for(context, t.shown_url) + ": " + detail, detail, true, true));
    }
    // The waiter is taken even when the reader had already ended the transfer, so nothing stays
    // parked.
    auto w = t.take_waiter();
    lock.unlock();
    if (w) w.complete({});
  }

  static void finish(Transfer& t, CURLcode rc, bool shutting_down) {
    // On success the last head is marked even if on_header held it back as a redirect to follow
    // and no body arrived.
    if (rc == CURLE_OK) mark_head(t);
    std::unique_lock lock(t.mu);
    // A transfer already ended by the reader or as silent keeps its first error. Shutdown gives
    // operation_aborted, like a cancellation; a failing code becomes an HttpError whose kind
    // depends on whether the head was delivered.
    if (!t.aborted && !t.finished) {
      t.finished = true;
      if (shutting_down) {
        t.error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
      } else if (rc != CURLE_OK) {
        // errbuf holds curl's specific message when it set one; trailing newlines are stripped to
        // keep the text on one line.
        std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_library().easy_strerror(rc));
        while (!detail.empty() && detail.back() == '\n') detail.pop_back();
        bool body = t.head_ready;
        auto kind = body ? HttpError::Kind::Body : HttpError::Kind::Request;
        std::string context = body ? "error reading response body" : "error sending request";
        t.error = std::make_exception_ptr(HttpError(kind, url_for(context, t.shown_url) + ": " + detail,
                                                    detail, rc == CURLE_OPERATION_TIMEDOUT, false,
                                                    rc == CURLE_COULDNT_CONNECT));
      }
    }
    auto w = t.take_waiter();
    lock.unlock();
    if (w) w.complete({});
  }

 private:
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> queue_;  // guarded by mu_
  bool stop_ = false;                                             // guarded by mu_
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;   // worker only
  std::thread thread_;
};

namespace {

// libcurl callbacks, all on the worker thread.

size_t on_header(char* data, size_t size, size_t n, void* user) {
  // Every header line, including status lines of intermediate responses, counts as activity for
  // the idle bound.
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  t.last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  // A status line starts a new head and drops the fields of any earlier informational or redirect
  // response.
  if (line.substr(0, 5) == "HTTP/") {
    t.pending_headers.clear();
    return len;
  }
  auto content = trim(line);
  if (content.empty()) {
    // The end of one response head. Informational heads and redirects that
    // libcurl is about to follow are not the final response.
    long code = 0;
    curl_library().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    // A redirect is skipped only when redirects are followed and it carries a location field;
    // otherwise it is taken as the final response.
    if (redirect && t.follows_redirects) {
      for (const auto& h : t.pending_headers) {
        if (h.name == "location") return len;  // the head is taken when the body starts or ends
      }
    }
    Engine::mark_head(t);
    return len;
  }
  if (t.head_marked) return len;  // trailers
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!t.pending_headers.empty()) {
      t.pending_headers.back().value += ' ';
      t.pending_headers.back().value += content;
    }
    return len;
  }
  // Lines without a colon are dropped. Names are lower-cased and both sides trimmed, so
  // "Content-Type : text/html" becomes {"content-type", "text/html"}.
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return len;
  t.pending_headers.push_back(
      Header{lower(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))), false});
  return len;
}

// Each chunk first makes sure the head is marked, since on_header may have held a head back.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  t.last_activity = std::chrono::steady_clock::now();
  Engine::mark_head(t);
  std::unique_lock lock(t.mu);
  if (t.aborted) return 0;  // ends the transfer with a write error
  // The check comes before appending, so the buffer can pass kHighWater by up to one chunk; at 1
  // MiB or more the next chunk is refused and the transfer paused.
  if (t.buffered >= kHighWater) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the bytes and offers them again on resume
  }
  t.chunks.emplace_back(data, len);
  t.buffered += len;
  auto w = t.take_waiter();
  lock.unlock();
  if (w) w.complete({});
  return len;
}

// Cancels one wait of a reader. Stale handlers (their wait already over)
// change nothing, so they may stay in the slot after completion.
struct CancelWait {
  // Weak, so a stale handler left in the slot does not keep the Transfer alive.
  std::weak_ptr<Transfer> transfer;
  uint64_t gen;

  void operator()(asio::cancellation_type) const {
    auto t = transfer.lock();
    if (!t) return;
    std::unique_lock lock(t->mu);
    // Only the wait this handler was made for is cancelled, and only while it is still parked.
    if (t->wait_gen != gen || !t->waiter) return;
    auto w = t->take_waiter();
    // A cancelled wait ends the whole transfer, as Response::abort does: buffered chunks are
    // dropped and later reads see operation_aborted.
    t->aborted = true;
    bool was_finished = std::exchange(t->finished, true);
    t->error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    t->chunks.clear();
    auto engine = t->engine.lock();
    lock.unlock();
    w.complete(asio::error::operation_aborted);
    // The worker is asked to drop the transfer only if it was still running and the Engine still
    // exists.
    if (!was_finished && engine) engine->abort(t);
  }
};

// Waits until `ready` holds for the transfer (checked under its lock), or
// until anything changes; callers re-check in a loop.
template <typename Ready>
Task<void> wait_for(std::shared_ptr<Transfer> t, Ready ready) {
  // At most one reader is parked per transfer. The ready check and the storing of the waiter
  // happen under one lock, so a change made by the worker in between cannot be missed.
  return asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [t = std::move(t), ready](auto handler) {
        // The tracked executor keeps the reader's execution context counted as busy while it waits
        // on another thread.
        asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler),
                                                asio::execution::outstanding_work.tracked);
        // Type-erase first: the erased handler forwards the caller's
        // cancellation to a slot of its own, which is where ours must go.
        asio::any_completion_handler<void(error_code)> erased(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(erased);
        std::unique_lock lock(t->mu);
        // Even when already ready, completion goes through post, so the reader always resumes on
        // its own executor.
        if (ready(*t)) {
          lock.unlock();
          Waiter{std::move(erased), std::move(ex)}.complete({});
          return;
        }
        uint64_t gen = ++t->wait_gen;
        // A cancellation handler is installed only on a connected slot; otherwise only news from
        // the worker ends the wait.
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{t, gen});
        t->waiter = Waiter{std::move(erased), std::move(ex)};
      },
      asio::use_awaitable);
}

}  // namespace

// ---------------------------------------------------------------------------
// Response

Response::Response(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

Response::Response(Response&&) noexcept = default;

// The transfer being replaced is aborted first, as the destructor would do.
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    abort();
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

// Dropping a Response ends its transfer; abort does nothing on a moved-from or already aborted
// Response.
Response::~Response() { abort(); }

// Locks because the worker writes status; the value is 0 until the head is ready.
uint16_t Response::status() const {
  std::lock_guard lock(transfer_->mu);
  return transfer_->status;
}

std::string Response::status_text() const { return http::status_text(status()); }

// Read without the lock, which is sound only after send returned with the head ready.
const std::vector<Header>& Response::headers() const { return transfer_->headers; }

// Case-insensitive, first match wins: with two Set-Cookie fields, only the first value is
// returned.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : transfer_->headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The aborted flag makes repeat calls do nothing.
void Response::abort() {
  if (!transfer_) return;
  auto& t = *transfer_;
  std::unique_lock lock(t.mu);
  if (t.aborted) return;
  t.aborted = true;
  bool was_finished = std::exchange(t.finished, true);
  t.error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  t.chunks.clear();
  auto w = t.take_waiter();
  lock.unlock();
  if (w) w.complete(asio::error::operation_aborted);
  // A finished transfer has already left the worker.
  if (!was_finished) engine_->abort(transfer_);
}

// The copies of both shared_ptrs keep the Transfer and the Engine alive across suspensions, even
// if the Response is moved or destroyed meanwhile.
Task<std::optional<std::string>> Response::next_chunk() {
  auto t = transfer_;
  auto engine = engine_;
  for (;;) {
    std::optional<std::string> chunk;
    bool resume = false;
    {
      std::lock_guard lock(t->mu);
      // Buffered chunks are served before an end is reported, so data received before a failure is
      // still read first.
      if (!t->chunks.empty()) {
        chunk = std::move(t->chunks.front());
        t->chunks.pop_front();
        t->buffered -= chunk->size();
        // Paused at 1 MiB, the reader takes chunks until 256 KiB or less remain, then sends one
        // resume, after unlocking.
        if (t->paused && t->buffered <= kLowWater) {
          t->paused = false;
          resume = true;
        }
      } else if (t->finished) {
        // Every later call rethrows the same stored error.
        if (t->error) std::rethrow_exception(t->error);
        co_return std::nullopt;
      }
    }
    if (chunk) {
      if (resume) engine->resume(t);
      co_return chunk;
    }
    // Named: g++ 12 mishandles temporaries inside a co_await expression.
    auto has_news = [](Transfer& x) { return !x.chunks.empty() || x.finished; };
    // Returns on news or cancellation; the loop checks again either way.
    co_await wait_for(t, has_news);
  }
}

// An error from next_chunk propagates, and what was read so far is discarded.
Task<std::string> Response::read_to_string() {
  std::string out;
  while (auto chunk = co_await next_chunk()) out += *chunk;
  co_return out;
}

// ---------------------------------------------------------------------------
// Client

Client::Client(ClientOptions options) : options_(std::move(options)) {}

// The Client binds to the shared Engine on its first send; engine_mu_ makes concurrent sends agree
// on one Engine.
std::shared_ptr<Engine> Client::engine() const {
  std::lock_guard lock(engine_mu_);
  if (!engine_) engine_ = Engine::shared();
  return engine_;
}

Client::~Client() = default;

namespace {

// Checks the Request and builds a Transfer with its easy handle configured. Every check throws an
// HttpError of kind Builder before anything is submitted. The body is moved out of req.
std::shared_ptr<Transfer> prepare(const ClientOptions& options, Request& req) {
  if (!is_token(req.method)) fail_builder({}, "invalid HTTP method");
  for (char ch : req.url) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes up to space (0x20) and DEL are refused before curl parses the URL.
    if (c <= 0x20 || c == 0x7F) fail_builder({}, "invalid URL: it holds a blank or a control character");
  }
  UrlHandle u;
  if (auto rc = curl_library().url_set(u.h, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    fail_builder({}, fmt::format("invalid URL: {}", curl_library().url_strerror(rc)));
  }
  std::string scheme = lower(u.get(CURLUPART_SCHEME));
  std::string shown = display_url(req.url);
  // The scheme is compared lower-cased; only http and https are sent.
  if (scheme != "http" && scheme != "https") fail_builder(shown, "URL scheme is not allowed");
  if (u.get(CURLUPART_HOST).empty()) fail_builder(shown, "URL has no host");
  // curl's normalized URL is what gets requested, while error text uses the shortened shown form.
  std::string url = u.get(CURLUPART_URL);

  auto t = std::make_shared<Transfer>();
  t->shown_url = shown;
  bool has_sensitive = false;
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (!is_token(h.name)) fail_builder(shown, fmt::format("invalid header name {}", types::debug_quote(h.name)));
    if (!is_header_value(h.value)) {
      fail_builder(shown, fmt::format("invalid header value for {}", types::debug_quote(h.name)));
    }
    // A single sensitive header turns off redirect following for the whole request.
    has_sensitive = has_sensitive || h.sensitive;
    has_content_type = has_content_type || iequals(h.name, "content-type");
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_library().slist_append(t->header_list, line.c_str());
  }
  // No waiting for "100 Continue", and no form content type made up by libcurl.
  t->header_list = curl_library().slist_append(t->header_list, "Expect:");
  if (!has_content_type) t->header_list = curl_library().slist_append(t->header_list, "Content-Type:");

  t->easy = curl_library().easy_init();
  // "Expect:" is always appended, so a null list can only mean an allocation failed.
  if (!t->easy || !t->header_list) fail_builder(shown, "out of memory");
  CURL* e = t->easy;
  curl_library().easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_library().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_library().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_library().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_library().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // verify_tls applies to the target server only; proxy certificates are always verified.
  curl_library().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
  curl_library().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
  curl_library().easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_library().easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_library().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_library().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_library().easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_library().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_library().easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_library().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_library().easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  // With max_redirects 5 and no sensitive header, up to 5 redirects are followed; with 0, or any
  // sensitive header, a 3xx comes back as the response.
  t->follows_redirects = options.max_redirects > 0 && !has_sensitive;
  curl_library().easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follows_redirects ? 1L : 0L);
  if (t->follows_redirects) curl_library().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  if (options.connect_timeout) {
    // Zero or negative durations are raised to 1 ms, since curl reads 0 as no timeout.
    curl_library().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, options.connect_timeout->count())));
  }
  // A timeout on the request overrides the client's.
  auto timeout = req.timeout ? req.timeout : options.timeout;
  if (timeout) curl_library().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout->count())));
  if (auto idle = req.idle_timeout ? req.idle_timeout : options.idle_timeout) {
    t->idle_limit = std::max(std::chrono::milliseconds(1), *idle);
  }
  if (!options.user_agent.empty()) curl_library().easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());

  // CURLOPT_POSTFIELDS does not copy the data, so the body must live in the Transfer for as long
  // as the easy handle uses it.
  t->body = std::move(req.body);
  // Any other method, and GET with a body, takes the POST route, and CUSTOMREQUEST names the real
  // verb: PUT with a body sends it under PUT, while DELETE without one sends no body.
  if (req.method == "GET" && t->body.empty()) {
    curl_library().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_library().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST" || !t->body.empty()) {
      curl_library().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_library().easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
    if (req.method != "POST") curl_library().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return t;
}

}  // namespace

// Submits and waits only for the head; the body is read later through next_chunk. The Response
// exists before submit, so an exception from the wait, cancellation included, destroys it and
// aborts the transfer.
Task<Response> Client::send(Request request) const {
  auto t = prepare(options_, request);
  auto engine = this->engine();
  t->engine = engine;
  Response response(engine, t);
  engine->submit(t);
  for (;;) {
    {
      std::lock_guard lock(t->mu);
      if (t->head_ready) break;
      if (t->finished) {
        if (t->error) std::rethrow_exception(t->error);
        break;
      }
    }
    auto has_head = [](Transfer& x) { return x.head_ready || x.finished; };
    co_await wait_for(t, has_head);
  }
  co_return response;
}

}  // namespace kestrune::http
