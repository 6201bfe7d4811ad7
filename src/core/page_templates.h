// Page templates: Mustache files in the templates folder beside the program.
//
// Page texts are written in the templates as {{#_}}text{{/_}}: the section
// `_` gives the text's translation in the catalogue handed to render_page,
// or the text itself when the catalogue has none (or none is handed). The
// text is looked up with each run of blanks and line breaks made one blank
// and none at either end, so a template may wrap it freely. The
// translation is rendered like the rest of the template.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/catalogue.h"

namespace tillport {

class TemplateError : public Error {
 public:
  using Error::Error;
};

// The folder of page templates beside the program.
std::filesystem::path templates_dir();

// Renders the template file `name` (as "print_status.html") of `dir` with
// `data` (an object; null stands for no data at all), translating the page
// texts through `texts`. Throws TemplateError when the file cannot be read
// or the template does not parse.
std::string render_page(const std::filesystem::path& dir, std::string_view name,
                        const nlohmann::json& data = nlohmann::json::object(),
                        const Catalogue* texts = nullptr);

}  // namespace tillport
