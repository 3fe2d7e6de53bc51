// Probing the heads, the proxy's windows on each head, and what a reset
// releases of them.
#include "Proxy/heads/probe.h"
#include "Proxy/visuals/colorheads.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Proxy/clients/client.h"
#include "Proxy/config/config.h"
#include "Proxy/events/grabs.h"
#include "Proxy/heads/geometry.h"
#include "Proxy/input/control.h"
#include "Proxy/input/pointer.h"
#include "Proxy/input/pointerutil.h"
#include "Proxy/proxystate.h"
#include "Proxy/resources/records.h"
#include "Proxy/resources/resource.h"
#include "Proxy/resources/window.h"
#include "Proxy/servers/asks.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
#include "Proxy/servers/raw.h"
#include "Proxy/startup.h"
#include "Proxy/sync/clocks.h"
// Xlibint.h (through servers/failsafe.h) defines min and max as macros.
#undef min
#undef max
#include "Proxy/heads/headwindow.h"
#include "Proxy/heads/open.h"
#include "Proxy/heads/reconcile.h"
#include "Proxy/heads/scaling.h"
#include "Proxy/heads/settings.h"
#include "Proxy/resources/windowattr.h"
#include "Proxy/visuals/pixels.h"
#include "Proxy/visuals/visual.h"
#include "base/logging.h"
#include "base/strlist.h"
#include "xsupport/misc.h"
#include "xsupport/power.h"
#include "xsupport/rclib/input.h"
#include "xsupport/rclib/keymap.h"
#include "xsupport/rclib/pointer.h"
#include "xsupport/rclib/rclib.h"
#include "xsupport/ximage.h"
#include "xsupport/xtarget.h"

