// The meta pointer's state and coordinates: meta to head and back, finding
// heads by root, screen and server pointer position, making a head the
// pointer's head, real moves with their rate limit, meta time stamps and
// the focus on every head.
#include "Proxy/input/pointer.h"

#include <algorithm>

#include "Proxy/clients/client.h"
#include "Proxy/config/config.h"
#include "Proxy/dispatch/services.h"
#include "Proxy/heads/scaling.h"
#include "Proxy/heads/screen.h"
#include "Proxy/input/control.h"
#include "Proxy/links/core11G.h"
#include "Proxy/links/serverlink.h"
#include "Proxy/proxystate.h"
#include "Proxy/resources/resource.h"
#include "Proxy/resources/windowtree.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
#include "base/logging.h"
#include "base/orders.h"
#include "base/rect.h"
#include "xsupport/rclib/input.h"
#include "xsupport/rclib/pointer.h"
#include "xsupport/rclib/rclib.h"

namespace palvon {

// Starts with no device position known; forgetInputOnReset puts back the same value after a reset.
InputState inputState = [] {
  InputState state{};
  state.deviceLastX = state.deviceLastY = kNoDevicePosition;
  return state;
}();

namespace {

// Bit of head->tags read by headIconified, alongside the head's own iconified flag.
constexpr u32 kTagIconify = 0x1000;
// Bit of head->tags that headIsManaged tests: set means the head is not managed.
constexpr u32 kTagNotManaged = 0x2000;
// Bit of proxyConfig.workarounds that lets findHeadAtServerPointer return a pointer outside a
// head's clip without clamping it.
constexpr u32 kWorkaroundFixPointerCoordinates = 0x80;

// The head's clip in its server's root coordinates, shifted by the head's offset and grown by
// `grow` on every side, never narrower than 1. Example: clip.x 10, offsetX 5, width 100, grow 2
// gives x 13, width 104.
Rect clipRect(const Head* head, i32 grow) {
  return Rect{head->clip.x + head->offsetX - grow, head->clip.y + head->offsetY - grow,
              u32(std::max(head->clip.width + 2 * grow, 1)), u32(std::max(head->clip.height + 2 * grow, 1))};
}

// The head's rectangle in meta coordinates; a zero size becomes 1 so distance and clamping still
// have an area to work on.
Rect logicalRect(const Head* head) {
  return Rect{head->logical.x, head->logical.y, u32(std::max(head->logical.width, 1)),
              u32(std::max(head->logical.height, 1))};
}

// A point of the head's real screen in meta coordinates (not clamped).
void headToMetaPoint(const Head* head, i32* x, i32* y) {
  *x -= head->clip.x + head->offsetX;
  *y -= head->clip.y + head->offsetY;
  // The inverse of metaToHeadPoint: the clip origin is taken off, the scaler undone, then the
  // logical origin added. Example without scaler: clip.x 100, offsetX 0, logical.x 1280; server x
  // 150 becomes 50, then 1330.
  if (head->scaler)
    unscalePointInSize(head->scaler, x, y, u32(std::max(head->logical.width, 1)),
                       u32(std::max(head->logical.height, 1)));
  *x += head->logical.x;
  *y += head->logical.y;
}

// Sends one move to the head's server through rclib: a relative warp, or an absolute move on the
// head's screen. Returns early when the display is closed or offline.
void defaultMoveSink(Head* head, bool relative, i32 x, i32 y) {
  if (!headDisplayOpen(head)) return;
  const char* error = relative ? XfsRcWarpPointer(head->display, kXrcMouse, x, y)
                               : XfsRcMovePointer(head->display, kXrcMouse, int(head->screen), x, y, 0);
  logProblem(error, __FILE__, __LINE__);
  // With pointerSync the move is flushed and waited for at once rather than left in the output
  // buffer.
  if (head->pointerSync) XfsSync(head->display, False);
}

// Where every real move goes; setPointerMoveSink replaces it, and a null sink brings this default
// back.
PointerMoveSink moveSink = defaultMoveSink;

// Timer callback of the rate limit. The timer is cleared first, so the next moveServerPointer arms
// a new one even when nothing was pending.
void sendPendingMotion(void* argument) {
  auto* head = static_cast<Head*>(argument);
  PendingMotion& motion = head->input.motion;
  motion.timer = nullptr;
  if (!motion.pending) return;
  motion.pending = 0;
  moveSink(head, motion.relative, motion.x, motion.y);
}

}  // namespace

// --- Predicates ------------------------------------------------------------------------------

bool headDisplayOpen(const Head* head) { return head && head->display && !isDisplayOffline(head->display); }
bool headIsOverlay(const Head* head) { return (head->tags & kHeadTagOverlay) != 0; }
bool headIsManaged(const Head* head) { return !(head->tags & kTagNotManaged); }
Window headPanWindow(const Head* head) { return head->trackingWindow; }
Window headClickWindow(const Head* head) { return head->cursorWindow; }

// --- Coordinates ------------------------------------------------------------------------------

void metaToHeadPoint(i32* x, i32* y, const Head* head) {
  *x -= head->logical.x;
  *y -= head->logical.y;
  // Logical origin off, scaled into the head's size, clip origin and offset added. Example without
  // scaler: logical.x 1280, clip.x 100, offsetX 0; meta x 1330 becomes 150.
  if (head->scaler)
    scalePointInSize(head->scaler, x, y, u32(std::max(head->logical.width, 1)),
                     u32(std::max(head->logical.height, 1)));
  *x += head->clip.x + head->offsetX;
  *y += head->clip.y + head->offsetY;
}

// Picks the head on this display and root whose clip, grown by its border, lies nearest the point,
// then turns the point into meta coordinates.
ServerPointerHit findHeadAtServerPointer(Display* display, Window root, i32 x, i32 y) {
  ServerPointerHit hit{};
  // Starts at the largest distance so the first head on the root is taken whatever its distance.
  u32 best = UINT32_MAX;
  i32 bestStacking = 0;
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      if (head->display != display || head->root != root) continue;
      u32 distance = rectPointDistance(clipRect(head, head->borderWidth), x, y);
      // A point inside gives distance 0; on a tie the head with the lower stacking value wins.
      if (distance < best || (distance == best && head->stacking < bestStacking)) {
        best = distance, bestStacking = head->stacking, hit.head = head;
      }
    }
  }
  // No head on that root: the hit stays zeroed.
  if (!hit.head) return hit;
  Head* head = hit.head;
  i32 mx = x, my = y;
  Rect clip = clipRect(head, 0);
  // With the workaround, a point outside the ungrown clip is converted but not clamped, and
  // reported as outside and not on the same screen.
  if ((proxyConfig.workarounds & kWorkaroundFixPointerCoordinates) && rectPointDistance(clip, x, y)) {
    headToMetaPoint(head, &mx, &my);
    hit.x = mx, hit.y = my, hit.sameScreen = false, hit.outsideClip = true;
    return hit;
  }
  headToMetaPoint(head, &mx, &my);
  Rect logical = logicalRect(head);
  // sameScreen is judged before clamping, so a point beyond the logical rectangle still reports
  // false after being clamped onto its edge.
  hit.sameScreen = rectPointDistance(logical, mx, my) == 0;
  rectClampPoint(&mx, &my, logical);
  hit.x = mx, hit.y = my;
  return hit;
}

