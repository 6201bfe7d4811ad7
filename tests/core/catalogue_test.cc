#include "core/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tillport {
namespace {

namespace fs = std::filesystem;

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tillport-catalogue-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Compiles `po` with msgfmt into <dir>/<locale>/LC_MESSAGES/messages.mo.
  fs::path compile(const std::string& locale, const std::string& po) {
    fs::path folder = dir_ / "translations" / locale / "LC_MESSAGES";
    fs::create_directories(folder);
    std::ofstream(folder / "messages.po") << po;
    std::string cmd =
        "msgfmt -o " + (folder / "messages.mo").string() + " " + (folder / "messages.po").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return folder / "messages.mo";
  }

  fs::path dir_;
};

const char* kFrench = R"(msgid ""
msgstr "Content-Type: text/plain; charset=UTF-8\n"

msgid "Port: "
msgstr "Port : "

msgid "<h4>Status</h4>\n<p>%s</p>"
msgstr "<h4>État</h4>\n<p>%s</p>"

msgid "untranslated"
msgstr ""
)";

TEST_F(CatalogueTest, ReadsCompiledCatalogues) {
  Catalogue catalogue = Catalogue::load(compile("fr", kFrench));
  EXPECT_EQ(catalogue.gettext("Port: "), "Port : ");
  EXPECT_EQ(catalogue.gettext("<h4>Status</h4>\n<p>%s</p>"), "<h4>État</h4>\n<p>%s</p>");
  EXPECT_EQ(catalogue.gettext("untranslated"), "untranslated");
  EXPECT_EQ(catalogue.gettext("never seen"), "never seen");
}

TEST_F(CatalogueTest, RejectsWhatIsNotACatalogue) {
  for (std::string bytes :
       {std::string(), std::string("hello world, not a catalogue"),
        std::string("\xde\x12\x04\x95\0\0\0\0\xff\xff\xff\x7f\0\0\0\0\0\0\0\0", 20)}) {
    EXPECT_THROW(Catalogue::parse(bytes), CatalogueError);
  }
  EXPECT_THROW(Catalogue::load(dir_ / "missing.mo"), CatalogueError);
}

TEST_F(CatalogueTest, FindsTheLocaleOrItsLanguage) {
  compile("fr", kFrench);
  compile("en_US", kFrench);
  const fs::path translations = dir_ / "translations";
  struct Case {
    std::string locale;
    std::string found;  // locale folder, or empty for none
  };
  const std::vector<Case> cases = {
      {"fr_FR", "fr"}, {"fr", "fr"}, {"en_US", "en_US"}, {"en_GB", ""},
      {"de_DE", ""},   {"", ""},     {"../fr", ""},
  };
  for (const auto& c : cases) {
    auto file = find_catalogue(translations, c.locale);
    if (c.found.empty()) {
      EXPECT_FALSE(file.has_value()) << c.locale;
    } else {
      ASSERT_TRUE(file.has_value()) << c.locale;
      EXPECT_EQ(file->parent_path().parent_path().filename(), c.found) << c.locale;
    }
  }
}

TEST(EnvironmentLocalesTest, FollowsGettextPrecedence) {
  ::setenv("LANGUAGE", "fr_CA:de", 1);
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "it_IT.UTF-8@euro", 1);
  ::setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(environment_locales(), (std::vector<std::string>{"fr_CA", "de", "it_IT"}));
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_MESSAGES");
  EXPECT_EQ(environment_locales(), (std::vector<std::string>{"en_US"}));
}

}  // namespace
}  // namespace tillport
