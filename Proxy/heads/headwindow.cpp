// The head window and the window-manager protocol spoken for it.
#include "Proxy/heads/headwindow.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Proxy/config/files.h"
#include "Proxy/input/control.h"
#include "Proxy/input/pointer.h"
#include "Proxy/input/pointerutil.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
// Xlibint.h (through servers/failsafe.h) defines min and max as macros.
#undef min
#undef max
#include "Proxy/heads/settings.h"
#include "Proxy/visuals/pixels.h"
#include "Proxy/visuals/visual.h"
#include "base/logging.h"
#include "base/orders.h"
#include "xsupport/misc.h"
#include "xsupport/rclib/pointer.h"
#include "xsupport/ximage.h"

namespace palvon {

namespace {

// The head's cursor: a cross whose centre is the hot spot (7, 9).
constexpr u32 kCursorSize = 16;
// The hot spot is given for the unrotated, unzoomed 16-pixel bitmap; headCursorShape moves it for
// rotation and zoom.
constexpr i32 kCursorHotX = 7, kCursorHotY = 9;
constexpr unsigned char kCursorBits[] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00,
    0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0xfe, 0x3f, 0x80, 0x00, 0x80, 0x00,
    0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00,
};
// The mask chooses which cursor pixels are drawn at all; where it is set, the source bit picks the
// foreground (black) or background (white) colour passed in makeHeadCursor.
constexpr unsigned char kCursorMaskBits[] = {
    0x00, 0x00, 0x00, 0x00, 0xc0, 0x01, 0xc0, 0x01, 0xc0, 0x01, 0xc0, 0x01,
    0xc0, 0x01, 0xc0, 0x01, 0xff, 0x7f, 0xff, 0x7f, 0xff, 0x7f, 0xc0, 0x01,
    0xc0, 0x01, 0xc0, 0x01, 0xc0, 0x01, 0xc0, 0x01,
};

// A side of the head's cursor under a pointer zoom: a whole pixel at least.
u32 zoomedCursorSide(double zoom) { return u32(std::max(1L, std::lround(kCursorSize * zoom))); }

// The icon: two overlapping screens over a stand.
constexpr u32 kIconSize = 48;
// A 48x48 bitmap in X bitmap order, six bytes a row, which setWMIconHints sets as the window's
// icon pixmap.
constexpr unsigned char kIconBits[] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xfc, 0xff, 0xff, 0x3f, 0x00, 0x00, 0xfc, 0xff, 0xff, 0x3f, 0x00, 0x00,
    0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00,
    0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00,
    0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00,
    0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00,
    0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00,
    0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00,
    0x0c, 0x00, 0xfc, 0xff, 0xff, 0x3f, 0x0c, 0x00, 0xfc, 0xff, 0xff, 0x3f,
    0x0c, 0x00, 0x0c, 0x30, 0x00, 0x30, 0x0c, 0x00, 0x0c, 0x30, 0x00, 0x30,
    0x0c, 0x00, 0x0c, 0x30, 0x00, 0x30, 0x0c, 0x00, 0x0c, 0x30, 0x00, 0x30,
    0xfc, 0xff, 0xff, 0x3f, 0x00, 0x30, 0xfc, 0xff, 0xff, 0x3f, 0x00, 0x30,
    0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30,
    0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30,
    0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30,
    0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30,
    0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30,
    0x00, 0x00, 0x0c, 0x00, 0x00, 0x30, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x30,
    0x00, 0x00, 0xfc, 0xff, 0xff, 0x3f, 0x00, 0x00, 0xfc, 0xff, 0xff, 0x3f,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

constexpr long kHeadWindowMaskInWindow = VisibilityChangeMask | StructureNotifyMask;  // 0x30000
constexpr unsigned long kHeadWindowValueMask =
    CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWEventMask | CWColormap | CWCursor;  // 0x6A0A
// Used when the head has no server display or its offline time-out is zero.
constexpr u32 kDefaultMapWaitMs = 20000;
// The side of the InputOnly child laid over an overlay head's window at (0, 0).
constexpr u32 kOverlayChildSize = 16384;
constexpr u32 kFleurGlyph = 52;

// Builds the message returned when an interning call fails; XNextRequest minus one is the serial
// of the last request issued, and the caller passes its own __LINE__ so the text points at the
// failing call.
const char* brokenConnectionText(Display* display, int line) {
  return tmpPrintf("Broken connection to display %s (%u requests, %u processed, %s:%d) - Maybe the X server has "
                   "been stopped or is unavailable",
                   xShortDisplayName(display), u32(XNextRequest(display) - 1),
                   u32(XLastKnownRequestProcessed(display)), "xwm", line);
}

// Picks the visual the head window is created with: the screen's default when no id is set or the
// id already names it, otherwise the visual with that id on the head's screen, falling back to the
// default when XGetVisualInfo finds none.
Visual* headVisual(const Head* head) {
  Display* display = head->display;
  Visual* fallback = DefaultVisual(display, int(head->screen));
  if (!head->defaultVisualId || head->defaultVisualId == XVisualIDFromVisual(fallback)) return fallback;
  XVisualInfo wanted{};
  wanted.visualid = head->defaultVisualId;
  wanted.screen = int(head->screen);
  int count = 0;
  XVisualInfo* info = XGetVisualInfo(display, VisualIDMask | VisualScreenMask, &wanted, &count);
  Visual* visual = info && count > 0 ? info->visual : fallback;
  // Only the Visual pointer is kept; it belongs to the display, so it outlives the freed info
  // array.
  if (info) XFree(info);
  return visual;
}

// The cursor bitmaps scaled for the head's pointer zoom.
Cursor makeHeadCursor(Head* head) {
  Display* display = head->display;
  Window root = head->root;
  Pixmap source = XfsCreateBitmapFromData(display, root, reinterpret_cast<const char*>(kCursorBits), kCursorSize,
                                          kCursorSize);
  Pixmap mask = XfsCreateBitmapFromData(display, root, reinterpret_cast<const char*>(kCursorMaskBits), kCursorSize,
                                        kCursorSize);
  // Returns 0, meaning no cursor, when either bitmap cannot be made.
  if (!source || !mask) return 0;
  // Scaling happens only off unit zoom; if either scaled pixmap fails, the unscaled bitmaps are
  // kept and the cursor appears at its base size.
  if (head->zoomX != 1.0 || head->zoomY != 1.0) {
    Pixmap scaledSource = XfsScalePixmap(display, source, head->zoomX, head->zoomY);
    Pixmap scaledMask = XfsScalePixmap(display, mask, head->zoomX, head->zoomY);
    if (scaledSource && scaledMask) {
      XfsFreePixmap(display, source);
      XfsFreePixmap(display, mask);
      source = scaledSource, mask = scaledMask;
    }
  }
  // The hot spot comes from headCursorShape, so it follows the same rotation and zoom rules used
  // elsewhere for this cursor.
  HeadCursorShape shape = headCursorShape(head);
  XColor black{}, white{};
  black.flags = white.flags = DoRed | DoGreen | DoBlue;
  // Black stays all zero; the flags mark red, green and blue as given for both colours.
  white.red = white.green = white.blue = 65535;
  Cursor cursor = XfsCreatePixmapCursor(display, source, mask, &black, &white, u32(shape.hotX), u32(shape.hotY));
  // The server keeps its own copy of the cursor image, so the pixmaps can be freed as soon as the
  // cursor exists.
  XfsFreePixmap(display, source);
  XfsFreePixmap(display, mask);
  return cursor;
}

// A head without its own colormap uses the screen's default one.
Colormap headColormap(const Head* head) { return head->colormap ? head->colormap : head->defaultColormap; }

// Milliseconds from a monotonic clock, so the map wait is not disturbed by changes to the wall
// clock.
u64 monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return u64(now.tv_sec) * 1000 + u64(now.tv_nsec) / 1000000;
}

