// The router: a table of path patterns, each with its method handlers,
// wrapped in layers (middleware).
//
//   Router r;
//   r.route("/v1/sessions/{id}", MethodRouter().get(h1).patch(h2));
//   r.route_layer(auth);      // wraps the routes registered so far
//   r.layer(cors);            // ... and the answer for unmatched paths
//   Response res = co_await r.handle(std::move(request));
//
// Matching: a pattern's segments are literals or one-segment captures
// "{name}"; a literal segment wins over a capture whatever the registration
// order (the capture is tried when the literal branch leads nowhere). A last
// segment "{*name}" captures the rest of the path, slashes included, when
// nothing more specific matches ("/admin/{*path}" serves "/admin/a/b"). A
// that matches no pattern gets the fallback (404, empty body, by default); a
// matching path whose method is not registered gets 405 with an Allow header
// listing the registered methods (HEAD follows GET). HEAD is answered by the
// GET handler, without the body. Handler errors become responses where they
// are thrown, so every layer sees a response: ApiError and Rejection as
// themselves, others through the router's ErrorMapper (web/error.h), what it
// does not map as an internal error. A route keeps the mapper of the router
// that registered it when it is merged into another.
//
// A router is built once, then only read: handle() may run on any number of
// tasks at once. Handlers and layers take their arguments by value.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "web/error.h"
#include "web/extract.h"
#include "web/http_types.h"

namespace kestrune::web {

using Handler = std::function<async::Task<Response>(Request)>;
// Middleware: gets the request and the rest of the chain.
using Layer = std::function<async::Task<Response>(Request, Handler)>;

// The handlers of one path, by method, and the path's own settings.
class MethodRouter {
 public:
  MethodRouter& get(Handler h) { return on("GET", std::move(h)); }
  MethodRouter& post(Handler h) { return on("POST", std::move(h)); }
  MethodRouter& put(Handler h) { return on("PUT", std::move(h)); }
  MethodRouter& patch(Handler h) { return on("PATCH", std::move(h)); }
  MethodRouter& delete_(Handler h) { return on("DELETE", std::move(h)); }
  MethodRouter& on(std::string method, Handler h);

  // Whole-body reads of this path's requests (every method, the 405 answer
  // included) accept at most `bytes` (default kDefaultBodyLimit).
  MethodRouter& body_limit(size_t bytes);
  // The path checks its callers itself (a token or signature header): the
  // Host check of guard_layer passes it by.
  MethodRouter& self_guarded();
  // The server cancels the handler when the client goes away before the
  // answer (handlers that start long work, such as a turn). Other handlers
  // run to their end; watching the socket costs a read per request.
  MethodRouter& cancel_on_departure();

 private:
  friend class Router;
  std::vector<std::pair<std::string, Handler>> methods_;
  size_t body_limit_ = kDefaultBodyLimit;
  bool self_guarded_ = false;
  bool cancel_on_departure_ = false;
};

// What the server needs to know of a path before its request is read.
struct RouteSettings {
  size_t body_limit = kDefaultBodyLimit;
  bool cancel_on_departure = false;
  bool check_before_body = false;
  // A route matches the path. The server answers a request for any other
  // path (the fallback's) on its head, without reading a body.
  bool claimed = false;
};

// What a route table holds, for listings and tests.
struct RouteInfo {
  std::string pattern;
  std::vector<std::string> methods;  // registration order, without the implied HEAD
  size_t body_limit = kDefaultBodyLimit;
  bool self_guarded = false;
  bool cancel_on_departure = false;
  bool check_before_body = false;
};

class Router {
 public:
  // Escaped errors other than ApiError and Rejection are internal errors.
  Router();
  // ... or what `mapper` maps them to.
  explicit Router(ErrorMapper mapper);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // Registers a path with all its methods. A path is registered once: a
  // second registration, or an ill-formed pattern, throws std::logic_error.
  Router& route(std::string_view pattern, MethodRouter methods);

  // Wraps every route registered so far (each method handler and the 405
  // answer), not the answer for unmatched paths.
  Router& route_layer(Layer layer);
  // Wraps every route registered so far and the fallback.
  Router& layer(Layer layer);
  // As layer(), passing by the routes marked self_guarded.
  Router& guard_layer(Layer layer);
  // Marks every route registered so far: the server passes the head of a
  // request that has a body through the router before it reads the body
  // (Request::body_withheld), so a layer that refuses (owner
  // authentication) answers without the body being read.
  Router& check_before_body();

  // Moves the routes of `other` in, each with its layers. `other`'s fallback
  // replaces this one's only when it set one itself. A path registered in
  // both throws std::logic_error.
  Router& merge(Router other);

  // The answer for paths that match no route (404, empty body, by default).
  Router& fallback(Handler handler);

  // Answers one request. Never throws but for cancellation.
  async::Task<Response> handle(Request request) const;

  // The body limit of the route `path` matches (the default when none).
  size_t body_limit_for(std::string_view path) const;
  // The settings of the route `path` matches (the defaults when none).
  RouteSettings settings_for(std::string_view path) const;

  std::vector<RouteInfo> routes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Handler that passes a copy of `state` to `fn` for every request.
template <typename State>
Handler with_state(const State& state, async::Task<Response> (*fn)(State, Request)) {
  return [state, fn](Request request) { return fn(state, std::move(request)); };
}

}  // namespace kestrune::web
