/*
 * Talks to the X server over private connections. Each free function that needs the server opens a
 * Connection for its own call and closes it on return, while GlobalKeys keeps one open and lets a
 * single event thread use it. X reports errors asynchronously, so absorb_error files them per
 * Display, and code that cares about a request forces a round trip before looking. The public
 * GlobalKeys methods pass closures through Impl::run and block for the answer, so the grab tables
 * need no lock of their own.
 */
#include "platform/x11/x11.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>
// For XESetError, an error procedure for one connection only. This internal header defines
// min and max as macros, so it comes after every C++ header.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace olvarn::platform::x11 {
namespace {

// The last error code seen on each of our connections, read after XSync.
std::mutex g_error_mutex;
// Shared by connections on different threads, so g_error_mutex must be held around each use. A
// missing entry means that no error is pending.
std::map<Display*, int>& last_errors() {
  static std::map<Display*, int> errors;
  return errors;
}

// Xlib calls this while it waits for a reply. The nonzero return marks the error as handled, which
// keeps it from the process-wide handler, and the zero in ret_code makes the waiting call report
// failure.
int absorb_error(Display* display, xError* error, XExtCodes*, int* ret_code) {
  *ret_code = 0;
  std::lock_guard lock(g_error_mutex);
  last_errors()[display] = error->errorCode;
  return 1;
}

// One connection whose errors stay with it.
class Connection {
 public:
  Connection() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    // This registers nothing with the server. It only yields a local extension number, which
    // XESetError needs to hang an error procedure on this one connection.
    XExtCodes* codes = XAddExtension(display_);
    if (!codes) {
      XCloseDisplay(display_);
      display_ = nullptr;
      return;
    }
    XESetError(display_, codes->extension, &absorb_error);
  }
  ~Connection() {
    if (!display_) return;
    {
      // The map is keyed by address, and a later display may be allocated at the same one, so the
      // entry must not outlive this connection.
      std::lock_guard lock(g_error_mutex);
      last_errors().erase(display_);
    }
    XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] Display* get() const { return display_; }
  // Waits for the server and answers the first error since the last call (0 for none).
  int sync_error() {
    // The round trip comes before the lock: absorb_error runs inside XSync and takes the same
    // mutex, which is not recursive.
    XSync(display_, False);
    std::lock_guard lock(g_error_mutex);
    auto it = last_errors().find(display_);
    if (it == last_errors().end()) return 0;
    const int code = it->second;
    // Taking the entry out lets the next call start from zero. register_key relies on this to
    // discard old errors before it grabs.
    last_errors().erase(it);
    return code;
  }

 private:
  Display* display_ = nullptr;
};

// Owns the buffer Xlib allocates and frees it on destruction. Each object serves one read, because
// read() overwrites the pointer without freeing the previous buffer; titled() therefore uses a
// second object for its fallback.
struct Property {
  unsigned char* data = nullptr;
  unsigned long items = 0;
  int format = 0;
  Atom type = None;
  Property() = default;
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  ~Property() {
    if (data) XFree(data);
  }
  // True means that the property exists, not that it has items: when its type differs from `want`,
  // Xlib still reports success with zero items, so callers check the count as well. `length` is in
  // 32-bit units, so the default reads at most 262144 bytes of property data and ignores the rest.
  bool read(Display* d, Window w, Atom name, Atom want, long length = 1L << 16) {
    unsigned long after = 0;
    return XGetWindowProperty(d, w, name, 0, length, False, want, &type, &format, &items, &after, &data) == Success &&
           type != None && data != nullptr;
  }
  // Valid only for format 32 and `i` below `items`; neither is checked here. The stride is the
  // size of a long, not four bytes, because that is how Xlib lays out such items.
  [[nodiscard]] unsigned long item32(unsigned long i) const {
    unsigned long v = 0;
    std::memcpy(&v, data + i * sizeof(unsigned long), sizeof v);
    return v;
  }
  // The value read (none when the window has no such property).
  [[nodiscard]] WindowProperty value() const {
    if (data == nullptr || type == None) return {};
    // Turns the item count into the size in memory, which WindowProperty::count() divides back.
    // With 8-byte longs, 3 items of format 32 span 24 bytes and count as 3 again. The result is a
    // view into this object's buffer and must not outlive it.
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    return {format, {data, static_cast<std::size_t>(items) * unit}};
  }
};

