#include "core/catalogue.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace tillport {

namespace {

constexpr std::uint32_t kMagic = 0x950412de;
constexpr std::uint32_t kMagicSwapped = 0xde120495;

std::uint32_t swap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

class Reader {
 public:
  Reader(std::string_view bytes, bool swapped) : bytes_(bytes), swapped_(swapped) {}

  std::uint32_t word(std::size_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < 4)
      throw CatalogueError("truncated catalogue");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      v |= std::uint32_t(static_cast<unsigned char>(bytes_[offset + i])) << (8 * i);
    }
    return swapped_ ? swap32(v) : v;
  }

  std::string_view string_at(std::size_t table, std::uint32_t index) const {
    std::size_t entry = std::size_t(table) + std::size_t(index) * 8;
    std::uint32_t length = word(entry);
    std::uint32_t offset = word(entry + 4);
    if (offset > bytes_.size() || bytes_.size() - offset < length) {
      throw CatalogueError("catalogue string outside the file");
    }
    return bytes_.substr(offset, length);
  }

 private:
  std::string_view bytes_;
  bool swapped_;
};

std::string strip_encoding(std::string name) {
  std::size_t cut = name.find_first_of(".@");
  if (cut != std::string::npos) name.erase(cut);
  return name;
}

Catalogue& process_catalogue() {
  static Catalogue catalogue;
  return catalogue;
}

}  // namespace

Catalogue Catalogue::parse(std::string_view bytes) {
  if (bytes.size() < 20) throw CatalogueError("not a message catalogue");
  Reader probe(bytes, false);
  std::uint32_t magic = probe.word(0);
  bool swapped;
  if (magic == kMagic) {
    swapped = false;
  } else if (magic == kMagicSwapped) {
    swapped = true;
  } else {
    throw CatalogueError("not a message catalogue");
  }
  Reader reader(bytes, swapped);
  std::uint32_t count = reader.word(8);
  std::uint32_t originals = reader.word(12);
  std::uint32_t translations = reader.word(16);
  if (count > bytes.size() / 8) throw CatalogueError("catalogue count beyond the file");
  Catalogue catalogue;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view msgid = reader.string_at(originals, i);
    std::string_view msgstr = reader.string_at(translations, i);
    // Plural entries hold NUL-separated forms; the singular comes first.
    msgid = msgid.substr(0, msgid.find('\0'));
    msgstr = msgstr.substr(0, msgstr.find('\0'));
    if (msgid.empty() || msgstr.empty()) continue;  // the header, untranslated entries
    catalogue.messages_.emplace(std::string(msgid), std::string(msgstr));
  }
  return catalogue;
}

Catalogue Catalogue::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw CatalogueError("cannot read message catalogue " + file.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return parse(bytes);
  } catch (const CatalogueError& e) {
    throw CatalogueError(file.string() + ": " + e.what());
  }
}

std::string Catalogue::gettext(std::string_view msgid) const {
  auto it = messages_.find(std::string(msgid));
  return it == messages_.end() ? std::string(msgid) : it->second;
}

std::optional<std::filesystem::path> find_catalogue(const std::filesystem::path& translations_dir,
                                                    std::string_view locale) {
  std::vector<std::string> candidates{std::string(locale)};
  std::size_t underscore = locale.find('_');
  if (underscore != std::string_view::npos) candidates.emplace_back(locale.substr(0, underscore));
  for (const auto& name : candidates) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      continue;
    }
    auto file = translations_dir / name / "LC_MESSAGES" / "messages.mo";
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

std::vector<std::string> environment_locales() {
  std::vector<std::string> out;
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  std::string language = env("LANGUAGE");
  std::stringstream list(language);
  for (std::string item; std::getline(list, item, ':');) {
    if (!item.empty()) out.push_back(strip_encoding(item));
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string value = env(name);
    if (!value.empty()) {
      out.push_back(strip_encoding(value));
      break;
    }
  }
  return out;
}

void install_catalogue(Catalogue catalogue) { process_catalogue() = std::move(catalogue); }

const Catalogue& installed_catalogue() { return process_catalogue(); }

std::string translate(std::string_view msgid) { return installed_catalogue().gettext(msgid); }

}  // namespace tillport
