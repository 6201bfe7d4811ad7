/*
 * Serves a help page about the till's certificates and a download of the authority's certificate.
 * Both handlers ask the same AutoTls for its current state on each request, so they show what it
 * holds at that moment. The catalogue of texts, in contrast, is loaded once, at registration.
 */
#include "views/tls_views.h"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/catalogue.h"
#include "core/page_templates.h"

namespace tillport::views {

namespace {

std::string utc_date(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // The day is floored first and the time taken from what remains; seconds are dropped, so
  // 23:59:59 prints as 23:59 of the same day.
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss time(floor<minutes>(at - day));
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld UTC", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(time.hours().count()),
                long(time.minutes().count()));
  return text;
}

}  // namespace

void register_tls_views(http::App& app, const tls::AutoTls* tls, std::uint16_t https_port,
                        const PageSources& sources) {
  std::shared_ptr<const Catalogue> texts;
  if (auto file = find_catalogue(sources.translations, "en_US")) {
    texts = std::make_shared<const Catalogue>(Catalogue::load(*file));
  }
  auto templates = std::make_shared<PageTemplates>(sources.templates, texts);

  app.route("/https.html", {"GET"}, [tls, https_port, templates](const http::Request&) {
    // The other keys exist only when "auto" is true, so the template may use them only behind that
    // test.
    nlohmann::json data = {{"auto", tls != nullptr}};
    if (tls != nullptr) {
      // One copy for all fields, so that fingerprint, names and expiry describe the same
      // certificates.
      const tls::Certificates now = tls->current();
      data["fingerprint"] = now.authority_sha256;
      data["https_port"] = https_port;
      data["names"] = now.names;
      data["addresses"] = now.addresses;
      data["expiry"] = utc_date(now.not_after);
      data["left_out"] = now.left_out;
      // A Mustache section over the list repeats for each item; this flag lets the page print
      // something once.
      data["has_left_out"] = !now.left_out.empty();
    }
    return http::text_response(200, templates->render("https.html", data),
                               "text/html; charset=utf-8");
  });

  app.route("/ca.crt", {"GET"}, [tls](const http::Request&) {
    if (tls == nullptr) {
      throw http::HttpError(404, "This till makes no certificates: [server] tls is not auto");
    }
    http::Response response =
        http::text_response(200, tls->current().authority_pem, "application/x-x509-ca-cert");
    response.headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"tillport-ca.crt\"");
    return response;
  });
}

}  // namespace tillport::views
