// Request tracing: one DEBUG event when a request starts and one when its
// response is produced (with the latency), one ERROR event for a 5xx answer.
// Target kestrune_api::trace.
#pragma once

#include "web/router.h"

namespace kestrune::web {

Layer trace_layer();

}  // namespace kestrune::web
