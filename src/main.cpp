// tillportd: reads the configuration, loads the plugins, then serves the
// point-of-sale client until the process is stopped.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/auto_tls.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "core/descriptor_limit.h"
#include "core/http_app.h"
#include "core/http_server.h"
#include "core/logging.h"
#include "platform/code_location.h"
#include "platform/host_system.h"
#include "platform/memory.h"
#include "platform/network_interfaces.h"
#include "platform/private_file.h"
#include "platform/service_manager.h"
#include "plugins/loader.h"
#include "plugins/registry.h"
#include "views/customer_screen.h"
#include "views/metrics_view.h"
#include "views/tls_views.h"
#include "views/views.h"

namespace fs = std::filesystem;
using namespace tillport;

namespace {

// The allocator's heaps for all the threads: one per core, as many as the
// event loops by default, so that they seldom wait for each other (fewer
// cost a fifth more processor time per request under load). Each new
// thread would take a heap of its own otherwise, and the handler pool
// starts threads as slow handlers come.
unsigned allocator_arenas() { return std::max(2u, std::thread::hardware_concurrency()); }

constexpr const char* kUsage =
    "Usage: tillportd [--help | --version]\n"
    "\n"
    "Serves the point-of-sale client's hardware requests over HTTP(S).\n"
    "The configuration is the first of ./config.ini, config/config.ini beside\n"
    "the program's folder, and /etc/tillport/config.ini (on Windows\n"
    "%ProgramData%\\Tillport\\config.ini). On Windows, --install-service and\n"
    "--uninstall-service register and remove the service tillportd.\n";

// The HTTPS problems end the process with status -1, as operators' scripts
// expect; the message goes to standard output.
[[noreturn]] void https_failure(const std::string& message) {
  std::cout << message << std::endl;
  std::cerr.flush();
  platform::system_service_manager().stopped(-1);
  // A status receipt may be printing on its worker: leave without running
  // destructors under its feet.
  std::_Exit(-1);
}

// Sets up the message catalogue: a configured locale must have one; an
// empty locale takes the environment's language when a catalogue matches.
void install_messages(const Config& config, const fs::path& code_dir) {
  const fs::path translations = code_dir / "translations";
  std::string locale = config.get("localization", "locale");
  if (!locale.empty()) {
    auto file = find_catalogue(translations, locale);
    if (!file) {
      throw CatalogueError("No translation file found for domain: 'messages' (locale " + locale +
                           ", looked in " + translations.string() + ")");
    }
    install_catalogue(Catalogue::load(*file));
    return;
  }
  for (const auto& wanted : environment_locales()) {
    if (auto file = find_catalogue(translations, wanted)) {
      install_catalogue(Catalogue::load(*file));
      return;
    }
  }
}

http::ServerOptions server_options(const Config& config) {
  http::ServerOptions options;
  options.host = config.get("server", "host", "0.0.0.0");
  options.port = static_cast<std::uint16_t>(config.get_int("server", "port", 3000, 0, 65535));
  options.max_request_size = static_cast<std::size_t>(
      config.get_int("server", "max_request_size", static_cast<long long>(options.max_request_size),
                     1, std::numeric_limits<long long>::max()));
  for (auto [key, timeout] : {std::pair{"header_timeout", &options.header_timeout},
                              std::pair{"body_timeout", &options.body_timeout}}) {
    const double seconds = config.get_number("server", key, timeout->count() / 1000.0);
    if (!(seconds > 0) || seconds > 86400) {
      throw ConfigError(std::string("[server] ") + key + " must be a number of seconds above 0");
    }
    *timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
  }
  for (auto [key, limit] :
       {std::pair{"max_connections", &options.max_connections},
        std::pair{"max_connections_per_address", &options.max_connections_per_address}}) {
    *limit = static_cast<std::size_t>(config.get_int("server", key, static_cast<long long>(*limit),
                                                     1, std::numeric_limits<int>::max()));
  }
  return options;
}

// Every connection is a descriptor: the limit must leave room for them all.
void fit_descriptor_limit(const http::ServerOptions& options) {
  const std::uint64_t limit = raise_descriptor_limit();
  const std::uint64_t needed = options.max_connections + http::kReservedDescriptors;
  if (needed > limit) {
    throw ConfigError("[server] max_connections = " + std::to_string(options.max_connections) +
                      " needs " + std::to_string(needed) +
                      " file descriptors, but the system lets this process open only " +
                      std::to_string(limit) +
                      ": lower max_connections, or raise the limit (LimitNOFILE= in the "
                      "service unit, ulimit -n)");
  }
}

// The HTTPS checks: only when `sslcert` is present and non-empty.
void check_https(const Config& config, http::ServerOptions& options) {
  if (!config.has_option("server", "sslcert")) return;
  std::string cert = config.get("server", "sslcert");
  if (cert.empty()) return;
  if (!config.has_option("server", "sslkey")) {
    https_failure("If you want SSL, you must also provide the sslkey");
  }
  std::string key = config.get("server", "sslkey");
  std::error_code ec;
  if (!fs::exists(cert, ec)) https_failure("SSL cert not found at " + cert);
  if (key.empty() || !fs::exists(key, ec)) https_failure("SSL key not found at " + key);
  options.sslcert = cert;
  options.sslkey = key;
}

// `[server] tls = auto`: the till's own certificates, made or loaded from
// `tls_folder`, served on `https_port` beside plain HTTP. Nothing when the
// key is absent or empty, or when sslcert and sslkey already give HTTPS
// (they take precedence). A folder or file that cannot be used stops
// start-up (TlsFolderError names it).
std::unique_ptr<tls::AutoTls> start_auto_tls(const Config& config,
                                             const http::ServerOptions& options,
                                             std::uint16_t& https_port) {
  const std::string mode = text::lower_ascii(text::trim(config.get("server", "tls", "")));
  if (mode.empty() || mode == "off") return nullptr;
  if (mode != "auto") {
    throw ConfigError("[server] tls = " + mode + ": the one value it takes is auto");
  }
  if (options.sslcert) {
    logging::get_logger("tillport")
        .warning("[server] tls = auto is ignored: sslcert and sslkey give the certificate");
    return nullptr;
  }
  https_port = static_cast<std::uint16_t>(config.get_int("server", "https_port", 8443, 0, 65535));
  const std::string folder = config.get("server", "tls_folder", "");
  tls::AutoTls::Sources sources;
  sources.host_name = platform::host_name;
  sources.addresses = [] {
    std::vector<std::string> addresses;
    try {
      for (const auto& interface : platform::system_network_interfaces().list()) {
        for (const auto& address : interface.ipv4) addresses.push_back(address);
      }
    } catch (const std::exception& e) {
      logging::get_logger("tillport").warning(std::string("HTTPS: ") + e.what());
    }
    return addresses;
  };
  return std::make_unique<tls::AutoTls>(
      folder.empty() ? tls::default_tls_folder() : fs::path(folder), std::move(sources),
      platform::file_privacy());
}

// A whole text file (the PEM files of sslcert and sslkey, checked before).
std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Queues the status receipt on the receipt printer when configured; it
// prints on the printer's worker while start-up goes on.
void queue_status_receipt(const Config& config, const plugins::DriverRegistry& drivers) {
  if (!config.get_bool("application", "print_status_start")) return;
  if (auto* printer = dynamic_cast<plugins::ThreadDriver*>(drivers.find("escpos"))) {
    (void)printer->push_task("printstatus");  // an empty queue takes it
  }
}

// A configuration with no logging sections logs warnings and errors to
// standard error; a service whose manager gives it no standard error (the
// Windows service control manager) logs them to a file of its data folder.
void configure_logging(const Config& config) {
  if (logging::has_logging_sections(config)) {
    logging::configure_from(config);
    return;
  }
  const std::optional<fs::path> file = platform::system_service_manager().default_log_file();
  if (!file) {
    logging::configure_default();
    return;
  }
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  // The INI schema's own spelling, the path in forward slashes so that no
  // backslash reads as an escape.
  logging::configure_from(Config::parse(
      "[loggers]\nkeys = root\n[handlers]\nkeys = file\n[formatters]\nkeys = plain\n"
      "[logger_root]\nlevel = WARNING\nhandlers = file\n"
      "[handler_file]\nclass = FileHandler\nformatter = plain\nargs = ('" +
      file->generic_string() +
      "', 'a')\n"
      "[formatter_plain]\nformat = %(asctime)s %(levelname)s:%(name)s:%(message)s\n"));
}

// The start-up sequence: later steps rely on the earlier ones (plugins read
// the configuration and log; the status receipt needs the catalogue and the
// printer's driver; the HTTPS checks come last, so a status receipt may
// already print when they stop the process).
// "tillportd 0.1.0 listening on http://0.0.0.0:8069 (plugins: escpos_driver, odoo8)"
std::string listening_line(std::string_view version, const std::string& host, std::uint16_t port,
                           bool https, const std::vector<std::string>& plugins) {
  // An IPv6 address goes in brackets in a URL.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string line = "tillportd " + std::string(version) + " listening on " +
                     (https ? "https://" : "http://") + shown + ":" + std::to_string(port) +
                     " (plugins: ";
  for (std::size_t i = 0; i < plugins.size(); ++i) line += (i ? ", " : "") + plugins[i];
  return line + (plugins.empty() ? "none)" : ")");
}

int serve() {
  const fs::path code_dir = executable_dir();

  Config config = Config::load(find_config(config_candidates(code_dir)));
  configure_logging(config);
  auto& log = logging::get_logger("tillport");

  plugins::DriverRegistry drivers;
  http::App app;
  app.set_cors_origins(config.get("server", "cors_origins"));
  app.set_allowed_hosts(config.get("server", "allowed_hosts", ""));

  std::vector<plugins::PrinterPort> printer_ports;
  plugins::PluginContext context{config, app, drivers};
  context.printer_ports = &printer_ports;
  const std::vector<std::string> plugin_names = plugins::load_plugins(context);
  views::register_views(app, config, drivers, views::PageSources::beside(code_dir));
  views::register_metrics(app, drivers, TILLPORT_VERSION,
                          config.get_bool("server", "metrics", true));

  install_messages(config, code_dir);
  queue_status_receipt(config, drivers);

  http::ServerOptions options = server_options(config);
  // The screen keeps at most what one request may carry.
  views::register_customer_screen(app, drivers, code_dir / "templates", options.max_request_size);
  fit_descriptor_limit(options);
  bool debug = config.get_bool("server", "debug", false);
  bool use_reloader = config.get_bool("server", "use_reloader", false);
  check_https(config, options);
  std::uint16_t https_port = 0;
  const std::unique_ptr<tls::AutoTls> auto_tls = start_auto_tls(config, options, https_port);
  views::register_tls_views(app, auto_tls.get(), https_port, views::PageSources::beside(code_dir));
  if (auto_tls) {
    const tls::Certificates now = auto_tls->current();
    options.more_listeners.push_back(
        {https_port, nullptr, http::TlsCredentials{now.chain_pem, now.key_pem}});
    for (const auto& left : now.left_out) {
      log.warning("HTTPS: the certificate authority in " + auto_tls->folder().string() +
                  " cannot vouch for " + left + ", left out of the certificate");
    }
  }
  app.set_debug(debug);
  if (use_reloader) {
    log.warning(
        "use_reloader is set, but this build has no reloader: restart the service to "
        "take new program files");
  }

  // Each further printer on its own port, HTTPS when the main port is.
  for (const plugins::PrinterPort& printer : printer_ports) {
    http::ListenerOptions listener{printer.port, printer.app.get(), std::nullopt,
                                   "the printer " + printer.name};
    if (options.sslcert) {
      listener.tls = http::TlsCredentials{read_text_file(*options.sslcert),
                                          read_text_file(*options.sslkey)};
    }
    printer.app->set_debug(debug);
    options.more_listeners.push_back(std::move(listener));
  }

  // Serves until SIGINT or SIGTERM.
  options.stop_signals = {SIGINT, SIGTERM};
  options.release_memory = platform::release_free_memory;
  http::Server server(app, options);
  // A manager that stops services by a control rather than a signal.
  platform::system_service_manager().on_stop([&server] { server.stop(); });
  if (auto_tls) {
    // A certificate made anew serves new connections; open ones keep theirs.
    auto_tls->watch(tls::kLookAgainEvery, [&server](const tls::Certificates& renewed) {
      server.replace_tls(1, {renewed.chain_pem, renewed.key_pem});
    });
  }
  log.info("Serving on " + options.host + ":" + std::to_string(server.port()) +
           (options.sslcert ? " (HTTPS)" : ""));
  // Whatever the logging set-up, a person starting the service (and the
  // journal) learns that it runs and where.
  const std::string listening = listening_line(TILLPORT_VERSION, options.host, server.port(),
                                               options.sslcert.has_value(), plugin_names);
  std::cerr << listening << std::endl;
  for (std::size_t i = 0; i < printer_ports.size(); ++i) {
    const std::size_t listener = i + 1 + (auto_tls ? 1 : 0);
    std::cerr << "tillportd: the printer " << printer_ports[i].name << " listening on "
              << (options.sslcert ? "https://" : "http://") << options.host << ":"
              << server.port(listener) << std::endl;
  }
  if (auto_tls) {
    std::cerr << "tillportd also listening on https://" << options.host << ":" << server.port(1)
              << " (certificates in " << auto_tls->folder().string() << ")" << std::endl;
  }
  // The socket takes connections from here on: a service manager waiting
  // for the service (systemd's Type=notify) may call it started.
  platform::system_service_manager().ready(listening);
  server.run();
  log.info("Stopped");
  // Handlers still running after the grace, and the drivers' workers with
  // their queued tasks, end with the process rather than hold it.
  std::cout.flush();
  std::fflush(nullptr);
  platform::system_service_manager().stopped(0);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string arg = argv[1];
    if (argc == 2) {
      if (auto status = platform::system_service_manager().command(arg)) return *status;
    }
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      std::cout << kUsage;
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      std::cout << "tillportd " << TILLPORT_VERSION << "\n";
      return 0;
    }
    std::cerr << "tillportd: unexpected argument '" << arg << "'\n" << kUsage;
    return 2;
  }
  // Logged traces name each frame's file and offset, for addr2line.
  tillport::set_frame_locator(tillport::platform::code_location);
  // Memory comes back after a burst: a few heaps for all the threads (a
  // MALLOC_ARENA_MAX in the environment still rules), large buffers mapped
  // on their own.
  platform::tune_allocator(std::getenv("MALLOC_ARENA_MAX") ? 0 : allocator_arenas(),
                           http::kLargeBuffer);
  return platform::system_service_manager().run([] {
    try {
      return serve();
    } catch (const std::exception& e) {
      std::cerr << "tillportd: " << e.what() << std::endl;
      return 1;
    }
  });
}