// Waits for the window manager to map the window: the connection is read
// until MapNotify comes, for at most the display's offline time-out.
const char* waitForMap(Head* head) {
  Display* display = head->display;
  u64 limit = head->serverDisplay && head->serverDisplay->offlineTimeoutMs ? head->serverDisplay->offlineTimeoutMs
                                                                            : kDefaultMapWaitMs;
  u64 start = monotonicMs();
  XEvent event;
  // Waits until the server has handled the map request, so any MapNotify is already on its way
  // before the loop starts checking.
  XfsSync(display, False);
  for (;;) {
    if (isDisplayOffline(display)) return displayOfflineText(display);
    // Only MapNotify for the head's window is taken from the queue; other events stay queued for
    // the normal event loop.
    if (XfsCheckTypedWindowEvent(display, head->window, MapNotify, &event)) return nullptr;
    u64 elapsed = monotonicMs() - start;
    if (elapsed >= limit) return tmpPrintf("Window of %s not mapped within %u ms", head->name, u32(limit));
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    // Sleeps until the connection is readable, at most 100 ms and never past the limit: with the
    // default 20000 ms and 19950 ms elapsed the wait is 50 ms.
    poll(&fd, 1, int(std::min<u64>(limit - elapsed, 100)));
    // Reads whatever arrived into Xlib's queue so the next check can find a MapNotify.
    XfsEventsQueued(display, QueuedAfterReading);
  }
}

}  // namespace

