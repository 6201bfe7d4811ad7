#include "core/page_templates.h"

#include <fstream>
#include <iterator>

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

}  // namespace

std::filesystem::path templates_dir() { return executable_dir() / "templates"; }

namespace {

std::string read_template(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw TemplateError("Cannot read the page template " + file.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::unique_ptr<mustache::mustache> parse_template(const std::filesystem::path& file,
                                                   const Catalogue* texts) {
  auto page =
      std::make_unique<mustache::mustache>(with_translated_texts(read_template(file), texts, file));
  if (!page->is_valid()) {
    throw TemplateError("The page template " + file.string() +
                        " is invalid: " + page->error_message());
  }
  return page;
}

mustache::data root_data(const nlohmann::json& data) {
  return data.is_null() ? mustache::data{mustache::data::type::object} : to_mustache(data);
}

}  // namespace

std::string render_page(const std::filesystem::path& dir, std::string_view name,
                        const nlohmann::json& data, const Catalogue* texts) {
  return parse_template(dir / std::string(name), texts)->render(root_data(data));
}

struct PageTemplates::Parsed {
  Mutex mutex;  // guards the rest: held for a whole render
  std::filesystem::file_time_type modified TILLPORT_GUARDED_BY(mutex);
  std::uintmax_t size TILLPORT_GUARDED_BY(mutex) = 0;
  std::unique_ptr<mustache::mustache> page TILLPORT_GUARDED_BY(mutex);
};

PageTemplates::PageTemplates(std::filesystem::path dir, std::shared_ptr<const Catalogue> texts)
    : dir_(std::move(dir)), texts_(std::move(texts)) {}

PageTemplates::~PageTemplates() = default;

std::string PageTemplates::render(std::string_view name, const nlohmann::json& data) {
  const mustache::data root = root_data(data);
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
  const auto modified = std::filesystem::last_write_time(file, ec);
  const auto size = ec ? 0 : std::filesystem::file_size(file, ec);
  if (ec) {
    parsed->page.reset();
    throw TemplateError("Cannot read the page template " + file.string() + ": " + ec.message());
  }
  if (!parsed->page || modified != parsed->modified || size != parsed->size) {
    parsed->page.reset();
    parsed->page = parse_template(file, texts_.get());
    parsed->modified = modified;
    parsed->size = size;
  }
  return parsed->page->render(root);
}

}  // namespace tillport
