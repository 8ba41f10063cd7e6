// The page and its static files: no outside resources, the service worker, the manifest and
// the icons with their types, the modules preloaded, and answers of 304 to a current copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "echo_host_fixture.h"

namespace http_test {
namespace {

TEST_F(HttpTest, ThePageIsServedWithoutOutsideResources) {
  const Answer page = Send(bhttp::verb::get, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.headers.at("content-type"), ::testing::StartsWith("text/html"));
  EXPECT_THAT(page.headers.at("content-security-policy"), ::testing::HasSubstr("default-src 'none'"));
  EXPECT_THAT(page.body, ::testing::Not(::testing::ContainsRegex("(src|href)=\"(https?:)?//")));
  EXPECT_EQ(Send(bhttp::verb::get, "/app.js").status, 200);
  EXPECT_EQ(Send(bhttp::verb::get, "/nope").status, 404);
  EXPECT_EQ(Send(bhttp::verb::get, "/webapi/entry").status, 405);
  EXPECT_EQ(Send(bhttp::verb::get, "/webapi/login").status, 405);
}

// What makes the page an installable app with a service worker, in its types; the icons
// whole, bytes after a NUL included.
TEST_F(HttpTest, TheServiceWorkerManifestAndIconsAreServedWithTheirTypes) {
  const Answer worker = Send(bhttp::verb::get, "/sw.js");
  EXPECT_EQ(worker.status, 200);
  EXPECT_THAT(worker.headers.at("content-type"), ::testing::StartsWith("text/javascript"));
  EXPECT_THAT(worker.body, ::testing::HasSubstr("showNotification"));
  const Answer manifest = Send(bhttp::verb::get, "/manifest.webmanifest");
  EXPECT_THAT(manifest.headers.at("content-type"), ::testing::StartsWith("application/manifest+json"));
  EXPECT_EQ(manifest.json["start_url"], "/");
  EXPECT_EQ(manifest.json["display"], "standalone");
  EXPECT_THAT(Send(bhttp::verb::get, "/").headers.at("content-security-policy"),
              ::testing::AllOf(::testing::HasSubstr("manifest-src 'self'"),
                               ::testing::HasSubstr("worker-src 'self'")));
  for (const char* side : {"192", "512"}) {
    const Answer icon = Send(bhttp::verb::get, std::string("/icon-") + side + ".png");
    EXPECT_EQ(icon.status, 200) << side;
    EXPECT_EQ(icon.headers.at("content-type"), "image/png");
    ASSERT_GT(icon.body.size(), 57u) << side;
    EXPECT_EQ(icon.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(icon.body.substr(icon.body.size() - 8), std::string("IEND\xae\x42\x60\x82"));
    // The width in the header.
    const unsigned width = static_cast<unsigned char>(icon.body[18]) * 256u +
                           static_cast<unsigned char>(icon.body[19]);
    EXPECT_EQ(std::to_string(width), side);
  }
}

// Every module of the page's is named by a preload of index.html, so that the browser fetches
// them at once; the service worker and app.js itself are no imports.
TEST_F(HttpTest, ThePagePreloadsEveryModuleItImports) {
  const std::string page = Send(bhttp::verb::get, "/").body;
  std::set<std::string> preloaded;
  const std::regex preload("<link rel=\"modulepreload\" href=\"/([a-z_]+\\.js)\">");
  for (std::sregex_iterator it(page.begin(), page.end(), preload), end; it != end; ++it) {
    preloaded.insert((*it)[1]);
  }
  // The modules reached from app.js, import by import.
  std::set<std::string> imported;
  std::vector<std::string> open = {"app.js"};
  const std::regex import("(from|import) '\\./([a-z_]+\\.js)'");
  while (!open.empty()) {
    const std::string name = open.back();
    open.pop_back();
    const Answer module = Send(bhttp::verb::get, "/" + name);
    ASSERT_EQ(module.status, 200) << name;
    for (std::sregex_iterator it(module.body.begin(), module.body.end(), import), end; it != end;
         ++it) {
      if (imported.insert((*it)[2]).second) open.push_back((*it)[2]);
    }
  }
  EXPECT_GE(imported.size(), 10u);
  EXPECT_EQ(preloaded, imported);
}

// A file is revalidated and answered 304, with its tag and no body, while the client's copy
// is current; a tag of another file's, or of an older copy, gets the file.
TEST_F(HttpTest, APageFileThatTheClientHoldsIsAnswered304) {
  const Answer script = Send(bhttp::verb::get, "/app.js");
  ASSERT_EQ(script.status, 200);
  const std::string tag = script.headers.at("etag");
  EXPECT_THAT(tag, ::testing::MatchesRegex("\"[0-9a-f]{20}\""));
  EXPECT_EQ(script.headers.at("cache-control"), "no-cache");
  EXPECT_NE(Send(bhttp::verb::get, "/shared.js").headers.at("etag"), tag);
  EXPECT_EQ(Send(bhttp::verb::get, "/").headers.at("etag"),
            Send(bhttp::verb::get, "/index.html").headers.at("etag"));

  const struct {
    std::string ifNoneMatch;
    int status;
  } cases[] = {
      {tag, 304},
      {"W/" + tag, 304},
      {"\"0123\", " + tag, 304},
      {"\"0123\",W/" + tag + " ", 304},
      {"*", 304},
      {"\"0123\"", 200},
      {tag.substr(1, tag.size() - 2), 200},  // the tag without its quotes
      {"", 200},
  };
  for (const auto& c : cases) {
    const Answer answer =
        Send(bhttp::verb::get, "/app.js", "", "", {{"If-None-Match", c.ifNoneMatch}});
    EXPECT_EQ(answer.status, c.status) << c.ifNoneMatch;
    EXPECT_EQ(answer.headers.at("etag"), tag) << c.ifNoneMatch;
    if (c.status == 304) {
      EXPECT_TRUE(answer.body.empty()) << c.ifNoneMatch;
    } else {
      EXPECT_EQ(answer.body, script.body) << c.ifNoneMatch;
    }
  }
  // The icon's bytes are tagged as the text files are.
  const Answer icon = Send(bhttp::verb::get, "/icon-192.png");
  EXPECT_EQ(
      Send(bhttp::verb::get, "/icon-192.png", "", "", {{"If-None-Match", icon.headers.at("etag")}})
          .status,
      304);
}

}  // namespace
}  // namespace http_test
