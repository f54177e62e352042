// The client's side of the recurring loop routes (/v1/loops): listing,
// reading one loop's answer and naming a loop by a unique beginning of
// its id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "http/client.h"
#include "remote/client.h"
#include "term/loop_views.h"
#include "types/json.h"

namespace kestrune::remote {

using term::LoopResponse;

// One loop from the cursor's value. Integers must fit their field; null is
// accepted for last_error only; pacing_kind, max_total_tokens and
// consecutive_failures have defaults; other keys are skipped. Fails with
// the cursor's errors ("duplicate field `id`", "missing field `status`").
LoopResponse deserialize_loop_response(types::JsonCursor& cursor);

// GET /v1/loops, in the server's order. Throws "GET /v1/loops" over the
// client's error, "remote returned status {}", or "decode loops body" over
// the reader's error.
Task<std::vector<LoopResponse>> list_remote_loops(const RemoteClient& client);

// The answer of a single-loop request. 2xx: the loop, or "decode response
// body" over the cause. Otherwise "remote returned {}: {}" with the status
// and the body's "message"/"error" string, else the whole body text.
Task<LoopResponse> decode_remote_response(http::Response response);

// The full id of the one loop whose id begins with the trimmed `input`
// (byte-wise, case-sensitive; an exact id is no preference). Blank input
// fails before any request; a failed listing is returned unchanged.
Task<std::string> resolve_loop_id(const RemoteClient& client, std::string_view input);

}  // namespace kestrune::remote