namespace palvon {

// Filled in by probeHeads once every head is ready, as the canonical host name, a colon and the
// proxy's display number; snprintf cuts a longer name to 255 characters and the terminating NUL.
char proxyDisplayName[256];

namespace {

// The meta root's background: a 4x4 stipple of the meta screen's white on
// its black.
constexpr unsigned char kPatternBits[] = {0x08, 0x02, 0x04, 0x01};
// Side of the square stipple in pixels; kPatternBits gives one byte per row, so its four entries
// match this size.
constexpr u32 kPatternSize = 4;
// Bit of proxyConfig.workarounds: when it is set, createMetaRoot sends no bit gravity and the
// server keeps its default.
constexpr u32 kWorkaroundForgetBitGravity = 0x4;
// Set on the inner window so that the pointer crossing into or out of it is reported.
constexpr long kInnerWindowEvents = EnterWindowMask | LeaveWindowMask;  // 0x30
// The tracking window asks for buttons, motion and leaving, so it can see the pointer near the
// head's edges.
constexpr long kTrackingEvents = ButtonPressMask | ButtonReleaseMask | LeaveWindowMask | PointerMotionMask;  // 0x6C
// The largest width and height an X window can have, so the cursor window covers the inner window
// whatever the head's size.
constexpr u32 kCursorWindowSize = 65535;

// A colormap of 0 means none has been chosen for the head, so the server's default colormap is
// used.
Colormap headColormap(const Head* head) { return head->colormap ? head->colormap : head->defaultColormap; }

// Without a meta screen, the real screen's own white or black is used; otherwise the meta screen's
// pixel is mapped through the meta root visual to the head's pixel value.
unsigned long metaPixelOnHead(const Head* head, bool white) {
  const MetaScreen* screen = head->metaScreen;
  if (!screen) return white ? WhitePixel(head->display, int(head->screen)) : BlackPixel(head->display, int(head->screen));
  return convertPixelToHead(u32(white ? screen->whitePixel : screen->blackPixel), screen->rootVisual, head);
}

// The default visual is returned without a round trip when no visual id is set or the id is
// already the default.
Visual* headVisual(const Head* head) {
  Visual* fallback = DefaultVisual(head->display, int(head->screen));
  if (!head->defaultVisualId || head->defaultVisualId == XVisualIDFromVisual(fallback)) return fallback;
  XVisualInfo wanted{};
  wanted.visualid = head->defaultVisualId;
  wanted.screen = int(head->screen);
  int count = 0;
  // Filters by both the id and the head's screen; the Visual pointer belongs to the display, so it
  // stays valid after the list is freed.
  XVisualInfo* info = XGetVisualInfo(head->display, VisualIDMask | VisualScreenMask, &wanted, &count);
  Visual* visual = info && count > 0 ? info->visual : fallback;
  if (info) XFree(info);
  return visual;
}

// Override-redirect keeps the window manager from reparenting or moving these windows; InputOnly
// windows need depth 0 and border 0, which the call passes.
Window inputOnlyWindow(Display* display, Window parent, i32 x, i32 y, u32 width, u32 height, long events,
                       Cursor cursor) {
  XSetWindowAttributes attributes{};
  attributes.event_mask = events;
  attributes.cursor = cursor;
  attributes.override_redirect = True;
  // Width and height are raised to at least 1 because X rejects a window with a zero dimension.
  return XfsCreateWindow(display, parent, x, y, std::max(width, 1u), std::max(height, 1u), 0, 0, InputOnly,
                         CopyFromParent, CWEventMask | CWCursor | CWOverrideRedirect, &attributes);
}

// Only the first head of a dynamic server, shown full-screen and not on the resource server,
// writes the lock selection in createHeadRootWindows.
bool isLockingHead(const Head* head) {
  const ServerDisplay* server = head->serverDisplay;
  return (proxyConfig.options & kOptionDynamicServer) && server && server->firstHead == head && !head->inWindow &&
         server != resourceServerDisplay;
}

// Another head shows the same real screen of the same server.
bool displayHasOtherHeadOnScreen(const Head* head) {
  // Looks at every head on every meta screen, including heads of other meta screens.
  for (const MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (const Head* other = screen->heads; other; other = other->next) {
      if (other != head && other->serverDisplay == head->serverDisplay && other->screen == head->screen) return true;
    }
  }
  return false;
}

// Heads in an ordinary managed window; on reset they keep their connection while all other heads
// lose theirs.
bool isPlainInWindow(const Head* head) {
  return head->inWindow && !(head->tags & (kHeadTagOverlay | kHeadTagNotManaged));
}

// The window manager may not let the window grow past the meta screen.
void limitWindowSize(Head* head) {
  // With no meta screen there is no size to limit to.
  const MetaScreen* screen = head->metaScreen;
  if (!screen) return;
  u32 width = screen->width, height = screen->height;
  if (head->scaler) {
    width = scaleLengthX(head->scaler, width);
    height = scaleLengthY(head->scaler, height);
  }
  XSizeHints* hints = XAllocSizeHints();
  if (!hints) return;
  // A head's window outside a window manager's care carries no hints but
  // these, written here: only a window in a window manager's care has others
  // to keep (a round trip to read them).
  long supplied = 0;
  // If the existing hints cannot be read, the flags are cleared so that only the maximum size is
  // set.
  if (head->inWindow && !XfsGetWMNormalHints(head->display, head->window, hints, &supplied)) hints->flags = 0;
  hints->flags |= PMaxSize;
  // The border counts twice. For example, a 1920x1080 meta screen with a 2-pixel border gives a
  // maximum of 1924x1084.
  hints->max_width = i32(width) + 2 * head->borderWidth;
  hints->max_height = i32(height) + 2 * head->borderWidth;
  XfsSetWMNormalHints(head->display, head->window, hints);
  XFree(hints);
}

Window createMetaRoot(Head* head) {
  Display* display = head->display;
  const MetaScreen* screen = head->metaScreen;
  // The meta root is placed at minus the head's logical origin, so meta-screen coordinates line up
  // with the inner window. A head at logical (1920, 0) puts the root at x = -1920.
  HeadRect area{-head->logical.x, -head->logical.y, i32(screen ? screen->width : 1), i32(screen ? screen->height : 1)};
  // The logical size is clamped to at least 1 before scaling, so a head with zero size still gives
  // a usable scale.
  if (head->scaler)
    scaleRectangleRotated(head->scaler, &area, u32(std::max(head->logical.width, 1)),
                          u32(std::max(head->logical.height, 1)));
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = head->backgroundPixmap;
  attributes.border_pixel = 0;
  unsigned long mask = CWBackPixmap | CWBorderPixel | CWWinGravity | CWCursor | CWColormap;
  // The workaround bit makes the server keep its default bit gravity; otherwise the gravity is
  // turned with the head's rotation.
  if (!(proxyConfig.workarounds & kWorkaroundForgetBitGravity)) {
    attributes.bit_gravity = rotateGravity(NorthWestGravity, head);
    mask |= CWBitGravity;
  }
  attributes.win_gravity = rotateGravity(NorthWestGravity, head);
  attributes.cursor = head->cursors[0];
  attributes.colormap = headColormap(head);
  // The root is a child of the inner window and has the head's default depth and visual, so the
  // meta screen's contents are drawn in the head's own format.
  return XfsCreateWindow(display, head->innerWindow, area.x, area.y, u32(std::max(area.width, 1)),
                         u32(std::max(area.height, 1)), 0, int(head->defaultDepth), InputOutput, headVisual(head), mask,
                         &attributes);
}

// --- Probing steps -----------------------------------------------------------------------------

const char* sizeConfiguredScreens() {
  // Configurations whose meta screen does not exist are skipped; the first sizing error stops the
  // rest.
  for (const ScreenConfig* config = proxyConfig.metaScreens; config; config = config->next) {
    MetaScreen* screen = findMetaScreen(config->number);
    if (!screen) continue;
    MetaScreenSettings settings{};
    // The screen's settings word (every size field from creation on, the
    // millimetres once given), not the statements' given bits.
    settings.mask = config->flags2 & (kMetaWidth | kMetaHeight | kMetaPlacement | kMetaReference | kMetaOffsetX |
                                     kMetaOffsetY | kMetaKeepVisible | kMetaWidthMM | kMetaHeightMM | kMetaResizePolicy);
    settings.width = config->width, settings.height = config->height;
    settings.placement = config->placement;
    // A negative reference number stands for no reference and is stored as 0.
    settings.referenceScreen = config->referenceNumber >= 0 ? u32(config->referenceNumber) : 0;
    settings.offsetX = config->offsetX, settings.offsetY = config->offsetY;
    settings.keepVisible = config->keepWindowsVisible;
    settings.widthMM = config->widthMM, settings.heightMM = config->heightMM;
    settings.resizePolicy = config->resize;
    if (const char* error = computeMetaScreenSize(screen, &settings)) return error;
  }
  return nullptr;
}

// Each probe-only head is unbound from its server and pushed onto the front of the screen's
// probeOnlyHeads list, so that list ends up in reverse order.
void removeProbeOnlyHeads() {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head;) {
      Head* next = head->next;
      if (head->tags & kHeadTagProbeOnly) {
        LOGF(logChXhint, "Removing %s for probe-only", head->name);
        if (ServerDisplay* server = head->serverDisplay) {
          // The server's timeouts and priority are copied onto the head before it is unbound from
          // that server.
          head->savedConnectTimeoutMs = server->connectTimeoutMs;
          head->savedOfflineTimeoutMs = u32(server->offlineTimeoutMs);
          head->savedPriority = server->priority;
        }
        destroyHead(head, false);
        unbindHeadFromServerDisplay(head);
        head->next = screen->probeOnlyHeads;
        screen->probeOnlyHeads = head;
      }
      head = next;
    }
  }
}