bool ordinary(Display* d, Window w, Atom window_type, Atom normal, Atom dialog) {
  Property types;
  if (!types.read(d, w, window_type, XA_ATOM)) return true;  // untyped: normal
  return ordinary_window(types.value(), normal, dialog);
}

// Prefers the UTF-8 title and falls back to the older WM_NAME in whatever encoding it has. A title
// that is present but empty does not count.
bool titled(Display* d, Window w, Atom net_name, Atom utf8) {
  Property name;
  if (name.read(d, w, net_name, utf8) && name.items > 0) return true;
  Property legacy;
  return legacy.read(d, w, XA_WM_NAME, AnyPropertyType) && legacy.items > 0;
}

// A grab through shared memory (MIT-SHM), which spares the copy through the connection; none
// when the server is remote or lacks the extension.
class SharedImage {
 public:
  // Each early return leaves `attached_` false, so grab() answers null and the caller can take the
  // slower path. The destructor undoes just the steps that were reached.
  SharedImage(Display* d, const ScreenRect& rect) : display_(d) {
    if (!XShmQueryExtension(d)) return;
    const int screen = DefaultScreen(d);
    image_ = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                             nullptr, &info_, static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height));
    if (!image_) return;
    // Sized from the stride Xlib chose, since a row may be padded beyond width times bytes per
    // pixel.
    info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height),
                         IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    // Our own attachment must come before the removal mark below; a marked segment with nobody
    // attached would vanish at once. Linux still lets the server attach to a marked segment by its
    // id.
    void* at = shmat(info_.shmid, nullptr, 0);
    // Marked for removal at once: it goes when both sides have detached.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    // shmat signals failure with -1, not null. `shmaddr` is still null here, which tells the
    // destructor that there is nothing to detach.
    if (at == reinterpret_cast<void*>(-1)) return;
    info_.shmaddr = image_->data = static_cast<char*>(at);
    info_.readOnly = False;
    // A nonzero result only says that the request was issued. A server that cannot reach the
    // segment, such as a remote one, answers with an error later, hence the round trip.
    attached_ = XShmAttach(d, &info_) != 0 && sync_ok();
  }
  ~SharedImage() {
    if (attached_) XShmDetach(display_, &info_);
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (image_) {
      // The pixels belong to the shared segment, detached just above, so the image must not try to
      // free them.
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  // Only x and y are taken from `rect`; the size was fixed by the constructor, so both must be
  // given the same rectangle. The returned image stays owned by this object.
  XImage* grab(Window root, const ScreenRect& rect) {
    if (!attached_) return nullptr;
    if (!XShmGetImage(display_, root, image_, rect.x, rect.y, AllPlanes) || !sync_ok()) return nullptr;
    return image_;
  }
  [[nodiscard]] XImage* image() const { return image_; }

 private:
  bool sync_ok() {
    XSync(display_, False);
    std::lock_guard lock(g_error_mutex);
    // erase() returns how many entries it removed, so zero means no error, and a pending one is
    // cleared in the same step.
    return last_errors().erase(display_) == 0;
  }

  Display* display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

}  // namespace

// A window without the property yields false, so find_focus_target does not mistake it for one of
// our own and keeps it as a candidate.
bool names_process(const WindowProperty& net_wm_pid, long pid) {
  return net_wm_pid.format == 32 && net_wm_pid.count() > 0 && static_cast<long>(net_wm_pid.item32(0)) == pid;
}

bool holds_state(const WindowProperty& net_wm_state, unsigned long state) {
  if (net_wm_state.format != 32) return false;
  for (std::size_t i = 0; i < net_wm_state.count(); ++i) {
    if (net_wm_state.item32(i) == state) return true;
  }
  return false;
}

bool ordinary_window(const WindowProperty& net_wm_window_type, unsigned long normal, unsigned long dialog) {
  if (net_wm_window_type.format != 32) return true;  // untyped: normal
  // One matching entry anywhere in the list is enough. A list that is present but names neither
  // type, or is empty, makes the window not ordinary.
  for (std::size_t i = 0; i < net_wm_window_type.count(); ++i) {
    const unsigned long type = net_wm_window_type.item32(i);
    if (type == normal || type == dialog) return true;
  }
  return false;
}

// Windows can disappear between reading the list and querying them. The attribute query then fails
// and the search moves on to the next window.
std::optional<std::uint64_t> find_focus_target(int own_pid) {
  Connection c;
  Display* d = c.get();
  if (!d) return std::nullopt;
  const Window root = DefaultRootWindow(d);
  const Atom stacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom state_atom = XInternAtom(d, "_NET_WM_STATE", False);
  const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  const Atom window_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom normal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  const Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Property list;
  if (!list.read(d, root, stacking, XA_WINDOW) || list.format != 32) return std::nullopt;
  // Bottom to top: walk from the end.
  for (unsigned long i = list.items; i-- > 0;) {
    const Window w = list.item32(i);
    Property pid;
    if (pid.read(d, w, pid_atom, XA_CARDINAL) && names_process(pid.value(), own_pid)) continue;
    XWindowAttributes attrs{};
    // IsViewable requires the window and all its ancestors to be mapped, so a client inside an
    // unmapped frame is skipped too.
    if (XGetWindowAttributes(d, w, &attrs) == 0 || attrs.map_state != IsViewable) continue;
    Property states;
    if (states.read(d, w, state_atom, XA_ATOM) && holds_state(states.value(), hidden)) continue;
    Window owner = None;
    if (XGetTransientForHint(d, w, &owner) != 0 && owner != None) continue;
    if (!titled(d, w, net_name, utf8) || !ordinary(d, w, window_type, normal, dialog)) continue;
    return static_cast<std::uint64_t>(w);
  }
  return std::nullopt;
}

bool activate_window(std::uint64_t window) {
  Connection c;
  Display* d = c.get();
  if (!d) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window);
  event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager-like source: the window manager obeys
  event.xclient.data.l[1] = CurrentTime;
  // Sent to the root with the substructure masks because that is where a window manager listens
  // for such requests; the window itself is only named in the message.
  const Status sent = XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
                                 &event);
  // The round trip pushes the buffered event out and collects a refusal by the server. True means
  // that the request was delivered, not that the window manager has acted on it.
  return sent != 0 && c.sync_error() == 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// The ancestor of `window` below the root (the window manager's frame, or the window itself); none
