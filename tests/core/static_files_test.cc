// Files served from a folder over a real server: what is inside answers with
// its content type, and every way of naming something outside answers 404.
#include "core/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/http_app.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace tillport::http {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    const fs::path root = dir_.path();
    write_file(root / "static" / "site.css", "body {}");
    write_file(root / "static" / "images" / "icon.png", "PNG bytes");
    write_file(root / "secret.txt", "outside");
    write_file(root / "private" / "secret.txt", "outside too");
    fs::create_symlink("icon.png", root / "static" / "images" / "same-icon.png");
    fs::create_symlink("../secret.txt", root / "static" / "out-link.css");
    fs::create_symlink(root / "secret.txt", root / "static" / "absolute-link.css");
    fs::create_symlink("../private", root / "static" / "dir-link");
    fs::create_symlink("../site.css", root / "static" / "images" / "up-link.png");
    app_.prefix_route("/static/images/", {"GET"},
                      static_files(root / "static" / "images", "/static/images/"));
    app_.prefix_route("/static/", {"GET"}, static_files(root / "static", "/static/"));
    server_.emplace(app_);
  }

  test_support::HttpReply get(const std::string& target) {
    return test_support::http_request("127.0.0.1", server_->port(), "GET", target);
  }

  TempDir dir_;
  App app_;
  std::optional<test_support::RunningServer> server_;
};

TEST_F(StaticFilesTest, AnswersFilesInsideTheFolder) {
  const struct {
    const char* target;
    const char* body;
    const char* type;
  } cases[] = {
      {"/static/site.css", "body {}", "text/css; charset=utf-8"},
      {"/static/images/icon.png", "PNG bytes", "image/png"},
      {"/static/images/same-icon.png", "PNG bytes", "image/png"},  // a link inside
      {"/static/sit%65.css", "body {}", "text/css; charset=utf-8"},
      {"/static/site.css?v=2", "body {}", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = get(c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("Content-Type"), c.type);
  }
}

TEST_F(StaticFilesTest, EveryPathThatLeavesItsFolderIs404) {
  for (const char* target : {
           "/static/../secret.txt",
           "/static/%2e%2e/secret.txt",
           "/static/%2E%2E%2Fsecret.txt",
           "/static/.%2e/secret.txt",
           "/static/images/..%2f..%2fsecret.txt",
           "/static/images/../site.css",  // the image route's folder is images
           "/static/images/up-link.png",  // a link out of images into static
           "/static/out-link.css",        // a link out of static
           "/static/absolute-link.css",
           "/static/dir-link/secret.txt",  // a folder link out of static
           "/static//etc/passwd",
           "/static/%2fetc%2fpasswd",
           "/static/..%5csecret.txt",
           "/static/C:%5csecret.txt",
           "/static/./site.css",
           "/static/site.css%00.png",
           "/static/%zz",
           "/static/%2",
           "/static/",
           "/static/images",
           "/static/nothing.css",
       }) {
    const auto reply = get(target);
    EXPECT_EQ(reply.status, 404) << target << " gave " << reply.body;
    EXPECT_EQ(reply.body.find("outside"), std::string::npos) << target;
  }
}

TEST(ContentTypeTest, ByExtensionWithoutLetterCase) {
  const struct {
    const char* file;
    const char* type;
  } cases[] = {
      {"a.png", "image/png"},
      {"A.PNG", "image/png"},
      {"photo.JPeG", "image/jpeg"},
      {"site.css", "text/css; charset=utf-8"},
      {"page.html", "text/html; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.file), c.type) << c.file;
}

}  // namespace
}  // namespace tillport::http
