#include "core/page_templates.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <kainjow/mustache.hpp>

#include "core/config.h"

namespace tillport {

namespace {

namespace mustache = kainjow::mustache;

mustache::data to_mustache(const nlohmann::json& value) {
  if (value.is_object()) {
    mustache::data out{mustache::data::type::object};
    for (const auto& [key, item] : value.items()) out.set(key, to_mustache(item));
    return out;
  }
  if (value.is_array()) {
    mustache::data out{mustache::data::type::list};
    for (const auto& item : value) out.push_back(to_mustache(item));
    return out;
  }
  if (value.is_boolean())
    return value.get<bool>() ? mustache::data::type::bool_true : mustache::data::type::bool_false;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return mustache::data::type::bool_false;
  return value.dump();
}

// A page text as the catalogue knows it: the section's text with each run of
// blanks and line breaks made one blank, and none at either end, so that
// templates may wrap long texts as they like.
std::string page_text(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

constexpr std::string_view kTextOpen = "{{#_}}";
constexpr std::string_view kTextClose = "{{/_}}";

// The template with each page text replaced by its translation. Done on the
// text before it is parsed, which costs far less than a section per text.
std::string with_translated_texts(std::string_view text, const Catalogue* texts,
                                  const std::filesystem::path& file) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t open = text.find(kTextOpen);
    if (open == std::string_view::npos) return out.append(text);
    const std::size_t close = text.find(kTextClose, open + kTextOpen.size());
    if (close == std::string_view::npos) {
      throw TemplateError("The page template " + file.string() + " has a page text without its " +
                          std::string(kTextClose));
    }
    out.append(text.substr(0, open));
    const std::string msgid =
        page_text(text.substr(open + kTextOpen.size(), close - open - kTextOpen.size()));
    out += texts ? texts->gettext(msgid) : msgid;
    text.remove_prefix(close + kTextClose.size());
  }
}

constexpr std::string_view kPartialOpen = "{{>";
constexpr std::string_view kPartialClose = "}}";
// Partials that include partials: deeper than this is taken for a loop.
constexpr int kMaxPartialDepth = 8;

bool is_partial_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::filesystem::path templates_dir() { return executable_dir() / "templates"; }

namespace {

std::string read_template(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw TemplateError("Cannot read the page template " + file.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file as it was when it was read, to see whether it has been edited.
struct FileStamp {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;

  // Nothing when the file cannot be looked at.
  static std::optional<FileStamp> of(const std::filesystem::path& path, std::error_code& ec) {
    FileStamp stamp{path, std::filesystem::last_write_time(path, ec), 0};
    if (!ec) stamp.size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return stamp;
  }
  bool current() const {
    std::error_code ec;
    const auto now = of(path, ec);
    return now && now->modified == modified && now->size == size;
  }
};

// `text` (read from `file`) with each partial tag replaced by the partial's
// text, its own partials included; every partial file read is added to
// `read`, as it was just before it was read.
std::string with_partials(std::string_view text, const std::filesystem::path& dir,
                          const std::filesystem::path& file, int depth,
                          std::vector<FileStamp>& read) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t open = text.find(kPartialOpen);
    if (open == std::string_view::npos) return out.append(text);
    const std::size_t close = text.find(kPartialClose, open + kPartialOpen.size());
    const std::string_view name =
        close == std::string_view::npos
            ? std::string_view()
            : trim_blanks(
                  text.substr(open + kPartialOpen.size(), close - open - kPartialOpen.size()));
    if (!is_partial_name(name)) {
      throw TemplateError("The page template " + file.string() +
                          " has a partial tag without a name of letters, digits, '_' and '-'");
    }
    if (depth >= kMaxPartialDepth) {
      throw TemplateError("The page template " + file.string() + " includes partials deeper than " +
                          std::to_string(kMaxPartialDepth) + " (a loop?)");
    }
    const std::filesystem::path partial = partial_file(dir, name);
    std::error_code ec;
    if (auto stamp = FileStamp::of(partial, ec)) read.push_back(std::move(*stamp));
    std::string body = read_template(partial);
    // The tag stands in the page's line: the partial's last line end would
    // add an empty line.
    if (!body.empty() && body.back() == '\n') body.pop_back();
    out.append(text.substr(0, open));
    out += with_partials(body, dir, partial, depth + 1, read);
    text.remove_prefix(close + kPartialClose.size());
  }
}

struct ParsedPage {
  std::unique_ptr<mustache::mustache> page;
  std::vector<FileStamp> partials;  // the partial files it was made of
};

ParsedPage parse_template(const std::filesystem::path& dir, const std::filesystem::path& file,
                          const Catalogue* texts) {
  ParsedPage parsed;
  const std::string text = with_partials(read_template(file), dir, file, 0, parsed.partials);
  parsed.page = std::make_unique<mustache::mustache>(with_translated_texts(text, texts, file));
  if (!parsed.page->is_valid()) {
    throw TemplateError("The page template " + file.string() +
                        " is invalid: " + parsed.page->error_message());
  }
  return parsed;
}

// The data a page is rendered with: `data`, and this_page (unless `data`
// has its own).
mustache::data root_data(const nlohmann::json& data, std::string_view name) {
  mustache::data root =
      data.is_null() ? mustache::data{mustache::data::type::object} : to_mustache(data);
  if (root.is_object() && root.get("this_page") == nullptr) {
    mustache::data page{mustache::data::type::object};
    page.set(std::filesystem::path(std::string(name)).stem().string(),
             mustache::data::type::bool_true);
    root.set("this_page", page);
  }
  return root;
}

}  // namespace

std::filesystem::path partial_file(const std::filesystem::path& dir, std::string_view name) {
  return dir / "partials" / (std::string(name) + ".html");
}

std::string render_page(const std::filesystem::path& dir, std::string_view name,
                        const nlohmann::json& data, const Catalogue* texts) {
  return parse_template(dir, dir / std::string(name), texts).page->render(root_data(data, name));
}

struct PageTemplates::Parsed {
  Mutex mutex;  // guards the rest: held for a whole render
  FileStamp stamp TILLPORT_GUARDED_BY(mutex);
  std::vector<FileStamp> partials TILLPORT_GUARDED_BY(mutex);
  std::unique_ptr<mustache::mustache> page TILLPORT_GUARDED_BY(mutex);
};

PageTemplates::PageTemplates(std::filesystem::path dir, std::shared_ptr<const Catalogue> texts)
    : dir_(std::move(dir)), texts_(std::move(texts)) {}

PageTemplates::~PageTemplates() = default;

std::string PageTemplates::render(std::string_view name, const nlohmann::json& data) {
  const mustache::data root = root_data(data, name);
  const std::filesystem::path file = dir_ / std::string(name);
  std::shared_ptr<Parsed> parsed;
  {
    MutexLock lock(mutex_);
    auto& slot = parsed_[std::string(name)];
    if (!slot) slot = std::make_shared<Parsed>();
    parsed = slot;
  }
  MutexLock lock(parsed->mutex);
  std::error_code ec;
  const std::optional<FileStamp> stamp = FileStamp::of(file, ec);
  if (!stamp) {
    parsed->page.reset();
    throw TemplateError("Cannot read the page template " + file.string() + ": " + ec.message());
  }
  const bool edited = !parsed->page || stamp->modified != parsed->stamp.modified ||
                      stamp->size != parsed->stamp.size ||
                      std::any_of(parsed->partials.begin(), parsed->partials.end(),
                                  [](const FileStamp& partial) { return !partial.current(); });
  if (edited) {
    parsed->page.reset();
    ParsedPage fresh = parse_template(dir_, file, texts_.get());
    parsed->page = std::move(fresh.page);
    parsed->stamp = *stamp;
    parsed->partials = std::move(fresh.partials);
  }
  return parsed->page->render(root);
}

}  // namespace tillport
