#include "plugins/receipt_pages.h"

#include <ctime>

#include "core/http_form.h"
#include "core/page_templates.h"
#include "escpos_preview/png.h"
#include "escpos_preview/preview.h"
#include "plugins/escpos_driver.h"

namespace tillport::plugins {

namespace {

std::string format_time(std::chrono::system_clock::time_point time, bool utc_iso) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  char text[40];
  if (utc_iso) {
    gmtime_r(&t, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  } else {
    localtime_r(&t, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  }
  return text;
}

std::string size_text(std::size_t bytes) {
  if (bytes < 10 * 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (bytes < 10 * 1024 * 1024) return std::to_string((bytes + 512) / 1024) + " KiB";
  return std::to_string((bytes + (1 << 19)) >> 20) + " MiB";
}

// "17.png" -> 17 and "png"; nothing for any other shape.
std::optional<std::pair<std::uint64_t, std::string>> parse_file_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 18) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return std::make_pair(number, std::string(name.substr(dot + 1)));
}

// The receipt printers of the registry, in its order.
std::vector<std::pair<std::string, ESCPOSDriver*>> receipt_printers(const DriverRegistry& drivers) {
  std::vector<std::pair<std::string, ESCPOSDriver*>> out;
  for (const auto& [key, driver] : drivers.entries()) {
    if (auto* printer = dynamic_cast<ESCPOSDriver*>(driver.get())) out.emplace_back(key, printer);
  }
  return out;
}

ESCPOSDriver* find_printer(const DriverRegistry& drivers, std::string_view key) {
  for (const auto& [k, printer] : receipt_printers(drivers)) {
    if (k == key) return printer;
  }
  return nullptr;
}

http::Json printers_data(const DriverRegistry& drivers) {
  const auto printers = receipt_printers(drivers);
  http::Json out = http::Json::array();
  for (const auto& [key, printer] : printers) {
    http::Json jobs = http::Json::array();
    for (const JobRecord& job : printer->history().list()) {
      jobs.push_back({{"number", job.number},
                      {"time", format_time(job.time, false)},
                      {"iso_time", format_time(job.time, true)},
                      {"kind", std::string(job_kind_name(job.kind))},
                      {"size", size_text(job.size())},
                      {"outcome", std::string(job_outcome_name(job.outcome))},
                      {"reason", job.reason},
                      {"failed", job.outcome == JobOutcome::failed},
                      {"waiting", job.outcome == JobOutcome::waiting}});
    }
    http::Json targets = http::Json::array({{{"key", key}, {"name", printer_name(key)}}});
    for (const auto& [other, unused] : printers) {
      if (other != key) targets.push_back({{"key", other}, {"name", printer_name(other)}});
    }
    out.push_back({{"key", key},
                   {"name", printer_name(key)},
                   {"limit", printer->history().limits().count},
                   {"has_jobs", !jobs.empty()},
                   {"jobs", std::move(jobs)},
                   {"targets", std::move(targets)}});
  }
  return out;
}

// A kept job drawn from its bytes, as the preview printer draws it.
escpos_preview::Preview draw_job(const std::string& bytes) {
  // One renderer for the pages, which caches its glyphs; drawn one at a
  // time.
  static Mutex mutex;
  static escpos_preview::Renderer renderer = [] {
    escpos_preview::Options options;
    options.dots = escpos::Profile{}.dots;
    return escpos_preview::Renderer(options);
  }();
  MutexLock lock(mutex);
  return renderer.render(bytes);
}

}  // namespace

std::string printer_name(std::string_view key) {
  if (key.substr(0, 7) == "escpos:") return std::string(key.substr(7));
  return std::string(key);
}

http::Json receipts_page_data(const escpos_preview::PreviewStore* store,
                              const std::string& device_type, const DriverRegistry& drivers) {
  http::Json data = {{"receipts", http::Json::array()}, {"limit", 50}};
  data["printers"] = printers_data(drivers);
  if (store == nullptr) {
    data["real_printer"] = device_type.empty() ? "usb" : device_type;
    return data;
  }
  data["limit"] = store->limits().count;
  if (store->folder()) data["folder"] = store->folder()->string();
  for (const auto& p : store->list()) {
    data["receipts"].push_back({{"number", p->number},
                                {"time", format_time(p->time, false)},
                                {"iso_time", format_time(p->time, true)},
                                {"size", size_text(p->job.size())},
                                {"failed", p->failed},
                                {"has_notes", !p->notes.empty()},
                                {"notes", p->notes},
                                {"has_image", !p->png.empty()},
                                {"width", p->width},
                                {"height", p->height},
                                {"transcript", p->transcript}});
  }
  return data;
}

void register_receipt_pages(http::App& app,
                            std::shared_ptr<const escpos_preview::PreviewStore> store,
                            std::filesystem::path templates, std::string device_type,
                            const DriverRegistry& drivers) {
  app.route("/receipts.html", {"GET"},
            [store, templates, device_type, &drivers](const http::Request&) {
              return http::text_response(
                  200,
                  render_page(templates, "receipts.html",
                              receipts_page_data(store.get(), device_type, drivers)),
                  "text/html; charset=utf-8");
            });
  app.prefix_route("/receipts/job/", {"GET"}, [&drivers](const http::Request& request) {
    // KEY/N.png, KEY/N.txt
    const std::string_view rest = std::string_view(request.path).substr(14);
    const std::size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) return http::text_response(404, "Not Found");
    const auto name = parse_file_name(rest.substr(slash + 1));
    ESCPOSDriver* printer = find_printer(drivers, rest.substr(0, slash));
    if (!name || printer == nullptr) return http::text_response(404, "Not Found");
    const auto job = printer->history().find(name->first);
    if (!job) {
      return http::text_response(
          404, "No job " + std::to_string(name->first) + " is kept: only the last ones are");
    }
    if (name->second == "png") {
      const escpos_preview::Preview preview = draw_job(*job->bytes);
      return http::text_response(
          200, escpos_preview::encode_png(preview.width, preview.height, preview.pixels),
          "image/png");
    }
    if (name->second == "txt") {
      return http::text_response(200, draw_job(*job->bytes).transcript,
                                 "text/plain; charset=utf-8");
    }
    return http::text_response(404, "Not Found");
  });
  // A page that acts: the guard takes its POST from this service's own
  // pages only, and its GET leads to the list.
  const auto to_list = [](const http::Request&) {
    http::Response response = http::text_response(303, "See /receipts.html");
    response.headers.emplace_back("Location", "/receipts.html");
    return response;
  };
  app.action_page("/receipts/print_again", to_list, [&drivers](const http::Request& request) {
    const std::string key = http::form_value(request, "printer").value_or("");
    ESCPOSDriver* printer = find_printer(drivers, key);
    if (printer == nullptr) return http::text_response(404, "No printer " + key);
    const std::string number_text = http::form_value(request, "job").value_or("");
    const auto number = parse_file_name(number_text + ".");
    const auto job = number ? printer->history().find(number->first) : std::nullopt;
    if (!job) {
      return http::text_response(404, "No job " + number_text + " is kept on " + printer_name(key) +
                                          ": only the last ones are");
    }
    const std::string to = http::form_value(request, "to").value_or(key);
    ESCPOSDriver* target = to.empty() ? printer : find_printer(drivers, to);
    if (target == nullptr) return http::text_response(404, "No printer " + to);
    if (!target->queue_print_again(job->kind, *job->bytes)) return queue_full_reply();
    http::Response response = http::text_response(303, "Queued");
    response.headers.emplace_back("Location", "/receipts.html");
    return response;
  });
  app.prefix_route("/receipts/", {"GET"}, [store](const http::Request& request) {
    const auto name = parse_file_name(std::string_view(request.path).substr(10));
    if (!name || store == nullptr) return http::text_response(404, "Not Found");
    const auto preview = store->find(name->first);
    if (!preview) {
      return http::text_response(
          404, "No receipt " + std::to_string(name->first) + " is kept: only the last ones are");
    }
    const std::string stem = escpos_preview::preview_file_stem(preview->number);
    // Each file is sent from the stored preview, which the reply keeps.
    const auto kept = [&preview](const std::string& part, std::string content_type) {
      http::Response response = http::text_response(200, "", std::move(content_type));
      response.shared_body = std::shared_ptr<const std::string>(preview, &part);
      return response;
    };
    if (name->second == "png" && !preview->png.empty()) return kept(preview->png, "image/png");
    if (name->second == "txt") return kept(preview->transcript, "text/plain; charset=utf-8");
    if (name->second == "bin") {
      http::Response response = kept(preview->job, "application/octet-stream");
      response.headers.emplace_back("Content-Disposition",
                                    "attachment; filename=\"" + stem + ".bin\"");
      return response;
    }
    return http::text_response(404, "Not Found");
  });
}

}  // namespace tillport::plugins