// First match in screen order, then head order.
Head* findHeadByRoot(Display* display, Window root) {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next)
    for (Head* head = screen->heads; head; head = head->next)
      if (head->display == display && head->root == root) return head;
  return nullptr;
}

// First head of the display with that screen number, in the same order as findHeadByRoot.
Head* findHeadByScreenNumber(Display* display, u32 screenNumber) {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next)
    for (Head* head = screen->heads; head; head = head->next)
      if (head->display == display && head->screen == screenNumber) return head;
  return nullptr;
}

// Asks the server where its pointer is and finds the head there; falls back to the display's first
// head when it is offline, the query fails or no head matches.
Head* findPointerHeadOnDisplay([[maybe_unused]] u32 device, ServerDisplay* server) {
  if (!server) return nullptr;
  Display* display = server->display;
  if (!display || isDisplayOffline(display)) return server->firstHead;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XfsQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
  // The query itself can take the display offline, so it is checked again; a zero root means no
  // answer.
  if (isDisplayOffline(display) || !root) return server->firstHead;
  ServerPointerHit hit = findHeadAtServerPointer(display, root, rx, ry);
  return hit.head ? hit.head : server->firstHead;
}

// --- Making a head the pointer's head ---------------------------------------------------------------

namespace {

// True when the window under the meta point is the screen's root itself.
bool overBareRoot(MetaScreen* screen, i32 x, i32 y) {
  return screen && pointerWindowAt(screen, x, y) == screen->rootWindow;
}

}  // namespace

