#include "web/server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include "async/executor.h"
#include "async/race.h"
#include "async/task.h"
#include "log/log.h"

namespace kestrune::web {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kServerLogTarget = "kestrune_api::server";
// Bytes of a next request read ahead while a handler runs; beyond this the
// connection stops watching for the client's departure.
constexpr size_t kReadAheadLimit = 64 * 1024;

// An address as requests carry it: IPv4 clients of an IPv6 socket in dotted
// form.
std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// How long streams have, once the server stops, to send their closing
// items before their connections are cut.
constexpr auto kStreamEndTime = std::chrono::seconds(2);
// What a client takes of an answer that counts as progress at the cap.
constexpr size_t kTakenProgress = 64 * 1024;
// How often a write that waits on its client looks at what it took, at
// most (a quarter of the write time when that is shorter).
constexpr std::chrono::seconds kLookPeriod{1};
// Connections accepted at most in one turn of the accept loop.
constexpr size_t kAcceptBatch = 128;
// Taken for an unlimited descriptor limit (the kernel's usual ceiling).
constexpr uint64_t kDescriptorCeiling = uint64_t{1} << 20;

async::Task<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

enum class Phase {
  Idle,       // waiting for the first byte of a request
  Reading,    // reading a request's head or body (checking the head included)
  Closing,    // dropping what the client still sends after the last answer
  Busy,       // running a handler
  Delayed,    // a refusal waiting out its delay before it goes out (ConnectionPlace)
  Writing,    // writing an answer or a stream's chunk: the client is to take it
  Streaming,  // a streamed body waiting for its producer's next chunk
};

// Connections that hold no place the owner needs: they wait on their
// client (for a request, for the rest of one, to take an answer, or to go
// while closing) or wait out a refusal's delay. At the cap they make room
// for a new one.
bool yields_place(Phase phase) {
  return phase == Phase::Idle || phase == Phase::Reading || phase == Phase::Closing || phase == Phase::Delayed ||
         phase == Phase::Writing;
}

struct ConnectionSlot;
using ConnectionSlots = std::list<std::shared_ptr<ConnectionSlot>>;

// One open connection as the table sees it; guarded by the table's mutex.
struct ConnectionSlot {
  async::JoinHandle<void> task;  // set by the accept loop right after the spawn
  Phase phase = Phase::Busy;
  std::string peer;  // "address:port" of the client
  // Set while the connection writes a streamed body (Streaming, or Writing
  // one of its chunks).
  std::optional<async::CancellationToken> close_early;
  bool gone = false;    // evicted, or closed by the stop: it takes no more requests
  bool ending = false;  // a stream asked to end by the stop, not yet ended
  // Its places in the table's lists, while it is in them.
  std::optional<ConnectionSlots::iterator> open;
  std::optional<ConnectionSlots::iterator> waiting;
};

// The server's open connections. Thread-safe: connections report from their
// own strands, the accept loop and the stop from the serving task; the
// mutex is held for bookkeeping only, never across a wait.
//
// At most `cap` connections are open. A new one beyond takes the place of
// the connection that has waited the longest on its client, counted from
// its last progress: the list of those that yield their place keeps them in
// the order of their last progress, and a connection that makes progress
// goes to its back (O(1)). Progress is entering a phase that yields its
// place (a request's first byte, an answer or a chunk handed over for
// writing, the start of a refusal's delay, the start of closing), each
// piece of a request body received, and every 64 KiB a client takes of an
// answer. A new connection is refused
// when every connection is at work (a handler runs, a stream waits for its
// producer). So clients that send slowly, do not read, or only trickle
// cannot hold every place: the longer one goes without progress, the sooner
// it goes. When the server stops, idle connections are closed, streams are
// asked to end in good order (their producers send closing items) and the
// rest run on until the serving task aborts them.
class ConnectionTable {
 public:
  explicit ConnectionTable(size_t cap) : cap_(cap) {}

  struct Admission {
    std::shared_ptr<ConnectionSlot> slot;  // null: refused
    bool evicted = false;                  // a waiting connection made room
  };

  Admission admit() {
    Admission out;
    async::JoinHandle<void> evicted;
    {
      std::lock_guard lock(mutex_);
      if (open_.size() >= cap_) {
        if (waiting_.empty()) return out;
        std::shared_ptr<ConnectionSlot> oldest = waiting_.front();
        oldest->gone = true;
        evicted = oldest->task;
        unlist_locked(*oldest);
        out.evicted = true;
      }
      out.slot = std::make_shared<ConnectionSlot>();
      out.slot->open = open_.insert(open_.end(), out.slot);
    }
    evicted.abort();
    return out;
  }