// Copies the input-control server's pointer mapping, keyboard mapping and power settings to every
// other online server whose first head is full-screen. Failures are only logged. Afterwards every
// online server's display is forced on.
void copyInputSettings() {
  ServerDisplay* source = inputControlDisplay;
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    Display* display = server->display;
    if (!display || isDisplayOffline(display)) continue;
    if (source && source != server && source->display && server->firstHead && !server->firstHead->inWindow) {
      // The server's cached maps are dropped before its mappings are replaced, so no stale copy
      // survives.
      forgetServerMaps(server);
      if (const char* error = copyPointerMapping(source->display, display)) LOGF(logChWarning, "%s", error);
      if (const char* error = XfsRcCopyKeyboardMapping(source->display, display)) LOGF(logChWarning, "%s", error);
      XfsCopyPowerSettings(source->display, display);
    }
  }
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    if (server->display && !isDisplayOffline(server->display)) XfsForceDisplayOn(server->display, nullptr);
  }
}

// Sets the default font path on full-screen heads whose server does not use its own fonts. A
// server with several such heads gets it once per head. Only running out of memory fails this
// step.
const char* applyDefaultFontPath() {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      if (head->inWindow || !head->display || (head->serverDisplay && head->serverDisplay->serverFonts)) continue;
      XfsSetFontPath(head->display, defaultFontPath, int(defaultFontPathCount));
    }
  }
  // Any earlier kept copy is freed before the new one is taken, so repeated probes do not pile up
  // copies.
  strlistFree(keptFontPathCount, keptFontPath);
  keptFontPathCount = 0, keptFontPath = nullptr;
  if (!strlistCopy(&keptFontPathCount, &keptFontPath, defaultFontPathCount, defaultFontPath)) return PALVON_OOM();
  return nullptr;
}

