/*
 * Decodes loop records from JSON with a streaming cursor and fetches them from the server.
 * deserialize_loop_response walks an object's members once, maps each key to a field slot, rejects
 * duplicates and checks the required fields at the end; the read_ helpers enforce integer ranges
 * and string types. list_remote_loops and decode_remote_response read a response body and wrap
 * transport or JSON failures with a decode context. resolve_loop_id lists every loop and picks the
 * single one whose id starts with the given prefix.
 */
#include "remote/loops.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "http/status.h"
#include "term/command_support.h"
#include "types/error.h"
#include "types/utf8.h"

namespace kestrune::remote {

namespace {

using types::Json;
using types::JsonCursor;

// Only an unsigned number no greater than 4294967295 is returned. Other integers take the "invalid
// value" message, and everything else takes the invalid-type message.
uint32_t read_u32(JsonCursor& c) {
  Json v = c.read_value();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<uint32_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) c.fail_data(fmt::format("invalid value: {}, expected u32", types::describe_json_value(v)));
  c.fail_data(types::invalid_type_message(v, "u32"));
}

int64_t read_i64(JsonCursor& c) {
  Json v = c.read_value();
  if (v.is_number_unsigned()) {
    // An unsigned value above 9223372036854775807 does not fit and is reported as an invalid
    // value; signed integers are returned unchanged.
    if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(v.get<uint64_t>());
    }
    c.fail_data(fmt::format("invalid value: {}, expected i64", types::describe_json_value(v)));
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  c.fail_data(types::invalid_type_message(v, "i64"));
}

std::string read_text(JsonCursor& c) {
  // The value is read here only to describe it in the error; a string is left in place for
  // read_string.
  if (c.peek() != '"') c.fail_data(types::invalid_type_message(c.read_value(), "a string"));
  return c.read_string();
}

}  // namespace

LoopResponse deserialize_loop_response(JsonCursor& c) {
  LoopResponse out;
  enum Field : unsigned {
    kId, kSession, kPrompt, kPacing, kInterval, kBudget, kMaxTicks, kTtl, kStatus, kNextTick, kTicksRun,
    kFailures, kLastError, kFieldCount
  };
  // The names are indexed by Field, so their order must match the enum's order.
  static constexpr std::string_view kNames[kFieldCount] = {
      "id",     "session_id",   "prompt",    "pacing_kind",          "interval_secs", "max_total_tokens", "max_ticks",
      "ttl_secs", "status", "next_tick_at", "ticks_run", "consecutive_failures", "last_error"};
  bool seen[kFieldCount] = {};
  c.read_members("struct LoopResponse", [&](const std::string& key) {
    unsigned field = kFieldCount;
    // A scan over the 13 names maps the key to its slot. kFieldCount marks an unknown key, whose
    // value is skipped so the cursor stays in step with the input.
    for (unsigned i = 0; i < kFieldCount; ++i) {
      if (key == kNames[i]) field = i;
    }
    if (field == kFieldCount) {
      c.skip_value();
      return;
    }
    // A key given twice fails rather than letting the later value overwrite the earlier one.
    if (seen[field]) c.fail_data(fmt::format("duplicate field `{}`", key));
    seen[field] = true;
    switch (field) {
      case kId: out.id = read_text(c); break;
      case kSession: out.session_id = read_text(c); break;
      case kPrompt: out.prompt = read_text(c); break;
      case kPacing: out.pacing_kind = read_text(c); break;
      case kInterval: out.interval_secs = read_u32(c); break;
      case kBudget: out.max_total_tokens = read_i64(c); break;
      case kMaxTicks: out.max_ticks = read_u32(c); break;
      case kTtl: out.ttl_secs = read_u32(c); break;
      case kStatus: out.status = read_text(c); break;
      case kNextTick: out.next_tick_at = read_text(c); break;
      case kTicksRun: out.ticks_run = read_u32(c); break;
      case kFailures: out.consecutive_failures = read_u32(c); break;
      case kLastError:
        // A value starting with 'n' is taken as null and clears last_error; any other value must
        // be a string.
        if (c.peek() == 'n') {
          c.skip_value();
          out.last_error.reset();
        } else {
          out.last_error = read_text(c);
        }
        break;
    }
  });
  // Fields are checked in enum order, so for a body lacking both id and status, id is checked
  // first.
  for (unsigned i = 0; i < kFieldCount; ++i) {
    // When absent, these four fields keep the values LoopResponse starts with.
    bool has_default = i == kPacing || i == kBudget || i == kFailures || i == kLastError;
    if (!seen[i] && !has_default) c.fail_data(fmt::format("missing field `{}`", kNames[i]));
  }
  return out;
}

