/*
 * Checks the handler that serves the web pages built into the program against the page files on
 * disk. readSource supplies the expected bytes of a page, and get turns a target string into a
 * parsed Request and runs the handler on it directly, with no server or socket. One test compares
 * the embedded table with the files, one walks a list of targets that must be served or refused,
 * and one covers the redirect away from /index.html.
 */
#include "signage/http/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "signage/http/web_files.h"

namespace signage::http {
namespace {

// Climbs from this file through unit and tests to the project root, so the path holds only while
// the file stays two folders deep.
const std::filesystem::path kWebDir =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "web";

// The served form of a page file: the HTML and CSS as they are in web/, the
// two scripts as the build joined them from web/src/ into web/ of the build
// folder, where the tests run.
std::string readSource(const std::string& name) {
  std::filesystem::path path = kWebDir / name;
  if (!std::filesystem::exists(path)) path = std::filesystem::path("web") / name;
  // Binary mode keeps line ends as they are, which a byte-for-byte comparison needs. A file that
  // cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fills path, raw_path and query from parseTarget. A target that fails to parse marks the test as
// failed, but the handler still runs, with those three left at their defaults.
Response get(const Handler& handler, std::string target, std::string method = "GET") {
  Request req;
  req.method = std::move(method);
  req.target = target;
  Result<Target> t = parseTarget(target);
  EXPECT_TRUE(t.has_value()) << target;
  if (t) {
    req.path = t->path;
    req.raw_path = t->raw_path;
    req.query = t->query;
  }
  return handler(req);
}

TEST(AssetsTest, EmbedsExactlyTheSixPagesByteForByte) {
  std::set<std::string> names;
  for (const web::EmbeddedFile& file : web::embeddedFiles()) {
    SCOPED_TRACE(std::string(file.name));
    names.emplace(file.name);
    const std::string source = readSource(std::string(file.name));
    // Stops here, since an unreadable source would otherwise compare equal to an embedded file
    // that is empty too.
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(file.content, source);
  }
  EXPECT_EQ(names, (std::set<std::string>{"index.html", "admin.css", "admin.js", "display.html",
                                          "display.css", "display.js"}));
}

TEST(AssetsTest, ServesPagesByPath) {
  const Handler handler = assetHandler();
  struct Case {
    const char* target;
    const char* file;  // nullptr: 404
    const char* type;
  };
  // The match is on the whole decoded path, with case: "/display%2Ejs" is found, while a trailing
  // slash, a doubled slash or a dot segment gives 404 and is not tidied into a page name.
  const Case kCases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/?anything=1", "index.html", "text/html; charset=utf-8"},
      {"/admin.css", "admin.css", "text/css; charset=utf-8"},
      {"/admin.js", "admin.js", "text/javascript; charset=utf-8"},
      {"/display.html", "display.html", "text/html; charset=utf-8"},
      {"/display.html?preview=1", "display.html", "text/html; charset=utf-8"},
      {"/display.css", "display.css", "text/css; charset=utf-8"},
      {"/display.js?v=2", "display.js", "text/javascript; charset=utf-8"},
      {"/display%2Ejs", "display.js", "text/javascript; charset=utf-8"},  // decoded path
      {"/healthz", nullptr, nullptr},
      {"/api/state", nullptr, nullptr},
      {"/admin.css/", nullptr, nullptr},
      {"//admin.css", nullptr, nullptr},
      {"/./admin.css", nullptr, nullptr},
      {"/web/admin.css", nullptr, nullptr},
      {"/../web/admin.css", nullptr, nullptr},
      {"/ADMIN.CSS", nullptr, nullptr},
      {"/index.htm", nullptr, nullptr},
      {"/favicon.ico", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    const Response r = get(handler, c.target);
    if (c.file == nullptr) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, "404 page not found");
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(r.body, readSource(c.file));
  }
}

// The relative "./" resolves against /index.html to the folder that holds it, so the redirect
// names no host or prefix.
TEST(AssetsTest, RedirectsIndexHtmlToTheDirectory) {
  const Handler handler = assetHandler();
  const Response plain = get(handler, "/index.html");
  EXPECT_EQ(plain.status, 301);
  EXPECT_EQ(plain.headers.Get("Location"), "./");
  EXPECT_TRUE(plain.body.empty());

  // The redirect keeps the query, so "?preview=1"-style state is not lost.
  EXPECT_EQ(get(handler, "/index.html?x=1").headers.Get("Location"), "./?x=1");
}

}  // namespace
}  // namespace signage::http