  // Hands the connection's task to its slot (for eviction and the stop).
  void started(const std::shared_ptr<ConnectionSlot>& slot, async::JoinHandle<void> task) {
    std::lock_guard lock(mutex_);
    slot->task = std::move(task);
  }

  // Names the connection's client (clients_by_wait).
  void introduce(const std::shared_ptr<ConnectionSlot>& slot, std::string peer) {
    std::lock_guard lock(mutex_);
    slot->peer = std::move(peer);
  }

  // The connection waits for its next request; false when it is to close
  // instead (evicted, or the server stops).
  bool idle(const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(mutex_);
    if (slot->gone || stopping_) return false;
    enter_locked(slot, Phase::Idle);
    return true;
  }

  // The connection reads a request, from its first byte on; false when it
  // was evicted meanwhile (it closes).
  bool reading(const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(mutex_);
    enter_locked(slot, Phase::Reading);
    return !slot->gone;
  }

  // The connection received a piece of what it reads: it goes to the back
  // of those that wait.
  void progress(const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(mutex_);
    if (slot->waiting) waiting_.splice(waiting_.end(), waiting_, *slot->waiting);
  }

  // The connection drops what its client still sends, then closes.
  void closing(const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(mutex_);
    enter_locked(slot, Phase::Closing);
  }

  // The connection works on a request it has read; false when it was
  // evicted while reading (it closes).
  bool busy(const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(mutex_);
    enter_locked(slot, Phase::Busy);
    return !slot->gone;
  }

  // The handler at work waits out a refusal's delay (`delayed`), or goes on
  // working (not). Acts only on a busy connection: one that reads its
  // request already yields its place.
  void delayed(const std::shared_ptr<ConnectionSlot>& slot, bool delayed) {
    std::lock_guard lock(mutex_);
    if (delayed && slot->phase == Phase::Busy) {
      enter_locked(slot, Phase::Delayed);
    } else if (!delayed && slot->phase == Phase::Delayed) {
      enter_locked(slot, Phase::Busy);
    }
  }

  // The connection waits for its client to take what it writes (an answer,
  // or a chunk of the stream it writes); returns the phase it leaves, to
  // come back to with `resume` once the client took it all.
  Phase writing(const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(mutex_);
    const Phase left = slot->phase;
    enter_locked(slot, Phase::Writing, slot->close_early.has_value());
    return left;
  }
  void resume(const std::shared_ptr<ConnectionSlot>& slot, Phase phase) {
    std::lock_guard lock(mutex_);
    enter_locked(slot, phase, slot->close_early.has_value());
  }

  // The connection starts streaming a body; a stopping server asks it to
  // end at once.
  void streaming(const std::shared_ptr<ConnectionSlot>& slot, std::optional<async::CancellationToken> close_early) {
    std::optional<async::CancellationToken> end_now;
    {
      std::lock_guard lock(mutex_);
      enter_locked(slot, Phase::Streaming);
      slot->close_early = std::move(close_early);
      if (stopping_ && slot->close_early) end_now = begin_ending_locked(*slot);
    }
    if (end_now) end_now->cancel();
  }

  void closed(const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(mutex_);
    stream_ended_locked(*slot);
    unlist_locked(*slot);
  }

  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  size_t open() const {
    std::lock_guard lock(mutex_);
    return open_.size();
  }

