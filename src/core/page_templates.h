// Page templates: Mustache files in the templates folder beside the program.
//
// Page texts are written in the templates as {{#_}}text{{/_}}: each stands
// for the text's translation in the catalogue handed to render_page, or the
// text itself when the catalogue has none (or none is handed). The text is
// looked up with each run of blanks and line breaks made one blank and none
// at either end, so a template may wrap it freely. Texts are replaced
// before the template is parsed: they hold no tags, and the translation is
// read as template text like the rest.
//
// Partials: a tag {{> name}} stands for the file partials/name.html of the
// templates folder (name: letters, digits, '_' and '-'), put in place of the
// tag before the page texts are translated, without its last line end, so
// that a tag alone on its line gives the partial's lines. Partials may hold
// partials, to a depth of 8.
//
// Every page is rendered with this_page.<its file name without ".html">
// true (this_page.status for status.html), unless its data has a member
// this_page: a partial shared by the pages, such as the menu, can so mark
// the page it is shown on.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "core/catalogue.h"

namespace tillport {

class TemplateError : public Error {
 public:
  using Error::Error;
};

// The folder of page templates beside the program.
std::filesystem::path templates_dir();

// The file of the partial `name` of the templates folder `dir`.
std::filesystem::path partial_file(const std::filesystem::path& dir, std::string_view name);

// Renders the template file `name` (as "print_status.html") of `dir` with
// `data` (an object; null stands for no data at all), translating the page
// texts through `texts`. Throws TemplateError when the file cannot be read,
// a page text is not closed, a partial tag names no file that can be read,
// or the template does not parse.
std::string render_page(const std::filesystem::path& dir, std::string_view name,
                        const nlohmann::json& data = nlohmann::json::object(),
                        const Catalogue* texts = nullptr);

// The templates of one folder, kept parsed between requests: parsing a page
// costs several times more than rendering it. A template is read again when
// its file's time or size, or that of a partial it holds, changes, so an
// edited page shows at the next request. Renders like render_page() and fails the same way.
//
// Threads: render() from any number of threads at once. Renders of one
// template take turns (a parsed template is not shared while in use);
// renders of different templates run side by side.
class PageTemplates {
 public:
  // Page texts go through `texts`; null leaves them as written.
  PageTemplates(std::filesystem::path dir, std::shared_ptr<const Catalogue> texts);
  ~PageTemplates();
  PageTemplates(const PageTemplates&) = delete;
  PageTemplates& operator=(const PageTemplates&) = delete;

  std::string render(std::string_view name, const nlohmann::json& data = nlohmann::json::object());

 private:
  struct Parsed;

  const std::filesystem::path dir_;
  const std::shared_ptr<const Catalogue> texts_;
  Mutex mutex_;  // guards parsed_ (the map, not the templates in it)
  std::map<std::string, std::shared_ptr<Parsed>, std::less<>> parsed_ TILLPORT_GUARDED_BY(mutex_);
};

}  // namespace tillport
