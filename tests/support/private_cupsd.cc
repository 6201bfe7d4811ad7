#include "support/private_cupsd.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tillport::test_support {

namespace {

using namespace std::chrono_literals;

constexpr const char* kCupsd = "/usr/sbin/cupsd";

// A driver description that hands any document to the device unchanged:
// without one the queue would be "raw", and a raw queue with a file:
// device writes nothing.
constexpr const char* kPassThroughPpd = R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TILLTEST.PPD"
*Manufacturer: "Tillport"
*Product: "(Test Printer)"
*ModelName: "Tillport Test Printer"
*ShortNickName: "Tillport Test Printer"
*NickName: "Tillport Test Printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsFilter: "*/* 0 gziptoany"
*OpenUI *PageSize: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageSize
*DefaultImageableArea: A4
*ImageableArea A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4: "595 842"
)ppd";

// A port the system hands out for loopback now; cupsd binds it a moment
// later (the caller retries on the rare clash).
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot find a free port: " + std::string(std::strerror(error)));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

Http connect_to(int port) {
  return Http(
      httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr));
}

// The printers the server lists; -1 when it does not answer.
int printer_count(int port) {
  Http http = connect_to(port);
  if (!http) return -1;
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  Ipp response(cupsDoRequest(http.get(), request, "/"));
  if (!response) return -1;
  int count = 0;
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr;
       attr = ippNextAttribute(response.get())) {
    const char* name = ippGetName(attr);
    if (name != nullptr && std::strcmp(name, "printer-name") == 0) ++count;
  }
  return count;
}

}  // namespace

PrivateCupsd::PrivateCupsd(std::vector<Printer> printers) {
  if (::access(kCupsd, X_OK) != 0) {
    throw std::runtime_error(std::string(kCupsd) +
                             " is missing: the CUPS tests need Debian's cups package "
                             "(scripts/install-deps installs it)");
  }
  // Filters run as the server's unprivileged user when the tests run as
  // root: they must reach the spool folder.
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  for (int attempt = 1;; ++attempt) {
    port_ = free_loopback_port();
    write_configuration(printers);
    spawn();
    try {
      wait_until_answering(printers.size());
      return;
    } catch (const std::exception&) {
      const std::string log = error_log_tail();
      stop();
      // Someone else took the port between our look and the server's bind.
      if (attempt < 3 && log.find("Unable to bind") != std::string::npos) continue;
      throw;
    }
  }
}

PrivateCupsd::~PrivateCupsd() { stop(); }

std::string PrivateCupsd::server() const { return "127.0.0.1:" + std::to_string(port_); }

std::filesystem::path PrivateCupsd::device_file(const std::string& printer) const {
  return root_.path() / "devices" / (printer + ".out");
}

void PrivateCupsd::write_configuration(const std::vector<Printer>& printers) {
  const std::filesystem::path& root = root_.path();
  for (const char* folder : {"etc/ppd", "spool/tmp", "cache", "state", "log", "devices"}) {
    std::filesystem::create_directories(root / folder);
  }
  std::ostringstream cupsd;
  cupsd << "Listen 127.0.0.1:" << port_ << "\n"
        << "LogLevel info\n"
        << "Browsing No\n"
        << "WebInterface No\n"
        << "DefaultAuthType None\n"
        << "MaxJobs 0\n"
        << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
        << "<Policy default>\n"
        << "  JobPrivateAccess all\n  JobPrivateValues none\n"
        << "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
        << "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
        << "</Policy>\n";
  write_file(root / "etc/cupsd.conf", cupsd.str());

  const std::string r = root.string();
  std::ostringstream files;
  files << "FileDevice Yes\n"
        << "ServerRoot " << r << "/etc\n"
        << "RequestRoot " << r << "/spool\n"
        << "TempDir " << r << "/spool/tmp\n"
        << "CacheDir " << r << "/cache\n"
        << "StateDir " << r << "/state\n"
        << "AccessLog " << r << "/log/access_log\n"
        << "ErrorLog " << r << "/log/error_log\n"
        << "PageLog " << r << "/log/page_log\n"
        << "Printcap " << r << "/printcap\n";
  write_file(root / "etc/cups-files.conf", files.str());

  std::ostringstream queues;
  for (const auto& printer : printers) {
    queues << "<Printer " << printer.name << ">\n"
           << "DeviceURI file://" << device_file(printer.name).string() << "\n"
           << "State " << (printer.state == State::stopped ? "Stopped" : "Idle") << "\n"
           << "Accepting Yes\n"
           << "</Printer>\n";
    write_file(root / "etc/ppd" / (printer.name + ".ppd"), kPassThroughPpd);
  }
  write_file(root / "etc/printers.conf", queues.str());
}

void PrivateCupsd::spawn() {
  const std::string conf = (root_.path() / "etc/cupsd.conf").string();
  const std::string files = (root_.path() / "etc/cups-files.conf").string();
  std::vector<std::string> args = {kCupsd, "-f", "-c", conf, "-s", files};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, kCupsd, nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    throw std::runtime_error("cannot start cupsd: " + std::string(std::strerror(error)));
  }
  pid_ = pid;
}

void PrivateCupsd::wait_until_answering(std::size_t printers) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("cupsd exited at start-up (status " + std::to_string(status) +
                               "); its error log ends:\n" + error_log_tail());
    }
    if (printer_count(port_) == static_cast<int>(printers)) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("cupsd did not answer on " + server() + " within " +
                           std::to_string(kStartTimeout.count()) + " s; its error log ends:\n" +
                           error_log_tail());
}

void PrivateCupsd::stop() noexcept {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

std::string PrivateCupsd::error_log_tail() const {
  const std::string log = read_file(root_.path() / "log/error_log");
  std::size_t at = log.size();
  for (int lines = 0; lines < 20 && at > 0; ++lines) {
    at = log.rfind('\n', at - 1);
    if (at == std::string::npos) {
      at = 0;
      break;
    }
  }
  return log.substr(at);
}

std::optional<PrivateCupsd::Job> PrivateCupsd::job(int id) const {
  Http http = connect_to(port_);
  if (!http) return std::nullopt;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri =
      "ipp://127.0.0.1:" + std::to_string(port_) + "/jobs/" + std::to_string(id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  Ipp response(cupsDoRequest(http.get(), request, "/"));
  if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING) {
    return std::nullopt;
  }
  Job job;
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr;
       attr = ippNextAttribute(response.get())) {
    const char* name = ippGetName(attr);
    if (name == nullptr || ippGetGroupTag(attr) != IPP_TAG_JOB) continue;
    const std::string key = name;
    if (key == "job-name") {
      job.name = ippGetString(attr, 0, nullptr);
    } else if (key == "job-printer-uri") {
      const std::string printer_uri = ippGetString(attr, 0, nullptr);
      job.printer = printer_uri.substr(printer_uri.rfind('/') + 1);
    } else if (key == "copies") {
      job.copies = ippGetInteger(attr, 0);
    } else if (key == "job-state") {
      job.state = ippGetInteger(attr, 0);
    } else {
      char value[1024];
      ippAttributeString(attr, value, sizeof value);
      job.options.push_back(key + "=" + value);
    }
  }
  return job;
}

bool PrivateCupsd::wait_for_job(int id, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto found = job(id);
    if (found && found->state == IPP_JSTATE_COMPLETED) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string one_page_pdf() {
  const std::string content = "BT /F1 24 Tf 72 760 Td (Tillport test) Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace tillport::test_support
