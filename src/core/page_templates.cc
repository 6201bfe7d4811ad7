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
  if (value.is_boolean()) return value.get<bool>() ? mustache::data::type::bool_true
                                                   : mustache::data::type::bool_false;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return mustache::data::type::bool_false;
  return value.dump();
}

// A page text as the catalogue knows it: the section's text with each run of
// blanks and line breaks made one blank, and none at either end, so that
// templates may wrap long texts as they like.
std::string page_text(const std::string& text) {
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

}  // namespace

std::filesystem::path templates_dir() { return executable_dir() / "templates"; }

std::string render_page(const std::filesystem::path& dir, std::string_view name,
                        const nlohmann::json& data, const Catalogue* texts) {
  const auto file = dir / std::string(name);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw TemplateError("Cannot read the page template " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  mustache::mustache page{text};
  if (!page.is_valid()) {
    throw TemplateError("The page template " + file.string() + " is invalid: " +
                        page.error_message());
  }
  mustache::data root =
      data.is_null() ? mustache::data{mustache::data::type::object} : to_mustache(data);
  if (root.is_object()) {
    root.set("_", mustache::lambda{[texts](const std::string& text) {
               const std::string msgid = page_text(text);
               return texts ? texts->gettext(msgid) : msgid;
             }});
  }
  return page.render(root);
}

}  // namespace tillport