// Hot spot and size of the head's cursor after the head's rotation (quarter turns in the low two
// bits) and pointer zoom. Turning the 16-pixel square moves the hot spot (7, 9): a quarter turn
// gives (9, 15 - 7) = (9, 8), a half turn (8, 6), three quarters (6, 7).
HeadCursorShape headCursorShape(const Head* head) {
  HeadCursorShape shape{kCursorSize, kCursorSize, kCursorHotX, kCursorHotY};
  i32 last = i32(kCursorSize) - 1, x = kCursorHotX, y = kCursorHotY;
  switch (head->rotation & 3) {
    case 1: shape.hotX = y, shape.hotY = last - x; break;
    case 2: shape.hotX = last - x, shape.hotY = last - y; break;
    case 3: shape.hotX = last - y, shape.hotY = x; break;
    default: break;
  }
  // The bitmaps grow with the pointer zoom; the hot spot must stay on the
  // same pixel of the picture.
  if (head->zoomX != 1.0 || head->zoomY != 1.0) {
    shape.width = zoomedCursorSide(head->zoomX);
    shape.height = zoomedCursorSide(head->zoomY);
    // With zoom 1.5 the side becomes 24 and an unrotated hot x of 7 becomes lround(10.5) = 11; the
    // min keeps the hot spot inside the scaled bitmap when rounding would push it past the edge.
    shape.hotX = std::min(i32(std::lround(shape.hotX * head->zoomX)), i32(shape.width) - 1);
    shape.hotY = std::min(i32(std::lround(shape.hotY * head->zoomY)), i32(shape.height) - 1);
  }
  return shape;
}

// Returns nullptr when the zoomed cursor fits the largest cursor the server reports, or when the
// head has no display yet; otherwise an error text naming both sizes.
const char* checkHeadCursorZoom(const Head* head, double zoomX, double zoomY) {
  if (!head->display) return nullptr;
  if (isDisplayOffline(head->display)) return displayOfflineText(head->display);
  u32 width = zoomedCursorSide(zoomX), height = zoomedCursorSide(zoomY);
  unsigned bestWidth = 0, bestHeight = 0;
  // A failed query, or a connection lost during it, is reported as the display being offline.
  if (!XfsQueryBestSize(head->display, CursorShape, head->root, width, height, &bestWidth, &bestHeight) ||
      isDisplayOffline(head->display))
    return displayOfflineText(head->display);
  if (bestWidth >= width && bestHeight >= height) return nullptr;
  return tmpPrintf("Invalid pointer scaling factor on %s - Its cursor of %ux%u pixels is larger than %s can show "
                   "(%ux%u)",
                   head->name, width, height, xShortDisplayName(head->display), bestWidth, bestHeight);
}

