/*
 * Builds the two content-security policies and completes one of them for a single page.
 * complete_csp works on a copy of the policy, sorts the page's hashes by kind and completes
 * script-src and then style-src; each step swaps placeholders in the page for nonces and appends
 * the same nonces to the directive. The header text is written last, once both directives are
 * complete, so page and header have to be sent together.
 */
#include "app_config/csp.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace olvarn::app_config {
namespace {

std::string dev_origin(std::string_view scheme) {
  return std::string(scheme) + "://" + std::string(kDevServerHost) + ":" + std::to_string(kDevServerPort);
}

// Replaces every occurrence of `placeholder` in `page` with its own fresh nonce; appends the
// nonces made to `nonces`.
tl::expected<void, std::string> replace_placeholders(Bytes& page, std::string_view placeholder,
                                                     std::vector<std::string>& nonces) {
  const auto* pat = reinterpret_cast<const std::uint8_t*>(placeholder.data());
  auto it = std::search(page.begin(), page.end(), pat, pat + placeholder.size());
  // A page without the placeholder is left as it is, without a copy being made.
  if (it == page.end()) return {};
  Bytes out;
  out.reserve(page.size());
  auto from = page.begin();
  while (it != page.end()) {
    auto nonce = make_nonce();
    if (!nonce) return tl::unexpected(std::move(nonce.error()));
    out.insert(out.end(), from, it);
    out.insert(out.end(), nonce->begin(), nonce->end());
    nonces.push_back(std::move(*nonce));
    // The search resumes behind the placeholder in the old page while output goes to a separate
    // buffer, so inserted nonces are never scanned. The page is replaced only after the last nonce
    // was made; a failure midway leaves it as this call found it.
    from = it + static_cast<std::ptrdiff_t>(placeholder.size());
    it = std::search(from, page.end(), pat, pat + placeholder.size());
  }
  out.insert(out.end(), from, page.end());
  page = std::move(out);
  return {};
}

tl::expected<void, std::string> complete_directive(Csp& policy, std::string_view directive, Bytes& page,
                                                   std::string_view placeholder,
                                                   const std::vector<std::string_view>& hashes) {
  const auto entry = policy.find(directive);
  // Without the directive there is nowhere to announce a nonce, so the page's placeholders stay
  // untouched too.
  if (entry == policy.end()) return {};
  std::vector<std::string> nonces;
  if (auto replaced = replace_placeholders(page, placeholder, nonces); !replaced) return replaced;
  if (nonces.empty() && hashes.empty()) return {};
  std::string& sources = entry->second;
  // Each addition brings its own leading space, so "'self'" grows to "'self' 'nonce-…'
  // 'sha256-…'". Browsers that support nonces and hashes ignore 'unsafe-inline' once a directive
  // lists either, so adding one to style-src also ends the general permission for inline styles.
  for (const auto& nonce : nonces) sources += " 'nonce-" + nonce + "'";
  for (const auto hash : hashes) {
    sources += ' ';
    sources += hash;
  }
  return {};
}

}  // namespace

Csp production_csp(std::string_view image_host) {
  return Csp{
      {"base-uri", "'self'"},
      {"connect-src", std::string(kIpcSources)},
      {"default-src", "'self'"},
      {"form-action", "'self'"},
      {"img-src", "'self' data: " + std::string(image_host)},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
}

Csp development_csp(std::string_view image_host) {
  return Csp{
      {"base-uri", "'self'"},
      {"connect-src", std::string(kIpcSources) + " " + dev_origin("http") + " " + dev_origin("ws")},
      {"default-src", "'self'"},
      {"img-src", "'self' data: " + std::string(image_host)},
      {"object-src", "'none'"},
      {"script-src", "'self' 'unsafe-inline'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
}

std::string csp_header(const Csp& policy) {
  std::string out;
  // The map iterates in name order, so equal policies give identical text, whatever order their
  // directives were added in.
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

tl::expected<std::string, std::string> make_nonce() {
  constexpr std::size_t kNonceBytes = 16;
  std::array<unsigned char, kNonceBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return tl::unexpected(std::string("The system's random generator failed to make a page nonce."));
  }
  // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups and 24
  // characters, plus one byte for the terminating zero that EVP_EncodeBlock writes. Its return
  // value leaves that zero out, so the string has 24 characters.
  std::array<unsigned char, 4 * ((kNonceBytes + 2) / 3) + 1> text{};
  const int n = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

tl::expected<std::string, std::string> complete_csp(const Csp& policy, Bytes& page,
                                                    std::span<const HashSource> hashes) {
  // The copy keeps the nonces of one response out of the next; the caller's policy stays reusable.
  Csp completed = policy;
  std::vector<std::string_view> script_hashes;
  std::vector<std::string_view> style_hashes;
  for (const HashSource& h : hashes) (h.kind == HashKind::Script ? script_hashes : style_hashes).push_back(h.text);
  if (auto r = complete_directive(completed, "script-src", page, kScriptNoncePlaceholder, script_hashes); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  if (auto r = complete_directive(completed, "style-src", page, kStyleNoncePlaceholder, style_hashes); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return csp_header(completed);
}

}  // namespace olvarn::app_config
