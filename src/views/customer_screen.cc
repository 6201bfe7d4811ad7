#include "views/customer_screen.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/http_query.h"
#include "core/logging.h"
#include "core/page_templates.h"
#include "plugins/base_driver.h"

namespace tillport::views {

namespace {

logging::Logger& app_logger() { return logging::get_logger("tillport"); }

// An amount as the page shows it: a text as the client wrote it, a number
// with two decimals.
std::string amount_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value.get<double>());
    return text;
  }
  if (value.is_null()) return "";
  throw http::HttpError(400, "an amount of the order is neither a number nor a text: " +
                                 value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The first of `names` that `object` holds.
const Json* member(const Json& object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto it = object.find(name); it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

std::string text_of(const Json& object, std::initializer_list<const char*> names) {
  const Json* value = member(object, names);
  return value == nullptr ? std::string() : amount_text(*value);
}

// The arguments of a customer-screen call. A body that is not what the
// route reads is the client's mistake, told as such (400), unlike the
// older routes' 500.
const Json& screen_params(const http::Request& request) {
  try {
    return request.params();
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::HttpError(400, e.what());
  }
}

std::string html_param(const Json& params, std::size_t max_html) {
  auto it = params.find("html");
  if (it == params.end()) throw http::HttpError(400, "The request has no 'html'");
  if (!it->is_string()) throw http::HttpError(400, "'html' must be a text");
  std::string html = it->get<std::string>();
  if (html.size() > max_html) {
    throw http::HttpError(400, "'html' is longer than " + std::to_string(max_html) + " bytes");
  }
  return html;
}

// What the serial display shows of `order` (as order_from_client made it).
Json display_rows(const Json& order) {
  Json rows = Json::object();
  const Json& lines = order["lines"];
  rows["name"] = lines.empty() ? "" : lines.back()["name"];
  rows["price"] = lines.empty() ? "" : lines.back()["price"];
  rows["total"] = order["total"];
  return rows;
}

}  // namespace

Json order_from_client(const Json& data) {
  if (!data.is_object()) throw http::HttpError(400, "'data' must be an object: the order");
  Json order = Json::object();
  Json lines = Json::array();
  if (const Json* given = member(data, {"lines", "orderlines"})) {
    if (!given->is_array()) throw http::HttpError(400, "the order's lines must be a list");
    for (const Json& line : *given) {
      if (!line.is_object()) throw http::HttpError(400, "each line of the order must be an object");
      lines.push_back({{"name", text_of(line, {"productName", "product_name", "name"})},
                       {"quantity", text_of(line, {"qty", "quantity"})},
                       {"price", text_of(line, {"price", "price_display", "total"})}});
    }
  }
  order["lines"] = std::move(lines);
  order["total"] = text_of(data, {"amount", "total", "amount_total"});
  std::string paid = text_of(data, {"paid", "amount_paid"});
  if (paid.empty()) {
    if (const Json* payments = member(data, {"paymentLines", "payment_lines"})) {
      if (!payments->is_array()) throw http::HttpError(400, "the order's payments must be a list");
      // The client formats each payment; the page lists them rather than
      // adding texts it cannot parse.
      for (const Json& payment : *payments) {
        if (!payment.is_object()) {
          throw http::HttpError(400, "each payment of the order must be an object");
        }
        if (!paid.empty()) paid += " + ";
        paid += text_of(payment, {"amount"});
      }
    }
  }
  if (!paid.empty()) order["paid"] = std::move(paid);
  if (std::string change = text_of(data, {"change"}); !change.empty()) {
    order["change"] = std::move(change);
  }
  return order;
}

bool CustomerScreen::show_html(const std::string& client, std::string html) {
  {
    MutexLock lock(mutex_);
    if (owner_.empty()) owner_ = client;
    if (owner_ != client) return false;
    mode_ = "html";
    html_ = std::move(html);
    order_ = nullptr;
    ++version_;
  }
  changed();
  return true;
}

void CustomerScreen::take_control(const std::string& client, std::string html) {
  {
    MutexLock lock(mutex_);
    owner_ = client;
    mode_ = "html";
    html_ = std::move(html);
    order_ = nullptr;
    ++version_;
  }
  changed();
}

bool CustomerScreen::owned_by(const std::string& client) const {
  MutexLock lock(mutex_);
  return !owner_.empty() && owner_ == client;
}

void CustomerScreen::show_order(Json order) {
  {
    MutexLock lock(mutex_);
    mode_ = order.is_null() ? "idle" : "order";
    html_.clear();
    order_ = std::move(order);
    ++version_;
  }
  changed();
}

std::uint64_t CustomerScreen::version() const {
  MutexLock lock(mutex_);
  return version_;
}

std::string CustomerScreen::state_text() const {
  Json state = {{"version", version_}, {"mode", mode_}};
  if (mode_ == "html") state["html"] = html_;
  if (mode_ == "order") state["order"] = order_;
  return state.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json CustomerScreen::state() const {
  MutexLock lock(mutex_);
  return Json::parse(state_text());
}

http::Response CustomerScreen::next_state(std::uint64_t after) {
  http::Response response =
      http::text_response(200, std::string(), "application/json; charset=utf-8");
  response.headers.emplace_back("Cache-Control", "no-store");
  std::shared_ptr<http::LaterReply> dropped;
  {
    MutexLock lock(mutex_);
    response.body = state_text();
    if (version_ != after) return response;
    // Replies already sent or given up on (their browser went) go first.
    std::erase_if(waiting_, [](const auto& later) { return !later->pending(); });
    if (waiting_.size() >= kMaxWaiting) {
      dropped = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
    }
    response.later = std::make_shared<http::LaterReply>();
    response.later_timeout = kStateWait;
    waiting_.push_back(response.later);
    if (dropped) response.body = state_text();
  }
  // Answered with the unchanged state: its browser asks again.
  if (dropped) dropped->complete(response.body);
  return response;
}

void CustomerScreen::changed() {
  std::vector<std::shared_ptr<http::LaterReply>> waiting;
  std::string state;
  {
    MutexLock lock(mutex_);
    waiting.swap(waiting_);
    state = state_text();
  }
  for (const auto& later : waiting) later->complete(state);
}

void register_customer_screen(http::App& app, const plugins::DriverRegistry& drivers,
                              std::filesystem::path templates, std::size_t max_html) {
  auto screen = std::make_shared<CustomerScreen>(max_html);
  // The serial display, when there is one: found at the first order, once
  // every plugin has registered its driver.
  const auto serial_display = [&drivers]() -> plugins::ThreadDriver* {
    return dynamic_cast<plugins::ThreadDriver*>(drivers.find("display"));
  };

  app.jsonrpc_route(
      "/hw_proxy/customer_facing_display", [screen, serial_display](const http::Request& request) {
        const Json& params = screen_params(request);
        if (auto action = params.find("action"); action != params.end()) {
          Json order;
          if (*action == "set") {
            auto data = params.find("data");
            if (data == params.end()) throw http::HttpError(400, "The request has no 'data'");
            order = order_from_client(*data);
          } else if (*action != "close") {
            throw http::HttpError(400, "'action' must be \"set\" or \"close\"");
          }
          if (plugins::ThreadDriver* display = serial_display()) {
            // The serial display only mirrors the screen: with its queue
            // full (logged) the screen is still updated.
            (void)display->push_task("show_order", order.is_null() ? Json() : display_rows(order));
          }
          screen->show_order(std::move(order));
          return http::jsonrpc_reply({{"status", "updated"}});
        }
        std::string html = html_param(params, screen->max_html());
        if (!screen->show_html(request.peer, std::move(html))) {
          return http::jsonrpc_reply(
              {{"status", "failed"}, {"message", "Somebody else is using the display"}});
        }
        return http::jsonrpc_reply({{"status", "updated"}});
      });

  app.jsonrpc_route("/hw_proxy/take_control", [screen](const http::Request& request) {
    std::string html = html_param(screen_params(request), screen->max_html());
    screen->take_control(request.peer, std::move(html));
    app_logger().info("the customer screen is now shown by " + request.peer);
    return http::jsonrpc_reply(
        {{"status", "success"}, {"message", "You now have access to the display"}});
  });

  app.jsonrpc_route("/hw_proxy/test_ownership", [screen](const http::Request& request) {
    return http::jsonrpc_reply({{"status", screen->owned_by(request.peer) ? "OWNER" : "NOWNER"}});
  });

  app.route("/customer_display/state", {"GET"}, [screen](const http::Request& request) {
    std::uint64_t after = 0;
    for (const auto& [name, value] : http::parse_query(request.query)) {
      if (name != "after") continue;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), after);
      if (error != std::errc() || end != value.data() + value.size()) {
        throw http::HttpError(400, "'after' must be a version number");
      }
    }
    return screen->next_state(after);
  });

  app.route("/customer_display.html", {"GET"}, [templates](const http::Request&) {
    return http::text_response(200, render_page(templates, "customer_display.html"),
                               "text/html; charset=utf-8");
  });
}

}  // namespace tillport::views
