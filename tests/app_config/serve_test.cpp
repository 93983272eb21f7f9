/*
 * Checks how a request path becomes a response: the path is normalised, looked up in the embedded
 * files, and led through a chain of fallbacks that ends at the start page. The content type found
 * for the file then decides whether a policy header goes along. Most tests run serve on the
 * fixture files; an empty asset set stands for the case where even the start page is absent. Path
 * normalisation and type detection are also tested on their own, without an asset set.
 */
#include <gtest/gtest.h>

#include "app_config/serve.hpp"
#include "fixture.hpp"

namespace olvarn::app_config {
namespace {

using testing::fixture_set;

// One request with the file it must end at, the content type sent, and whether a policy header is
// expected. In the table below policy is true exactly where the type is text/html.
struct ServeCase {
  std::string_view request;
  std::string_view resolved;
  std::string_view type;
  bool policy;
};

TEST(Serve, PathsResolveThroughTheFallbacksWithTheirTypes) {
  const EmbeddedAssetSet set = fixture_set();
  const Csp policy = production_csp();
  // The rows cover the fallbacks, then spellings that normalise to the same key (no leading slash,
  // a backslash, doubled slashes, a dot segment), then types. A missing script also falls back to
  // the start page, so it is answered with HTML and not with an error.
  const ServeCase cases[] = {
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/dashboard", "/index.html", "text/html", true},
      {"/session/3f2a", "/index.html", "text/html", true},
      {"/docs", "/docs/index.html", "text/html", true},
      {"/docs/", "/docs/index.html", "text/html", true},
      {"/assets/missing-XXXX1111.js", "/index.html", "text/html", true},
      {"/assets/app-Ab12Cd34.js", "/assets/app-Ab12Cd34.js", "text/javascript", false},
      {"assets/app-Ab12Cd34.js", "/assets/app-Ab12Cd34.js", "text/javascript", false},
      {"/assets\\app-Ab12Cd34.js", "/assets/app-Ab12Cd34.js", "text/javascript", false},
      {"//assets//./app-Ab12Cd34.js", "/assets/app-Ab12Cd34.js", "text/javascript", false},
      {"/assets/style-Zz99Yy88.css", "/assets/style-Zz99Yy88.css", "text/css", false},
      {"/brand/logo.png", "/brand/logo.png", "image/png", false},
      {"/assets/disguised.txt", "/assets/disguised.txt", "image/png", false},  // signature beats extension
      {"/assets/empty.txt", "/assets/empty.txt", "text/plain", false},
      {"/assets/de.svg", "/assets/de.svg", "image/svg+xml", false},
      {"/assets/font-latin-400.woff2", "/assets/font-latin-400.woff2", "application/font-woff", false},
      {"/assets/font-latin-400.woff", "/assets/font-latin-400.woff", "application/font-woff", false},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon", false},
      {"/assets/LICENSE", "/assets/LICENSE", "application/octet-stream", false},
      // No type of their own: served as HTML, so they carry the policy as well.
      {"/site.webmanifest", "/site.webmanifest", "text/html", true},
      {"/assets/README.md", "/assets/README.md", "text/html", true},
  };
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    const auto response = serve(set, policy, c.request);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->resolved_path, c.resolved);
    EXPECT_EQ(response->content_type, c.type);
    EXPECT_EQ(response->csp_header.has_value(), c.policy);
    if (response->csp_header) {
      // base-uri and connect-src come first because the header is ordered by directive name.
      EXPECT_TRUE(response->csp_header->starts_with("base-uri 'self'; connect-src ipc:;"));
    }
    // None of these files holds a nonce placeholder, so the body is the file itself.
    EXPECT_EQ(response->bytes, set.find(c.resolved).value());
  }
}

