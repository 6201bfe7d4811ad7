// Message catalogues in the GNU gettext layout:
// <translations>/<locale>/LC_MESSAGES/messages.mo. The catalogue file is
// read directly, so the system needs no generated locale.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace tillport {

class CatalogueError : public Error {
 public:
  using Error::Error;
};

class Catalogue {
 public:
  // An empty catalogue: every text stays as it is.
  Catalogue() = default;

  // Reads a compiled .mo file; throws CatalogueError when it cannot be read
  // or is not a catalogue.
  static Catalogue load(const std::filesystem::path& file);
  static Catalogue parse(std::string_view bytes);

  // The translation of `msgid`, or `msgid` itself when it has none.
  std::string gettext(std::string_view msgid) const;
  std::size_t size() const { return messages_.size(); }

 private:
  std::unordered_map<std::string, std::string> messages_;
};

// The catalogue file of domain "messages" for `locale` (as "fr_FR"), or for
// its language alone ("fr"), whichever exists first; nothing when neither.
std::optional<std::filesystem::path> find_catalogue(const std::filesystem::path& translations_dir,
                                                    std::string_view locale);

// The locales the process environment asks for, in gettext's order of
// precedence (LANGUAGE's list, then LC_ALL, LC_MESSAGES, LANG), each
// without its encoding or modifier ("fr_FR.UTF-8@euro" gives "fr_FR").
std::vector<std::string> environment_locales();

// The catalogue that serves texts made outside the pages (the status
// receipt). Installed once at start-up, read by any thread afterwards.
void install_catalogue(Catalogue catalogue);
const Catalogue& installed_catalogue();
// Shorthand for installed_catalogue().gettext(msgid).
std::string translate(std::string_view msgid);

}  // namespace tillport
