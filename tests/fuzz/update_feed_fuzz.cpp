// The update feed and the signature files it points to: a release is offered only when its
// version is newer than the running one and its address parses; "newer" is never true both ways;
// a failure keeps its class and a detail; the minisign readers fail with sentences, and a signed
// version comes only from a "version:" token of the trusted comment.
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "updater/versions.hpp"
#include "updater/feed.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/encoding.hpp"

namespace {

using namespace olvarn::updater;

void check_signature_text(std::string_view base64) {
  auto signature = parse_signature(base64);
  if (!signature) {
    FUZZ_CHECK(olvarn::fuzz::is_sentence(signature.error()));
    return;
  }
  if (auto version = signed_version(*signature)) {
    FUZZ_CHECK(signature->trusted_comment.find("version:" + *version) != std::string::npos);
    FUZZ_CHECK(version->find_first_of(" \t\r\n") == std::string::npos);
  }
}

void check_key_text(std::string_view base64) {
  auto key = parse_public_key(base64);
  if (!key) FUZZ_CHECK(olvarn::fuzz::is_sentence(key.error()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] < 0xC0 ? 200 : 100U + data[1] * 2U);
  const auto pieces = olvarn::fuzz::split_messages(data + 2, size - 2);
  const std::string_view body = pieces[0];
  const std::string_view current = pieces.size() > 1 ? pieces[1] : std::string_view("1.5.0");

  const auto offer = read_update_feed(status, body, current, "linux", "x86_64");
  if (offer) {
    FUZZ_CHECK((status >= 200 && status <= 299) || !*offer);
    if (*offer) {
      const UpdateRelease& release = **offer;
      FUZZ_CHECK(is_newer_version(release.version, current) == std::optional<bool>(true));
      FUZZ_CHECK(!release.url.empty());
      check_signature_text(release.signature);
    }
  } else {
    FUZZ_CHECK(!offer.error().detail.empty());
    FUZZ_CHECK((offer.error().kind == UpdateCheckFailure::Server) == (status < 200 || status > 299));
  }

  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const auto ab = is_newer_version(pieces[i], pieces[i + 1]);
    const auto ba = is_newer_version(pieces[i + 1], pieces[i]);
    FUZZ_CHECK(ab.has_value() == ba.has_value());
    FUZZ_CHECK(!(ab == std::optional<bool>(true) && ba == std::optional<bool>(true)));
    FUZZ_CHECK(is_newer_version(pieces[i], pieces[i]) != std::optional<bool>(true));
  }

  // The signature readers see the text as given and, so that they meet whole files, the raw bytes
  // in base64.
  const std::span<const std::uint8_t> raw(data + 2, size - 2);
  const std::string encoded = olvarn::platform::base64_encode(raw);
  check_signature_text(body);
  check_signature_text(encoded);
  check_key_text(body);
  check_key_text(encoded);
  return 0;
}
