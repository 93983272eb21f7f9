"""What the X server shows, sampled while a program starts: when its window first changes the
screen, and when the screen first shows what it settles on (the first screen the user can use).

Each sample reads every `STEP`th row of the screen with XGetImage (one request, a few hundred
kilobytes), so that a sample costs about a millisecond of the server's time and a start-up can be
sampled every few milliseconds. The times come from the X server's side of the display: what a
page or toolkit believes it drew is not asked.

    watch = ScreenWatch()          # on $DISPLAY
    before = watch.sample()
    ... start the program, then every few ms: watch.record() ...
    settled = watch.sample()       # after the program has settled
    shown, drawn = watch.milestones(before, settled)
"""

import ctypes
import ctypes.util
import time

STEP = 16  # every 16th row: a line of text (about 18 px tall) always crosses a sampled row
ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)
Z_PIXMAP = 2
# A pixel changes by more than this in one of its channels to count as changed: the text's
# anti-aliasing is the same from frame to frame, the difference of two screens is not subtle.
CHANNEL_TOLERANCE = 8
# The share of sampled pixels that may differ from the settled screen in a sample that shows it:
# a text caret, a focus ring that fades in.
SETTLED_TOLERANCE = 0.002


class _Funcs(ctypes.Structure):
    _fields_ = [("create_image", ctypes.c_void_p), ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)),
                ("get_pixel", ctypes.c_void_p), ("put_pixel", ctypes.c_void_p), ("sub_image", ctypes.c_void_p),
                ("add_pixel", ctypes.c_void_p)]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
                ("f", _Funcs)]


class ScreenWatch:
    def __init__(self):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XDefaultScreen.argtypes = [ctypes.c_void_p]
        self.x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("no X display to watch ($DISPLAY)")
        self.root = self.x.XDefaultRootWindow(self.display)
        screen = self.x.XDefaultScreen(self.display)
        self.width = self.x.XDisplayWidth(self.display, screen)
        self.height = self.x.XDisplayHeight(self.display, screen)
        self.samples = []

    def close(self):
        if self.display:
            self.x.XCloseDisplay(self.display)
            self.display = None

    def sample(self):
        """The sampled rows of the screen as one bytes object (4 bytes a pixel)."""
        rows = []
        for y in range(0, self.height, STEP):
            image = self.x.XGetImage(self.display, self.root, 0, y, self.width, 1, ALL_PLANES, Z_PIXMAP)
            if not image:
                raise SystemExit("the X server gave no image of the screen")
            row = image.contents
            rows.append(ctypes.string_at(row.data, row.bytes_per_line))
            row.f.destroy_image(ctypes.cast(image, ctypes.c_void_p))
        return b"".join(rows)

    def record(self):
        """Takes a sample, kept with the wall-clock time (Unix ms) at which it was asked for."""
        at = time.time() * 1000
        pixels = self.sample()
        if not self.samples or self.samples[-1][1] != pixels:  # only the changes are kept
            self.samples.append((at, pixels))

    def clear(self):
        self.samples = []

    def differing(self, a, b):
        """The share of pixels that differ between two samples (rows that are equal are skipped)."""
        if len(a) != len(b):
            return 1.0
        row = len(a) // max(1, len(range(0, self.height, STEP)))
        changed = 0
        for start in range(0, len(a), row):
            if a[start:start + row] == b[start:start + row]:
                continue
            for i in range(start, min(len(a), start + row), 4):
                if (abs(a[i] - b[i]) > CHANNEL_TOLERANCE or abs(a[i + 1] - b[i + 1]) > CHANNEL_TOLERANCE
                        or abs(a[i + 2] - b[i + 2]) > CHANNEL_TOLERANCE):
                    changed += 1
        return changed / (len(a) // 4)

    @staticmethod
    def blank(pixels):
        """Whether a sample shows no content: at most two colours (the screen's background and an
        empty window's), where any text or drawing brings its anti-aliased shades."""
        colours = set()
        view = memoryview(pixels).cast("I")
        for i in range(0, len(view), 7):  # every 7th pixel: text still brings several shades
            colours.add(view[i] & 0xFFFFFF)
            if len(colours) > 2:
                return False
        return True

    def blank_after_content(self, drawn):
        """How long (ms) the screen showed no content after it had first shown some, before the
        first usable screen at `drawn`: an empty frame between a loader and the page."""
        total, seen_content, blank_since = 0.0, False, None
        for at, pixels in self.samples:
            if at >= drawn:
                break
            if not self.blank(pixels):
                seen_content = True
                if blank_since is not None:
                    total += at - blank_since
                    blank_since = None
            elif seen_content and blank_since is None:
                blank_since = at
        if blank_since is not None:
            total += drawn - blank_since
        return total

    def milestones(self, before, settled):
        """(shown, drawn) in Unix ms: the first sample that differs from `before` (the window's
        first frame, whatever it holds) and the first that shows `settled`; None when none did."""
        shown = drawn = None
        for at, pixels in self.samples:
            if shown is None and pixels != before and self.differing(pixels, before) > SETTLED_TOLERANCE:
                shown = at
            if drawn is None and (pixels == settled or self.differing(pixels, settled) <= SETTLED_TOLERANCE):
                drawn = at
                break
        return shown, drawn
