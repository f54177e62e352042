// The check against cross-site writes. A web page on another site can make
// the owner's browser send a form or a simple fetch to this server (the
// browser addresses it correctly, so the Host check does not help, and a
// loopback server often runs without owner credentials). Browsers name the
// page's origin in the Origin header of every such request, so a request
// that may change something (any method but GET, HEAD and OPTIONS) and
// names an origin this server does not trust is refused before any handler
// runs. Requests without Origin (command-line clients, other programs) are
// not affected, nor are reads.
//
// Trusted origins: those the CORS policy admits, the server's own origin
// (http://, "localhost" or the address the connection reached, and the port
// it reached), and an origin whose host and port equal the request's Host
// (the page was served by this server under that name, for example behind
// a proxy).
//
// Serve applies it with Router::guard_layer over the whole assembled router;
// routes that check a token or signature of their own (self_guarded) pass.
#pragma once

#include "web/cors.h"
#include "web/router.h"

namespace kestrune::web {

enum class OriginVerdict { Admitted, Refused };

// GET, HEAD and OPTIONS: methods that change nothing.
bool is_safe_method(std::string_view method);

// Admitted: a safe method, no Origin, or one trusted Origin (see above);
// Refused: an untrusted Origin ("null" included) or more than one.
OriginVerdict check_origin(const Request& request, const CorsOriginPolicy& policy);

// 403, plain text, for a refused request; otherwise the request goes on.
Layer origin_check_layer(CorsOriginPolicy policy);

}  // namespace kestrune::web
