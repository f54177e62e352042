/*
 * Routes requests by path and method. Each pattern is split into segments and stored in a tree of
 * literal, capture and rest-capture nodes. Matching walks the request path through that tree,
 * preferring literals, then captures, then a rest capture, and backtracks on failure. A matched
 * route's endpoint is a per-method dispatch table, wrapped by the layers applied after its
 * registration; unmatched paths go to the fallback. Layer, guard and check_before_body calls touch
 * only routes registered before them, so call order matters.
 */
#include "web/router.h"

#include <map>
#include <optional>
#include <stdexcept>

#include "web/error.h"

namespace kestrune::web {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // Only one leading slash is dropped: "/" gives [""], "/a/b" gives ["a","b"], "/a/" gives
  // ["a",""] and "//a" gives ["","a"]. The views point into `path`.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_capture(std::string_view segment) {
  // "{id}" counts; "{}" is too short, and "{*p}" is a rest capture instead.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}' && segment[1] != '*';
}

bool is_rest_capture(std::string_view segment) {
  // "{*p}" qualifies; "{*}" has no name and ends up rejected as ill-formed by insert.
  return segment.size() > 3 && segment.substr(0, 2) == "{*" && segment.back() == '}';
}

struct Methods {
  std::vector<std::pair<std::string, Handler>> handlers;
  std::string allow;  // the 405 answer's Allow value
  ErrorMapper mapper = nullptr;

  // Methods compare exactly, with case; HEAD uses GET's handler when no HEAD handler was
  // registered.
  const Handler* find(std::string_view method) const {
    for (const auto& [m, h] : handlers) {
      if (m == method) return &h;
    }
    if (method == "HEAD") return find("GET");
    return nullptr;
  }
};