void movePointerToHead([[maybe_unused]] u32 device, Head* head, i32 x, i32 y, [[maybe_unused]] bool warped) {
  if (!head) return;
  const MetaScreen* was = inputState.pointerHead ? inputState.pointerHead->metaScreen : nullptr;
  bool moved = inputState.pointerX != x || inputState.pointerY != y;
  // The window under the pointer is looked for only on a change of screen
  // and while the pointer stays on the bare root after one.
  if (was && was != head->metaScreen)
    inputState.pointerInNoWindow = overBareRoot(head->metaScreen, x, y);
  else if (inputState.pointerInNoWindow && moved)
    inputState.pointerInNoWindow = overBareRoot(head->metaScreen, x, y);
  // A change of head records it and installs colormaps, except on a managed in-window head.
  if (inputState.pointerHead != head) {
    inputState.pointerHead = head;
    recordPointerHeadChange(head);
    bool colormapsWanted = !head->inWindow || !headIsManaged(head);
    if (headDisplayOpen(head) && colormapsWanted) installColormapsOnHead(head, nullptr);
  }
  // A change of position records the motion and a cursor change for the core pointer.
  if (moved) {
    inputState.pointerX = x, inputState.pointerY = y;
    recordPointerMotion(x, y);
    recordCursorChange(kXrcMouse);
  }
  // Every overlapped head's telepointer is updated on each call, moved or not.
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next)
    for (Head* other = screen->heads; other; other = other->next)
      if (other->input.overlapped) updateTelepointer(other, x, y);
}

// Keeps the current position, so only a head change can follow, never a motion record.
void setPointerHead(Head* head) { movePointerToHead(kXrcMouse, head, inputState.pointerX, inputState.pointerY, false); }

Head* pointerHead() { return inputState.pointerHead; }
Head* focusHead() { return inputState.focusHead; }
void setFocusHead(Head* head) { inputState.focusHead = head; }

void lastPointerPosition(i32* x, i32* y) {
  *x = inputState.pointerX;
  *y = inputState.pointerY;
}

// For the seam's first server: parked during the move phase, else leaving. The second is entered
// only during the move phase; every other server, a null link or no seam phase gives none.
u8 seamPhaseOf(const ServerLink* link) {
  if (!inputState.seamPhase || !link) return kSeamNone;
  bool move = inputState.seamPhase == kSeamMove;
  const ServerDisplay* server = link->server.display;
  if (server == inputState.seamServers[0]) return move ? u8(kSeamParked) : u8(kSeamLeaving);
  return move && server == inputState.seamServers[1] ? u8(kSeamEntered) : u8(kSeamNone);
}

bool pointerGrabPending() { return inputState.pointerGrab.client != nullptr; }
bool pointerPollActive() { return inputState.polling != 0; }