// Creates the head's top window and, for a head shown inside a window, maps it; returns nullptr on
// success or when there is nothing to do (no display, or the window already exists), else an error
// text.
const char* createHeadWindow(Head* head) {
  Display* display = head->display;
  if (!display || head->window) return nullptr;
  int screen = int(head->screen);
  // Slot 0 holds the cross built from the bitmaps, slot 1 the blank cursor the window starts with.
  head->cursors[0] = makeHeadCursor(head);
  head->cursors[1] = XfsRcCursorBlank(display, screen);
  // Overlay and window-manager handling apply only to heads shown in a window; any other head is
  // override-redirect.
  bool overlay = head->inWindow && (head->tags & kHeadTagOverlay);
  bool managed = head->inWindow && !(head->tags & kHeadTagNotManaged);
  i32 b = head->borderWidth;
  XSetWindowAttributes attributes{};
  MetaScreen* meta = head->metaScreen;
  // The background is the client-side black pixel converted into the head's pixel format when a
  // meta screen exists, otherwise the server's own black.
  attributes.background_pixel =
      meta ? convertPixelToHead(u32(meta->blackPixel), meta->rootVisual, head) : BlackPixel(display, screen);
  attributes.border_pixel = 0;
  attributes.colormap = headColormap(head);
  attributes.cursor = head->cursors[1];
  Window parent = head->root;
  if (head->inWindow) {
    attributes.event_mask = kHeadWindowMaskInWindow;
    // A managed window is left to the window manager to place and frame; the NotManaged tag
    // bypasses it with override-redirect.
    attributes.override_redirect = managed ? False : True;
    parent = head->inWindowParent ? head->inWindowParent : head->root;
  } else {
    attributes.override_redirect = True;
    attributes.event_mask = 0;
  }
  // An overlay head also wants LeaveWindow events and shows the font cursor instead of the blank
  // one.
  if (overlay) {
    attributes.event_mask |= LeaveWindowMask;
    head->overlayCursor = XfsCreateFontCursor(display, kFleurGlyph);
    attributes.cursor = head->overlayCursor;
  }
  // The window grows by the border on every side so the clip area stays at the clip position: clip
  // (10, 20) 100x50 with b = 2 gives a 104x54 window at (8, 18). The max keeps each side at least
  // 1, which X requires.
  head->window = XfsCreateWindow(display, parent, head->clip.x - b, head->clip.y - b,
                                 u32(std::max(head->clip.width + 2 * b, 1)), u32(std::max(head->clip.height + 2 * b, 1)),
                                 0, int(head->defaultDepth), InputOutput, headVisual(head), kHeadWindowValueMask,
                                 &attributes);
  if (!head->window || isDisplayOffline(display)) return displayOfflineText(display);
  // A head not in a window is left unmapped here; only root leave and colormap events are
  // selected.
  if (!head->inWindow) {
    XfsSelectInput(display, head->root, LeaveWindowMask | ColormapChangeMask);
    return nullptr;
  }
  if (managed) {
    // Position and size hints are marked user-specified only when the configuration gave them;
    // otherwise the window manager may place the window itself.
    if (head->given & (kHeadGivenPhysicalX | kHeadGivenPhysicalY))
      setWMUserPosition(display, head->window, head->clip.x - b, head->clip.y - b);
    if (head->given & (kHeadGivenPhysicalWidth | kHeadGivenPhysicalHeight))
      setWMUserSize(display, head->window, u32(head->clip.width + 2 * b), u32(head->clip.height + 2 * b));
    if (const char* error = setInWindowHeadTitle(head)) return error;
    if (const char* error = setWMIconHints(display, head->window, kHeadIconName)) return error;
    if (const char* error = setWMDeleteProtocol(display, head->window)) return error;
  }
  if (overlay) {
    XSetWindowAttributes none{};
    head->overlayChild = XfsCreateWindow(display, head->window, 0, 0, kOverlayChildSize, kOverlayChildSize, 0, 0,
                                         InputOnly, CopyFromParent, 0, &none);
    XfsMapWindow(display, head->overlayChild);
  }
  // Root substructure events are selected before the map request so that changes made while the
  // window is mapped are reported.
  XfsSelectInput(display, head->root, SubstructureNotifyMask | ColormapChangeMask);
  XfsMapWindow(display, head->window);
  // Position and size are read only after the window is mapped, since the window manager may move
  // or resize it while managing it.
  if (const char* error = waitForMap(head)) return error;
  int x = 0, y = 0;
  Window child = 0;
  // Translating to the root gives the position on screen even when the window sits inside a frame.
  XfsTranslateCoordinates(display, head->window, head->root, 0, 0, &x, &y, &child);
  XWindowAttributes seen{};
  // If the attributes cannot be read, the stored geometry and map state keep their earlier values.
  if (XfsGetWindowAttributes(display, head->window, &seen)) {
    head->windowGeometry = {x, y, seen.width, seen.height};
    head->windowMapState = seen.map_state;
  }
  if (isDisplayOffline(display)) return displayOfflineText(display);
  // Iconifying is asked for after the map, through the WM_CHANGE_STATE message.
  if (head->tags & kHeadTagIconify) requestWMState(display, screen, head->window, true);
  refreshHeadCursor(head);
  return nullptr;
}

