/*
 * Finds the application windows of an X11 desktop and reads their process ids and icons over a
 * private Xlib connection. open connects, installs the error procedure, then interns the atoms and
 * reads the host name that the later checks use. top_level_windows gathers window ids and passes
 * each through State::qualifies, whose checks fetch properties with Property and leave the verdict
 * to small functions that see only the fetched value. State owns the connection and closes it when
 * it is destroyed.
 */
#include "listening/sources/x11_windows.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/encoding.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// For XESetError, an error procedure for one connection only. This internal header defines
// min and max as macros, so it comes after every C++ header.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace olvarn::listening::sources {

namespace {

// Window lists and types are short; icons may hold many sizes (in 32-bit units).
constexpr long kMaxListItems = 1L << 16;
// Lengths go to the server in 32-bit units, so this allows 4 MiB. A 256x256 image needs 65538
// units: width, height and 65536 pixels.
constexpr long kMaxIconItems = 1L << 20;
constexpr long kWmIconicState = 3;

// Every error of our connection (mostly a window that closed between two requests) makes the
// request report failure instead of reaching the process-wide handler, whose default ends the
// program and which the GUI toolkit owns.
int absorb_error(Display*, xError*, XExtCodes*, int* ret_code) {
  *ret_code = 0;
  // A nonzero result tells Xlib that the error has been dealt with, and the 0 in ret_code makes
  // the waiting request return as failed.
  return 1;
}

// One property value; freed with the X allocator.
class Property {
 public:
  Property() = default;
  // The destructor frees data_, so a copy would free the same block twice.
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  ~Property() {
    if (data_ != nullptr) XFree(data_);
  }

  // Use a fresh object for each read, as every caller here does: a second read would overwrite
  // data_ and leak the first block.
  bool read(Display* display, Window window, Atom name, Atom type, long length) {
    if (name == None) return false;
    int status = XGetWindowProperty(display, window, name, 0, length, False, type, &type_, &format_, &items_,
                                    &after_, &data_);
    // A property the window lacks comes back as Success with type None. One of a different type
    // than asked for passes this test but has no items, so callers still have to look at the
    // format and the count.
    return status == Success && type_ != None && data_ != nullptr;
  }

  [[nodiscard]] Atom type() const { return type_; }
  [[nodiscard]] int format() const { return format_; }
  [[nodiscard]] unsigned long items() const { return items_; }
  // Item `i` of a format-32 value, which Xlib hands out as C longs.
  [[nodiscard]] unsigned long item32(unsigned long i) const {
    unsigned long value = 0;
    // The caller must keep i below items() and have checked for format 32. The stride is a C long,
    // 8 bytes on 64-bit Linux, although the value has only 32 bits.
    std::memcpy(&value, data_ + i * sizeof(unsigned long), sizeof value);
    return value;
  }
  // The value read (none when the window has no such property).
  [[nodiscard]] WindowProperty value() const {
    if (data_ == nullptr || type_ == None) return {};
    // Sizes follow Xlib's memory layout and not the wire format: two format-32 items take 16 bytes
    // where long has 8.
    const std::size_t unit = format_ == 32 ? sizeof(long) : format_ == 16 ? sizeof(short) : 1;
    return {format_, {data_, static_cast<std::size_t>(items_) * unit}};
  }

 private:
  Atom type_ = None;
  int format_ = 0;
  unsigned long items_ = 0;
  unsigned long after_ = 0;
  unsigned char* data_ = nullptr;
};

// Indexes both kAtomNames and State::atoms, so the two orders must match. From kTypeNormal to the
// end the entries form the block that tool_like_types searches: normal first, dialog second, then
// only tool-like types.
enum AtomIndex : std::size_t {
  kClientList,
  kWmPid,
  kWmName,
  kWmWindowType,
  kWmIcon,
  kWmState,
  kTypeNormal,
  kTypeDialog,
  kTypeDesktop,
  kTypeDock,
  kTypeToolbar,
  kTypeMenu,
  kTypeUtility,
  kTypeSplash,
  kTypeDropdownMenu,
  kTypePopupMenu,
  kTypeTooltip,
  kTypeNotification,
  kTypeCombo,
  kTypeDnd,
  kAtomCount,
};

// A missing initialiser would compile and leave a null name at the end, so an enumerator added
// above needs its name added here at the same position.
constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "_NET_CLIENT_LIST",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_ICON",
    "WM_STATE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
};

}  // namespace