// The pointer may start only on a head with a connection that is not on the resource server, and
// that is either full-screen or in an unmanaged window.
bool mayStartOn(const Head* head) {
  if (!head->display || head->serverDisplay == resourceServerDisplay) return false;
  return !head->inWindow || (head->tags & kHeadTagNotManaged);
}

// The centre of the first head of the screen that the pointer may start on
// (the window managers' centre hint).
bool firstHeadCentre(const MetaScreen* screen, i32* x, i32* y) {
  *x = *y = 0;
  // The first head it may start on gives its centre; a head at logical (0, 0, 1280, 1024) gives
  // (640, 512). When no head qualifies, x and y stay 0.
  for (const Head* head = screen->heads; head; head = head->next) {
    if (!mayStartOn(head)) continue;
    *x = head->logical.x + head->logical.width / 2;
    *y = head->logical.y + head->logical.height / 2;
    return true;
  }
  return false;
}

// The pointer starts in the middle of the screen, as on one server (where
// no window manager sets the focus, the window there gets the keys); in the
// middle of the first head when no head it may start on shows that point.
void firstPointerPosition(const MetaScreen* screen, i32* x, i32* y) {
  // The point is the centre of the meta screen. On 3840x1080 with two 1920-wide heads it is (1920,
  // 540), which falls on the second head, because left edges count and right edges do not.
  i32 mx = i32(screen->width / 2), my = i32(screen->height / 2);
  for (const Head* head = screen->heads; head; head = head->next) {
    const HeadRect& r = head->logical;
    if (mayStartOn(head) && mx >= r.x && my >= r.y && mx < r.x + r.width && my < r.y + r.height) {
      *x = mx, *y = my;
      return;
    }
  }
  // No head the pointer may start on contains the centre, so the first such head's centre is used
  // instead.
  firstHeadCentre(screen, x, y);
}

// For each meta screen, places the pointer only while no head holds it yet. It then always sets
// the window managers' centre hint on the main head.
void placeFirstPointer() {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    i32 x = 0, y = 0;
    if (!pointerHead()) {
      firstPointerPosition(screen, &x, &y);
      syncInputAcrossHeads(kXrcMouse, nullptr, screen, x, y, true);
    }
    firstHeadCentre(screen, &x, &y);
    // A centre of 0 means no head qualified, so no hint is written for that screen.
    if (x < 1 || y < 1) continue;
    Head* main = screen->mainHead;
    // A screen with no main head borrows the main head of the atom display's meta screen.
    if (!main && atomDisplay && atomDisplay->firstHead && atomDisplay->firstHead->metaScreen)
      main = atomDisplay->firstHead->metaScreen->mainHead;
    if (main && main->display && main->rootWindow) setXineramaCenterHint(main->display, main->rootWindow, x, y);
  }
  // If no pointer head exists even now, the first head of the first meta screen takes the pointer.
  if (!pointerHead() && proxyState.screens && proxyState.screens->heads) setPointerHead(proxyState.screens->heads);
}

