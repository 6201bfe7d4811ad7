// Page templates: Mustache files in the templates folder beside the program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tillport {

class TemplateError : public Error {
 public:
  using Error::Error;
};

// The folder of page templates beside the program.
std::filesystem::path templates_dir();

// Renders the template file `name` (as "print_status.html") of `dir` with
// `data`. Throws TemplateError when the file cannot be read or the template
// does not parse.
std::string render_page(const std::filesystem::path& dir, std::string_view name,
                        const nlohmann::json& data = nlohmann::json::object());

}  // namespace tillport