// when the window is gone. Asks for the structure events of each window on the way up first, so
// that no change after the answer goes unseen.
std::optional<Window> top_of(Display* d, Window window) {
  constexpr int kMaxDepth = 16;  // frames nest a few windows deep; a deeper chain is not a frame
  const Window root = DefaultRootWindow(d);
  Window at = window;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    XSelectInput(d, at, StructureNotifyMask);
    Window tree_root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    const Status listed = XQueryTree(d, at, &tree_root, &parent, &children, &count);
    // The child list is not needed, but Xlib allocates it and the caller must free it, also on the
    // way out.
    if (children) XFree(children);
    if (listed == 0) return std::nullopt;
    // For a client inside a frame, the first pass moves from the client to the frame, and the
    // second finds the root as parent and returns the frame. An unframed window is returned on the
    // first pass.
    if (parent == root || parent == None) return at;
    at = parent;
  }
  return at;
}

// A window that is gone counts as not viewable, which ends wait_off_screen but keeps
// wait_on_screen waiting.
bool viewable(Display* d, Window window) {
  XWindowAttributes attrs{};
  return XGetWindowAttributes(d, window, &attrs) != 0 && attrs.map_state == IsViewable;
}

// Asks `settled` again after each batch of events the connection receives, until it answers true
// (true) or the deadline passes (false).
template <class F>
bool wait_until_settled(Display* d, Clock::time_point deadline, F&& settled) {
  // The condition is tested before any waiting, so a window already in the wanted state succeeds
  // even with a zero bound. Events serve only as a signal to ask again; their content is dropped.
  while (!settled()) {
    // XPending comes before poll for two reasons: it sends the buffered requests, and it sees
    // events that the round trips in `settled` already moved into Xlib's queue, which poll on the
    // socket would miss.
    while (XPending(d) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      // Sleeps at most a second at a time and then recomputes what is left; 2500 ms remaining
      // gives a first sleep of up to 1000 ms. An interrupting signal just leads to another pass.
      if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
    }
    XEvent event{};
    while (XPending(d) > 0) XNextEvent(d, &event);
  }
  return true;
}

}  // namespace