// Stacking is updated for every head, even one without a display. The first error while publishing
// visual properties on a root window stops the walk.
const char* publishRootVisuals() {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      updateHeadStacking(head);
      if (!head->display || !head->rootWindow) continue;
      if (const char* error = publishVisualProperties(head->display, head->rootWindow, screen->visuals,
                                                      screen->visualCount))
        return error;
    }
  }
  return nullptr;
}

}  // namespace

// --- Windows ------------------------------------------------------------------------------------

const char* createHeadRootWindows(Head* head, bool raise) {
  Display* display = head->display;
  // A head with no display, no outer window, or a root window already made is left as it is, so
  // calling this twice does nothing the second time.
  if (!display || head->rootWindow || !head->window) return nullptr;
  i32 b = head->borderWidth;
  // The stipple uses the meta screen's white on its black, converted to the head's pixel values.
  head->backgroundPixmap = XfsCreatePixmapFromBitmapData(
      display, head->root, reinterpret_cast<char*>(const_cast<unsigned char*>(kPatternBits)), kPatternSize,
      kPatternSize, metaPixelOnHead(head, true), metaPixelOnHead(head, false), head->defaultDepth);
  // A locking head writes its defence priority as the text of its server's lock selection, owned
  // by the head's outer window.
  bool locking = isLockingHead(head);
  if (locking) {
    // The owner is read under the grab that sets it, and the root's
    // property list copied below comes with it: one round trip for both.
    XfsGrabServer(display);
    // The grab is taken before the ask, so the owner read and the selection write below happen
    // without other clients in between.
    askLockOwnerAndRootProperties(display);
    ServerDisplay* server = head->serverDisplay;
    if (!setSelectionText(display, server->lockSelection, head->window, tmpPrintf("%u", server->defencePriority)))
      return tmpPrintf("Can't lock %s", xShortDisplayName(display));
  }
  // The maximum size hint goes only on windows a window manager might resize: locking heads and
  // heads in a window.
  if (locking || head->inWindow) limitWindowSize(head);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = metaPixelOnHead(head, false);
  attributes.colormap = headColormap(head);
  attributes.event_mask = kInnerWindowEvents;
  attributes.cursor = head->cursors[1];
  // The inner window sits inside the outer window's border, offset by the border width and sized
  // to the head's clip.
  head->innerWindow = XfsCreateWindow(display, head->window, b, b, u32(head->clip.width), u32(head->clip.height), 0,
                                      int(head->defaultDepth), InputOutput, headVisual(head),
                                      CWBackPixel | CWColormap | CWEventMask | CWCursor, &attributes);
  // An event-free input-only window covering the whole inner window carries the head's cursor.
  head->cursorWindow = inputOnlyWindow(display, head->innerWindow, 0, 0, kCursorWindowSize, kCursorWindowSize, 0,
                                       head->cursors[1]);
  // The cursor is refreshed only once the cursor window exists.
  refreshHeadCursor(head);
  // The tracking window lies on the real root, inset by kTrackingInset on every side of the clip.
  // Each side shrinks by twice the inset, and never below 1.
  head->trackingWindow = inputOnlyWindow(
      display, head->root, head->clip.x + kTrackingInset, head->clip.y + kTrackingInset,
      u32(std::max(head->clip.width - 2 * kTrackingInset, 1)), u32(std::max(head->clip.height - 2 * kTrackingInset, 1)),
      kTrackingEvents, head->cursors[1]);
  // Its keys also come when a key pressed before the focus went there is
  // let go (the grab took only what was pressed with the focus there).
  head->keyGrabWindow = inputOnlyWindow(display, head->root, -1, -1, 1, 1, KeyPressMask | KeyReleaseMask, 0);
  // Grabs every key with every modifier, with owner events on. The tiny window at (-1, -1) is
  // lowered and then mapped.
  XfsGrabKey(display, AnyKey, AnyModifier, head->keyGrabWindow, True, GrabModeAsync, GrabModeAsync);
  XfsLowerWindow(display, head->keyGrabWindow);
  XfsMapWindow(display, head->keyGrabWindow);
  // The meta root is made last, once the inner window and the background pixmap it uses exist.
  head->rootWindow = createMetaRoot(head);
  if (!head->rootWindow || isDisplayOffline(display)) return displayOfflineText(display);
  // Whether the root window was made is asked before the property copy,
  // whose wait then answers it too.
  AskedReplies* check = !head->inWindow && rawBegin(display) ? askBegin(display) : nullptr;
  // A two-word GetWindowAttributes request carries the new root's id at byte offset 4.
  u8* question = check ? rawRequest(display, X_GetWindowAttributes, 0, 8) : nullptr;
  if (question) rawPut32(question, 4, u32(head->rootWindow));
  // Notes that a reply is expected and records the request's sequence number, so the answer can be
  // matched later.
  unsigned long checked = question ? (askNoteReply(check), NextRequest(display) - 1) : 0;
  // Every property of the real root is copied onto the meta root.
  copyAllProperties(display, head->root, display, head->rootWindow);
  XfsMapWindow(display, head->rootWindow);
  if (raise) XfsMapRaised(display, head->innerWindow);
  else XfsMapWindow(display, head->innerWindow);
  // An in-window head tagged to iconify leaves its outer window unmapped.
  if (!(head->inWindow && (head->tags & kHeadTagIconify))) XfsMapWindow(display, head->window);
  bool unmanaged = head->inWindow && (head->tags & kHeadTagNotManaged);
  bool alone = !(head->tags & kHeadTagOverlay) || !displayHasOtherHeadOnScreen(head);
  // Full-screen heads install the head colormap. An unmanaged in-window head installs it too,
  // unless it is an overlay sharing its real screen with another head.
  if (!head->inWindow || (unmanaged && alone)) {
    logStepf("Installing default colormap 0x%x on %s...", u32(headColormap(head)), head->name);
    XfsInstallColormap(display, headColormap(head));
  }
  // In-window heads return after a flush, without the existence check.
  if (head->inWindow) {
    XfsFlush(display);
    return nullptr;
  }
  // A wait only when the copy made none after the question.
  bool answered = question && (LastKnownRequestProcessed(display) >= checked || askWait(check));
  // A successful reply means the root window exists; otherwise the error names the cursor font as
  // the likely cause.
  bool readable = answered && askReply(check, 0, nullptr);
  askEnd(check);
  if (isDisplayOffline(display)) return displayOfflineText(display);
  if (!readable)
    return tmpPrintf("Can't create root window on '%s' - Make sure the cursor font is available in the font path",
                     head->name);
  return nullptr;
}

