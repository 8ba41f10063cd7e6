// The page and its static files: no outside resources, the service worker, the manifest and
// the icons with their types.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace http_test