// Registers WM_DELETE_WINDOW so the window manager sends a client message when the user closes the
// window, instead of killing the connection.
const char* setWMDeleteProtocol(Display* display, Window window) {
  Atom atom = XfsInternAtom(display, "WM_DELETE_WINDOW", False);
  // Interning with only_if_exists False creates the atom when needed, so 0 can only mean the
  // request failed.
  if (!atom) return brokenConnectionText(display, __LINE__);
  if (!XfsSetWMProtocols(display, window, &atom, 1)) return "XSetWMProtocols() failed";
  return nullptr;
}

// Returns the window a WM_DELETE_WINDOW message was sent for, or 0 for any other event.
Window isWMDeleteMessage(const XEvent* event) {
  const XClientMessageEvent& message = event->xclient;
  // Such messages come through SendEvent with 32-bit data, so anything else is rejected before any
  // request is made.
  if (event->type != ClientMessage || !message.send_event || message.format != 32) return 0;
  Display* display = message.display;
  if (isDisplayOffline(display)) return 0;
  // Looked up with only_if_exists True: if either atom is missing on the server, no delete message
  // can name it, and 0 is returned without creating atoms.
  Atom protocols = XfsInternAtom(display, "WM_PROTOCOLS", True);
  Atom remove = XfsInternAtom(display, "WM_DELETE_WINDOW", True);
  if (!protocols || !remove || message.message_type != protocols || Atom(message.data.l[0]) != remove) return 0;
  return message.window;
}

// Climbs the parent chain until the next parent is the root, or none, and returns that top-level
// ancestor: the frame when the window has been reparented, the window itself otherwise; 0 if a
// tree query fails.
Window findFrameWindow(Display* display, Window window) {
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XfsQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    // Only the parent is needed; the child list Xlib allocates is freed at once.
    if (children) XFree(children);
    if (!parent || parent == root) return window;
    window = parent;
  }
}

