/*
 * Builds the data of the installer's pages and renders it through templates. One shared Pages
 * object holds the configuration, the driver registry, the texts and the templates; the route
 * handlers call its const methods, which gather fresh data for each request. A page with data is
 * made in two steps, first the method that collects it as JSON, then page(), which renders it.
 * Static files bypass Pages except for the folder's path.
 */
#include "views/views.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/catalogue.h"
#include "core/logging.h"
#include "core/page_templates.h"
#include "core/static_files.h"
#include "platform/host_system.h"
#include "views/usb_devices.h"

namespace tillport::views {

namespace {

using PageData = nlohmann::json;

constexpr const char* kHtml = "text/html; charset=utf-8";

// What the status page calls each driver, by registry key; a key not listed
// is shown as it is.
constexpr std::pair<const char*, const char*> kDriverTitles[] = {
    {"cups", "CUPS printers"},       {"win32print", "Windows printers"},
    {"display", "Customer display"}, {"escpos", "Receipt printer"},
    {"telium", "Payment terminal"},  {"scale", "Scale"},
};

// The lambda takes unsigned char because toupper() is undefined for the negative values that bytes
// above 0x7f have where char is signed.
std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The pages' catalogue: en_US, or none (texts as written) when the
// installation lacks it.
std::shared_ptr<const Catalogue> page_catalogue(const std::filesystem::path& translations) {
  if (auto file = find_catalogue(translations, "en_US")) {
    return std::make_shared<const Catalogue>(Catalogue::load(*file));
  }
  logging::get_logger("tillport")
      .warning("No en_US catalogue in " + translations.string() +
               ": the pages show their texts untranslated");
  return std::make_shared<const Catalogue>();
}

// The icon of a driver: "static/images/<key>.png" for a non-empty icon key,
// else null. Relative, so the browser resolves it against the page.
PageData icon_path(const plugins::Json& key) {
  if (!key.is_string()) return nullptr;
  const auto& text = key.get_ref<const std::string&>();
  if (text.empty()) return nullptr;
  return "static/images/" + text + ".png";
}

// A further receipt printer, registered as "escpos:NAME", is shown by its
// name.
constexpr std::string_view kFurtherPrinter = "escpos:";

// Tries the known keys, then the further receipt printers, then falls back to the key.
// "escpos:bar" becomes "Receipt printer (bar)", its first part translated.
std::string driver_title(const std::string& key, const Catalogue& texts) {
  for (const auto& [known, title] : kDriverTitles) {
    if (key == known) return texts.gettext(title);
  }
  // The strict comparison leaves a bare "escpos:" as it is, where a title would end in empty
  // parentheses.
  if (key.size() > kFurtherPrinter.size() && key.starts_with(kFurtherPrinter)) {
    return texts.gettext("Receipt printer") + " (" + key.substr(kFurtherPrinter.size()) + ")";
  }
  return key;
}

// The JSON library makes an object, not an array, of a braced list whose elements are all pairs
// starting with a string.
PageData name_value(std::string name, std::string value) {
  return {{"name", std::move(name)}, {"value", std::move(value)}};
}

// Holds what the handlers share. The configuration and the registry are kept by reference, so both
// must outlive the last request.
class Pages {
 public:
  // The later members are built from sources_, not from the parameter, which has been moved from
  // by then. This relies on sources_, texts_ and templates_ being declared in that order.
  Pages(const Config& config, const plugins::DriverRegistry& drivers, PageSources sources)
      : config_(config),
        drivers_(drivers),
        sources_(std::move(sources)),
        texts_(page_catalogue(sources_.translations)),
        templates_(sources_.templates, texts_) {}

  http::Response page(std::string_view name, const PageData& data = PageData::object()) const {
    return http::text_response(200, templates_.render(name, data), kHtml);
  }

  // Joins two walks over the registry by position: images[i] belongs to states[i] only as long as
  // entries() and statuses() give the same drivers in the same order.
  PageData drivers_info() const {
    // The icons first: a driver whose icon follows its status query shows
    // the icon of the query before.
    std::vector<PageData> images;
    for (const auto& entry : drivers_.entries()) {
      images.push_back(icon_path(entry.second->get_vendor_product()));
    }
    const auto states = drivers_.statuses(plugins::Json::object());
    PageData entries = PageData::array();
    for (std::size_t i = 0; i < states.size(); ++i) {
      const auto& [key, state] = states[i];
      // has_messages stands beside the list because a Mustache section over the list itself would
      // repeat for each message.
      entries.push_back({
          {"key", key},
          {"title", driver_title(key, *texts_)},
          {"image", std::move(images[i])},
          {"state", {{"status", state.status}, {"messages", state.messages}}},
          {"has_messages", !state.messages.empty()},
      });
    }
    return entries;
  }