// The order tried is the path itself, the path with .html, its index.html, and last the start
// page. One line is reported per miss, so /dashboard gives three and /index, found at the second
// try, gives one.
TEST(Serve, EachFallbackIsReportedWithThePathNotFound) {
  const EmbeddedAssetSet set = fixture_set();
  const Csp policy = production_csp();
  struct Case {
    std::string_view request;
    std::vector<std::string> lines;
  };
  // An empty path goes straight to the start page and reports nothing, while "/" walks the chain:
  // "/" and "/.html" miss, and its own index.html is already the start page, which makes two
  // lines.
  const Case cases[] = {
      {"", {}},
      {"/index.html", {}},
      {"/index", {"asset /index not found, trying /index.html"}},
      {"/",
       {"asset / not found, trying /.html", "asset /.html not found, trying /index.html"}},
      {"/dashboard",
       {"asset /dashboard not found, trying /dashboard.html",
        "asset /dashboard.html not found, trying /dashboard/index.html",
        "asset /dashboard/index.html not found, trying /index.html"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    std::vector<std::string> lines;
    // The optional last argument receives each line as a view; the lambda copies it into a string
    // so it can be compared after the call.
    const auto response = serve(set, policy, c.request, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(lines, c.lines);
  }
}

// A default-constructed set holds no files, so the chain runs out. The error names the path that
// was asked for, not the last fallback tried.
TEST(Serve, WithoutAStartPageTheRequestFails) {
  const auto response = serve(EmbeddedAssetSet(), production_csp(), "/dashboard");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), "Nothing is embedded at /dashboard, and the embedded files hold no start page either.");
}

// Control bytes appear percent-encoded, so CR LF becomes %0D%0A and cannot break the line. Long
// paths are cut to 64 characters followed by an ellipsis: the slash and 63 x.
TEST(Serve, TheRefusalQuotesAShortPrintableStartOfThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a\r\nb\x7F\x01", "Nothing is embedded at /a%0D%0Ab%7F%01, and the embedded files hold no start page either."},
      {"/" + std::string(100, 'x'),
       "Nothing is embedded at /" + std::string(63, 'x') +
           "\u2026, and the embedded files hold no start page either."},
      {"/\u00e4" + std::string(70, 'y'),
       "Nothing is embedded at /\u00e4" + std::string(62, 'y') +
           "\u2026, and the embedded files hold no start page either."},
  };
  for (const auto& [request, refusal] : cases) {
    SCOPED_TRACE(request);
    const auto response = serve(EmbeddedAssetSet(), production_csp(), request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), refusal);
  }
}

// Backslashes become slashes, empty and "." segments are dropped, and the result starts with one
// slash and has no trailing one except for the root itself.
TEST(Serve, NormalisedKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"a\\b/c", "/a/b/c"},
      {"a//b///", "/a/b"},
      {"./a/./b", "/a/b"},
      {"a/../b", "/a/../b"},  // kept: only exact paths of the table ever match
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(normalize_asset_path(in), out);
  }
}

using namespace std::string_view_literals;

// Takes a view so that the sv literals below keep their zero bytes; a plain literal would be cut
// at the first one.
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A recognised signature beats the extension, except for .svg, which goes by its name. Without a
// signature the extension table decides; a name without an extension gives
// application/octet-stream and an unknown extension gives text/html.
TEST(ContentType, SignaturesFirstThenTheExtensionTable) {
  const Bytes png = bytes_of("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv);
  const Bytes webp = bytes_of("RIFF\x10\0\0\0WEBPVP8 "sv);
  // Starts with RIFF just like the WebP sample, so it shows that this prefix alone does not make
  // an image: the .txt row falls through to text/plain.
  const Bytes wave = bytes_of("RIFF\x10\0\0\0WAVEfmt "sv);
  const Bytes text = bytes_of("plain text");
  struct Case {
    std::string_view path;
    Bytes bytes;
    std::string_view type;
  };
  // Edge rows to keep: the dot in /v1.2/LICENSE belongs to a directory and is no extension, .PNG
  // is unknown because the table is case-sensitive, and an empty body still gets its type from the
  // name.
  const Case cases[] = {
      {"/a.png", png, "image/png"},
      {"/a.bin", png, "image/png"},
      {"/a.svg", png, "image/svg+xml"},  // never sniffed
      {"/a.webp", webp, "image/webp"},
      {"/a.txt", wave, "text/plain"},
      {"/a.woff2", bytes_of("wOF2\0\1\0\0"sv), "application/font-woff"},
      {"/a.woff", bytes_of("wOFF\0\1\0\0"sv), "application/font-woff"},
      {"/a.jpg", bytes_of("\xFF\xD8\xFF\xE0"sv), "image/jpeg"},
      {"/a.gif", bytes_of("GIF89a\1\0"sv), "image/gif"},
      {"/a.css", text, "text/css"},
      {"/a.less", text, "text/css"},
      {"/a.sass", text, "text/css"},
      {"/a.styl", text, "text/css"},
      {"/a.csv", text, "text/csv"},
      {"/a.html", text, "text/html"},
      {"/a.ico", text, "image/vnd.microsoft.icon"},
      {"/a.js", text, "text/javascript"},
      {"/a.mjs", text, "text/javascript"},
      {"/a.json", text, "application/json"},
      {"/a.jsonld", text, "application/ld+json"},
      {"/a.mp4", text, "video/mp4"},
      {"/a.rtf", text, "application/rtf"},
      {"/a.svg", text, "image/svg+xml"},
      {"/a.txt", text, "text/plain"},
      {"/a.bin", text, "application/octet-stream"},
      {"/LICENSE", text, "application/octet-stream"},
      {"/v1.2/LICENSE", text, "application/octet-stream"},
      {"/a.webmanifest", text, "text/html"},
      {"/a.md", text, "text/html"},
      {"/a.PNG", text, "text/html"},
      {"/a.txt", Bytes{}, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(content_type_for(c.path, c.bytes), c.type);
  }
}

}  // namespace
}  // namespace olvarn::app_config
