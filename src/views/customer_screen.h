// The customer screen: a second screen facing the customer, a kiosk
// browser showing /customer_display.html, which shows what the point of
// sale last sent and changes as soon as it sends something new.
//
// What the point of sale sends (all POST, GET or PUT, arguments under
// params, the JSON-RPC reply):
//   /hw_proxy/customer_facing_display {html}     versions 11 to 17.0: show that
//       page; {"status": "updated"}, or {"status": "failed", "message"} when
//       another client owns the screen (the first to send owns it)
//   /hw_proxy/take_control {html}   the caller owns the screen and shows its
//       page; {"status": "success", "message"}
//   /hw_proxy/test_ownership   {"status": "OWNER"} or "NOWNER"; reads no body
//   /hw_proxy/customer_facing_display {action: "set", data: order}   17.2 on:
//       the order itself (lines with name, quantity and price; total; paid
//       and change when there are any), drawn by the page; {action: "close"}
//       returns it to the idle screen (the service's name). Any client.
// A client is told by its address, as the point of sale expects of a box.
// A body that is not what a route reads is answered 400 with the reason
// and changes nothing. The HTML is kept as sent, at most `max_html` bytes,
// and is shown in a sandboxed frame: none of its scripts run and it
// reaches nothing of the service.
//
// The page follows the screen through GET /customer_display/state?after=N:
// answered at once with the screen's state when it is newer than version
// N, else held open without a thread (a long poll, core/http_later.h) until
// the next message or kStateWait, whichever is first. A screen browser that
// vanishes costs its descriptor until then.
//
// When `drivers` holds a "display" (the serial customer display), an order
// is also shown there: its last line and its total (DisplayDriver
// show_order); a close blanks it.
//
// Thread rules: the routes run on any number of threads at once; the
// screen's state takes its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "core/http_app.h"
#include "plugins/registry.h"

namespace tillport::views {

using Json = nlohmann::ordered_json;

// How long the page's request for a newer state is held.
inline constexpr std::chrono::milliseconds kStateWait = std::chrono::seconds(25);
// Page requests held at once; beyond, the oldest is answered at once (its
// browser asks again).
inline constexpr std::size_t kMaxWaiting = 256;

// The screen's state and the page requests waiting for its next change.
class CustomerScreen {
 public:
  explicit CustomerScreen(std::size_t max_html) : max_html_(max_html) {}

  std::size_t max_html() const { return max_html_; }

  // Shows `html`, as sent by `client`: false (and nothing changes) when
  // another client owns the screen. The first client to send owns it.
  bool show_html(const std::string& client, std::string html);
  // `client` owns the screen from now on and shows `html`.
  void take_control(const std::string& client, std::string html);
  bool owned_by(const std::string& client) const;
  // An order as order_from_client() makes it; null returns to the idle
  // screen.
  void show_order(Json order);

  // {"version", "mode" ("idle", "html", "order"), "html" or "order"}.
  Json state() const;
  std::uint64_t version() const;

  // The page's request for a state newer than `after`: its reply at once
  // when there is one, else a reply held until the next change.
  http::Response next_state(std::uint64_t after);

 private:
  // Sends the new state to every waiting request. Takes the lock.
  void changed();
  std::string state_text() const TILLPORT_REQUIRES(mutex_);

  const std::size_t max_html_;
  mutable Mutex mutex_;  // guards everything below
  std::uint64_t version_ TILLPORT_GUARDED_BY(mutex_) = 1;
  std::string mode_ TILLPORT_GUARDED_BY(mutex_) = "idle";
  std::string html_ TILLPORT_GUARDED_BY(mutex_);
  Json order_ TILLPORT_GUARDED_BY(mutex_);
  std::string owner_ TILLPORT_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<http::LaterReply>> waiting_ TILLPORT_GUARDED_BY(mutex_);
};

// The 17.2 client's order (`data` of action "set") in the page's terms:
// {"lines": [{"name", "quantity", "price"}], "total", "paid", "change"},
// every amount a text as the client formatted it, paid and change only
// when the order has them. Reads the client's names (productName, qty,
// price; amount; paymentLines; change) and plain ones (name, quantity,
// total, paid). Throws http::HttpError(400) naming what is wrong when
// `data` is not an object or its lines are not a list of objects.
Json order_from_client(const Json& data);

// Registers the routes above and the page /customer_display.html (template
// customer_display.html from `templates`, full screen, no menu). `drivers`
// must outlive the app's serving.
void register_customer_screen(http::App& app, const plugins::DriverRegistry& drivers,
                              std::filesystem::path templates, std::size_t max_html);

}  // namespace tillport::views