bool wait_off_screen(std::uint64_t window, std::chrono::milliseconds bound) {
  // Taken before the connection opens, so connecting counts towards the bound.
  const auto deadline = Clock::now() + bound;
  Connection c;
  Display* d = c.get();
  if (!d) return false;
  return wait_until_settled(d, deadline, [d, window] {
    // Looked up again each round, since the window manager may put the window into another frame,
    // or take it out, while we wait.
    const auto top = top_of(d, static_cast<Window>(window));
    return !top || !viewable(d, *top);
  });
}

bool wait_on_screen(std::uint64_t window, const std::function<bool()>& want_active, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  Connection c;
  Display* d = c.get();
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  const Atom active_atom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  // Selected before the first test, so a change of the active window right after that test still
  // wakes the wait.
  XSelectInput(d, root, PropertyChangeMask);
  return wait_until_settled(d, deadline, [&] {
    // top_of is called for the structure events it selects; its answer only tells whether the
    // window still exists. Testing the window itself covers the frame, as viewable implies mapped
    // ancestors.
    if (!top_of(d, static_cast<Window>(window)) || !viewable(d, static_cast<Window>(window))) return false;
    if (!want_active()) return true;
    Property active;
    // A window manager that names no active window cannot confirm the focus.
    if (!active.read(d, root, active_atom, XA_WINDOW) || active.format != 32 || active.items == 0) return true;
    return active.item32(0) == window;
  });
}

tl::expected<BgraFrame, GrabError> grab_screen(ScreenRect rect) {
  // Must precede the casts to unsigned below, which would turn a negative size into a huge one.
  if (rect.width <= 0 || rect.height <= 0) return tl::unexpected(GrabError::bad_size);
  Connection c;
  Display* d = c.get();
  if (!d) return tl::unexpected(GrabError::no_screen);
  const Window root = DefaultRootWindow(d);
  // Declared after the connection so that it is destroyed first: its destructor still sends a
  // detach request over that display.
  SharedImage shared(d, rect);
  XImage* image = shared.grab(root, rect);
  if (!image) {
    image = XGetImage(d, root, rect.x, rect.y, static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height),
                      AllPlanes, ZPixmap);
  }
  if (!image) return tl::unexpected(GrabError::grab_failed);
  BgraFrame frame;
  frame.width = static_cast<std::uint32_t>(rect.width);
  frame.height = static_cast<std::uint32_t>(rect.height);
  frame.pixels.resize(std::size_t{frame.width} * frame.height * 4);
  // True when a pixel already lies in memory as blue, green, red and a fourth byte. Rows can then
  // be copied whole, and the fourth byte is whatever the server put there; the slow path writes
  // 255.
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                      image->blue_mask == 0xff && image->byte_order == LSBFirst;
  for (int y = 0; y < rect.height; ++y) {
    std::uint8_t* out = frame.pixels.data() + std::size_t(y) * frame.width * 4;
    if (direct) {
      // Copied row by row because the image's stride may exceed four bytes per pixel times the
      // width, while the frame's rows are packed.
      std::memcpy(out, image->data + std::ptrdiff_t(y) * image->bytes_per_line, std::size_t(frame.width) * 4);
      continue;
    }
    for (int x = 0; x < rect.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // Scales a channel of any width to 0..255. For mask 0xf800 the shift is 11 and the maximum
      // 31, so 31 becomes 255 and 16 becomes 131. A zero mask is answered first, as it would leave
      // the shift undefined and divide by zero.
      const auto channel = [p](unsigned long mask) -> std::uint8_t {
        if (mask == 0) return 0;
        const int shift = __builtin_ctzl(mask);
        const unsigned long max = mask >> shift;
        return static_cast<std::uint8_t>(((p & mask) >> shift) * 255 / max);
      };
      out[std::size_t(x) * 4 + 0] = channel(image->blue_mask);
      out[std::size_t(x) * 4 + 1] = channel(image->green_mask);
      out[std::size_t(x) * 4 + 2] = channel(image->red_mask);
      out[std::size_t(x) * 4 + 3] = 255;
    }
  }
  // Only an image from XGetImage is ours to destroy here; the shared one is released by its owner.
  if (image != shared.image()) XDestroyImage(image);
  return frame;
}

