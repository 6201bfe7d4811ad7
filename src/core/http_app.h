// The HTTP application: the route table that plugins and pages fill at
// start-up, and the dispatch of one request to its handler, wrapped in the
// refusal of requests other sites' pages make (core/http_guard.h), the
// first-request hooks, cross-origin access and the error replies (404, 405,
// 400, 500). It knows nothing of sockets; Server (core/http_server.h) reads
// requests from the wire and writes back what handle() answers.
//
// Thread rules: route(), jsonrpc_route(), action_page(), prefix_route(), before_first_request(),
// set_cors_origins(), set_allowed_hosts() and set_debug() are for start-up,
// before the first handle(); they take no lock. handle() and refuse() may
// then run on any number of threads at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "core/http_cors.h"
#include "core/http_guard.h"
#include "core/http_request.h"

namespace tillport::http {

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds a route for the exact `path` (as "/hw_proxy/handshake") and the
  // methods named in upper case. HEAD is answered only where listed (the
  // server then drops the body); every route answers OPTIONS. Registering a path again replaces the
  // earlier route.
  void route(std::string path, std::vector<std::string> methods, Handler handler);
  // A route of the point-of-sale client's protocol: POST, GET and PUT, the
  // methods its calls come with (a GET carrying a JSON body included). A
  // page calls it by script only, so a cross-site navigation to it (a link,
  // a frame) is refused as the guard refuses a cross-site form post.
  void jsonrpc_route(std::string path, Handler handler);
  // A page that acts (prints, shows, starts a payment): a GET runs `show`,
  // which only shows the page with its form; a POST runs `act`. The guard
  // takes the POST from the service's own pages only (same-origin), so a
  // link, frame or form of another site reaches `show` at most.
  void action_page(std::string path, Handler show, Handler act);

  // Adds a route for every path that begins with `prefix` (as "/static/"),
  // with the same conventions as route(). The handler finds the rest of the
  // path in request.path, still percent-encoded. A path with an exact route
  // takes that route; otherwise the longest matching prefix wins.
  // Registering a prefix again replaces the earlier route.
  void prefix_route(std::string prefix, std::vector<std::string> methods, Handler handler);

  // Whether a request for `path` reaches a route, exact or by prefix.
  bool has_route(std::string_view path) const;
  // The paths of the exact routes, in order, then the prefixes, longest
  // first.
  std::vector<std::string> paths() const;

  // Adds a hook to run before the first request is handled, of any route
  // and whatever its outcome. Hooks run in the order added, on the thread of
  // the first request, while requests arriving meanwhile wait. A hook that
  // succeeded never runs again. A hook that throws fails the request it ran
  // for (500) and the hooks after it do not run; it is tried again before
  // the next request.
  void before_first_request(std::function<void()> hook);

  // The origins allowed cross-origin access to every path: "*", or origins
  // separated by commas. Until set, no origin is allowed. A request with
  // another Origin (the service's own excepted) is refused with 403.
  void set_cors_origins(std::string origins);

  // The host names and addresses a request's Host may name, separated by
  // commas (see RequestGuard::set_allowed_hosts); empty, as until set: any.
  void set_allowed_hosts(std::string_view hosts);

  // In debug mode a 500 reply carries the failure's trace; otherwise a short
  // generic text (the trace is logged either way).
  void set_debug(bool debug);
  bool debug() const { return debug_; }

  // Answers one request. Never throws. A request the guard refuses
  // (core/http_guard.h) is answered 403 before anything else, whatever its
  // path: no hook and no handler runs, and a warning (logger "tillport")
  // names its method, path and source, once a minute for each source (see
  // RefusalLog). A failure the handler does not catch
  // is logged (logger "tillport", level error, with its trace) and answered
  // 500; HttpError answers with its own status and message. Unknown path:
  // 404. Method the route does not list: 405 with an Allow header. A
  // non-empty body declared JSON that does not parse: 400 before the
  // handler runs, whether or not the handler reads its body. A
  // browser's preflight on a known path is answered by the cross-origin
  // layer without calling the handler. Every answer carries the
  // cross-origin headers that the request's Origin earns.
  Response handle(const Request& request) const;

  // The answer to a request the server refuses before dispatch (413 for a
  // body over the bound, 400 for a malformed request, 431 for oversized
  // headers): `status`, `text`, and the cross-origin headers, so that the
  // page can see the status. `request` holds what could be read (the
  // headers). No hook and no handler runs.
  Response refuse(const Request& request, int status, std::string text) const;

 private:
  struct Route {
    std::vector<std::string> methods;
    Handler handler;
    Target target = Target::page;
    std::string pattern;  // what the metrics count it by: its path, or its prefix and "*"
  };

  void add_route(std::string path, Route route);
  // Runs the hooks not yet run; returns when all have succeeded. Throws
  // what a hook throws.
  void run_first_request_hooks() const;
  // The route a request for `path` takes, or null.
  const Route* find_route(std::string_view path) const;
  Response dispatch(const Request& request) const;
  // dispatch() with the checks and headers of every answer.
  Response answer(const Request& request) const;
  // The pattern of the route `path` takes, for the metrics.
  std::string_view route_pattern(std::string_view path) const;
  // The 403 answer to a refused request, logged as RefusalLog lets.
  Response refused(const Request& request, const Refusal& refusal) const;
  Response failure(const Request& request, const std::exception& error) const;

  std::map<std::string, Route, std::less<>> routes_;
  // Longest prefix first, so the first match is the one taken.
  std::vector<std::pair<std::string, Route>> prefix_routes_;
  CorsPolicy cors_;
  RequestGuard guard_;
  mutable RefusalLog refusal_log_;
  bool debug_ = false;

  std::vector<std::function<void()>> hooks_;
  // True once every hook has succeeded: the fast path of every request.
  mutable std::atomic<bool> hooks_done_{false};
  // Makes concurrent first requests wait while the hooks run.
  mutable Mutex hooks_mutex_;
  mutable std::size_t next_hook_ TILLPORT_GUARDED_BY(hooks_mutex_) = 0;
};

}  // namespace tillport::http