// --- Probing -------------------------------------------------------------------------------------

const char* probeHeads(bool firstTime) {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      // Every head's outer window is created first; the first error stops probing.
      if (const char* error = createHeadWindow(head)) return error;
    }
  }
  if (firstTime) {
    // Configured screen sizes are applied only on the first probe.
    if (const char* error = sizeConfiguredScreens()) return error;
  }
  // Probe-only heads are removed before input, font path and root windows are set up, so none of
  // those steps touch them.
  removeProbeOnlyHeads();
  copyInputSettings();
  if (const char* error = applyDefaultFontPath()) return error;
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      if (const char* error = setupHeadScaling(head)) return error;
      checkFontBitmaps(head);
      if (const char* error = createHeadRootWindows(head, true)) return error;
    }
  }
  // The proxy's current time is taken from the time server's recent server time, when that server
  // is connected.
  if (timeDisplay && timeDisplay->display) setProxyCurrentTime(recentServerTime(timeDisplay));
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    // A meta root id is allocated only once and kept across later probes.
    if (!screen->rootId) screen->rootId = allocDefaultXid();
    if (!createRootWindowRecord(screen, screen->rootId)) return PALVON_OOM();
  }
  // Overlaps are recomputed after every head's root window exists.
  recomputeOverlappingHeads();
  if (inputControlDisplay) setFocusHead(inputControlDisplay->firstHead);
  if (const char* error = publishRootVisuals()) return error;
  releaseProxyGrabs();
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    if (server->display) server->input.pointerHead = findPointerHeadOnDisplay(kXrcMouse, server);
  }
  placeFirstPointer();
  applyInputFocusToHeads();
  // Heads are marked probed and headsReady is set before the flush. An offline server found after
  // that still returns an error.
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) head->probed = 1;
  }
  headsReady = 1;
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    if (!server->display) continue;
    XfsFlush(server->display);
    if (isDisplayOffline(server->display)) return displayOfflineText(server->display);
  }
  snprintf(proxyDisplayName, sizeof proxyDisplayName, "%s:%u", canonicalHostName(""), getProxyDisplayNumber());
  return nullptr;
}