// --- global keys -----------------------------------------------------------------------------

namespace {

// The modifiers that tell chords apart. Masking with this drops the lock bits that grab() adds, so
// an event matches its chord whatever the lock state.
constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

struct KeyChord {
  unsigned keycode = 0;
  unsigned modifiers = 0;
  friend bool operator<(const KeyChord& a, const KeyChord& b) {
    // Orders by keycode first, then modifiers, so the same key with different modifiers makes
    // separate map entries.
    return std::pair(a.keycode, a.modifiers) < std::pair(b.keycode, b.modifiers);
  }
};

KeySym keysym_of(std::string_view key) {
  static const std::pair<std::string_view, KeySym> kNamed[] = {
      {"Space", XK_space},     {"Enter", XK_Return},      {"Comma", XK_comma},     {"Period", XK_period},
      {"ArrowUp", XK_Up},      {"ArrowDown", XK_Down},    {"ArrowLeft", XK_Left},  {"ArrowRight", XK_Right},
      {"Tab", XK_Tab},         {"Escape", XK_Escape},     {"Backspace", XK_BackSpace}};
  for (const auto& [name, sym] : kNamed) {
    if (key == name) return sym;
  }
  // Names are case-sensitive, and a capital letter maps to the lower-case keysym: "C" gives XK_c.
  // Shift is expressed as a modifier, not through the letter.
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + static_cast<KeySym>(key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + static_cast<KeySym>(key[0] - '0');
  // "F12" accumulates 1, then 12, and yields XK_F1 + 11. A lone "F" was already taken as a letter,
  // and "F0" or "F25" ends as NoSymbol.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    for (char ch : key.substr(1)) {
      if (ch < '0' || ch > '9') return NoSymbol;
      n = n * 10 + (ch - '0');
    }
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<KeySym>(n - 1);
  }
  return NoSymbol;
}

}  // namespace

// After start() only the event thread touches the display and the maps. Other threads reach it
// through `jobs`, `stopping` and `wake`. The connection is the first member and so is destroyed
// last, after the thread has been joined.
struct GlobalKeys::Impl {
  Connection connection;
  int wake = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex jobs_mutex;
  std::vector<std::function<void()>> jobs;  // behind jobs_mutex
  // The event thread's own: the grabbed chords and their handlers.
  std::map<KeyChord, std::shared_ptr<Handler>> grabs;
  std::map<std::string, KeyChord, std::less<>> by_text;
  // The grabbed chord each held key was pressed as: a held key repeats its press, reported once.
  std::map<unsigned, KeyChord> held;

  ~Impl() {
    // The flag is set before the poke so that the woken thread sees it, and the descriptor is
    // closed only after the join, since the loop still polls it.
    stopping.store(true);
    poke();
    if (thread.joinable()) thread.join();
    if (wake >= 0) ::close(wake);
  }

  void poke() const {
    const std::uint64_t one = 1;
    // An eventfd adds up the values written, so several pokes before the thread wakes collapse
    // into one readable state that a single read clears.
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  }