// An exception thrown by the handler is kept as an exception_ptr. After the try block,
// response_for_exception turns it into a response using the given mapper.
async::Task<Response> call_handler(const Handler& handler, Request request, ErrorMapper mapper) {
  std::exception_ptr failure;
  try {
    co_return co_await handler(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return response_for_exception(failure, mapper);
}

async::Task<Response> dispatch(std::shared_ptr<const Methods> methods, Request request) {
  const Handler* handler = methods->find(request.method);
  // The method is checked before body_withheld, so a withheld head with an unregistered method
  // gets 405 rather than 100.
  if (!handler) {
    Response r = Response::empty(405);
    r.headers.add("allow", methods->allow);
    co_return r;
  }
  // Every layer let the head through: the server may read the body now.
  if (request.body_withheld) co_return Response::empty(100);
  co_return co_await call_handler(*handler, std::move(request), methods->mapper);
}

async::Task<Response> not_found(Request) { co_return Response::empty(404); }

Handler wrap(const Layer& layer, Handler inner) {
  // The layer receives `inner` as its next handler. A layer applied later wraps the earlier ones
  // and therefore runs before them.
  return [layer, inner = std::move(inner)](Request request) { return layer(std::move(request), inner); };
}

}  // namespace

MethodRouter& MethodRouter::on(std::string method, Handler h) {
  methods_.emplace_back(std::move(method), std::move(h));
  return *this;
}

MethodRouter& MethodRouter::body_limit(size_t bytes) {
  body_limit_ = bytes;
  return *this;
}

MethodRouter& MethodRouter::self_guarded() {
  self_guarded_ = true;
  return *this;
}

MethodRouter& MethodRouter::cancel_on_departure() {
  cancel_on_departure_ = true;
  return *this;
}

struct Router::Impl {
  struct Route {
    RouteInfo info;
    std::vector<std::string> capture_names;  // in segment order
    Handler endpoint;
    ErrorMapper mapper = nullptr;  // of the router that registered it
  };

  struct Node {
    // std::less<> lets find look up a string_view segment without building a string.
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> capture;
    // route and rest_route index into routes, with -1 meaning none; routes is only appended to, so
    // the indices stay valid.
    int route = -1;
    int rest_route = -1;  // a "{*name}" route: matches every further path
  };

  std::vector<Route> routes;
  Node root;
  Handler fallback = not_found;
  bool custom_fallback = false;
  ErrorMapper mapper = nullptr;           // of the routes registered here
  ErrorMapper fallback_mapper = nullptr;  // of the fallback

  void insert(Route route) {
    auto segments = split_path(route.info.pattern);
    Node* node = &root;
    // Routes arriving through merge already carry names, so they are rebuilt here from the
    // pattern.
    route.capture_names.clear();
    for (size_t i = 0; i < segments.size(); ++i) {
      auto seg = segments[i];
      if (is_rest_capture(seg)) {
        // A rest capture must be the last segment, so "/a/{*p}/b" throws.
        if (i + 1 != segments.size()) throw std::logic_error("ill-formed route pattern: " + route.info.pattern);
        route.capture_names.emplace_back(seg.substr(2, seg.size() - 3));
        if (node->rest_route >= 0) throw std::logic_error("route registered twice: " + route.info.pattern);
        node->rest_route = static_cast<int>(routes.size());
        routes.push_back(std::move(route));
        return;
      }
      if (is_capture(seg)) {
        route.capture_names.emplace_back(seg.substr(1, seg.size() - 2));
        // Patterns such as "/u/{id}" and "/u/{name}/x" share one capture node, while each route
        // keeps its own names.
        if (!node->capture) node->capture = std::make_unique<Node>();
        node = node->capture.get();
      } else {
        // A literal with a stray brace, such as "{}", "{*}" or "a{b}", throws.
        if (seg.find('{') != std::string_view::npos || seg.find('}') != std::string_view::npos) {
          throw std::logic_error("ill-formed route pattern: " + route.info.pattern);
        }
        auto it = node->literals.find(seg);
        if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
        node = it->second.get();
      }
    }
    // Registering a pattern again throws, and "/u/{id}" and "/u/{name}" count as the same pattern.
    if (node->route >= 0) throw std::logic_error("route registered twice: " + route.info.pattern);
    node->route = static_cast<int>(routes.size());
    routes.push_back(std::move(route));
  }

  // The route `segments` match, literals first; `captures` receives the raw
  // captured segments in order.
  int match(const Node& node, std::string_view path, const std::vector<std::string_view>& segments, size_t i,
            std::vector<std::string_view>& captures) const {
    // Once no segments are left only an exact route counts. So "/files" does not reach a
    // "/files/{*p}" route, while "/files/" does, with an empty rest capture.
    if (i == segments.size()) return node.route;
    auto it = node.literals.find(segments[i]);
    if (it != node.literals.end()) {
      int found = match(*it->second, path, segments, i + 1, captures);
      if (found >= 0) return found;
    }
    // An empty segment never fills a capture, so "/u/" does not match "/u/{id}".
    if (node.capture && !segments[i].empty()) {
      captures.push_back(segments[i]);
      int found = match(*node.capture, path, segments, i + 1, captures);
      if (found >= 0) return found;
      // The capture is removed before the rest capture is tried, keeping captures aligned with
      // capture_names.
      captures.pop_back();
    }
    if (node.rest_route >= 0) {
      // The rest of the path from this segment on (segments view `path`).
      captures.push_back(path.substr(static_cast<size_t>(segments[i].data() - path.data())));
      return node.rest_route;
    }
    return -1;
  }

  const Route* find(std::string_view path, std::vector<std::string_view>* captures) const {
    std::vector<std::string_view> scratch;
    // Settings lookups pass no vector, and scratch absorbs their captures.
    auto& caps = captures ? *captures : scratch;
    int index = match(root, path, split_path(path), 0, caps);
    return index < 0 ? nullptr : &routes[static_cast<size_t>(index)];
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::Router(ErrorMapper mapper) : impl_(std::make_unique<Impl>()) {
  impl_->mapper = mapper;
  impl_->fallback_mapper = mapper;
}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Router& Router::route(std::string_view pattern, MethodRouter methods) {
  // Every pattern must start with "/", so "" and "x" throw.
  if (pattern.empty() || pattern.front() != '/')
    throw std::logic_error("ill-formed route pattern: " + std::string(pattern));
  auto table = std::make_shared<Methods>();
  // The router's mapper at this moment goes with the route and stays with it after a merge into
  // another router.
  table->mapper = impl_->mapper;
  RouteInfo info;
  info.pattern = std::string(pattern);
  info.body_limit = methods.body_limit_;
  info.self_guarded = methods.self_guarded_;
  info.cancel_on_departure = methods.cancel_on_departure_;
  for (auto& [method, handler] : methods.methods_) {
    info.methods.push_back(method);
    if (!table->allow.empty()) table->allow += ',';
    table->allow += method;
    // on("GET").on("POST") gives Allow "GET,HEAD,POST".
    if (method == "GET") table->allow += ",HEAD";
    table->handlers.emplace_back(method, std::move(handler));
  }
  Impl::Route route;
  route.info = std::move(info);
  route.mapper = impl_->mapper;
  // Copies of the endpoint made when layers wrap it all share this table.
  route.endpoint = [table](Request request) { return dispatch(table, std::move(request)); };
  impl_->insert(std::move(route));
  return *this;
}

Router& Router::route_layer(Layer layer) {
  // Only routes already registered are wrapped. Routes added afterwards, including merged ones,
  // are not, and the fallback is left alone.
  for (auto& r : impl_->routes) r.endpoint = wrap(layer, std::move(r.endpoint));
  return *this;
}

Router& Router::layer(Layer layer) {
  route_layer(layer);
  impl_->fallback = wrap(layer, std::move(impl_->fallback));
  return *this;
}

Router& Router::guard_layer(Layer layer) {
  for (auto& r : impl_->routes) {
    // self_guarded routes skip the guard but the fallback never does, so unmatched paths are still
    // checked.
    if (!r.info.self_guarded) r.endpoint = wrap(layer, std::move(r.endpoint));
  }
  impl_->fallback = wrap(layer, std::move(impl_->fallback));
  return *this;
}

Router& Router::check_before_body() {
  // Only routes registered so far are marked.
  for (auto& r : impl_->routes) r.info.check_before_body = true;
  return *this;
}

Router& Router::merge(Router other) {
  // A pattern already present here throws; merged routes keep the layers they were given in the
  // other router.
  for (auto& r : other.impl_->routes) impl_->insert(std::move(r));
  other.impl_->routes.clear();
  // The other router's fallback replaces this one only when it was set explicitly, and its mapper
  // comes with it.
  if (other.impl_->custom_fallback) {
    impl_->fallback = std::move(other.impl_->fallback);
    impl_->fallback_mapper = other.impl_->fallback_mapper;
    impl_->custom_fallback = true;
  }
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  // The fallback takes the router's mapper as it is now.
  impl_->fallback_mapper = impl_->mapper;
  impl_->custom_fallback = true;
  return *this;
}

async::Task<Response> Router::handle(Request request) const {
  // Read before the request is moved into the handler.
  const bool head = request.method == "HEAD";
  std::vector<std::string_view> captures;
  const Impl::Route* route = impl_->find(request.path, &captures);
  Response response;
  if (route) {
    request.captures.clear();
    for (size_t i = 0; i < captures.size(); ++i) {
      // Names and raw values pair by position. A successful match pushes one value per capture
      // segment, the same count as capture_names.
      request.captures.emplace_back(route->capture_names[i], std::string(captures[i]));
    }
    // This call catches again, so exceptions from the route's layers are also mapped, with the
    // route's mapper.
    response = co_await call_handler(route->endpoint, std::move(request), route->mapper);
  } else {
    response = co_await call_handler(impl_->fallback, std::move(request), impl_->fallback_mapper);
  }
  if (head) {
    // A HEAD answer keeps the length its GET body would have had, unless it streams or a handler
    // already set the length; dropping the stream aborts its producer.
    if (!response.stream && !response.headers.contains("content-length")) {
      response.headers.set("content-length", std::to_string(response.body.size()));
    }
    response.body.clear();
    response.stream.reset();
  }
  co_return response;
}

size_t Router::body_limit_for(std::string_view path) const { return settings_for(path).body_limit; }

RouteSettings Router::settings_for(std::string_view path) const {
  const auto* route = impl_->find(path, nullptr);
  // An unmatched path gets default settings.
  if (!route) return {};
  // In field order: body limit, cancel-on-departure, check-before-body, and true for a matched
  // route.
  return {route->info.body_limit, route->info.cancel_on_departure, route->info.check_before_body, true};
}

std::vector<RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  out.reserve(impl_->routes.size());
  // Copies in registration order, with merged routes after those already present.
  for (const auto& r : impl_->routes) out.push_back(r.info);
  return out;
}

}  // namespace kestrune::web
