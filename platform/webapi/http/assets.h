// The page's static files, built into the program from www/ (see embed.cmake).
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_ASSETS_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_ASSETS_H_

#include <string_view>

namespace wexo::http {

struct Asset {
  std::string_view path;         // "/index.html"
  std::string_view contentType;  // "text/html; charset=utf-8"
  std::string_view body;
  std::string_view etag;  // of the content, quotes included: its SHA-256's first 20 hex digits
};

// The asset served at `path` ("/" is "/index.html"), or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_ASSETS_H_
