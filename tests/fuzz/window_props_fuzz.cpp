// Other X clients' window properties besides the icon, as Xlib hands them over (format-32 items
// widened to C longs with their sign): the process a window names is its _NET_WM_PID's first
// 32-bit item when that is 1 to 2^31 - 1; WM_STATE minimizes only as the iconic state; a title is
// format-8 text of at least one byte; the first known _NET_WM_WINDOW_TYPE decides whether a
// window is tool-like; WM_CLIENT_MACHINE is compared up to its first "." whatever the ASCII case;
// and the focus search's readers of _NET_WM_PID, _NET_WM_STATE and _NET_WM_WINDOW_TYPE.
//
// Input: parts cut at 0x1E, each one property (its first byte picks the format: absent, 8, 16 or
// 32 bits; the rest are the items, 32-bit ones little-endian), in the order _NET_WM_PID, WM_STATE,
// _NET_WM_NAME, _NET_WM_WINDOW_TYPE, _NET_WM_STATE, WM_CLIENT_MACHINE; then this machine's name.
#include "listening/sources/x11_windows.hpp"
#include "platform/x11/x11.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn;
using listening::sources::WindowProperty;

// The atoms, as small numbers so that the fuzzer meets them: the normal type, the dialog type,
// then every tool-like type; a state beside them.
constexpr std::array<unsigned long, 14> kTypes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr unsigned long kHidden = 15;

// One property built from one part, held in the form Xlib hands over, beside its 32-bit items
// as they were sent.
struct Built {
  int format = 0;
  std::vector<unsigned char> bytes;
  std::vector<std::uint32_t> sent32;
  std::string text;  // a format-8 value's bytes
  [[nodiscard]] WindowProperty view() const { return {format, {bytes.data(), bytes.size()}}; }
};

Built build(std::string_view part) {
  Built b;
  if (part.empty()) return b;
  constexpr std::array<int, 4> kFormats{0, 8, 16, 32};
  b.format = kFormats[static_cast<unsigned char>(part.front()) % 4];
  const std::string_view items = part.substr(1);
  if (b.format == 8) {
    b.bytes.assign(items.begin(), items.end());
    b.text = std::string(items);
  } else if (b.format == 16) {
    for (std::size_t at = 0; at + 2 <= items.size(); at += 2) {
      std::int16_t v = 0;
      std::memcpy(&v, items.data() + at, 2);
      const short widened = v;
      const auto* raw = reinterpret_cast<const unsigned char*>(&widened);
      b.bytes.insert(b.bytes.end(), raw, raw + sizeof widened);
    }
  } else if (b.format == 32) {
    for (std::size_t at = 0; at + 4 <= items.size(); at += 4) {
      std::uint32_t sent = 0;
      std::memcpy(&sent, items.data() + at, 4);
      b.sent32.push_back(sent);
      std::int32_t as_int = 0;
      std::memcpy(&as_int, &sent, 4);
      const long widened = as_int;  // Xlib reads 32-bit items as int and widens them to long
      const auto* raw = reinterpret_cast<const unsigned char*>(&widened);
      b.bytes.insert(b.bytes.end(), raw, raw + sizeof widened);
    }
  }
  return b;
}

std::string lower_until_dot(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '.') break;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> parts = fuzz::split_messages(data, size);
  parts.resize(std::max<std::size_t>(parts.size(), 7));
  const Built pid = build(parts[0]);
  const Built state = build(parts[1]);
  const Built name = build(parts[2]);
  const Built types = build(parts[3]);
  const Built net_state = build(parts[4]);
  const Built machine = build(parts[5]);
  const std::string_view this_machine = parts[6];

  // The items as the readers see them.
  for (const Built* p : {&pid, &state, &name, &types, &net_state, &machine}) {
    const std::size_t unit = p->format == 32 ? sizeof(long) : p->format == 16 ? sizeof(short) : 1;
    FUZZ_CHECK(p->view().count() == p->bytes.size() / unit);
    if (p->format != 32) continue;
    FUZZ_CHECK(p->view().count() == p->sent32.size());
    for (std::size_t i = 0; i < p->sent32.size(); ++i) {
      FUZZ_CHECK(static_cast<std::uint32_t>(p->view().item32(i)) == p->sent32[i]);
    }
  }

  // _NET_WM_PID.
  const bool has_pid = pid.format == 32 && !pid.sent32.empty();
  const std::uint32_t named = has_pid ? pid.sent32[0] : 0;
  const auto process = listening::sources::window_process(pid.view());
  if (has_pid && named != 0 && named <= 0x7FFFFFFFU) {
    FUZZ_CHECK(process == named);
  } else {
    FUZZ_CHECK(!process);
  }
  FUZZ_CHECK(platform::x11::names_process(pid.view(), static_cast<std::int32_t>(named)) == has_pid);
  FUZZ_CHECK(!platform::x11::names_process(pid.view(), static_cast<long>(static_cast<std::int32_t>(named)) + 1));

  // WM_STATE.
  FUZZ_CHECK(listening::sources::minimized_state(state.view()) ==
             (state.format == 32 && !state.sent32.empty() && state.sent32[0] == 3));

  // _NET_WM_NAME (or WM_NAME).
  FUZZ_CHECK(listening::sources::title_text(name.view()) == (name.format == 8 && !name.text.empty()));

  // _NET_WM_WINDOW_TYPE: the listing looks at the first known type, the focus search at all.
  std::optional<std::size_t> first_known;
  bool normal_or_dialog = false;
  for (const std::uint32_t t : types.sent32) {
    for (std::size_t k = 0; k < kTypes.size(); ++k) {
      if (t != kTypes[k]) continue;
      if (!first_known) first_known = k;
      normal_or_dialog = normal_or_dialog || k < 2;
    }
  }
  FUZZ_CHECK(listening::sources::tool_like_types(types.view(), kTypes) == (first_known && *first_known >= 2));
  FUZZ_CHECK(platform::x11::ordinary_window(types.view(), kTypes[0], kTypes[1]) ==
             (types.format != 32 || normal_or_dialog));

  // _NET_WM_STATE.
  bool hidden = false;
  for (const std::uint32_t s : net_state.sent32) hidden = hidden || s == kHidden;
  FUZZ_CHECK(platform::x11::holds_state(net_state.view(), kHidden) == hidden);

  // WM_CLIENT_MACHINE against this machine's name.
  const std::string host = listening::sources::host_part(this_machine);
  FUZZ_CHECK(host == lower_until_dot(this_machine));
  const bool names_machine = machine.format == 8 && !machine.text.empty();
  FUZZ_CHECK(listening::sources::on_machine(machine.view(), host) ==
             (!names_machine || host.empty() || lower_until_dot(machine.text) == host));
  // A window always runs on the machine it names.
  if (names_machine) {
    FUZZ_CHECK(listening::sources::on_machine(machine.view(), listening::sources::host_part(machine.text)));
  }
  return 0;
}
