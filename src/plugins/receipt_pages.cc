#include "plugins/receipt_pages.h"

#include <ctime>

#include "core/page_templates.h"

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

}  // namespace

http::Json receipts_page_data(const escpos_preview::PreviewStore* store,
                              const std::string& device_type) {
  http::Json data = {{"receipts", http::Json::array()}, {"limit", 50}};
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
                            std::filesystem::path templates, std::string device_type) {
  app.route("/receipts.html", {"GET"}, [store, templates, device_type](const http::Request&) {
    return http::text_response(
        200, render_page(templates, "receipts.html", receipts_page_data(store.get(), device_type)),
        "text/html; charset=utf-8");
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