  size_t count(Phase phase) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(open_.begin(), open_.end(), [phase](const auto& slot) { return slot->phase == phase; }));
  }

  std::vector<std::string> clients_by_wait() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(waiting_.size());
    for (const auto& slot : waiting_) out.push_back(slot->peer);
    return out;
  }

  // Closes the idle connections and asks the streams to end. `drained()` is
  // cancelled once none of them is left.
  void stop() {
    std::vector<async::JoinHandle<void>> idle;
    std::vector<async::CancellationToken> streams;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const auto& slot : open_) {
        if (slot->phase == Phase::Idle) {
          slot->gone = true;
          idle.push_back(slot->task);
        } else if (slot->close_early && !slot->ending) {
          streams.push_back(begin_ending_locked(*slot));
        }
      }
      if (ending_ == 0) drained_.cancel();
    }
    for (auto& task : idle) task.abort();
    for (auto& token : streams) token.cancel();
  }

  const async::CancellationToken& drained() const { return drained_; }

  void abort_all() {
    std::vector<async::JoinHandle<void>> tasks;
    {
      std::lock_guard lock(mutex_);
      for (const auto& slot : open_) tasks.push_back(slot->task);
    }
    for (auto& task : tasks) task.abort();
  }

 private:
  // Every phase change passes here: a connection that starts to yield its
  // place goes to the back of `waiting_`, so its front has waited longest.
  // Unless `in_stream` (a stream going on between its chunks and their
  // writes), the connection's stream has ended.
  void enter_locked(const std::shared_ptr<ConnectionSlot>& slot, Phase phase, bool in_stream = false) {
    slot->phase = phase;
    if (!in_stream) {
      slot->close_early.reset();
      stream_ended_locked(*slot);
    }
    if (slot->waiting) {
      waiting_.erase(*slot->waiting);
      slot->waiting.reset();
    }
    if (yields_place(phase) && slot->open) slot->waiting = waiting_.insert(waiting_.end(), slot);
  }
  void unlist_locked(ConnectionSlot& slot) {
    if (slot.waiting) waiting_.erase(*slot.waiting);
    if (slot.open) open_.erase(*slot.open);
    slot.waiting.reset();
    slot.open.reset();
  }
  async::CancellationToken begin_ending_locked(ConnectionSlot& slot) {
    slot.ending = true;
    ++ending_;
    return *slot.close_early;
  }
  void stream_ended_locked(ConnectionSlot& slot) {
    if (!slot.ending) return;
    slot.ending = false;
    if (--ending_ == 0) drained_.cancel();
  }

  mutable std::mutex mutex_;
  const size_t cap_;
  ConnectionSlots open_;     // every open connection; guarded by mutex_
  ConnectionSlots waiting_;  // those that yield their place, longest without progress first; guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
  size_t ending_ = 0;        // guarded by mutex_
  async::CancellationToken drained_;
};

struct Connection final : ConnectionPlace {
  Connection(tcp::socket socket, std::shared_ptr<ConnectionTable> t, std::shared_ptr<ConnectionSlot> s)
      : stream(std::move(socket)), table(std::move(t)), slot(std::move(s)) {
    beast::error_code ec;
    auto peer = stream.socket().remote_endpoint(ec);
    if (!ec) {
      peer_address = address_text(peer.address());
      const bool v6 = peer_address.find(':') != std::string::npos;
      table->introduce(slot, (v6 ? "[" + peer_address + "]" : peer_address) + ":" + std::to_string(peer.port()));
    }
    auto local = stream.socket().local_endpoint(ec);
    if (!ec) {
      local_address = address_text(local.address());
      local_port = local.port();
    }
  }
  void yield_place(bool yielded) override { table->delayed(slot, yielded); }
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::chrono::milliseconds write_time{0};  // ConnectionLimits::write_time
  std::function<std::chrono::steady_clock::time_point()> write_clock;  // ConnectionLimits::write_clock
  // The bytes handed to the socket so far (taken_by_client).
  uint64_t sent = 0;
  std::shared_ptr<ConnectionTable> table;
  std::shared_ptr<ConnectionSlot> slot;
  std::string peer_address;
  std::string local_address;
  uint16_t local_port = 0;
};

