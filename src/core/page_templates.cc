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

}  // namespace

std::filesystem::path templates_dir() { return executable_dir() / "templates"; }

std::string render_page(const std::filesystem::path& dir, std::string_view name,
                        const nlohmann::json& data) {
  const auto file = dir / std::string(name);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw TemplateError("Cannot read the page template " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  mustache::mustache page{text};
  if (!page.is_valid()) {
    throw TemplateError("The page template " + file.string() + " is invalid: " +
                        page.error_message());
  }
  return page.render(to_mustache(data));
}

}  // namespace tillport