// Delegates to syncInputAcrossHeads for the core pointer with no client.
void movePointerToScreen(MetaScreen* screen, i32 x, i32 y) {
  syncInputAcrossHeads(kXrcMouse, nullptr, screen, x, y, true);
}

// --- Real moves ----------------------------------------------------------------------------------

void warpMetaPointerToHead([[maybe_unused]] u32 device, ProxyClient* client, Head* head, i32 x, i32 y) {
  // Converts to the head's pixels and clamps into it; a zero width or height clamps to 0.
  if (!head) return;
  metaToHeadPoint(&x, &y, head);
  i32 width = head->width ? i32(head->width) : 1, height = head->height ? i32(head->height) : 1;
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  // The client's own link is used when it has one to the head's server, so the warp falls in order
  // among its requests; otherwise the move goes directly, under the rate limit.
  ServerLink* link = client && head->serverIndex < client->linkCount ? client->links[head->serverIndex] : nullptr;
  if (link) {
    requestWarpPointer(link, u32(head->root), i16(x), i16(y));
  } else if (headDisplayOpen(head)) {
    moveServerPointer(kXrcMouse, head, x, y, false);
  }
  // The position is noted even when neither path sent anything.
  head->input.lastRealX = x, head->input.lastRealY = y;
  head->input.haveRealPosition = 1;
}

// Without a sample rate the move goes out at once. With one, moves gather until the timer fires:
// two relative moves add up, any other pairing lets the new move replace the old.
void moveServerPointer([[maybe_unused]] u32 device, Head* head, i32 x, i32 y, bool relative) {
  if (!head->pointerSampleRate) {
    moveSink(head, relative, x, y);
    return;
  }
  PendingMotion& motion = head->input.motion;
  if (motion.pending && motion.relative && relative) {
    motion.x += x, motion.y += y;
  } else {
    motion.x = x, motion.y = y;
  }
  motion.relative = relative;
  motion.pending = 1;
  // One timer per batch, every 1000/rate ms and at least 1: rate 60 gives 16 ms, rate 2000 gives 1
  // ms.
  if (!motion.timer) motion.timer = orderAddTimer(std::max(1000u / head->pointerSampleRate, 1u), sendPendingMotion, head);
}

// Drops every reference the input state keeps to the head: its pending motion and timer, rotation,
// pointer and focus head, grab lending and each server's pointer head.
void forgetHeadInput(Head* head) {
  orderCancel(head->input.motion.timer);
  head->input.motion = {};
  if (inputState.rotationHead == head) endPointerRotation(head);
  if (inputState.pointerHead == head) inputState.pointerHead = nullptr;
  if (inputState.focusHead == head) inputState.focusHead = nullptr;
  for (InputGrab* grab : {&inputState.pointerGrab, &inputState.keyboardGrab})
    if (grab->lending == head) grab->lending = nullptr;
  for (ServerDisplay* server = serverDisplayList; server; server = server->next)
    if (server->input.pointerHead == head) server->input.pointerHead = nullptr;
}

// Also forgets each head's last real position and the device position.
void forgetInputOnReset() {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      forgetHeadInput(head);
      head->input.haveRealPosition = 0;
    }
  }
  inputState.deviceLastX = inputState.deviceLastY = kNoDevicePosition;
}

void setPointerMoveSink(PointerMoveSink sink) { moveSink = sink ? sink : defaultMoveSink; }

// --- Crossing areas ----------------------------------------------------------------------------

