#include "views/build_info.h"

#include <expat.h>
#include <fmt/core.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <libusb.h>
#include <openssl/crypto.h>
#include <png.h>
#include <qrencode.h>
#include <spdlog/version.h>
#include <unicode/uversion.h>
#include <zint.h>

#include <boost/version.hpp>
#include <nlohmann/json.hpp>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif
#if !defined(_WIN32)
#include <cups/cups.h>
#include <libmtp.h>
#endif

namespace tillport::views {

namespace {

std::string dotted(long major, long minor, long patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string icu_version() {
  UVersionInfo info;
  u_getVersion(info);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(info, text);
  return text;
}

std::string usb_library_version() {
  const struct libusb_version* version = libusb_get_version();
  return dotted(version->major, version->minor, version->micro);
}

std::string expat_version() {
  const XML_Expat_Version version = XML_ExpatVersionInfo();
  return dotted(version.major, version.minor, version.micro);
}

// zint says its version as one number: major, minor and release in two
// decimal digits each.
std::string zint_version() {
  const int version = ZBarcode_Version();
  return dotted(version / 10000, version / 100 % 100, version % 100);
}

}  // namespace

// A library the build starts to link gets its line here.
std::vector<Package> linked_libraries() {
  std::vector<Package> packages = {
      {"Boost", dotted(BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100),
       "C++ libraries: Asio and Beast for the HTTP server, Stacktrace for error traces"},
      {"OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING),
       "TLS for HTTPS, and the digests that key the receipt image cache"},
      {"nlohmann-json",
       dotted(NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
              NLOHMANN_JSON_VERSION_PATCH),
       "JSON reader and writer of the point-of-sale requests and replies"},
      {"Expat", expat_version(), "XML parser of the receipt markup"},
      {"ICU", icu_version(), "Unicode normalisation and the printers' code pages"},
      {"spdlog", dotted(SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR, SPDLOG_VER_PATCH),
       "Logging to the console and to files"},
      {"fmt", dotted(FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100),
       "Text formatting of log lines"},
      {"kainjow-mustache", TILLPORT_MUSTACHE_VERSION, "Mustache templates of these pages"},
      {"stb_image", TILLPORT_STB_IMAGE_VERSION, "Decoding of the images printed on receipts"},
      {"libqrencode", QRcode_APIVersionString(),
       "QR codes drawn for printers that cannot draw them"},
      {"libusb", usb_library_version(), "USB access to receipt printers"},
#if !defined(_WIN32)
      {"libmtp", LIBMTP_VERSION_STRING, "Fetching the signature file from an MTP signature pad"},
#endif
      {"FreeType", dotted(FREETYPE_MAJOR, FREETYPE_MINOR, FREETYPE_PATCH),
       "Glyphs of the receipt previews"},
      {"libpng", png_get_libpng_ver(nullptr), "PNG files of the receipt previews"},
      {"zint", zint_version(), "Barcodes drawn on the receipt previews"},
  };
#if !defined(_WIN32)
  packages.push_back({"libcups", dotted(CUPS_VERSION_MAJOR, CUPS_VERSION_MINOR, CUPS_VERSION_PATCH),
                      "Printing documents through the CUPS server"});
#endif
#if defined(__GLIBC__)
  packages.push_back({"glibc", gnu_get_libc_version(), "The system's C library"});
#endif
  return packages;
}

std::string runtime_version() {
  std::string text;
#if defined(__clang__)
  text = "clang " __clang_version__;
#elif defined(__GNUC__)
  text = "g++ " __VERSION__;
#elif defined(_MSC_VER)
  text = "MSVC " + std::to_string(_MSC_FULL_VER);
#endif
#if defined(_GLIBCXX_RELEASE)
  text +=
      ", libstdc++ " + std::to_string(_GLIBCXX_RELEASE) + " (" + std::to_string(__GLIBCXX__) + ")";
#elif defined(_LIBCPP_VERSION)
  text += ", libc++ " + std::to_string(_LIBCPP_VERSION);
#endif
  text += ", C++" + std::to_string(__cplusplus / 100 % 100);
  return text;
}

}  // namespace tillport::views
