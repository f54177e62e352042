// What every provider adapter does around its one HTTP exchange: the bound on
// a silent provider, sending, failing statuses and failed body reads, each
// turned into an LlmError the same way.
//
// Silence: an adapter's request fails once the provider has sent nothing for
// kReplySilenceLimit (before the response head or within the body), unless the
// adapter's client sets an idle time-out of its own (tests inject a short
// one that way). A stall is a Provider error "reply stalled: no data
// received for 300 s"; the transfer is then gone.
//
// Error bodies: at most kErrorBodyLimit bytes of a failing reply's body are
// read, cut at a character boundary and marked with kTruncatedMarker; the
// rest of the transfer is dropped unread, so a huge error body costs neither
// memory nor time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "async/awaitable.h"
#include "http/client.h"
#include "llm/error.h"

namespace kestrune::llm {

inline constexpr std::chrono::seconds kReplySilenceLimit{300};
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;
inline constexpr std::string_view kTruncatedMarker = " [truncated]";

// Sets the silence bound on `request` unless `client` has its own.
void bound_reply_silence(http::Request& request, const http::Client& client);

// Sends `request` (with the silence bound) and returns the response once its
// head is in, whatever the status. Failures: LlmError Network with the
// client's text; a stall before the head: Provider.
asio::awaitable<http::Response> send_provider_request(const http::Client& client, http::Request request);

// send_provider_request, then: a status outside 200-299 fails with
// status_error; otherwise the response, its body unread.
asio::awaitable<http::Response> open_provider_reply(const http::Client& client, http::Request request);

// The error of a reply whose status is outside 200-299: Provider "status
// <code and phrase>: <body>", the body bounded as above, invalid UTF-8
// replaced; an unreadable body leaves the text after ": " empty.
asio::awaitable<LlmError> status_error(http::Response response);

// At most `limit` bytes of the body, then the transfer is aborted. The text
// ends with kTruncatedMarker when bytes were left unread.
asio::awaitable<std::string> read_bounded_body(http::Response& response, std::size_t limit = kErrorBodyLimit);

// Refuses (LlmError InvalidRequest) a model id that would change the request
// path it is put into: one holding '/', '\\', '?', '#' or '%'.
void check_model_id_for_path(std::string_view model);

// A failed body read within a reply: a stall → Provider "reply stalled: ...",
// anything else → Network with the client's text.
LlmError body_read_error(const http::HttpError& error);

}  // namespace kestrune::llm