// --- Reset ----------------------------------------------------------------------------------------

void closeHeadsOnReset() {
  // The first pass disconnects the server of every head that is not in a plain window, ending
  // pointer rotation on that head first. A server with several heads is passed here once per head.
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      if (isPlainInWindow(head)) continue;
      if (inputState.rotationHead == head) endPointerRotation(head);
      if (head->serverDisplay) disconnectServerDisplay(head->serverDisplay, false);
    }
  }
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      if (isPlainInWindow(head)) {
        // Plain in-window heads keep their windows: the stipple background is put back and cleared
        // so it repaints.
        if (!head->display || isDisplayOffline(head->display)) continue;
        if (head->rootWindow) {
          XfsSetWindowBackgroundPixmap(head->display, head->rootWindow, head->backgroundPixmap);
          XfsClearArea(head->display, head->rootWindow, 0, 0, 0, 0, False);
        }
        if (head->serverDisplay == inputControlDisplay) {
          // The input-control server lets go of everything held through remote control.
          if (const char* error = XfsRcReleaseAll(head->display)) logProblem(error, __FILE__, __LINE__);
        }
        continue;
      }
      // The connection is closed: the server destroyed the windows with it.
      head->colormap = 0, head->colormapChosen = 0;
      head->window = head->innerWindow = head->rootWindow = head->cursorWindow = 0;
      head->trackingWindow = head->keyGrabWindow = head->overlayChild = 0;
      head->backgroundPixmap = 0, head->overlayCursor = 0;
      head->cursors[0] = head->cursors[1] = 0;
      removeTelepointer(head);
    }
  }
  // Every head, including kept ones, loses its visuals, visual matches and scaler and is marked
  // unprobed, so the next probe rebuilds them.
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      freeHeadVisuals(head->visuals, head->visualCount);
      head->visuals = nullptr, head->visualCount = 0;
      freeHeadVisuals(head->visualMatches, head->visualMatchCount);
      head->visualMatches = nullptr, head->visualMatchCount = 0;
      releaseScaler(&head->scaler);
      head->probed = 0;
    }
    clearInstalledColormaps(screen);
  }
  forgetInputOnReset();
}

// --- Images -----------------------------------------------------------------------------------------

XImage* getPixmapImageFromHead(const PixmapRecord* pixmap, Head* head) {
  Display* display = head->display;
  if (!display || isDisplayOffline(display)) return nullptr;
  u32 width = pixmap->width, height = pixmap->height;
  // The server pixmap is read at the head's scaled size.
  if (head->scaler) {
    width = scaleLengthX(head->scaler, width);
    height = scaleLengthY(head->scaler, height);
  }
  u32 serverId = pixmapServerId(pixmap, head);
  XImage* image = XfsGetImage(display, serverId, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) {
    LOGF(logChXhint, "XGetImage(display=%s pixmap=0x%x) failed", head->name, pixmap->id);
    return nullptr;
  }
  ximageSetPixelFuncs(image);
  bool owned = true;
  // owned says whether the fetched image still belongs to this function; it is destroyed only when
  // no image comes back and it is still owned.
  XImage* converted = convertImageToDepth(image, pixmap->depth, &owned, head);
  if (!converted && owned) XDestroyImage(image);
  return converted;
}