std::string host_part(std::string_view name) {
  // "Box.example" gives "box". Without a dot, find returns npos and the whole name is kept.
  return platform::ascii_lower(name.substr(0, name.find('.')));
}

std::optional<std::uint32_t> window_process(const WindowProperty& net_wm_pid) {
  // The count is tested first because item32 needs an item to read.
  if (net_wm_pid.format != 32 || net_wm_pid.count() < 1) return std::nullopt;
  const unsigned long value = net_wm_pid.item32(0);
  if (value == 0 || value > 0xFFFFFFFFUL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool minimized_state(const WindowProperty& wm_state) {
  return wm_state.format == 32 && wm_state.count() >= 1 && static_cast<long>(wm_state.item32(0)) == kWmIconicState;
}

bool title_text(const WindowProperty& name) { return name.format == 8 && name.count() > 0; }

// The first known type decides, whatever follows it. An unknown type followed by dock skips the
// first and finds dock at index 3, so the result is true; dialog followed by dock stops at index 1
// and gives false.
bool tool_like_types(const WindowProperty& net_wm_window_type, std::span<const unsigned long> known) {
  if (net_wm_window_type.format != 32) return false;
  for (std::size_t i = 0; i < net_wm_window_type.count(); ++i) {
    const auto type = std::find(known.begin(), known.end(), net_wm_window_type.item32(i));
    if (type == known.end()) continue;
    const auto index = type - known.begin();
    return index != 0 && index != 1;  // neither normal nor dialog
  }
  return false;
}

// Only the machine's name is shortened here, so host must already have gone through host_part:
// "Box.example" matches "box".
bool on_machine(const WindowProperty& wm_client_machine, std::string_view host) {
  if (wm_client_machine.format != 8 || wm_client_machine.count() == 0) return true;
  const std::string_view machine(reinterpret_cast<const char*>(wm_client_machine.bytes.data()),
                                 wm_client_machine.bytes.size());
  return host.empty() || host_part(machine) == host;
}

struct DesktopWindows::State {
  Display* display = nullptr;
  Window root = None;
  std::array<Atom, kAtomCount> atoms{};
  std::string host;  // this machine's name up to its first ".", lower case

  // The display is stored before anything else in open can fail, so its early returns also close
  // the connection here.
  ~State() {
    if (display != nullptr) XCloseDisplay(display);
  }

  // Whether the first window type the window names that we know is a tool-like one; windows
  // without a known type are ordinary windows.
  bool tool_like(Window window) const {
    Property types;
    if (!types.read(display, window, atoms[kWmWindowType], XA_ATOM, kMaxListItems)) return false;
    // The subspan starts at kTypeNormal, which puts normal at index 0 and dialog at index 1, as
    // tool_like_types expects.
    return tool_like_types(types.value(), std::span<const unsigned long>(atoms).subspan(kTypeNormal));
  }

  bool minimized(Window window) const {
    Property state;
    // The property WM_STATE has a type of the same name, hence the atom given twice. Its state is
    // the first item, so one unit is enough.
    return state.read(display, window, atoms[kWmState], atoms[kWmState], 1) && minimized_state(state.value());
  }

  bool has_title(Window window) const {
    Property name;
    // One unit fetches up to four bytes, enough to show that a title is not empty. Titles come in
    // several text encodings, so any type is accepted.
    if (name.read(display, window, atoms[kWmName], AnyPropertyType, 1) && title_text(name.value())) return true;
    Property legacy;
    return legacy.read(display, window, XA_WM_NAME, AnyPropertyType, 1) && title_text(legacy.value());
  }

  // A pid is only meaningful on the machine the client runs on.
  bool on_this_machine(Window window) const {
    Property machine;
    // 64 units are up to 256 bytes of name. A failed read counts as local.
    if (!machine.read(display, window, XA_WM_CLIENT_MACHINE, AnyPropertyType, 64)) return true;
    return on_machine(machine.value(), host);
  }

  std::optional<std::uint32_t> process_of(Window window) const {
    Property pid;
    if (!pid.read(display, window, atoms[kWmPid], XA_CARDINAL, 1)) return std::nullopt;
    return window_process(pid.value());
  }

  // Each check is a request of its own, and the window may close between two of them. tool_like
  // and on_this_machine take a failed read for an ordinary local window, so process_of, which
  // comes last, is what drops a window that vanished during those checks.
  std::optional<std::uint32_t> qualifies(Window window) const {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(display, window, &attrs) == 0 || attrs.override_redirect != 0) return std::nullopt;
    // A minimized window is commonly unmapped, so WM_STATE is what tells it from a window that is
    // merely hidden.
    if (attrs.map_state == IsUnmapped && !minimized(window)) return std::nullopt;
    Window owner = None;
    // A hint that is present but names None counts as having no owner.
    if (XGetTransientForHint(display, window, &owner) != 0 && owner != None) return std::nullopt;
    if (!has_title(window) || tool_like(window) || !on_this_machine(window)) return std::nullopt;
    return process_of(window);
  }
};

DesktopWindows::DesktopWindows(std::unique_ptr<State> state) : state_(std::move(state)) {}
DesktopWindows::~DesktopWindows() = default;

std::unique_ptr<DesktopWindows> DesktopWindows::open() {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(nullptr);
  if (state->display == nullptr) return nullptr;
  // Registers a client-side extension record only to obtain a number under which the error
  // procedure can be installed for this connection.
  XExtCodes* codes = XAddExtension(state->display);
  if (codes == nullptr) return nullptr;
  XESetError(state->display, codes->extension, &absorb_error);
  state->root = DefaultRootWindow(state->display);
  std::array<char*, kAtomCount> names{};
  for (std::size_t i = 0; i < kAtomCount; ++i) names[i] = const_cast<char*>(kAtomNames[i]);
  // False asks the server to create atoms it does not know, so a zero result means the request
  // failed and not that a name is new.
  if (XInternAtoms(state->display, names.data(), static_cast<int>(kAtomCount), False, state->atoms.data()) == 0) {
    return nullptr;
  }
  std::array<char, 256> host{};
  // The last byte stays zero even if the name is cut, so the text is terminated. On failure host
  // stays empty and on_machine accepts every window.
  if (gethostname(host.data(), host.size() - 1) == 0) state->host = host_part(host.data());
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<DesktopWindows>(new DesktopWindows(std::move(state)));
}

std::vector<DesktopWindow> DesktopWindows::top_level_windows() {
  Display* display = state_->display;
  std::vector<Window> candidates;
  Property clients;
  // A client list that exists but is empty is believed and gives no windows; the root's children
  // are asked for only when the list cannot be read as 32-bit items.
  if (clients.read(display, state_->root, state_->atoms[kClientList], XA_WINDOW, kMaxListItems) &&
      clients.format() == 32) {
    for (unsigned long i = 0; i < clients.items(); ++i) candidates.push_back(clients.item32(i));
  } else {
    Window root_return = None;
    Window parent_return = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, state_->root, &root_return, &parent_return, &children, &count) != 0) {
      candidates.assign(children, children + count);
    }
    if (children != nullptr) XFree(children);
  }
  std::vector<DesktopWindow> windows;
  for (const Window window : candidates) {
    if (const auto pid = state_->qualifies(window)) windows.push_back({window, *pid});
  }
  return windows;
}

std::optional<IconImage> DesktopWindows::icon(std::uint64_t window) {
  Property icon;
  if (!icon.read(state_->display, static_cast<Window>(window), state_->atoms[kWmIcon], XA_CARDINAL, kMaxIconItems) ||
      icon.format() != 32) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> cardinals(icon.items());
  // Narrowing drops the upper half that Xlib may fill by sign extension: 0xFFFFFFFFFF102030
  // becomes the pixel 0xFF102030.
  for (unsigned long i = 0; i < icon.items(); ++i) cardinals[i] = static_cast<std::uint32_t>(icon.item32(i));
  return pick_window_icon(cardinals);
}

}  // namespace olvarn::listening::sources