  // Runs `f` on the event thread and waits for its answer.
  template <class F>
  auto run(F f) -> decltype(f()) {
    using R = decltype(f());
    // Shared because std::function needs a copyable target and a packaged_task can only be moved.
    // Calling run() from the event thread, for example in a handler, would block forever: that
    // thread would be waiting for a job only it can run.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard lock(jobs_mutex);
      jobs.emplace_back([task] { (*task)(); });
    }
    poke();
    return result.get();
  }

  // For "Ctrl+Shift+Space" the separators at 4 and 10 cut off two modifiers, and the rest from 11
  // is the key. Modifier order does not matter. An empty text, or one ending in "+", leaves an
  // empty key, which is rejected as unknown.
  tl::expected<KeyChord, std::string> chord_of(std::string_view accelerator) const {
    Display* d = connection.get();
    KeyChord chord;
    std::size_t start = 0;
    std::string_view key;
    while (true) {
      const std::size_t at = accelerator.find('+', start);
      const std::string_view part = accelerator.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
      if (at == std::string_view::npos) {
        key = part;
        break;
      }
      if (part == "Ctrl" || part == "Control") chord.modifiers |= ControlMask;
      else if (part == "Alt") chord.modifiers |= Mod1Mask;
      else if (part == "Shift") chord.modifiers |= ShiftMask;
      else if (part == "Super") chord.modifiers |= Mod4Mask;
      else return tl::unexpected("unknown modifier \"" + std::string(part) + "\"");
      start = at + 1;
    }
    const KeySym sym = keysym_of(key);
    if (sym == NoSymbol) return tl::unexpected("unknown key \"" + std::string(key) + "\"");
    chord.keycode = XKeysymToKeycode(d, sym);
    if (chord.keycode == 0) return tl::unexpected("no key of this keyboard makes \"" + std::string(key) + "\"");
    return chord;
  }

  void grab(const KeyChord& chord, bool on) {
    Display* d = connection.get();
    const Window root = DefaultRootWindow(d);
    // A grab matches the exact modifier state, so each chord is grabbed four times: plain, with
    // Caps Lock, with Mod2 (usually Num Lock) and with both. Refusals arrive later, so the caller
    // must check sync_error().
    for (unsigned extra : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}}) {
      if (on) {
        XGrabKey(d, static_cast<int>(chord.keycode), chord.modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
      } else {
        XUngrabKey(d, static_cast<int>(chord.keycode), chord.modifiers | extra, root);
      }
    }
  }

  void loop() {
    Display* d = connection.get();
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
    while (!stopping.load()) {
      std::vector<std::function<void()>> todo;
      {
        std::lock_guard lock(jobs_mutex);
        // Swapped out so that the jobs run without the lock and other threads can queue more
        // meanwhile.
        todo.swap(jobs);
      }
      for (auto& job : todo) job();
      // Drained after the jobs, because their round trips can pull key events into Xlib's queue,
      // where the poll below would not notice them.
      while (XPending(d) > 0) {
        XEvent event{};
        XNextEvent(d, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        const unsigned keycode = event.xkey.keycode;
        KeyChord chord{keycode, event.xkey.state & kRelevant};
        if (event.type == KeyPress) {
          if (held.count(keycode) != 0) continue;
          held[keycode] = chord;
        } else {
          auto was = held.find(keycode);
          if (was == held.end()) continue;
          // A release is reported as the chord it was pressed as. If Ctrl is let go before Space,
          // the release of Space carries no Ctrl bit and would otherwise match nothing.
          chord = was->second;
          held.erase(was);
        }
        // The chord may have been unregistered while its key was down. It is then ignored here,
        // but its `held` entry is already gone, so the next press works.
        auto it = grabs.find(chord);
        if (it != grabs.end()) (*it->second)(event.type == KeyPress);
      }
      XFlush(d);
      // The timeout makes the loop look at `stopping` at least once a second while idle, even
      // without a wake-up.
      if (::poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
      }
    }
  }
};