Task<std::vector<LoopResponse>> list_remote_loops(const RemoteClient& client) {
  std::string method = "GET", path = "/v1/loops", context = "GET /v1/loops";
  http::Response response =
      co_await send_with_context(client, std::move(method), std::move(path), std::nullopt, std::move(context));
  // The status is checked before the body is read, so a non-2xx answer never reaches the decoder.
  require_success(response);
  try {
    std::string body = co_await response.read_to_string();
    JsonCursor c(body);
    std::vector<LoopResponse> loops;
    // Each array element is decoded in place as one loop and appended in the server's order.
    c.read_elements("a sequence", [&] { loops.push_back(deserialize_loop_response(c)); });
    c.finish();
    co_return loops;
  } catch (const http::HttpError&) {
    types::rethrow_with_context("decode loops body");
  } catch (const types::JsonError&) {
    types::rethrow_with_context("decode loops body");
  }
}

Task<LoopResponse> decode_remote_response(http::Response response) {
  uint16_t status = response.status();
  // A status outside 200–299 becomes an error that carries the body's message. A failure while
  // reading the body leaves the message empty instead of hiding the status.
  if (status < 200 || status > 299) {
    std::string body;
    try {
      body = co_await read_body_text(response);
    } catch (const http::HttpError&) {
      body.clear();
    }
    // When no message can be extracted, the whole body text is used; a plain-text body "gone" is
    // shown as it is.
    std::string detail = term::extract_error_message(std::string_view(body)).value_or(body);
    throw types::Error(fmt::format("remote returned {}: {}", http::status_text(status), detail));
  }
  try {
    std::string body = co_await response.read_to_string();
    JsonCursor c(body);
    LoopResponse loop = deserialize_loop_response(c);
    c.finish();
    co_return loop;
  } catch (const http::HttpError&) {
    types::rethrow_with_context("decode response body");
  } catch (const types::JsonError&) {
    types::rethrow_with_context("decode response body");
  }
}

Task<std::string> resolve_loop_id(const RemoteClient& client, std::string_view input) {
  // Surrounding white space is trimmed first, so " ab12 " matches ids that start with "ab12".
  std::string wanted(types::trim_unicode_white_space(input));
  if (wanted.empty()) throw types::Error("loop id must not be empty \u2014 run `kestrune loop list` to see ids");
  std::vector<LoopResponse> loops = co_await list_remote_loops(client);
  std::vector<std::string> matches;
  // Every listed loop is checked, so an input equal to one id is still ambiguous when it is also
  // the beginning of another id.
  for (LoopResponse& loop : loops) {
    if (loop.id.starts_with(wanted)) matches.push_back(std::move(loop.id));
  }
  if (matches.size() == 1) co_return std::move(matches.front());
  if (matches.empty()) {
    throw types::Error(fmt::format("no loop matches '{}' \u2014 run `kestrune loop list` to see ids", wanted));
  }
  // When the prefix "ab" matches ab1 and ab2, the message gives the count 2 and lists both ids,
  // each on its own indented line.
  throw types::Error(fmt::format("'{}' is ambiguous \u2014 matches {} loops:\n  {}\nUse a longer prefix.", wanted,
                                 matches.size(), fmt::join(matches, "\n  ")));
}

}  // namespace kestrune::remote