// A request body read into a string that grows as its bytes arrive. Beast's
// string_body reserves the whole declared length at once: clients that
// announce a large body and send it slowly would each hold that much memory
// for nothing, and the allocations of thousands of them slow the whole
// server down.
struct RequestBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      constexpr std::uint64_t kFirstReserve = 64 * 1024;
      if (length) body_.reserve(static_cast<size_t>(std::min(*length, kFirstReserve)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (auto piece : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

Request request_from(const http::request_header<>& header) {
  Request r;
  r.method = std::string(header.method_string());
  std::string_view target = header.target();
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& field : header) r.headers.add(std::string(field.name_string()), std::string(field.value()));
  return r;
}

// Completes when the client has gone (end of stream or an error); bytes it
// sends meanwhile (a pipelined request) are kept in the buffer. Throws
// operation_aborted when cancelled.
async::Task<void> watch_client(std::shared_ptr<Connection> conn) {
  for (;;) {
    if (conn->buffer.size() >= kReadAheadLimit) {
      asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
      co_await idle.async_wait(asio::use_awaitable);
      continue;
    }
    beast::error_code ec;
    // The stream's expiry applies to every operation started while it is
    // set: a write's time (set while no read was waiting) is not this
    // read's. A write waiting now keeps its own.
    conn->stream.expires_never();
    size_t n = co_await conn->stream.async_read_some(conn->buffer.prepare(4096),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    conn->buffer.commit(n);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;
  }
}

// Runs `work` while watching the client; nothing when the client left first
// (`work` is then cancelled).
template <typename T>
async::Task<std::optional<T>> unless_client_leaves(std::shared_ptr<Connection> conn, async::Task<T> work) {
  auto ex = co_await asio::this_coro::executor;
  auto watch = watch_client(conn);
  auto [order, work_error, value, watch_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, std::move(watch), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return std::nullopt;
  if (work_error) std::rethrow_exception(work_error);
  co_return std::optional<T>(std::move(value));
}

template <typename Message>
void copy_headers(const Headers& from, Message& to) {
  for (const auto& [name, value] : from.fields()) to.insert(name, value);
}

// While a write waits for its client to take what it writes, the
// connection yields its place (phase Writing); then it resumes its phase.
class WaitingOnClient {
 public:
  explicit WaitingOnClient(Connection& conn) : conn_(conn), resume_(conn.table->writing(conn.slot)) {}
  ~WaitingOnClient() { conn_.table->resume(conn_.slot, resume_); }
  WaitingOnClient(const WaitingOnClient&) = delete;
  WaitingOnClient& operator=(const WaitingOnClient&) = delete;

 private:
  Connection& conn_;
  Phase resume_;
};

// What the client has taken of all the connection wrote: the bytes handed
// to the socket less those its send queue still holds (not yet sent, or
// sent and not yet acknowledged). The kernel reports a socket writable
// again only once a good part of its send queue has drained, and that
// queue grows to megabytes: a client reading a few KiB a second takes
// minutes for it, while the queue's level shows each piece it takes.
uint64_t taken_by_client(Connection& conn) {
  int queued = 0;
  if (::ioctl(conn.stream.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return conn.sent - std::min<uint64_t>(conn.sent, static_cast<uint64_t>(queued));
}

// The client's progress while a write waits on it, looked at whenever the
// socket takes more and every kLookPeriod (at most a quarter of the write
// time) in between. Whatever it took since the last look is progress: the
// write time starts again, and every kTakenProgress bytes it took move the
// connection to the back of those that wait, so a steady reader keeps its
// place at the cap, however slowly, while a trickle reader does not.
class ClientProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClientProgress(Connection& conn)
      : conn_(conn),
        period_(std::max(std::min<Clock::duration>(kLookPeriod, conn.write_time / 4), Clock::duration(1))),
        taken_(taken_by_client(conn)),
        credited_(taken_),
        since_(now()) {}

  // False once the client has taken nothing for the write time.
  bool look() {
    const uint64_t taken = taken_by_client(conn_);
    const Clock::time_point at = now();
    if (taken > taken_) {
      taken_ = taken;
      since_ = at;
      if (taken_ - credited_ >= kTakenProgress) {
        credited_ = taken_;
        conn_.table->progress(conn_.slot);
      }
    }
    return at - since_ < conn_.write_time;
  }

  // How long until the next look, should the socket take nothing more
  // before: the look period, or less when the write time runs out sooner.
  Clock::duration until_next_look() const {
    return std::max(std::min(period_, since_ + conn_.write_time - now()), Clock::duration(0));
  }

 private:
  Clock::time_point now() const { return conn_.write_clock ? conn_.write_clock() : Clock::now(); }

  Connection& conn_;
  const Clock::duration period_;
  uint64_t taken_;
  uint64_t credited_;
  Clock::time_point since_;
};

bool would_block(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Waits until the socket can take more, or for `most`; an error of the
// socket's wait (the client reset the connection, the task was cancelled)
// is returned.
async::Task<beast::error_code> wait_writable_for(Connection& conn, asio::steady_timer& timer,
                                                 ClientProgress::Clock::duration most) {
  timer.expires_after(most);
  auto [order, writable, timed] =
      co_await asio::experimental::make_parallel_group(
          conn.stream.socket().async_wait(tcp::socket::wait_write, asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) co_return writable;
  if (timed && timed != asio::error::operation_aborted) co_return timed;
  co_return beast::error_code{};
}

// Writes until `done()`, each step `write_now(ec)` handing the
// non-blocking socket what it takes at once (returning the bytes). What it
// takes at once goes without a wait (the usual case: no timer, no change of
// phase). The rest waits on the client: a client that takes nothing of it
// for the write time ends the connection (false), as does any failure.
template <typename WriteNow, typename Done>
async::Task<bool> write_waiting_on_client(Connection& conn, WriteNow write_now, Done done) {
  beast::error_code ec;
  auto hand_over = [&] {
    while (!done() && !ec) conn.sent += write_now(ec);
  };
  hand_over();
  if (done()) co_return true;
  if (!would_block(ec)) co_return false;
  WaitingOnClient waiting(conn);
  ClientProgress progress(conn);
  asio::steady_timer timer(conn.stream.get_executor());
  for (;;) {
    if (co_await wait_writable_for(conn, timer, progress.until_next_look())) co_return false;
    if (!progress.look()) {
      log::debug(kServerLogTarget, "closed a connection whose client took no data of its answer in time");
      co_return false;
    }
    ec = {};
    hand_over();
    if (done()) co_return true;
    if (!would_block(ec)) co_return false;
  }
}

// Writes what `serializer` holds, its head only with `head_only`.
template <typename Serializer>
async::Task<bool> write_serialized(Connection& conn, Serializer& serializer, bool head_only) {
  serializer.split(head_only);
  co_return co_await write_waiting_on_client(
      conn, [&](beast::error_code& ec) { return http::write_some(conn.stream.socket(), serializer, ec); },
      [&] { return head_only ? serializer.is_header_done() : serializer.is_done(); });
}

// As write_serialized, for a chunk of a streamed body.
template <typename Buffers>
async::Task<bool> write_buffers(Connection& conn, const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  co_return co_await write_waiting_on_client(
      conn,
      [&](beast::error_code& ec) {
        const size_t n = conn.stream.socket().write_some(rest, ec);
        rest.consume(n);
        return n;
      },
      [&] { return beast::buffer_bytes(rest) == 0; });
}

async::Task<bool> write_whole(std::shared_ptr<Connection> conn, Response response, unsigned version, bool head,
                              bool keep_alive) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(response.status);
  copy_headers(response.headers, out);
  out.body() = std::move(response.body);
  if (!(head && out.has_content_length())) out.prepare_payload();
  out.keep_alive(keep_alive);
  http::response_serializer<http::string_body> serializer(out);
  co_return co_await write_serialized(*conn, serializer, false);
}

// Writes the head, then each chunk as the producer sends it. While the
// stream waits for its producer the connection is at work; while its
// client has not taken a chunk yet it waits on the client.
async::Task<bool> write_stream(std::shared_ptr<Connection> conn, std::shared_ptr<Response> response, unsigned version,
                               bool keep_alive) {
  http::response<http::empty_body> head;
  head.version(version);
  head.result(response->status);
  copy_headers(response->headers, head);
  head.chunked(true);
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer(head);
  if (!co_await write_serialized(*conn, serializer, true)) co_return false;
  auto& chunks = response->stream->chunks();
  while (auto chunk = co_await chunks.recv()) {
    if (chunk->empty()) continue;
    if (!co_await write_buffers(*conn, http::make_chunk(asio::buffer(*chunk)))) co_return false;
  }
  co_return co_await write_buffers(*conn, http::make_chunk_last());
}

// A request the parser refused as malformed (not one cut short by its
// client, nor over a limit).
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::body_limit;
}

// The one transfer coding the server decodes is chunked, alone: a request
// whose Transfer-Encoding fields (taken together as one list) name any
// other coding, chunked with another, or a coding with parameters cannot
// be framed.
bool transfer_coding_supported(const http::request_header<>& header) {
  size_t codings = 0;
  bool chunked = false;
  auto [first, last] = header.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    http::opt_token_list list(field->value());
    if (!http::validate_list(list)) return false;
    for (const auto& coding : list) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings == 0 || (codings == 1 && chunked);
}

// Ends the connection after its last answer. With `drain` (part of a
// request is still unread) the sending side is shut first and what the
// client still sends is read and dropped, up to the limits' linger_bytes or
// linger_time, whichever comes first; closing on unread bytes would reset
// the connection and could cost the client the answer.
async::Task<void> close_connection(std::shared_ptr<Connection> conn, bool drain, const ConnectionLimits& limits) {
  beast::error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (drain) {
    conn->table->closing(conn->slot);
    conn->buffer.clear();
    conn->buffer.shrink_to_fit();
    conn->stream.expires_after(limits.linger_time);
    std::array<char, 16384> scratch;
    size_t dropped = 0;
    while (dropped < limits.linger_bytes) {
      size_t n = co_await conn->stream.async_read_some(asio::buffer(scratch),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
  }
  conn->stream.close();
}

// Answers a request that could not be read and closes the connection; the
// rest of the request is drained so the client reads the answer instead of
// a reset.
async::Task<void> refuse_request(std::shared_ptr<Connection> conn, const ConnectionLimits& limits, unsigned status,
                                 std::string text) {
  Response r = Response::text(static_cast<uint16_t>(status), std::move(text));
  co_await write_whole(conn, std::move(r), 11, false, false);
  co_await close_connection(conn, true, limits);
}

// Waits until the next request's first byte is in the buffer; false when
// the connection ended, sat idle too long, made room for a new one or the
// server stops.
async::Task<bool> await_first_byte(std::shared_ptr<Connection> conn, std::chrono::milliseconds idle) {
  if (conn->buffer.size() == 0) {
    if (!conn->table->idle(conn->slot)) co_return false;
    beast::error_code ec;
    conn->stream.expires_after(idle);
    size_t n = co_await conn->stream.async_read_some(conn->buffer.prepare(4096),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    conn->stream.expires_never();
    conn->buffer.commit(n);
    if (ec || n == 0) co_return false;
  }
  co_return conn->table->reading(conn->slot);
}

async::Task<void> serve_connection(async::Executor executor, std::shared_ptr<const Router> router,
                                   std::shared_ptr<Connection> conn, ConnectionLimits limits) {
  for (;;) {
    if (!co_await await_first_byte(conn, limits.idle)) co_return;
    http::request_parser<RequestBody> parser;
    parser.header_limit(static_cast<uint32_t>(limits.header_bytes));
    // The limit is the route's, chosen once the path is known.
    parser.body_limit(boost::none);
    beast::error_code ec;
    conn->stream.expires_after(limits.header_time);
    co_await http::async_read_header(conn->stream, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    conn->stream.expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await refuse_request(conn, limits, 431, "Request Header Fields Too Large");
      } else if (is_malformed(ec)) {
        co_await refuse_request(conn, limits, 400, "Bad Request");
      }
      co_return;
    }
    if (!transfer_coding_supported(parser.get())) {
      co_await refuse_request(conn, limits, 501, "Not Implemented");
      co_return;
    }

    Request request = request_from(parser.get());
    request.peer_address = conn->peer_address;
    request.local_address = conn->local_address;
    request.local_port = conn->local_port;
    request.connection = conn;
    const unsigned version = parser.get().version();
    const RouteSettings route = router->settings_for(request.path);
    const size_t limit = route.body_limit;
    if (!parser.is_done() && (route.check_before_body || !route.claimed)) {
      // The head goes through the layers first: a refusal (no credentials),
      // or the answer for a path no route claims, is given without reading
      // the body, and the connection closes rather than taking in up to the
      // whole limit.
      Request head = request;
      head.body_withheld = true;
      Response early = co_await router->handle(std::move(head));
      if (early.status != 100) {
        early.stream.reset();
        if (co_await write_whole(conn, std::move(early), version, request.method == "HEAD", false)) {
          co_await close_connection(conn, true, limits);
        }
        co_return;
      }
    }
    bool body_read = true;
    if (!parser.is_done()) {
      auto declared = parser.content_length();
      if (declared && *declared > limit) {
        request.body_too_large = true;
        body_read = false;
      } else {
        auto expect = parser.get()[http::field::expect];
        if (header_name_equals(expect, "100-continue")) {
          http::response<http::empty_body> proceed(http::status::continue_, version);
          http::response_serializer<http::empty_body> serializer(proceed);
          if (!co_await write_serialized(*conn, serializer, false)) co_return;
        }
        // In pieces: each one received is progress (the connection goes to
        // the back of those that wait), so a client that keeps sending keeps
        // its place; the whole body is due within body_time.
        parser.body_limit(limit);
        conn->stream.expires_after(limits.body_time);
        while (!parser.is_done()) {
          const size_t buffered = conn->buffer.size();
          const size_t used = co_await http::async_read_some(conn->stream, conn->buffer, parser,
                                                             asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          // Bytes that came with the head (or before) are no news.
          if (conn->buffer.size() + used > buffered) conn->table->progress(conn->slot);
        }
        conn->stream.expires_never();
        if (ec == http::error::body_limit) {
          request.body_too_large = true;
          body_read = false;
          parser.get().body() = std::string();
        } else if (is_malformed(ec)) {
          // A chunked body whose framing does not parse.
          co_await refuse_request(conn, limits, 400, "Bad Request");
          co_return;
        } else if (ec) {
          co_return;
        } else {
          request.body = std::move(parser.get().body());
        }
      }
    }
    if (!conn->table->busy(conn->slot)) co_return;
    const bool keep_alive = parser.get().keep_alive() && body_read;
    const bool head = request.method == "HEAD";

    std::optional<Response> response;
    if (route.cancel_on_departure) {
      // A client that leaves while its handler runs cancels the handler.
      response = co_await unless_client_leaves(conn, router->handle(std::move(request)));
      if (!response) co_return;
    } else {
      response.emplace(co_await router->handle(std::move(request)));
    }

    bool written;
    if (response->stream && !head) {
      auto shared = std::make_shared<Response>(std::move(*response));
      conn->table->streaming(conn->slot, shared->stream->close_early());
      auto wrote = co_await unless_client_leaves(conn, write_stream(conn, shared, version, keep_alive));
      written = wrote.value_or(false) && conn->table->busy(conn->slot);
    } else {
      response->stream.reset();
      written = co_await write_whole(conn, std::move(*response), version, head, keep_alive);
    }
    if (!written) co_return;
    if (!keep_alive || conn->table->stopping()) {
      co_await close_connection(conn, !body_read, limits);
      co_return;
    }
  }
}

async::Task<void> run_connection(async::Executor executor, std::shared_ptr<const Router> router, tcp::socket socket,
                                 ConnectionLimits limits, std::shared_ptr<ConnectionTable> table,
                                 std::shared_ptr<ConnectionSlot> slot) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Connection>(std::move(socket), std::move(table), std::move(slot));
  conn->write_time = limits.write_time;
  conn->write_clock = limits.write_clock;
  // Writes hand the socket what it takes at once, and wait only for the rest.
  beast::error_code mode;
  conn->stream.socket().non_blocking(true, mode);
  if (mode) {
    log::debug(kServerLogTarget, "closed a connection whose socket cannot be made non-blocking",
               {{"error", mode.message()}});
    conn->table->closed(conn->slot);
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await serve_connection(std::move(executor), std::move(router), conn, limits);
  } catch (...) {
    failure = std::current_exception();
  }
  conn->table->closed(conn->slot);
  if (failure && !async::is_cancellation(failure)) {
    log::debug(kServerLogTarget, "connection ended with an error", {{"error", types::debug_of(failure)}});
  }
}

struct Accepted {
  boost::system::error_code error;
  tcp::socket socket;
};

async::Task<Accepted> accept_one(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled accept is no result: the race against the stop token ends.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return Accepted{ec, std::move(socket)};
}

bool is_connection_level(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused;
}

}  // namespace

size_t default_connection_cap(uint64_t open_files) {
  const uint64_t limit = std::min<uint64_t>(open_files, kDescriptorCeiling);
  const uint64_t reserve = std::max<uint64_t>(limit / 4, std::min<uint64_t>(256, limit / 2));
  return static_cast<size_t>(std::max<uint64_t>(limit - reserve, 1));
}

uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kDescriptorCeiling;
  return limit.rlim_cur == RLIM_INFINITY ? kDescriptorCeiling : static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      log::warn(kServerLogTarget, "raising the open file limit failed",
                {{"soft", static_cast<uint64_t>(limit.rlim_cur)}, {"error", std::strerror(errno)}});
    }
  }
  return descriptor_limit();
}

struct HttpServer::Impl {
  Impl(async::Executor ex, tcp::acceptor acc, ConnectionLimits lim)
      : executor(std::move(ex)),
        acceptor(std::move(acc)),
        limits(lim),
        table(std::make_shared<ConnectionTable>(lim.max_connections)) {}
  async::Executor executor;
  tcp::acceptor acceptor;
  ConnectionLimits limits;
  std::shared_ptr<ConnectionTable> table;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::unique_ptr<HttpServer> HttpServer::bind(const async::Executor& executor, const std::string& address,
                                             uint16_t port, ConnectionLimits limits) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) throw std::invalid_argument("invalid IP address: " + address);
  tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(executor);
  auto check = [&] {
    if (ec) throw std::system_error(ec.value(), std::system_category());
  };
  acceptor.open(endpoint.protocol(), ec);
  check();
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  check();
  acceptor.bind(endpoint, ec);
  check();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  check();
  if (limits.max_connections == 0) limits.max_connections = default_connection_cap(descriptor_limit());
  // Connections run on the runtime's threads, not behind the caller's strand.
  return std::unique_ptr<HttpServer>(
      new HttpServer(std::make_unique<Impl>(async::runtime_executor(executor), std::move(acceptor), limits)));
}

uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::address() const { return impl_->acceptor.local_endpoint().address().to_string(); }

std::string HttpServer::local_endpoint() const {
  auto ep = impl_->acceptor.local_endpoint();
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

size_t HttpServer::max_connections() const { return impl_->limits.max_connections; }

size_t HttpServer::open_connections() const { return impl_->table->open(); }

size_t HttpServer::idle_connections() const { return impl_->table->count(Phase::Idle); }

size_t HttpServer::reading_connections() const { return impl_->table->count(Phase::Reading); }

size_t HttpServer::writing_connections() const { return impl_->table->count(Phase::Writing); }

std::vector<std::string> HttpServer::clients_by_wait() const { return impl_->table->clients_by_wait(); }

async::Task<void> HttpServer::serve(std::shared_ptr<const Router> router, async::CancellationToken stop) {
  ConnectionTable& table = *impl_->table;
  bool refusing = false;
  // Takes one accepted connection (or reports why accepting failed); true
  // when the process is out of file descriptors.
  auto take = [&](Accepted accepted) {
    const auto ec = accepted.error;
    if (ec) {
      if (!is_connection_level(ec) && ec != asio::error::no_descriptors) throw boost::system::system_error(ec);
      log::warn(kServerLogTarget, "accepting a connection failed", {{"error", ec.message()}});
      return ec == asio::error::no_descriptors;
    }
    ConnectionTable::Admission admission = table.admit();
    if (!admission.slot) {
      // Every connection is at work: this one is closed at once, so the
      // descriptor comes back and the backlog keeps moving.
      if (!refusing) {
        log::warn(kServerLogTarget, "connection limit reached; refusing new connections while every one is at work",
                  {{"limit", impl_->limits.max_connections}});
      }
      refusing = true;
      boost::system::error_code ignored;
      accepted.socket.close(ignored);
      return false;
    }
    if (refusing) log::info(kServerLogTarget, "accepting connections again");
    refusing = false;
    if (admission.evicted) {
      log::debug(kServerLogTarget,
                 "connection limit reached; closed the connection that waited on its client the longest",
                 {{"limit", impl_->limits.max_connections}});
    }
    auto connection = run_connection(impl_->executor, router, std::move(accepted.socket), impl_->limits, impl_->table,
                                     admission.slot);
    table.started(admission.slot, async::spawn_task(impl_->executor, std::move(connection)));
    return false;
  };
  std::exception_ptr failure;
  try {
    boost::system::error_code ec;
    impl_->acceptor.non_blocking(true, ec);
    const size_t batch = ec ? 1 : kAcceptBatch;
    for (;;) {
      auto accept = accept_one(impl_->acceptor);
      auto accepted = co_await async::until_cancelled(stop, std::move(accept));
      if (!accepted) break;
      bool out_of_descriptors = take(std::move(*accepted));
      // Then those already waiting, without a turn of the event loop each:
      // while the connections keep its threads busy, a new client would
      // otherwise wait behind every other one that connects.
      for (size_t n = 1; n < batch && !out_of_descriptors; ++n) {
        tcp::socket socket = impl_->acceptor.accept(ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        out_of_descriptors = take(Accepted{ec, std::move(socket)});
      }
      if (out_of_descriptors) {
        // Out of file descriptors: give open connections a moment to end.
        co_await pause_for(std::chrono::seconds(1));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  // Streams get a moment to send their closing items; everything still
  // open after that is cut off.
  table.stop();
  if (!failure && !table.drained().is_cancelled()) {
    auto wait = pause_for(kStreamEndTime);
    co_await async::until_cancelled(table.drained(), std::move(wait));
  }
  table.abort_all();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrune::web
