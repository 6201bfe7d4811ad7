/*
 * Serves the files of one folder over HTTP by turning the rest of a request path into a file's
 * contents. The handler strips its prefix, resolve_static_path decodes the remainder, checks it
 * step by step and makes it canonical, and only then is the file opened and read whole into
 * memory. Refusals travel up as empty optionals and end in the same 404. The handler owns its root
 * and prefix, and requests share no changing state.
 */
#include "core/static_files.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <utility>

namespace tillport::http {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A step of a relative path that names a file or folder by itself. The
// backslash and colon are refused on every system, so that a path means
// the same where they separate folders or name drives.
bool plain_step(std::string_view step) {
  if (step.empty() || step == "." || step == "..") return false;
  // The length 3 is given because a view made from the bare literal would stop before its NUL.
  return step.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

// Whether `file` is `root` or lies below it; both are canonical.
bool inside(const fs::path& root, const fs::path& file) {
  // Whole path components are compared, not characters, so "/srv/static-old" is not inside
  // "/srv/static".
  auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  (void)file_at;
  return root_end == root.end();
}

Response not_found() { return text_response(404, "Not Found"); }

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%2" at i = 0 gives 2 >= 2 and is refused, "%2F" gives 2 >= 3 and
    // goes on to 2 * 16 + 15 = 47, a slash.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::optional<fs::path> resolve_static_path(const fs::path& root, std::string_view encoded) {
  const auto decoded = percent_decode(encoded);
  if (!decoded || decoded->empty()) return std::nullopt;
  fs::path relative;
  // Splitting after decoding makes "%2F" a separator and "%2e%2e" a ".." step, so escapes cannot
  // slip past plain_step.
  std::string_view rest = *decoded;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view step = rest.substr(0, slash);
    if (!plain_step(step)) return std::nullopt;
    relative /= fs::path(std::string(step));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical() fails for a path that does not exist, so missing files end here too.
  const fs::path file = fs::canonical(base / relative, ec);
  if (ec || !inside(base, file) || file == base) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string content_type_for(const fs::path& file) {
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  return "application/octet-stream";
}

Handler static_files(fs::path root, std::string prefix) {
  return [root = std::move(root), prefix = std::move(prefix)](const Request& request) {
    std::string_view path = request.path;
    // The prefix should end in a slash: with "/static", the path "/static/a.png" leaves "/a.png",
    // whose empty first step is refused.
    if (!path.starts_with(prefix)) return not_found();
    path.remove_prefix(prefix.size());
    const auto file = resolve_static_path(root, path);
    if (!file) return not_found();
    std::ifstream in(*file, std::ios::binary);
    if (!in) return not_found();
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("Cannot read " + file->string());
    return text_response(200, std::move(body), content_type_for(*file));
  };
}

}  // namespace tillport::http
