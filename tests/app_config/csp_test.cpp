/*
 * Checks the content security policy from the fixed directive tables to the header sent with a
 * page. Policies are compared as maps, then serve is run on the fixture front end and its header
 * is split back into directives by the helpers below. Script hashes and nonces may extend
 * script-src and style-src, while the other directives must stay as the production policy has
 * them. The last test calls the completion step directly, with a policy that lacks script-src.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "app_config/csp.hpp"
#include "app_config/serve.hpp"
#include "fixture.hpp"

namespace olvarn::app_config {
namespace {

using testing::fixture_set;
using testing::text_of;

// The header split back into directive -> sources.
std::map<std::string, std::string> parse_header(const std::string& header) {
  // Cuts at each "; " and takes the text before the first space as the name. The last directive
  // has no separator, so end becomes the header size and start then lands past it, which ends the
  // loop: for "a b; c d" start goes 0, 5, 10.
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < header.size()) {
    auto end = header.find("; ", start);
    if (end == std::string::npos) end = header.size();
    const std::string directive = header.substr(start, end - start);
    const auto space = directive.find(' ');
    EXPECT_NE(space, std::string::npos) << directive;
    // A map would silently keep just one of two equal names, so a repeat is reported before the
    // assignment overwrites the first.
    EXPECT_FALSE(out.contains(directive.substr(0, space))) << "repeated " << directive;
    out[directive.substr(0, space)] = directive.substr(space + 1);
    start = end + 2;
  }
  return out;
}

// Keeps order and duplicates, so comparing the result with a vector also checks the order of the
// sources.
std::vector<std::string> split_sources(const std::string& sources) {
  std::vector<std::string> out;
  std::istringstream in(sources);
  for (std::string s; in >> s;) out.push_back(s);
  return out;
}

TEST(Csp, ProductionAndDevelopmentPolicies) {
  const std::string host(profile_image_host());
  EXPECT_TRUE(host.starts_with("https://"));
  const Csp production{
      {"base-uri", "'self'"},
      {"connect-src", "ipc:"},
      {"default-src", "'self'"},
      {"form-action", "'self'"},
      {"img-src", "'self' data: " + host},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  EXPECT_EQ(production_csp(), production);
  // Differs from production in three places: connect-src adds the local development server over
  // http and ws, script-src allows inline scripts, and form-action is absent.
  const Csp development{
      {"base-uri", "'self'"},
      {"connect-src", "ipc: http://localhost:1420 ws://localhost:1420"},
      {"default-src", "'self'"},
      {"img-src", "'self' data: " + host},
      {"object-src", "'none'"},
      {"script-src", "'self' 'unsafe-inline'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  EXPECT_EQ(development_csp(), development);
  EXPECT_FALSE(development_csp().contains("form-action"));

  // The header lists directives in name order, joined by "; " with nothing after the last one. A
  // fixed image host is passed in so that the whole string can be written out.
  EXPECT_EQ(csp_header(production_csp("https://*.example.org")),
            "base-uri 'self'; connect-src ipc:; default-src 'self'; form-action 'self'; "
            "img-src 'self' data: https://*.example.org; object-src 'none'; script-src 'self'; "
            "style-src 'self' 'unsafe-inline'");
}

TEST(Csp, StartPageGetsExactlyTheScriptHashesAndNoNonce) {
  const EmbeddedAssetSet set = fixture_set();
  const auto response = serve(set, production_csp(), "/index.html");
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->csp_header.has_value());
  EXPECT_EQ(response->csp_header->find("'nonce-"), std::string::npos);
  const auto directives = parse_header(*response->csp_header);

  // The hashes follow 'self' in the order in which the asset set returns them.
  std::vector<std::string> expected{"'self'"};
  for (const auto h : set.global_script_hashes()) expected.emplace_back(h);
  EXPECT_EQ(split_sources(directives.at("script-src")), expected);

  // Everything else is the production policy unchanged.
  auto rest = directives;
  // script-src was checked above, so it is taken out of both sides; what remains must match
  // exactly, which also catches an added directive.
  rest.erase("script-src");
  auto production = production_csp();
  production.erase("script-src");
  const std::map<std::string, std::string> unchanged(production.begin(), production.end());
  EXPECT_EQ(rest, unchanged);
  // The page itself goes out unchanged.
  EXPECT_EQ(response->bytes, set.find("/index.html").value());
}

// The paths are an empty one, the root, an unknown route and a missing script. Each ends at the
// start page, so each must carry the header that page gets when asked for directly.
TEST(Csp, FallbacksCarryThePolicyOfTheStartPage) {
  const EmbeddedAssetSet set = fixture_set();
  const auto direct = serve(set, production_csp(), "/index.html");
  for (const std::string_view path : {"", "/", "/dashboard", "/assets/missing-XXXX1111.js"}) {
    SCOPED_TRACE(std::string(path));
    const auto response = serve(set, production_csp(), path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->csp_header, direct->csp_header);
  }
}

TEST(Csp, NoncePlaceholdersGetFreshDistinctNoncesInEveryResponse) {
  const EmbeddedAssetSet set = fixture_set();
  const std::regex nonce_attr("nonce=\"([^\"]*)\"");
  // Lives outside the loop, so a nonce from the first response that returns in the second is
  // caught, as well as a repeat within one page.
  std::set<std::string> seen;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto response = serve(set, production_csp(), "/nonce.html");
    ASSERT_TRUE(response.has_value());
    const std::string body = text_of(response->bytes);
    EXPECT_EQ(body.find(kScriptNoncePlaceholder), std::string::npos);
    EXPECT_EQ(body.find(kStyleNoncePlaceholder), std::string::npos);

    std::vector<std::string> nonces;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), nonce_attr); it != std::sregex_iterator(); ++it) {
      nonces.push_back((*it)[1].str());
    }
    ASSERT_EQ(nonces.size(), 3U);  // two scripts, then one style element
    for (const auto& n : nonces) {
      // 22 base64 characters and two padding signs are the encoding of 16 bytes.
      EXPECT_TRUE(std::regex_match(n, std::regex("[A-Za-z0-9+/]{22}==")));
      EXPECT_TRUE(seen.insert(n).second) << "nonce used twice: " << n;
    }

    const auto directives = parse_header(response->csp_header.value());
    // Expected order in script-src: 'self', then the nonces in page order, then the hashes of this
    // page. The style nonce goes to style-src alone.
    std::vector<std::string> script{"'self'", "'nonce-" + nonces[0] + "'", "'nonce-" + nonces[1] + "'"};
    for (const HashSource& h : set.script_hashes("/nonce.html")) script.emplace_back(h.text);
    EXPECT_EQ(split_sources(directives.at("script-src")), script);
    EXPECT_EQ(directives.at("style-src"), "'self' 'unsafe-inline' 'nonce-" + nonces[2] + "'");

    // Apart from the nonces the page is the stored file.
    std::string restored = body;
    // Puts the placeholders back in page order. The nonces are distinct, so each find hits its own
    // place.
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string_view placeholder = i < 2 ? kScriptNoncePlaceholder : kStyleNoncePlaceholder;
      restored.replace(restored.find(nonces[i]), nonces[i].size(), placeholder);
    }
    EXPECT_EQ(restored, text_of(set.find("/nonce.html").value()));
  }
}

TEST(Csp, CompletionTouchesOnlyDirectivesThePolicyHas) {
  const std::string page = "<script nonce=\"" + std::string(kScriptNoncePlaceholder) + "\"></script>";
  Bytes bytes(page.begin(), page.end());
  Csp policy = production_csp();
  policy.erase("script-src");
  // One hash of each kind: with script-src gone the script hash must vanish rather than create the
  // directive, while the style hash is still appended to style-src.
  const HashSource hashes[] = {{"'sha256-AAAA'", HashKind::Script}, {"'sha256-BBBB'", HashKind::Style}};
  // complete_csp works on the page bytes in place, which is why a mutable copy is passed and
  // compared with the page afterwards.
  const auto header = complete_csp(policy, bytes, hashes);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(text_of(bytes), page);  // no script-src: the placeholder stays
  const auto directives = parse_header(*header);
  EXPECT_FALSE(directives.contains("script-src"));
  EXPECT_EQ(directives.at("style-src"), "'self' 'unsafe-inline' 'sha256-BBBB'");
}

}  // namespace
}  // namespace olvarn::app_config
