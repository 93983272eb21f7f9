// /etc/machine-id and the stored device secret: an identifier is read only as 16 to 64 visible
// ASCII characters without capitals; a secret only as the one text of exactly 32 bytes, which
// written again is that same text; and the device identifier made from either is "v1." and 43
// base64url characters.
#include "device/device_id.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/encoding.hpp"

namespace {

bool is_base64url(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void check_id(const std::optional<std::string>& id) {
  FUZZ_CHECK(id.has_value());
  FUZZ_CHECK(id->size() == 46 && id->starts_with("v1."));
  FUZZ_CHECK(is_base64url(std::string_view(*id).substr(3)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto machine = olvarn::device::read_machine_id(text)) {
    FUZZ_CHECK(machine->size() >= 16 && machine->size() <= 64);
    for (const char c : *machine) FUZZ_CHECK(c >= 0x21 && c <= 0x7E && !(c >= 'A' && c <= 'Z'));
    // The text itself, without the white space around it, in small letters.
    std::string written(text);
    for (char& c : written) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto at = written.find(*machine);
    FUZZ_CHECK(at != std::string::npos);
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (i < at || i >= at + machine->size()) FUZZ_CHECK(std::string_view(" \t\n\v\f\r").find(written[i]) != std::string_view::npos);
    }
    FUZZ_CHECK(olvarn::device::read_machine_id(*machine) == machine);
    check_id(olvarn::device::derive_device_id(*machine));
  }

  if (const auto secret = olvarn::device::read_device_secret(text)) {
    FUZZ_CHECK(secret->size() == 32);
    const std::string written = olvarn::platform::base64_encode(*secret, olvarn::platform::Base64::Url);
    FUZZ_CHECK(written.size() == 43);
    FUZZ_CHECK(text.find(written) != std::string_view::npos);  // one stored text per secret
    FUZZ_CHECK(olvarn::device::read_device_secret(written) == secret);
    check_id(olvarn::device::derive_device_id(std::string_view(reinterpret_cast<const char*>(secret->data()), 32)));
  }
  return 0;
}