  PageData devices() const {
    std::vector<UsbDevice> listed;
    // A listing of the wrong form and a command that cannot run both end here, so either one
    // becomes a 500 with its reason.
    try {
      listed = list_usb_devices();
    } catch (const std::exception& e) {
      // The installer reads this on the page: say what went wrong.
      throw http::HttpError(500, std::string("The USB devices cannot be listed: ") + e.what());
    }
    PageData out = PageData::array();
    for (const UsbDevice& device : listed) {
      out.push_back({{"bus", device.bus},
                     {"device", device.device},
                     {"id", device.id},
                     {"description", device.description}});
    }
    return out;
  }

  PageData system() const {
    const platform::HostSystem host = platform::host_system();
    const auto& t = *texts_;
    PageData system_info = PageData::array({
        name_value(t.gettext("OS - System"), host.system),
        name_value(t.gettext("OS - Release"), host.release),
        name_value(t.gettext("OS - Version"), host.version),
        name_value(t.gettext("Machine"), host.machine),
        name_value(t.gettext("Compiler and C++ runtime"), runtime_version()),
    });
    // Asked for on each request and kept as a local copy, which can be sorted without touching
    // anything shared.
    std::vector<Package> packages = sources_.packages();
    sort_packages(packages);
    // Made an array from the start, so that an empty package list is still a list on the page and
    // not null.
    PageData installed = PageData::array();
    for (const Package& package : packages) {
      installed.push_back(
          {{"name", package.name}, {"version", package.version}, {"summary", package.summary}});
    }
    // array() is spelled out around the single entry because a lone value in braces can be taken
    // as that value instead of a list of one.
    return {
        {"tillport_info", PageData::array({name_value(t.gettext("CORS allowed origins"),
                                                      config_.get("server", "cors_origins"))})},
        {"system_info", std::move(system_info)},
        {"installed_packages", std::move(installed)},
    };
  }

  const std::filesystem::path& static_files() const { return sources_.static_files; }

 private:
  const Config& config_;
  const plugins::DriverRegistry& drivers_;
  const PageSources sources_;
  const std::shared_ptr<const Catalogue> texts_;
  mutable PageTemplates templates_;  // safe from any thread: it takes its own locks
};

}  // namespace

// `packages` is not set here and keeps its default, linked_libraries.
PageSources PageSources::beside(const std::filesystem::path& code_dir) {
  PageSources sources;
  sources.templates = code_dir / "templates";
  sources.static_files = code_dir / "static";
  sources.translations = code_dir / "translations";
  return sources;
}

// The sort must be stable for equal names to keep their order: "zlib", "Boost", "ZLIB" becomes
// "Boost", "zlib", "ZLIB".
void sort_packages(std::vector<Package>& packages) {
  std::stable_sort(packages.begin(), packages.end(), [](const Package& a, const Package& b) {
    return upper(a.name) < upper(b.name);
  });
}

void register_views(http::App& app, const Config& config, const plugins::DriverRegistry& drivers,
                    PageSources sources) {
  // Each handler copies this pointer, so the object lives as long as the last route that uses it.
  auto pages = std::make_shared<const Pages>(config, drivers, std::move(sources));

  const auto index = [pages](const http::Request&) { return pages->page("index.html"); };
  app.route("/", {"GET"}, index);
  app.route("/index.html", {"GET"}, index);

  app.route("/status.html", {"GET"}, [pages](const http::Request&) {
    return pages->page("status.html", {{"drivers_info", pages->drivers_info()}});
  });

  app.route("/usb_devices.html", {"GET"}, [pages](const http::Request&) {
    return pages->page("usb_devices.html", {{"devices", pages->devices()}});
  });

  app.route("/system.html", {"GET"},
            [pages](const http::Request&) { return pages->page("system.html", pages->system()); });

  // These paths also fall under /static/ below, but this route takes more methods. Both lead to
  // the same folder on disk, so the two must be changed together if the icons move.
  app.prefix_route("/static/images/", {"POST", "GET", "PUT", "OPTIONS"},
                   http::static_files(pages->static_files() / "images", "/static/images/"));
  app.prefix_route("/static/", {"GET"}, http::static_files(pages->static_files(), "/static/"));
}

}  // namespace tillport::views