namespace {

// The visual whose masks describe pixels of a depth on a display: the
// default visual when the depths agree, else the first visual of that depth
// (a depth-32 window on a 16-bit server has 8-bit channels, not the default
// visual's 5-6-5); none when the depth has no visual, so pixels are copied
// as they are.
Visual* visualOfDepth(Display* display, int screen, u32 depth) {
  if (u32(DefaultDepth(display, screen)) == depth) return DefaultVisual(display, screen);
  XVisualInfo wanted{};
  wanted.screen = screen;
  wanted.depth = int(depth);
  int count = 0;
  // Filters by screen and depth and takes the first visual of the list.
  XVisualInfo* found = XGetVisualInfo(display, VisualScreenMask | VisualDepthMask, &wanted, &count);
  Visual* visual = found && count > 0 ? found[0].visual : nullptr;
  if (found) XFree(found);
  return visual;
}

}  // namespace

XImage* createHeadImage(Head* head, char* data, u32 width, u32 height, int format, u32 depth, char* targetData,
                        u32 targetWidth, u32 targetHeight, u32 targetDepth, const HeadRect& rect,
                        const VisualRecord* visual) {
  Display* display = head->display;
  // Pixels go to the image display when it is connected, otherwise to the head's own display.
  Display* target = imageDisplay && imageDisplay->display ? imageDisplay->display : display;
  if (!display || !target) return nullptr;
  // The pad starts at the display's bitmap pad. For ZPixmap, the scanline pad of the pixmap format
  // with the matching depth replaces it, the last match winning.
  auto padFor = [format](Display* d, u32 bits) {
    int pad = BitmapPad(d);
    if (format == ZPixmap) {
      int count = 0;
      XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
      for (int i = 0; i < count; i++) {
        if (u32(formats[i].depth) == bits) pad = formats[i].scanline_pad;
      }
      if (formats) XFree(formats);
    }
    return pad;
  };
  Visual* headVisualPtr = visualOfDepth(display, int(head->screen), depth);
  Visual* targetVisual = visualOfDepth(target, DefaultScreen(target), targetDepth);
  // Passing 0 as bytes per line lets Xlib work out the row length from the pad. Both images borrow
  // buffers passed in by the caller.
  XImage* source = XCreateImage(display, headVisualPtr, depth, format, 0, data, width, height, padFor(display, depth), 0);
  XImage* out = XCreateImage(target, targetVisual, targetDepth, format, 0, targetData, targetWidth, targetHeight,
                             padFor(target, targetDepth), 0);
  if (!source || !out) {
    // data is cleared before destroying the image, because XDestroyImage would otherwise free the
    // caller's buffer.
    if (source) source->data = nullptr, XDestroyImage(source);
    if (out) out->data = nullptr, XDestroyImage(out);
    PALVON_OOM();
    return nullptr;
  }
  ximageSetPixelFuncs(source);
  ximageSetPixelFuncs(out);
  // Pixels go into the client's visual before the copy: a shallower
  // target (an emulated 8-bit visual on a 24-bit head) would keep only the
  // low bits of the head's pixel. The source is the reply's own data.
  if (visual && visual->depth == targetDepth && getHeadVisualIfConverting(visual, head)) {
    for (u32 y = 0; y < height; y++) {
      for (u32 x = 0; x < width; x++) {
        unsigned long pixel = XGetPixel(source, int(x), int(y));
        XPutPixel(source, int(x), int(y), convertPixelFromHead(u32(pixel), visual, head));
      }
    }
  }
  // The head shows the rectangle turned: the copy turns it back.
  int inverse = int((4 - (head->rotation & 3)) & 3);
  ximageCopyScaled(source, 0, 0, int(width), int(height), out, rect.x, rect.y, rect.width, rect.height, inverse);
  // The source's data is the caller's, so it is cleared before destroying; out is returned still
  // holding targetData.
  source->data = nullptr;
  XDestroyImage(source);
  return out;
}

}  // namespace palvon
