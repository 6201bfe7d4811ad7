#include "core/http_app.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/log_text.h"
#include "core/http_metrics.h"
#include "core/http_text.h"
#include "core/logging.h"

namespace tillport::http {
namespace {

logging::Logger& app_log() { return logging::get_logger("tillport"); }

constexpr const char* kInternalError = "Internal Server Error";

bool lists(const std::vector<std::string>& methods, std::string_view method) {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// The methods a route answers: those it lists, and OPTIONS. HEAD is not
// implied by GET: a GET route may act (queue a print, open the drawer), and
// a probe must not.
std::vector<std::string> answered_methods(const std::vector<std::string>& listed) {
  std::vector<std::string> methods = listed;
  if (!lists(methods, "OPTIONS")) methods.emplace_back("OPTIONS");
  return methods;
}

std::string joined(const std::vector<std::string>& methods) {
  std::string text;
  for (const std::string& method : methods) {
    if (!text.empty()) text += ", ";
    text += method;
  }
  return text;
}

}  // namespace

App::App() = default;

void App::route(std::string path, std::vector<std::string> methods, Handler handler) {
  add_route(std::move(path), Route{std::move(methods), std::move(handler), Target::page});
}

void App::jsonrpc_route(std::string path, Handler handler) {
  add_route(std::move(path), Route{{"POST", "GET", "PUT"}, std::move(handler), Target::call});
}

void App::action_page(std::string path, Handler show, Handler act) {
  Handler handler = [show = std::move(show), act = std::move(act)](const Request& request) {
    return request.method == "POST" ? act(request) : show(request);
  };
  add_route(std::move(path), Route{{"GET", "POST"}, std::move(handler), Target::action});
}

void App::add_route(std::string path, Route route) {
  route.pattern = path;
  auto [it, inserted] = routes_.insert_or_assign(std::move(path), std::move(route));
  if (!inserted) app_log().debug("route " + it->first + " registered again; the later one wins");
}

void App::prefix_route(std::string prefix, std::vector<std::string> methods, Handler handler) {
  Route route{std::move(methods), std::move(handler)};
  route.pattern = prefix + "*";
  for (auto& [known, earlier] : prefix_routes_) {
    if (known == prefix) {
      app_log().debug("route " + prefix + "... registered again; the later one wins");
      earlier = std::move(route);
      return;
    }
  }
  auto at = std::find_if(prefix_routes_.begin(), prefix_routes_.end(),
                         [&](const auto& entry) { return entry.first.size() < prefix.size(); });
  prefix_routes_.emplace(at, std::move(prefix), std::move(route));
}

const App::Route* App::find_route(std::string_view path) const {
  if (const auto found = routes_.find(path); found != routes_.end()) return &found->second;
  for (const auto& [prefix, route] : prefix_routes_) {
    if (path.starts_with(prefix)) return &route;
  }
  return nullptr;
}

bool App::has_route(std::string_view path) const { return find_route(path) != nullptr; }

std::vector<std::string> App::paths() const {
  std::vector<std::string> paths;
  for (const auto& [path, route] : routes_) paths.push_back(path);
  for (const auto& [prefix, route] : prefix_routes_) paths.push_back(prefix);
  return paths;
}

void App::before_first_request(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

void App::set_cors_origins(std::string origins) { cors_ = CorsPolicy(origins); }

void App::set_allowed_hosts(std::string_view hosts) { guard_.set_allowed_hosts(hosts); }

void App::set_debug(bool debug) { debug_ = debug; }

void App::run_first_request_hooks() const {
  if (hooks_done_.load(std::memory_order_acquire)) return;
  MutexLock lock(hooks_mutex_);
  while (next_hook_ < hooks_.size()) {
    hooks_[next_hook_]();  // on failure next_hook_ stays: it is tried again next time
    ++next_hook_;
  }
  hooks_done_.store(true, std::memory_order_release);
}

std::string_view App::route_pattern(std::string_view path) const {
  const Route* found = find_route(path);
  return found != nullptr ? std::string_view(found->pattern) : metrics::kUnknownRoute;
}

Response App::handle(const Request& request) const {
  const auto started = std::chrono::steady_clock::now();
  Response response = answer(request);
  metrics::count_request(
      route_pattern(request.path), request.method, response.status,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return response;
}

Response App::answer(const Request& request) const {
  Response response = dispatch(request);
  if (response.status < 100 || response.status > 599) {
    app_log().error("handler of " + request.method + " " + request.path +
                    " answered the invalid status " + std::to_string(response.status));
    response = text_response(500, kInternalError);
  }
  // A preflight's answer already carries its cross-origin headers.
  const bool decorated =
      std::any_of(response.headers.begin(), response.headers.end(), [](const auto& header) {
        return detail::iequals(header.first, "Access-Control-Allow-Origin");
      });
  if (!decorated) cors_.decorate(request, response);
  return response;
}

Response App::refuse(const Request& request, int status, std::string text) const {
  Response response = text_response(status, std::move(text));
  cors_.decorate(request, response);
  metrics::count_request(route_pattern(request.path), request.method, status, 0);
  return response;
}

Response App::dispatch(const Request& request) const {
  try {
    // Before the hooks: a refused request must not be what starts a driver.
    const Route* found = find_route(request.path);
    const Target target = found != nullptr ? found->target : Target::page;
    if (auto refusal = guard_.check(request, cors_, target)) return refused(request, *refusal);
    run_first_request_hooks();
    if (found == nullptr) return text_response(404, "Not Found");
    const Route& route = *found;
    if (CorsPolicy::is_preflight(request)) {
      return cors_.preflight(request, answered_methods(route.methods));
    }
    if (lists(route.methods, request.method)) {
      // A declared-JSON body that does not parse is refused whether or not
      // the handler reads it; an empty body is no body.
      if (!request.body.empty() && request.declared_json()) request.json();
      return route.handler(request);
    }
    Response response;
    if (request.method == "OPTIONS") {
      response = text_response(204, "", "");
    } else {
      response = text_response(405, "Method Not Allowed");
    }
    response.headers.emplace_back("Allow", joined(answered_methods(route.methods)));
    return response;
  } catch (const HttpError& e) {
    if (e.status() >= 500 || e.status() < 100 || e.status() > 599) return failure(request, e);
    app_log().debug(text::loggable(request.method, 20) + " " + text::loggable(request.path) +
                    " answered " + std::to_string(e.status()) + ": " + text::loggable(e.what()));
    return text_response(e.status(), e.what());
  } catch (const std::exception& e) {
    return failure(request, e);
  } catch (...) {
    return failure(request, Error("a failure that is not an exception"));
  }
}

Response App::refused(const Request& request, const Refusal& refusal) const {
  metrics::count_refusal(refusal.reason);
  const std::string reason(refusal.reason);
  if (const auto unlogged = refusal_log_.admit(refusal.source, RefusalLog::Clock::now())) {
    // Never the body: it may be a receipt, or a payment.
    std::string line = "refused " + text::loggable(request.method, 20) + " " +
                       text::loggable(request.path, 200) + " from " + refusal.source + ": " +
                       reason;
    if (*unlogged > 0) {
      line += " (" + std::to_string(*unlogged) + " more from it since the last warning)";
    }
    app_log().warning(line);
  }
  return text_response(403, "Forbidden: " + reason);
}

Response App::failure(const Request& request, const std::exception& error) const {
  const std::string trace = describe_trace(error);
  std::string_view logged = trace;
  if (!logged.empty() && logged.back() == '\n') logged.remove_suffix(1);
  app_log().error("uncaught failure answering " + request.method + " " + request.path + "\n" +
                  std::string(logged));
  // A handler may choose a 5xx status of its own, with a message for the client.
  const auto* own = dynamic_cast<const HttpError*>(&error);
  const bool chosen = own && own->status() >= 500 && own->status() <= 599;
  const int status = chosen ? own->status() : 500;
  if (debug_) return text_response(status, trace);
  return text_response(status, chosen ? own->what() : kInternalError);
}

}  // namespace tillport::http
