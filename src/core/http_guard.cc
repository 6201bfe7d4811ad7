#include "core/http_guard.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/log_text.h"
#include "core/http_text.h"

namespace tillport::http {
using detail::iequals;
using detail::trim;

namespace {

// What a warning quotes of a header: enough to recognise it, not a whole
// 8 KiB header in every log line.
constexpr std::size_t kQuoted = 120;

std::string quoted(std::string_view prefix, std::string_view value) {
  return std::string(prefix) + text::loggable(value, kQuoted);
}

// The headers the checks read, found in one pass over the request's.
struct Seen {
  std::optional<std::string_view> host, origin, site, mode, dest;
};

Seen scan(const Request& request) {
  Seen seen;
  const auto take = [](std::optional<std::string_view>& slot, std::string_view value) {
    if (!slot) slot = value;  // the first of a name counts, as in Request::header()
  };
  for (const auto& [name, value] : request.headers) {
    // Most headers are told apart by their length alone.
    switch (name.size()) {
      case 4:
        if (iequals(name, "Host")) take(seen.host, value);
        break;
      case 6:
        if (iequals(name, "Origin")) take(seen.origin, value);
        break;
      case 14:
        if (iequals(name, "Sec-Fetch-Site")) {
          take(seen.site, value);
        } else if (iequals(name, "Sec-Fetch-Mode")) {
          take(seen.mode, value);
        } else if (iequals(name, "Sec-Fetch-Dest")) {
          take(seen.dest, value);
        }
        break;
      default:
        break;
    }
  }
  return seen;
}

bool is(const std::optional<std::string_view>& header, std::string_view value) {
  return header && iequals(*header, value);
}

// Whether `origin` ("scheme://host[:port]") is the service's own, the one
// the request's Host names: the service's own pages post their forms with
// it whatever cors_origins says.
bool own_origin(std::string_view origin, std::string_view host) {
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || host.empty()) return false;
  return iequals(origin.substr(scheme_end + 3), host);
}

// What a warning names the request by.
std::string source_of(const Seen& seen) {
  if (seen.origin) return quoted("origin ", *seen.origin);
  if (seen.site) return quoted("Sec-Fetch-Site ", *seen.site);
  if (seen.host && !seen.host->empty()) return quoted("Host ", *seen.host);
  return "no Host";
}

}  // namespace

namespace detail {

std::string host_name(std::string_view host) {
  host = trim(host);
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (const std::size_t colon = host.find(':');
             colon != std::string_view::npos &&
             host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);  // one colon: a port; more: an IPv6 address
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return text::lower_ascii(host);
}

}  // namespace detail

Target target_of(std::string_view path, Target registered) {
  return path.starts_with("/hw_proxy/") ? Target::call : registered;
}

void RequestGuard::set_allowed_hosts(std::string_view hosts) {
  hosts_.clear();
  for (const std::string& piece : text::split_at_commas(hosts)) {
    std::string name = detail::host_name(piece);
    if (!name.empty()) hosts_.push_back(std::move(name));
  }
}

bool RequestGuard::host_allowed(std::string_view host) const {
  const std::string name = detail::host_name(host);
  return !name.empty() && std::find(hosts_.begin(), hosts_.end(), name) != hosts_.end();
}

std::optional<Refusal> RequestGuard::check(const Request& request, const CorsPolicy& cors,
                                           Target registered) const {
  const Target target = target_of(request.path, registered);
  const Seen seen = scan(request);
  if (!hosts_.empty() && !host_allowed(seen.host.value_or(""))) {
    return Refusal{"host not in allowed_hosts", source_of(seen)};
  }
  // A preflight runs nothing, and its answer already withholds access from
  // an origin not allowed.
  if (CorsPolicy::is_preflight(request)) return std::nullopt;
  const bool same_origin = is(seen.site, "same-origin");
  if (is(seen.site, "cross-site")) {
    if (is(seen.mode, "no-cors")) return Refusal{"cross-site no-cors request", source_of(seen)};
    if (is(seen.mode, "navigate") && (request.method != "GET" || target == Target::call ||
                                      is(seen.dest, "object") || is(seen.dest, "embed"))) {
      return Refusal{"cross-site navigation", source_of(seen)};
    }
  }
  if (target == Target::call && seen.site && !same_origin && is(seen.mode, "no-cors")) {
    return Refusal{"no-cors request to a call from another origin", source_of(seen)};
  }
  if (target == Target::action && request.method != "GET" &&
      ((seen.site && !same_origin) ||
       (!same_origin && seen.origin && !own_origin(*seen.origin, seen.host.value_or(""))))) {
    return Refusal{"form post from another page than the service's own", source_of(seen)};
  }
  // The browser's own word that the page is the service's counts too: a
  // proxy in front may have changed the Host.
  if (seen.origin && !cors.allows(*seen.origin) && !same_origin &&
      !own_origin(*seen.origin, seen.host.value_or(""))) {
    return Refusal{"origin not in cors_origins", source_of(seen)};
  }
  return std::nullopt;
}

std::optional<std::size_t> RefusalLog::admit(std::string_view source, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    if (sources_.size() >= kSources) {
      std::erase_if(sources_,
                    [&](const auto& entry) { return now - entry.second.logged >= kInterval; });
    }
    if (sources_.size() >= kSources) found = sources_.find(kOtherSources);
    if (found == sources_.end()) {
      sources_.emplace(sources_.size() >= kSources ? kOtherSources : source, Entry{now, 0});
      return 0;
    }
  }
  Entry& entry = found->second;
  if (now - entry.logged < kInterval) {
    ++entry.unlogged;
    return std::nullopt;
  }
  return std::exchange(entry, Entry{now, 0}).unlogged;
}

}  // namespace tillport::http