void computePointerTransformation(Head* head) {
  // Millimetres per pixel from the head's size; a zero pixel size gives 0 and so a zero-sized
  // area.
  HeadInput& in = head->input;
  double mmX = head->width ? double(head->widthMM) / head->width : 0;
  double mmY = head->height ? double(head->heightMM) / head->height : 0;
  const MetaScreen* screen = head->metaScreen;
  i32 scaledX = head->scaler ? scaleX(head->scaler, head->logical.x) : head->logical.x;
  i32 scaledY = head->scaler ? scaleY(head->scaler, head->logical.y) : head->logical.y;
  // Screen position plus scaled logical origin, in 1/10000 mm. Example: 300 mm over 1200 px is
  // 0.25 mm; logical.x 1200 at screen position 0 gives 300 mm, stored as 3000000.
  double originX = ((screen ? screen->positionMMX : 0) + scaledX * mmX) * 10000;
  double originY = ((screen ? screen->positionMMY : 0) + scaledY * mmY) * 10000;
  in.transformX = i32(originX);
  in.transformY = i32(originY);
  in.transformWidth = u32(std::max(head->clip.width, 1) * mmX * 10000);
  in.transformHeight = u32(std::max(head->clip.height, 1) * mmY * 10000);
  HeadArea& area = in.area;
  area.originX = area.x = in.transformX;
  area.originY = area.y = in.transformY;
  area.width = i32(in.transformWidth);
  area.height = i32(in.transformHeight);
  area.excluded = head->noEntry;
  area.wrapX = head->wrapX;
  area.wrapY = head->wrapY;
}

void startPointerTransformation(Head* head) {
  computePointerTransformation(head);
  // Rotation is restarted only for the head the pointer is on.
  if (inputState.pointerHead == head) restartPointerRotation(head);
}

// --- Time stamps ----------------------------------------------------------------------------------

u32 translateServerTimestamp(u32 time, const ServerDisplay* display) {
  // CurrentTime (0) and a missing display pass through untouched.
  if (!time || !display) return time;
  i64 offset = timeDisplay ? timeDisplay->clockOffsetMs : 0;
  // Moved from this server's clock to the time display's clock by the difference of their offsets.
  u32 meta = u32(i64(time) - display->clockOffsetMs + offset);
  // Server clocks wrap after 49.7 days: compare as X does, within half the
  // range, so a wrap counts as later and never freezes meta time.
  bool later = !inputState.lastTimeDisplay || i32(meta - inputState.lastMetaTime) > 0;
  if (later) {
    inputState.lastMetaTime = meta;
    inputState.lastMetaClockMs = ordersClockNow();
    inputState.lastTimeDisplay = display;
    return meta;
  }
  // An earlier stamp from the display that gave the last later one is returned as is; from any
  // other display the last meta time is returned, so meta time never runs back across servers.
  return display == inputState.lastTimeDisplay ? meta : inputState.lastMetaTime;
}

// --- Focus ------------------------------------------------------------------------------------------

u32 getServerFocusWindow(u32 focus, ServerDisplay* display) {
  // A display with no heads gets PointerRoot.
  if (!display || !display->firstHead) return PointerRoot;
  Head* focused = inputState.focusHead;
  if (focused && focused->serverDisplay == display) {
    // None and PointerRoot pass through; a real window is translated to the focus head's id.
    return focus <= PointerRoot ? focus : translateXid(focus, RT_WINDOW, focused);
  }
  // Displays not holding the focus get their first head's key grab window.
  return u32(display->firstHead->keyGrabWindow);
}

void applyInputFocusToHeads() {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      if (!headDisplayOpen(head)) continue;
      // A managed in-window head on the input control display is left to its window manager's
      // focus.
      if (head->inWindow && head->serverDisplay == inputControlDisplay && headIsManaged(head)) continue;
      u32 window = getServerFocusWindow(inputState.focusWindow, head->serverDisplay);
      // A zero window is not set.
      if (window) XfsSetInputFocus(head->display, window, inputState.focusRevertTo, CurrentTime);
    }
  }
}

// Iconified by the head's flag or by its tag.
bool headIconified(const Head* head) { return head->input.iconified || (head->tags & kTagIconify); }

}  // namespace palvon
