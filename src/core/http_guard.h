// Which requests the service refuses before any handler sees them. The
// browser of the till runs the point-of-sale page and whatever other pages
// the cashier opens; any of them can make the browser send a request to the
// service (an image, a form, a script's fetch). Cross-origin headers only
// hide the answer from such a page: the drawer has opened by then. So a
// request that a page other than the point-of-sale's made is refused with
// 403 here, and nothing runs for it.
//
// The checks, in order:
// - Host, when allowed_hosts is set: a Host that is not listed (compared
//   without letter case, port ignored) is refused. A page on another name
//   that resolves to the till's address (DNS rebinding) is then refused
//   although the browser takes it for the service's own origin.
// - Fetch metadata, where the browser sends it (HTTPS, or a loopback
//   address): a Sec-Fetch-Site of cross-site is refused for a no-cors
//   request (an image, a script, a style sheet: loaded by a page without
//   asking the service), and for a navigation other than a GET of a page:
//   a form post, an <object> or <embed>, and any navigation to a route of
//   the client's protocol (those act on GET too, and a frame or a script
//   can navigate without the cashier's click).
//   A call of the client's protocol is refused as a no-cors request from
//   anywhere but the service's own pages (same-origin): the point of sale
//   calls with fetch or XMLHttpRequest (cors mode) in every version, while
//   an image on another application of the same site (another port of
//   localhost, a sibling subdomain) comes as same-site no-cors.
//   A post to a page that acts (Target::action) is taken from the
//   service's own pages only: a Sec-Fetch-Site other than same-origin, or
//   an Origin other than the service's own, is refused, whatever
//   cors_origins allows.
//   Otherwise same-origin, same-site and none (typed by the user) pass, as
//   does a request without the header (curl, the client's own libraries,
//   older browsers). Cross-site cors requests go on to the origin check.
// - Origin: a request whose Origin is neither allowed by the cross-origin
//   policy nor the service's own (its host and port those of the Host
//   header, or Sec-Fetch-Site same-origin) is refused. A browser's
//   preflight is exempt: it runs nothing, and its answer already withholds
//   access from an origin not allowed.
//
// Thread rules: set_allowed_hosts() is for start-up; check() may then run
// on any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "core/http_cors.h"
#include "core/http_request.h"

namespace tillport::http {

// What check() found wrong with a request: why (a fixed text, which the
// 403 reply and the warning give), and what the warning names the request
// by: its Origin, else its Sec-Fetch-Site, else its Host.
struct Refusal {
  std::string_view reason;
  std::string source;
};

// What a request targets, as far as the checks care. Whatever a route was
// registered as, every path under /hw_proxy/ is a call: the client's
// protocol lives there, and a route of it registered as a page (one that
// answers GET alone) acts all the same.
enum class Target {
  page,    // a page, a file, an unknown path: a cross-site link may lead there
  action,  // a page that acts on POST, from its own form; its GET only shows
  call,    // a route of the client's protocol: only ever called by script
};

// The target the checks take for `path`, registered as `registered`.
Target target_of(std::string_view path, Target registered);

class RequestGuard {
 public:
  // Every host allowed.
  RequestGuard() = default;

  // `hosts`: host names and addresses separated by commas, blanks around
  // each ignored, each with or without a port (ignored) and an IPv6
  // address with or without brackets. Empty: every host allowed.
  void set_allowed_hosts(std::string_view hosts);

  // Why `request` is refused, or nothing when it may go on.
  std::optional<Refusal> check(const Request& request, const CorsPolicy& cors, Target target) const;

 private:
  bool host_allowed(std::string_view host) const;

  std::vector<std::string> hosts_;  // lower case, without port or brackets
};

// Decides which refusals are logged: the first from a source, then at most
// one a minute for it, telling how many went unlogged in between. It keeps
// at most kSources sources; beyond, the sources not heard of for a minute
// are forgotten, and if none is, the newcomers share one entry. Thread-safe.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSources = 256;
  static constexpr Clock::duration kInterval = std::chrono::minutes(1);
  // The name the sources beyond kSources are logged under.
  static constexpr std::string_view kOtherSources = "(other sources)";

  // Whether a refusal from `source` at `now` is to be logged: the number of
  // refusals from it left unlogged since its last warning, or nothing when
  // this one stays unlogged.
  std::optional<std::size_t> admit(std::string_view source, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point logged;  // the last warning
    std::size_t unlogged = 0;  // refusals since
  };

  // Guards sources_.
  Mutex mutex_;
  std::map<std::string, Entry, std::less<>> sources_ TILLPORT_GUARDED_BY(mutex_);
};

namespace detail {
// The host of a Host header or of an allowed_hosts entry, without port,
// IPv6 brackets and a final dot, in lower case: "[::1]:8069" gives "::1",
// "Till.Local.:80" gives "till.local".
std::string host_name(std::string_view host);
}  // namespace detail

}  // namespace tillport::http
