/*
 * Checks the application context that build_app_context assembles, and the version and updater-key
 * parsers beside it. The context tests build a fresh context each and compare it with literal
 * values or with the functions that supply its parts. The parser tests pair accepted input with
 * refused input and compare the whole error sentence, so a change of wording fails here too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "app_config/app_context.hpp"
#include "app_config/plugin_config.hpp"
#include "fixture.hpp"

namespace olvarn::app_config {
namespace {

TEST(AppContext, PackageIdentityAndBuildSettings) {
  const AppContext context = build_app_context(testing::fixture_set());
  const PackageInfo& package = context.package_info;
  EXPECT_EQ(package.name, "Olvarn");
  // The outer parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(package.version, (Version{1, 5, 0, "", ""}));
  EXPECT_EQ(package.version.to_string(), "1.5.0");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Olvarn desktop assistant workspace");
  EXPECT_EQ(package.package_name, "vyr");

  EXPECT_EQ(context.config.identity.product_name, "Olvarn");
  EXPECT_EQ(context.config.identity.identifier, "com.vyr.app");
  EXPECT_EQ(context.config.identity.version, "1.5.0");
  EXPECT_EQ(context.config.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(context.config.build.frontend_dist, "../web/dist");

  // Both policies are compared with what their functions return, so this shows that each one
  // reaches its own field, not what the policy says.
  EXPECT_EQ(context.config.security.csp, production_csp());
  EXPECT_EQ(context.config.security.dev_csp, development_csp());
  EXPECT_EQ(context.config.plugins, plugin_settings());
  EXPECT_TRUE(context.plugin_scripts.empty());
  EXPECT_FALSE(context.isolation);

  // The asset set was moved in whole.
  EXPECT_EQ(context.assets.size(), testing::fixture_files().size());
  // An equal count could still hide wrong contents, so one file is also compared byte for byte.
  EXPECT_EQ(context.assets.find("/index.html"), testing::fixture_files().at("/index.html"));
  // One allowed and one refused command together rule out a check that gives every command the
  // same answer.
  EXPECT_TRUE(context.access_control.check("plugin:window|close", "main", true).has_value());
  EXPECT_FALSE(context.access_control.check("plugin:window|hide", "main", true).has_value());

  const std::string commit(build_commit());
  // Forty lower-case hexadecimal digits are a full SHA-1 commit name; a shortened one or a
  // placeholder word fails.
  EXPECT_EQ(commit.size(), 40U);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(AppContext, TheMainWindow) {
  // An empty asset set is enough, since the window settings are expected to hold without any
  // files.
  const AppContext context = build_app_context(EmbeddedAssetSet());
  // This has to stop the test on failure, because front() on an empty list is undefined.
  ASSERT_EQ(context.config.windows.size(), 1U);
  const WindowConfig& w = context.config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Olvarn");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1200, 800));
  EXPECT_EQ(w.min_width, 300);
  EXPECT_EQ(w.min_height, 240);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_TRUE(w.focus && w.focusable && w.transparent);
  EXPECT_EQ(w.background_color, (Rgba{0, 0, 0, 0}));
  EXPECT_TRUE(w.maximized);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.decorations && w.shadow);
  EXPECT_FALSE(w.always_on_top || w.always_on_bottom || w.visible_on_all_workspaces || w.content_protected ||
               w.skip_taskbar);
  EXPECT_EQ(w.theme, Theme::Light);
  EXPECT_FALSE(w.drag_drop_enabled || w.devtools || w.use_https_scheme || w.zoom_hotkeys_enabled ||
               w.browser_extensions_enabled || w.incognito);
  EXPECT_TRUE(w.javascript_enabled && w.allow_link_preview && w.general_autofill_enabled);
  EXPECT_EQ(w.additional_browser_args,
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,HideCursorWhileTyping");
  EXPECT_FALSE(w.user_agent || w.proxy_url || w.data_directory || w.parent);
}

TEST(AppContext, DefaultIconIsTheBrandsAppIconAt32Pixels) {
  const WindowIcon icon = build_app_context(EmbeddedAssetSet()).default_window_icon;
  EXPECT_EQ(icon.width, 32U);
  EXPECT_EQ(icon.height, 32U);
  // 32 × 32 pixels of four bytes make 4096. The test stops here on another size, since the
  // indexing below relies on it.
  ASSERT_EQ(icon.rgba.size(), 4096U);
  // The pixels the brand build drew from the application icon's drawing.
  std::ifstream drawn(OLVARN_BRAND_WINDOW_ICON, std::ios::binary);
  // Stream-buffer iterators take the bytes raw, where formatted extraction would skip those that
  // look like white space. A file that cannot be opened gives an empty vector, and the comparison
  // fails.
  const std::vector<unsigned char> brand((std::istreambuf_iterator<char>(drawn)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::vector<unsigned char>(icon.rgba.begin(), icon.rgba.end()), brand);
  // Rows follow one another and alpha is the fourth byte of a pixel: (16, 16) is pixel 528, so its
  // alpha is at index 2115.
  const auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);      // rounded corner
  EXPECT_EQ(alpha(16, 16), 255);  // opaque mark
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    // Packs red, green and blue into one number and leaves alpha out, so pixels that differ only
    // in opacity count as one colour.
    colours.insert(static_cast<std::uint32_t>(icon.rgba[i] << 16U | icon.rgba[i + 1] << 8U | icon.rgba[i + 2]));
  }
  EXPECT_GT(colours.size(), 2U);
}

TEST(AppContext, PluginSettings) {
  const nlohmann::json expected = nlohmann::json::parse(R"({
    "deep-link": {"desktop": {"schemes": ["com.vyr.app"]}},
    "updater": {"pubkey": "KEY", "requireSignedVersion": true, "windows": {"installMode": "passive"}}
  })");
  // "KEY" is no well-formed key, so this also shows that plugin_settings passes its argument on
  // without checking it.
  EXPECT_EQ(plugin_settings("KEY"), expected);
  EXPECT_EQ(plugin_settings().at("updater").at("pubkey"), std::string(updater_pubkey()));
  // An empty built-in key is accepted here; one that is present must pass the same check as in
  // UpdaterPubkey.
  if (!updater_pubkey().empty()) {
    EXPECT_TRUE(validate_updater_pubkey(updater_pubkey()).has_value());
  }
}

TEST(Version, ParsesSemanticVersionsOnly) {
  EXPECT_EQ(parse_version("1.5.0").value(), (Version{1, 5, 0, "", ""}));
  EXPECT_EQ(parse_version("10.20.30-rc.1+build.7").value(), (Version{10, 20, 30, "rc.1", "build.7"}));
  // Build metadata may have leading zeros, while a numeric pre-release part may not: "1.5.0-01" is
  // among the refused texts below.
  EXPECT_EQ(parse_version("0.0.0+001").value().build, "001");
  // Each text breaks one rule, such as a missing or extra part, a leading zero, an empty suffix or
  // a stray character. The last has a major number too large for 64 bits.
  for (const std::string_view bad : {"", "1.5", "1.5.0.1", "01.5.0", "1.05.0", "1.5.0-", "1.5.0-01", "1.5.0+", "v1.5.0",
                                     "1.5.0 ", "1..0", "1.5.x", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(std::string(bad));
    const auto v = parse_version(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "The version \"" + std::string(bad) + "\" is not a semantic version.");
  }
}

// A well-formed key file: comment naming the id, key line with tag, id and key.
std::string make_pubkey(std::string tag = "Ed", std::string comment_id = "", std::size_t key_bytes = 32) {
  std::string id;
  // The id bytes run from 0x10 to 0x17; read as a little-endian number, the last byte comes first,
  // hence the default comment id.
  for (int i = 0; i < 8; ++i) id += static_cast<char>(0x10 + i);
  if (comment_id.empty()) comment_id = "1716151413121110";  // little-endian number of the id bytes
  // By default 2 + 8 + 32 = 42 bytes, which become 56 characters of base64.
  const std::string key_line = testing::base64(tag + id + std::string(key_bytes, '\x42'));
  const std::string file = "untrusted comment: minisign public key " + comment_id + "\n" + key_line + "\n";
  return testing::base64(file);
}

TEST(UpdaterPubkey, FormIsChecked) {
  const std::string good = make_pubkey();
  ASSERT_EQ(good.size(), 152U);
  EXPECT_TRUE(validate_updater_pubkey(good).has_value());

  const std::string prefix = "The update-signing public key ";
  // `why` is the end of the expected message, after the prefix shared by all cases.
  struct Case {
    std::string key;
    std::string why;
  };
  std::string bad_char = good;
  // The length stays 152 and only the alphabet is broken, so the length check cannot be what
  // refuses it.
  bad_char[10] = '-';
  const Case cases[] = {
      {"", "must be 152 characters of base64, not 0."},
      {good.substr(4), "must be 152 characters of base64, not 148."},
      {bad_char, "is not valid base64."},
      {make_pubkey("Ee"), "does not hold an Ed25519 minisign key."},
      {make_pubkey("Ed", "1716151413121111"), "names a key id in its comment that differs from the key's own."},
      {make_pubkey("Ed", "17161514131211zz"), "does not begin with an untrusted comment naming its key id."},
      {testing::base64(std::string(114, 'a')), "does not hold a minisign public-key file."},
  };
  // Apart from the first two, the cases keep the length of 152, so each gets past that check to a
  // later one; even the 114 letters encode to 152 characters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto result = validate_updater_pubkey(c.key);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), prefix + c.why);
  }
}

}  // namespace
}  // namespace olvarn::app_config