const char* setWMIconHints(Display* display, Window window, [[maybe_unused]] const char* resourceName) {
  // Existing hints are kept and only the icon pixmap is added; fresh hints are allocated when the
  // window has none.
  XWMHints* hints = XfsGetWMHints(display, window);
  if (!hints && !(hints = XAllocWMHints())) return PALVON_OOM();
  hints->flags |= IconPixmapHint;
  hints->icon_pixmap =
      XfsCreateBitmapFromData(display, window, reinterpret_cast<const char*>(kIconBits), kIconSize, kIconSize);
  XfsSetWMHints(display, window, hints);
  XFree(hints);
  if (isDisplayOffline(display)) return displayOfflineText(display);
  return nullptr;
}

// Sets WM_COLORMAP_WINDOWS to the given 32-bit window ids; a count below 1 removes the property
// instead.
void setWMColormapWindows(Display* display, Window window, const Window* windows, i32 count) {
  Atom atom = XfsInternAtom(display, "WM_COLORMAP_WINDOWS", False);
  if (!atom) return;
  if (count < 1) {
    XfsDeleteProperty(display, window, atom);
    return;
  }
  XfsChangeProperty(display, window, atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(windows), count);
}

// Asks the window manager to iconify or restore the window by sending WM_CHANGE_STATE to the root
// with the substructure masks, as window managers expect; returns whether the event was sent.
bool requestWMState(Display* display, int screen, Window window, bool iconify) {
  Atom atom = XfsInternAtom(display, "WM_CHANGE_STATE", False);
  if (!atom) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom;
  event.xclient.format = 32;
  event.xclient.data.l[0] = iconify ? IconicState : NormalState;
  Status sent = XfsSendEvent(display, RootWindow(display, screen), False,
                             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // Flushed so the message reaches the server even if no other request follows soon.
  XfsFlush(display);
  return sent != 0;
}

// False when the attributes cannot be read, so a destroyed window does not count as unmapped.
bool isWindowUnmapped(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XfsGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsUnmapped;
}

namespace {

// Adds one user-specified field to WM_NORMAL_HINTS while keeping what is already set: USPosition
// stores a and b as x and y, any other flag as width and height.
void updateNormalHints(Display* display, Window window, long flag, i32 a, i32 b) {
  XSizeHints* hints = XAllocSizeHints();
  if (!hints) {
    PALVON_OOM();
    return;
  }
  long supplied = 0;
  // When reading fails, the flags restart at zero so only the new field is marked as set.
  if (!XfsGetWMNormalHints(display, window, hints, &supplied)) hints->flags = 0;
  hints->flags |= flag;
  if (flag == USPosition) hints->x = a, hints->y = b;
  else hints->width = a, hints->height = b;
  XfsSetWMNormalHints(display, window, hints);
  XFree(hints);
}

}  // namespace

void setWMUserPosition(Display* display, Window window, i32 x, i32 y) {
  updateNormalHints(display, window, USPosition, x, y);
}

void setWMUserSize(Display* display, Window window, u32 width, u32 height) {
  updateNormalHints(display, window, USSize, i32(width), i32(height));
}

// Titles an in-window head's window with the product and head name, names its icon after the head
// and sets the class hint; does nothing for other heads or before the window exists.
const char* setInWindowHeadTitle(Head* head) {
  Display* display = head->display;
  if (!head->inWindow || !head->window || !display) return nullptr;
  if (isDisplayOffline(display)) return displayOfflineText(display);
  XfsStoreName(display, head->window, tmpPrintf("%s: %s", getProductName(), head->name));
  XfsSetIconName(display, head->window, head->name);
  XClassHint* hint = XAllocClassHint();
  if (!hint) {
    // A failed class-hint allocation is reported but does not stop the names already set.
    PALVON_UNE();
  } else {
    hint->res_name = const_cast<char*>(logProgramName());
    hint->res_class = const_cast<char*>("PALVON");
    XfsSetClassHint(display, head->window, hint);
    XFree(hint);
  }
  // Checking once at the end reports a connection lost during any of the naming requests.
  if (isDisplayOffline(display)) return displayOfflineText(display);
  return nullptr;
}

}  // namespace palvon
