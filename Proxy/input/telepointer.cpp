// Telepointers: the session's pointer shown on a head that does not hold the
// real pointer (a shaped window, or a second master pointer), following the
// meta pointer over heads that overlap others.
#include <algorithm>
#include <cstdlib>

#include "Proxy/heads/screen.h"
#include "Proxy/input/headcursor_wait.h"
#include "Proxy/input/control.h"
#include "Proxy/input/pointer.h"
#include "Proxy/input/pointerutil.h"
#include "Proxy/proxystate.h"
#include "Proxy/requests/cursors.h"
#include "Proxy/resources/windowtree.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
#include "base/logging.h"
#include "base/rect.h"
#include "xsupport/rclib/pointer.h"
#include "xsupport/rclib/rclib.h"

namespace palvon {

namespace {

// Set when the proxy does not use SHAPE on the servers (no extension of that
// name offered).
bool shapeDisabled() { return isExtensionDisabled("SHAPE"); }

// Makes the head's telepointer image from the cursor's first image only. A null cursor, a failed
// description or an empty image list leaves the current image in place.
void showCursorImage(CursorRecord* cursor, Head* head) {
  const HeadCursor* images = nullptr;
  u32 count = 0;
  // Images still being read show nothing yet: the pointer's cursor is
  // shown again once they are in.
  if (!cursor || cursorImagesPending(cursor) || !describeCursorImages(cursor, &images, &count) || !count) return;
  createHeadCursor(head->display, head->root, head->telepointer, &images[0]);
}

}  // namespace

// Allocates a zeroed record on first use and keeps it on the head until removeTelepointer frees
// it. Returns error text only when that allocation fails. A closed display or a failed creation
// returns null, with no record kept after the failure. Storing the cursor in lastCursor lets
// updateTelepointer rebuild only when the cursor under the point changes.
const char* createTelepointer(CursorRecord* cursor, [[maybe_unused]] u32 device, Head* head, bool withShape) {
  if (!headDisplayOpen(head)) return nullptr;
  if (!head->telepointer) {
    head->telepointer = static_cast<Telepointer*>(calloc(1, sizeof(Telepointer)));
    if (!head->telepointer) return PALVON_OOM();
  }
  Telepointer* telepointer = head->telepointer;
  if (withShape) {
    // The server-side telepointer is built once per record. Later calls only change its image.
    if (!xrcTelepointerExists(telepointer)) {
      int screen = int(head->screen);
      if (!XfsRcTelepointerCreate(head->display, head->screen, head->name, head->root,
                                DefaultDepth(head->display, screen), DefaultVisual(head->display, screen),
                                DefaultColormap(head->display, screen), 0, !shapeDisabled(), telepointer)) {
        LOGF(logChError, "No SHAPE extension on %s", head->name);
        // With no record left, the next updateTelepointer tries again, since it rebuilds whenever
        // head->telepointer is null.
        free(head->telepointer);
        head->telepointer = nullptr;
        return nullptr;
      }
      XColor foreground{}, background{};
      // Black on white: each channel is 0 for the foreground and 0xffff for the background.
      // Failing to allocate the colours is logged, and the telepointer is still used.
      foreground.red = foreground.green = foreground.blue = 0;
      background.red = background.green = background.blue = 0xffff;
      if (!XfsRcTelepointerSetColors(head->display, telepointer, &foreground, &background))
        LOGF(logChXhint, "Can't allocate telepointer colors at %s", head->name);
    }
    showCursorImage(cursor, head);
  } else {
    // Clearing this flag makes the next hide in updateTelepointer set the blank cursor on the
    // click window again.
    head->input.clickCursorBlank = 0;
  }
  head->input.lastCursor = cursor;
  return nullptr;
}

// The server object is destroyed only while the display is open, but the record is freed either
// way. Resetting placement and lastCursor forces a full rebuild on the next update.
void removeTelepointer(Head* head) {
  if (!head->telepointer) return;
  if (headDisplayOpen(head)) XfsRcTelepointerDestroy(head->display, head->telepointer);
  free(head->telepointer);
  head->telepointer = nullptr;
  head->input.telepointerPlaced = 0;
  head->input.lastCursor = nullptr;
}

// x and y are meta coordinates. The telepointer shows only while another head on the same meta
// screen holds the pointer and this head is visible. The head also needs a non-empty logical
// rectangle (negative sizes clamp to 0) that contains the point.
void updateTelepointer(Head* head, i32 x, i32 y) {
  Head* holder = inputState.pointerHead;
  HeadInput& in = head->input;
  bool visible = !head->inWindow || !in.obscured;
  Rect logical{head->logical.x, head->logical.y, u32(std::max(head->logical.width, 0)),
               u32(std::max(head->logical.height, 0))};
  bool shows = head != holder && holder && holder->metaScreen == head->metaScreen && visible &&
               logical.width && logical.height && rectPointDistance(logical, x, y) == 0;
  if (!headDisplayOpen(head)) return;
  // Pan-window heads hide their shaped window. Other heads get the blank cursor once, and the flag
  // stops it being sent again.
  if (!shows) {
    if (headNeedsPanWindow(head)) {
      if (head->telepointer) XfsRcTelepointerHide(head->display, head->telepointer);
    } else if (!in.clickCursorBlank && headClickWindow(head)) {
      logProblem(XfsRcSetBlankCursor(head->display, int(head->screen), headClickWindow(head), kXrcMouse), __FILE__,
                 __LINE__);
      in.clickCursorBlank = 1;
    }
    in.lastCursor = nullptr;
    in.telepointerPlaced = 0;
    return;
  }
  i32 hx = x, hy = y;
  metaToHeadPoint(&hx, &hy, head);
  CursorRecord* cursor = cursorAtMetaPoint(head->metaScreen, x, y);
  // Resetting placement ensures the move below is not skipped after a rebuild.
  if (cursor != in.lastCursor || !head->telepointer) {
    logProblem(createTelepointer(cursor, kXrcMouse, head, headNeedsPanWindow(head)), __FILE__, __LINE__);
    in.telepointerPlaced = 0;
  }
  // A repeat at the same head point sends nothing.
  if (in.telepointerPlaced && in.telepointerX == hx && in.telepointerY == hy) return;
  if (isPanModifierPressed(head, inputState.modifierState)) panHead(head, x, y, nullptr, true);
  in.telepointerX = hx, in.telepointerY = hy, in.telepointerPlaced = 1;
  // Heads without a pan window show the point with their own pointer, warped there and flushed at
  // once. Only pan-window heads move the shaped window.
  if (!headNeedsPanWindow(head)) {
    warpMetaPointerToHead(kXrcMouse, nullptr, head, x, y);
    XfsFlush(head->display);
    return;
  }
  if (head->telepointer) XfsRcTelepointerMove(head->display, head->telepointer, hx, hy);
}

void leaveOverlayHead(Head* head, const XCrossingEvent* event) {
  // Only real leave events on the head holding the pointer count. Synthetic events and events on
  // other heads are ignored.
  if (event->send_event || head != inputState.pointerHead) return;
  if (!findHeadByRoot(head->display, event->root)) return;
  ServerPointerHit hit = findHeadAtServerPointer(head->display, event->root, event->x_root, event->y_root);
  if (!hit.head) {
    PALVON_UNE();
    return;
  }
  // The meta pointer moves to whichever head of that server lies under the pointer, at the hit's
  // coordinates.
  movePointerToHead(kXrcMouse, hit.head, hit.x, hit.y, false);
}

}  // namespace palvon