GlobalKeys::GlobalKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete; the header only declares it. Destroying it stops and
// joins the event thread.
GlobalKeys::~GlobalKeys() = default;

tl::expected<std::unique_ptr<GlobalKeys>, std::string> GlobalKeys::start() {
  auto impl = std::make_unique<Impl>();
  if (!impl->connection.get()) return tl::unexpected(std::string("cannot open the X display"));
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return tl::unexpected(std::string("cannot create the wake-up descriptor"));
  Bool supported = False;
  // Held keys then repeat as presses only, without a release between them.
  XkbSetDetectableAutoRepeat(impl->connection.get(), True, &supported);
  XSelectInput(impl->connection.get(), DefaultRootWindow(impl->connection.get()), KeyPressMask | KeyReleaseMask);
  Impl* raw = impl.get();
  // Started last, once everything the loop uses is set up. The raw pointer stays valid because
  // moving the unique_ptr does not move the Impl, whose destructor joins the thread.
  impl->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "vyr-global-keys");
    raw->loop();
  });
  return std::unique_ptr<GlobalKeys>(new GlobalKeys(std::move(impl)));
}

// Runs on the event thread because the key lookup uses the display. It grabs nothing, so success
// does not promise that register_key will succeed.
tl::expected<void, std::string> GlobalKeys::parse(std::string_view accelerator) {
  return impl_->run([this, text = std::string(accelerator)]() -> tl::expected<void, std::string> {
    auto chord = impl_->chord_of(text);
    if (!chord) return tl::unexpected(chord.error());
    return {};
  });
}

tl::expected<void, std::string> GlobalKeys::register_key(std::string_view accelerator, Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  return impl_->run([this, text = std::string(accelerator), shared]() -> tl::expected<void, std::string> {
    auto chord = impl_->chord_of(text);
    if (!chord) return tl::unexpected(chord.error());
    // Compared as chords, not text: after "Ctrl+Space", "Control+Space" is refused as the same
    // chord.
    if (impl_->grabs.count(*chord) != 0) return tl::unexpected(std::string("already registered"));
    // Discards an error left by earlier requests, so that the check after the grab sees only its
    // own.
    impl_->connection.sync_error();
    impl_->grab(*chord, true);
    if (const int error = impl_->connection.sync_error(); error != 0) {
      // Some of the four grabs may have succeeded although another was refused, so all are
      // released, and errors from that release are discarded.
      impl_->grab(*chord, false);
      impl_->connection.sync_error();
      return tl::unexpected(std::string(error == BadAccess ? "held by another application"
                                                           : "the X server refused the grab"));
    }
    impl_->grabs[*chord] = shared;
    // Keyed by the exact spelling, so unregister() must be given the same text.
    impl_->by_text[text] = *chord;
    return {};
  });
}

tl::expected<void, std::string> GlobalKeys::unregister(std::string_view accelerator) {
  return impl_->run([this, text = std::string(accelerator)]() -> tl::expected<void, std::string> {
    auto it = impl_->by_text.find(text);
    if (it == impl_->by_text.end()) return tl::unexpected(std::string("not registered"));
    impl_->grab(it->second, false);
    impl_->grabs.erase(it->second);
    impl_->by_text.erase(it);
    // The entries are dropped before this check, so after a failure the handler is no longer
    // called and the text counts as unregistered.
    if (impl_->connection.sync_error() != 0) return tl::unexpected(std::string("the X server refused the release"));
    return {};
  });
}

tl::expected<void, std::string> GlobalKeys::unregister_all() {
  return impl_->run([this]() -> tl::expected<void, std::string> {
    for (const auto& [chord, handler] : impl_->grabs) impl_->grab(chord, false);
    impl_->grabs.clear();
    impl_->by_text.clear();
    // A single round trip covers all the releases, so the error does not tell which chord was
    // refused. With nothing registered the call succeeds.
    if (impl_->connection.sync_error() != 0) return tl::unexpected(std::string("the X server refused the release"));
    return {};
  });
}

}  // namespace olvarn::platform::x11
