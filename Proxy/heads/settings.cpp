// Applying a head's settings: each setting of the value mask in a fixed
// order, checked against the head's state and the proxy's phase; then the
// proxy's windows on the real server follow the new geometry.
#include "Proxy/heads/metacore.h"
#include "Proxy/heads/settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Proxy/clients/client.h"
#include "Proxy/config/files.h"
#include "Proxy/config/parser.h"
#include "Proxy/heads/geometry.h"
#include "Proxy/input/control.h"
#include "Proxy/input/pointer.h"
#include "Proxy/input/pointerutil.h"
#include "Proxy/join/serverjoin.h"
#include "Proxy/links/sequence.h"
#include "Proxy/links/serverlink.h"
#include "Proxy/links/writers.h"
#include "Proxy/proxystate.h"
#include "Proxy/resources/resource.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
#include "Proxy/sync/selections.h"
// Xlibint.h (through servers/failsafe.h) defines min and max as macros.
#undef min
#undef max
#include "Proxy/heads/headwindow.h"
#include "Proxy/heads/open.h"
#include "Proxy/heads/scaling.h"
#include "Proxy/resources/windowtree.h"
#include "base/logging.h"
#include "xsupport/rclib/pointer.h"
#include "xsupport/rclib/rclib.h"
#include "xsupport/ximage.h"

namespace palvon {

namespace {

constexpr u32 kDirectionMax = 5;
// Tags that name roles or display flags: computed, never stored in the head.
constexpr u32 kRoleTagBits = kHeadTagAtom | kHeadTagColor | kHeadTagFont | kHeadTagImage | kHeadTagGlx |
                             kHeadTagTime | kHeadTagInputControl | kHeadTagServerFonts | kTagSelectionSync |
                             kTagRefreshSelectionSync | kHeadTagByteSwap;

u32 optimizedDrawHeads;

// A head counts as running once it has a root window; the kNotAtRuntime check and the byte-swap
// refusal both use this test.
bool atRunTime(const Head* head) { return head->rootWindow != 0; }
// With the Tavel option on, clip and logical sizes stay independent. Without it, applyClipAxis,
// applyLogicalSize and applyMetaScreen tie them one to one, and applyRotation refuses any nonzero
// rotation.
bool tavelSet() { return (proxyConfig.options & kOptionTavel) != 0; }

// Returns tmpPrintf text, which callers hand back as the refusal reason.
const char* optionNotEnabled(const char* option) {
  return tmpPrintf("%s option %s is used but not enabled - Make sure this option is enabled in your configuration",
                   getProductName(), option);
}

// Atom, font and image roles belong to a server but are reported only on that server's first head,
// so other heads on the same server don't show the tag; an unset role display gives false.
bool isFirstHeadOf(const Head* head, const ServerDisplay* server) {
  return server && head->serverDisplay == server && server->firstHead == head;
}

// Returns null when there is no client (as in reapplyHeadGeometry) or when the head's server index
// lies past the client's links; callers then use the proxy's own display connection.
ServerLink* linkOfHead(ProxyClient* client, const Head* head) {
  if (!client || head->serverIndex >= client->linkCount) return nullptr;
  return client->links[head->serverIndex];
}

// X window coordinates are 16-bit signed, so out-of-range values saturate: 40000 becomes 32767 and
// -40000 becomes -32768.
i16 clampToI16(i64 v) { return i16(std::clamp<i64>(v, INT16_MIN, INT16_MAX)); }
// The floor is 1, not 0, so a zero or negative size becomes 1 and the window never gets an empty
// size.
u16 clampToU16(i64 v) { return u16(std::clamp<i64>(v, 1, UINT16_MAX)); }

// Moves (and resizes) a window through the client's link or the proxy's own
// connection.
void configureHeadWindow(ProxyClient* client, Head* head, Window window, i64 x, i64 y, i64 width, i64 height,
                         bool moveOnly) {
  // A head that has no such window yet is left alone.
  if (!window) return;
  if (ServerLink* link = linkOfHead(client, head)) {
    // The values follow the order x, y, width, height. The mask 0x3 sends only the first two and
    // 0xf sends all four. Going through i32 keeps a negative position's bit pattern in the u32.
    u32 values[4] = {u32(i32(clampToI16(x))), u32(i32(clampToI16(y))), clampToU16(width), clampToU16(height)};
    xprotoConfigureWindow(&link->writer, u32(window), moveOnly ? 0x3 : 0xf, values);
    return;
  }
  // Without a link, the window is moved over the head's own display connection.
  if (moveOnly) XfsMoveWindow(head->display, window, clampToI16(x), clampToI16(y));
  else XfsMoveResizeWindow(head->display, window, clampToI16(x), clampToI16(y), clampToU16(width), clampToU16(height));
}

// One call: the head, what was asked and what changed. The steps run
// twice: first on a copy of the head (trial), where they only refuse and
// change the copy, so that a refusal finds the head as it was; then on the
// head itself, where only a server or the memory can still fail.
struct Apply {
  ProxyClient* client;
  Head* head;
  u32 mask;   // grows when one setting implies others
  u32 asked;  // the mask as given
  const HeadSettings* s;
  // Bits whose value really differed, not just the ones asked for; finishSettings ORs them into
  // head->given and announces them.
  u32 changed;
  // Set when the logical placement or size changed, which makes finishSettings move the head's
  // root window and the heads that follow it.
  bool geometry;
  // True on the first pass, when head points at the copy and no server or shared state may be
  // touched.
  bool trial;
  const Head* self;  // the head itself (in a trial, head is its copy)
  bool colorChosen;  // a trial's tag change made the head the colour head
};

// --- Name, placement, border, clip ---------------------------------------------------

const char* applyName(Apply& a) {
  // Renaming can't be refused, so the trial skips it. A null name or the same name is not a
  // change. The result of setInWindowHeadTitle (null or an error) becomes the step's result.
  if (a.trial || !(a.mask & kHeadGivenName) || !a.s->name || strcmp(a.s->name, a.head->name) == 0) return nullptr;
  strCopy(a.head->name, a.s->name, kHeadNameMax + 1);
  a.changed |= kHeadGivenName;
  return setInWindowHeadTitle(a.head);
}

const char* applyDirection(Apply& a) {
  Head* head = a.head;
  // Runs only when the placement really differs from the stored one.
  if ((a.mask & kHeadGivenPlacement) && a.s->placement != head->direction) {
    u32 direction = a.s->placement;
    if (direction > kDirectionMax) return tmpPrintf("Invalid direction %d for screen %s", i32(direction), head->name);
    // A nonzero placement is meaningless without a reference head, so the same call must also give
    // relativeTo.
    if (direction && !(a.mask & kHeadGivenReference))
      return tmpPrintf("Specified direction %d for screen %s but no relativeTo screen given", i32(direction),
                       head->name);
    head->direction = direction;
    // Placement 0 detaches the head from any reference head.
    if (!direction) head->relativeHead = nullptr;
    // A new placement resets both offsets. Adding their bits to the mask makes the loop below
    // store 0 for any offset the caller did not ask for.
    a.mask |= kHeadGivenOffsetX | kHeadGivenOffsetY;
    a.changed |= kHeadGivenPlacement;
    a.geometry = true;
  }
  // Only matters with a nonzero placement; the placement may have been set just above in this same
  // call.
  if ((a.mask & kHeadGivenReference) && head->direction) {
    Head* other = nullptr;
    if (a.s->relativeTo) {
      other = static_cast<Head*>(lookupResourceByType(a.s->relativeTo, RT_HEAD));
      if (!other) return tmpPrintf("Invalid relativeTo xid 0x%x for %s", a.s->relativeTo, head->name);
      // Compared with self, not head, because during the trial head is the copy while the lookup
      // returns the real head. Only a head naming itself is caught here.
      if (other == a.self) return tmpPrintf("Cyclic relative positioning for %s", head->name);
    } else {
      // relativeTo 0 clears the placement; other stays null, so relativeHead is cleared below.
      head->direction = 0;
    }
    if (other != head->relativeHead) a.changed |= kHeadGivenReference, a.geometry = true;
    head->relativeHead = other;
  }
  // Offsets the direction change added to the mask count as 0.
  for (int axis = 0; axis < 2; axis++) {
    u32 bit = axis ? kHeadGivenOffsetY : kHeadGivenOffsetX;
    if (!(a.mask & bit)) continue;
    // Example: the placement changed and only offsetX was asked. offsetX takes s->offsetX and
    // offsetY takes 0.
    i32 value = (a.asked & bit) ? (axis ? a.s->offsetY : a.s->offsetX) : 0;
    i32& stored = axis ? head->relativeOffsetY : head->relativeOffsetX;
    if (stored != value) stored = value, a.changed |= bit;
  }
  return nullptr;
}

const char* applyBorder(Apply& a) {
  if (!(a.mask & kHeadGivenBorderWidth)) return nullptr;
  Head* head = a.head;
  i32 old = head->borderWidth;
  // A border as wide as half the screen's shorter side leaves nothing to
  // show (the head would shrink to a pixel).
  // (A width other than -1 is taken as unsigned, as computeHeadBorder does.)
  u64 border = u32(a.s->borderWidth);
  // Example: on a 1920x1080 head, borderWidth 540 gives 2*540 = 1080 >= 1080 and is refused, while
  // 539 passes. The check is skipped for -1 or while the size is still 0. The u64 keeps 2*border
  // from overflowing.
  if (a.s->borderWidth != -1 && head->width && head->height && 2 * border >= std::min(head->width, head->height))
    return tmpPrintf("Invalid borderWidth %d for screen %s - It leaves no room on the screen", a.s->borderWidth,
                     head->name);
  // False means the border did not change, so there is nothing to record and the clip stays put.
  if (!computeHeadBorder(head, a.s->borderWidth)) return nullptr;
  a.changed |= kHeadGivenBorderWidth;
  // A clip that nobody placed stands just inside the border it was opened
  // with (a server added at run time gets the automatic one): it moves with
  // the border, else the head would show the meta screen off by the old
  // border and lose as much at the far edges.
  for (u32 bit : {kHeadGivenPhysicalX, kHeadGivenPhysicalY}) {
    i32& position = bit == kHeadGivenPhysicalX ? head->clip.x : head->clip.y;
    // Skips the axis when its clip position was given in this call or earlier, or no longer sits
    // at the old border.
    if ((a.mask & bit) || (head->given & bit) || position != old) continue;
    position = head->borderWidth;
    a.changed |= bit;
  }
  return nullptr;
}

const char* applyClipAxis(Apply& a, bool vertical) {
  Head* head = a.head;
  u32 posBit = vertical ? kHeadGivenPhysicalY : kHeadGivenPhysicalX;
  u32 sizeBit = vertical ? kHeadGivenPhysicalHeight : kHeadGivenPhysicalWidth;
  // Nothing to do unless this axis's position or size is in the mask; computeClipAxis does the
  // arithmetic and its refusals become messages here.
  if (!(a.mask & (posBit | sizeBit))) return nullptr;
  ClipAxisInput in{};
  in.screen = i32(vertical ? head->height : head->width);
  in.border = head->borderWidth;
  in.borderInMask = (a.mask & kHeadGivenBorderWidth) != 0;
  in.posGiven = (a.mask & posBit) != 0;
  in.sizeGiven = (a.mask & sizeBit) != 0;
  in.position = vertical ? a.s->physicalY : a.s->physicalX;
  in.size = vertical ? a.s->physicalHeight : a.s->physicalWidth;
  in.currentPosition = vertical ? head->clip.y : head->clip.x;
  in.currentSize = vertical ? head->clip.height : head->clip.width;
  in.inWindow = head->inWindow;
  // A head with no display yet has an unknown screen size, so computeClipAxis skips its edge
  // refusals.
  in.screenUnknown = !head->display;
  ClipAxisResult out{};
  if (!computeClipAxis(in, &out)) {
    if (out.refusal == ClipRefusal::kPastTheEdge)
      return tmpPrintf("Invalid %s %d for screen %s - It lies past the edge of the screen (%d pixels)",
                       vertical ? "displayY" : "displayX", in.position, head->name, in.screen);
    if (out.refusal == ClipRefusal::kLargerThanTheScreen)
      return tmpPrintf("Invalid %s %d for screen %s - It is larger than the screen (%d pixels)",
                       vertical ? "displayHeight" : "displayWidth", in.size, head->name, in.screen);
    return tmpPrintf("Invalid %s %d for screen %s - It leaves no room on the screen",
                     vertical ? "displayHeight" : "displayWidth", in.size, head->name);
  }
  bool moved = out.position != in.currentPosition;
  // The comparison treats a computed size below 1 as 1.
  bool resized = std::max(out.size, 1) != in.currentSize;
  // StaticDisplay blocks moving or resizing only while clients are connected; before that, the
  // clip may still change.
  if ((moved || resized) && (head->tags & kHeadTagStaticDisplay) && clientCount) {
    return vertical ? tmpPrintf("Can't move or resize screen '%s' with tag StaticDisplay set", head->name)
                    : tmpPrintf("Can't move or resize screen %s: with tag StaticDisplay set", head->name);
  }
  // Size 0 meant "the whole screen", so the size stops counting as given. applyLogicalSize then
  // treats the clip as free to follow the logical size.
  if (out.sizeFromScreen) head->given &= ~sizeBit;
  if (moved) {
    (vertical ? head->clip.y : head->clip.x) = out.position;
    a.changed |= posBit;
  }
  if (resized) {
    if (vertical) setHeadClipHeight(head, out.size);
    else setHeadClipWidth(head, out.size);
    a.changed |= sizeBit;
    // Without Tavel, the logical size follows the clip one to one, so the change marks geometry
    // too.
    if (!tavelSet()) {
      (vertical ? head->logical.height : head->logical.width) = vertical ? head->clip.height : head->clip.width;
      a.changed |= vertical ? kHeadGivenLogicalHeight : kHeadGivenLogicalWidth;
      a.geometry = true;
    }
  }
  return nullptr;
}

// --- Logical position --------------------------------------------------------------------

void applyLogicalAxis(Apply& a, bool vertical) {
  Head* head = a.head;
  u32 absoluteBit = vertical ? kHeadGivenLogicalY : kHeadGivenLogicalX;
  u32 offsetBit = vertical ? kHeadGivenOffsetY : kHeadGivenOffsetX;
  // An absolute position wins over a relative one. A relative position is recomputed only when an
  // offset is in the mask and the head has both a placement and a reference head.
  bool absolute = (a.mask & absoluteBit) != 0;
  bool relative = !absolute && (a.mask & offsetBit) && head->direction && head->relativeHead;
  if (!absolute && !relative) return;
  i32 value;
  if (absolute) {
    value = vertical ? a.s->logicalY : a.s->logicalX;
  } else {
    i32 x, y;
    // Example: the reference is at x=100 with width 800, this head is 600 wide, and placement is 2
    // (west). Then x = 100-600 = -500, plus offsetX.
    placeAgainstHead(head->direction, head->relativeHead->logical, head->logical.width, head->logical.height,
                     head->relativeOffsetX, head->relativeOffsetY, &x, &y);
    value = vertical ? y : x;
  }
  MetaScreen* screen = head->metaScreen;
  // On a fixed-size meta screen, the position is pulled inside it. Example: screen width 1920,
  // head width 800, value 1500: 1500+800 > 1920, so the value becomes 1120. Any negative value
  // becomes 0.
  if (screen && !isMetaScreenResizable(screen)) {
    i32 extent = vertical ? head->logical.height : head->logical.width;
    u32 screenExtent = vertical ? screen->height : screen->width;
    i32 clipped = value;
    if (clipped < 0) clipped = 0;
    // Logical positions count from the meta screen's own origin.
    if (screenExtent && i64(clipped) + extent > i64(screenExtent)) clipped = i32(screenExtent) - extent;
    if (clipped != value) {
      // Logged only in the real pass, so the message appears once and not again for the copy.
      if (!a.trial) logStepf(vertical ? "Clipped logical y to %d..." : "Clipped logical x to %d...", clipped);
      value = clipped;
    }
  }
  // An absolute position detaches the head from relative placement.
  if (absolute) {
    head->direction = 0;
    head->relativeHead = nullptr;
  }
  i32& stored = vertical ? head->logical.y : head->logical.x;
  if (stored != value) {
    stored = value;
    a.changed |= absoluteBit;
    a.geometry = true;
  }
}

// --- Pointer -----------------------------------------------------------------------------

bool pointerZoomChanges(const Apply& a) {
  // Used by both passes, so the trial refuses exactly the change the real pass would make.
  return (a.mask & kHeadGivenPointerZoom) &&
         (a.head->zoomX != a.s->pointerZoomX || a.head->zoomY != a.s->pointerZoomY);
}

const char* applyPointer(Apply& a) {
  Head* head = a.head;
  const HeadSettings* s = a.s;
  // Only the zoom can be refused; the other pointer settings are applied in the real pass alone.
  if (a.trial) {
    if (!pointerZoomChanges(a)) return nullptr;
    // The zoom stays fixed while a head placed on a meta screen has clients connected.
    if (head->metaScreen && clientCount) return tmpPrintf("Can't change pointer scaling of %s at runtime", head->name);
    // A head placed later makes its cursor then: its server must show it.
    return checkHeadCursorZoom(head, s->pointerZoomX, s->pointerZoomY);
  }
  if (a.mask & kHeadGivenPointer) {
    // The setting means "show the pointer", so it is stored inverted as pointerHidden.
    u8 hidden = s->pointer ? 0 : 1;
    if (hidden != head->pointerHidden) {
      head->pointerHidden = hidden;
      a.changed |= kHeadGivenPointer;
      // Hiding or showing the pointer changes which heads count as overlapping.
      recomputeOverlappingHeads();
      // Hiding takes effect at once with a blank cursor on the head's cursor window. By this point
      // pointerHidden is already stored, even if the display turns out to be offline.
      if (hidden && head->display && head->cursorWindow) {
        if (isDisplayOffline(head->display)) return displayOfflineText(head->display);
        if (const char* error = XfsRcSetBlankCursor(head->display, int(head->screen), head->cursorWindow, kXrcMouse))
          return error;
      }
    }
  }
  struct Flag {
    u32 bit;
    u8* field;
    u8 value;
  };
  // allowEnter is stored inverted, as noEntry; each row below is recorded only when its bit is in
  // the mask and its value differs.
  const Flag flags[] = {
      {kHeadGivenAllowEnter, &head->noEntry, u8(s->allowEnter ? 0 : 1)},
      {kHeadGivenPointerSync, &head->pointerSync, s->pointerSync},
      {kHeadGivenWrapX, &head->wrapX, s->wrapX},
      {kHeadGivenWrapY, &head->wrapY, s->wrapY},
  };
  for (const Flag& flag : flags) {
    if ((a.mask & flag.bit) && *flag.field != flag.value) *flag.field = flag.value, a.changed |= flag.bit;
  }
  if ((a.mask & kHeadGivenPointerSampleRate) && head->pointerSampleRate != s->pointerSampleRate) {
    head->pointerSampleRate = s->pointerSampleRate;
    a.changed |= kHeadGivenPointerSampleRate;
  }
  if (pointerZoomChanges(a)) {
    head->zoomX = s->pointerZoomX, head->zoomY = s->pointerZoomY;
    a.changed |= kHeadGivenPointerZoom;
  }
  return nullptr;
}

// --- Tags ----------------------------------------------------------------------------------

// The checks a tag change passes before its action, in this order.
enum TagCheck : u8 {
  kNotAtRuntime = 0x1,
  // Matters only for an in-window head, which must already carry the static tag.
  kMustBeStatic = 0x2,  // an in-window head needs the tag static
  kNeedsServer = 0x4,
  kMustBeInWindow = 0x8,
};

// The refusal returns the reason a change is refused, or null; it reads
// only the head (the trial's copy) and changes nothing. The action makes
// the change and returns null, or what failed on the way.
using TagRefusal = const char* (*)(const Apply& a, bool set);
using TagAction = const char* (*)(Apply& a, u32 bit, bool set);

// One row per tag whose change needs checks or an action; rows run in table order, so a later
// row's refusal sees what earlier rows left on the trial copy.
struct TagRule {
  u32 bit;
  const char* word;  // as the error names it
  // Role tags move by being set on another head, so clearing one here does nothing and does not
  // count as a change.
  bool onSetOnly;    // clearing is accepted without action
  u8 checks;
  TagAction action;
  TagRefusal refuse = nullptr;
};

void storeTag(Head* head, u32 bit, bool set) {
  if (set) head->tags |= bit;
  else head->tags &= ~bit;
}

// Makes the head's server the atom display; getHeadTags then reports atom on that server's first
// head.
const char* tagAtom(Apply& a, u32, bool) {
  atomDisplay = a.head->serverDisplay;
  return nullptr;
}
const char* tagTime(Apply& a, u32, bool) {
  timeDisplay = a.head->serverDisplay;
  return nullptr;
}
const char* tagFont(Apply& a, u32, bool) {
  fontDisplay = a.head->serverDisplay;
  return nullptr;
}
// The head becomes its meta screen's tag40Head, and getHeadTags reports glx from that pointer.
const char* tagGlx(Apply& a, u32, bool) {
  if (a.head->metaScreen) a.head->metaScreen->tag40Head = a.head;
  return nullptr;
}
const char* tagImage(Apply& a, u32, bool) {
  setImageDisplay(a.head->serverDisplay);
  return nullptr;
}
// serverFonts is a flag of the whole server, so every head on that server reports it afterwards.
const char* tagServerFonts(Apply& a, u32, bool set) {
  a.head->serverDisplay->serverFonts = set;
  return nullptr;
}
const char* tagStore(Apply& a, u32 bit, bool set) {
  storeTag(a.head, bit, set);
  return nullptr;
}
// The tag is stored first. The window-manager request is sent only for a running head with a
// window, and its failure is only logged, so the tag stays changed.
const char* tagIconify(Apply& a, u32, bool set) {
  storeTag(a.head, kHeadTagIconify, set);
  Head* head = a.head;
  if (atRunTime(head) && head->window && !requestWMState(head->display, int(head->screen), head->window, set))
    LOGF(logChWarning, "Can't iconify/deiconify window %s", head->name);
  return nullptr;
}
const char* tagKeepOnTop(Apply& a, u32, bool set) {
  storeTag(a.head, kHeadTagKeepOnTop, set);
  // Stacking is recomputed from the tag just stored.
  updateHeadStacking(a.head);
  return nullptr;
}
const char* tagKeepBelow(Apply& a, u32, bool set) {
  storeTag(a.head, kHeadTagKeepBelow, set);
  updateHeadStacking(a.head);
  return nullptr;
}
const char* tagOptimizedDraw(Apply& a, u32, bool set) {
  storeTag(a.head, kHeadTagOptimizedDraw, set);
  // The count never drops below zero, even when a clear arrives with none counted.
  if (set) optimizedDrawHeads++;
  else if (optimizedDrawHeads) optimizedDrawHeads--;
  return nullptr;
}
const char* tagOverlay(Apply& a, u32, bool set) {
  storeTag(a.head, kHeadTagOverlay, set);
  // Setting overlay also sets notManaged; clearing overlay leaves notManaged as it is.
  if (set) a.head->tags |= kHeadTagNotManaged;
  return nullptr;
}
const char* tagColor(Apply& a, u32, bool) {
  // Only the meta screen's pointer records the colour head; getHeadTags reads it back.
  if (a.head->metaScreen) a.head->metaScreen->colorHead = a.head;
  return nullptr;
}
const char* tagStatic(Apply& a, u32, bool set) {
  storeTag(a.head, kHeadTagStatic, set);
  // The server's offline timeout is re-armed after the change.
  if (a.head->serverDisplay) armOfflineTimeout(a.head->serverDisplay);
  return nullptr;
}
const char* tagSloppyVisuals(Apply& a, u32, bool set) {
  storeTag(a.head, kHeadTagSloppyVisuals, set);
  return nullptr;
}
const char* tagProbeOnly(Apply& a, u32, bool set) {
  storeTag(a.head, kHeadTagProbeOnly, set);
  return nullptr;
}
const char* tagRefresh(Apply& a, u32, bool set) {
  // Like serverFonts, the refresh flag belongs to the whole server.
  a.head->serverDisplay->selectionRefresh = set;
  return nullptr;
}
const char* tagSelectionSync(Apply& a, u32, bool set) {
  // Applies to the head's server and to the atom display. A server already in the wanted state is
  // skipped. A failed start returns at once, leaving servers handled earlier changed.
  ServerDisplay* servers[2] = {a.head->serverDisplay, atomDisplay};
  for (ServerDisplay* server : servers) {
    if (!server || bool(server->selectionSync) == set) continue;
    if (set) {
      if (const char* error = startSelectionSync(server, server->selectionRefresh)) return error;
      server->selectionSync = 1;
    } else {
      stopSelectionSync(server);
      server->selectionSync = 0;
    }
  }
  return nullptr;
}
const char* tagByteSwap(Apply& a, u32 bit, bool set) {
  ServerDisplay* server = a.head->serverDisplay;
  // Without a server, the tag is only stored on the head. With one, setting it marks the server's
  // byte order as differing, and clearing does nothing.
  if (!server) return tagStore(a, bit, set);
  if (set) {
    LOGF(logChInfo, "Enabling byte-swapping to %s ...", server->displayName);
    server->byteOrderDiffers = 1;
  }
  return nullptr;
}

const char* refuseKeepOnTop(const Apply& a, bool set) {
  // keepOnTop and keepBelow exclude each other. Because the trial stores each tag as it passes,
  // giving both in one call stores keepOnTop first, and keepBelow is then refused.
  return set && (a.head->tags & kHeadTagKeepBelow) ? "keepBelow already set" : nullptr;
}
const char* refuseKeepBelow(const Apply& a, bool set) {
  return set && (a.head->tags & kHeadTagKeepOnTop) ? "keepOnTop already set" : nullptr;
}
const char* refuseColor(const Apply& a, bool) {
  if (a.head->tags & kHeadTagSloppyVisuals) return "has tag 'sloppyVisuals'";
  // Refused when the head has sloppyVisuals, or when it has no server.
  return a.head->serverDisplay ? nullptr : "no X-server";
}
const char* refuseSloppyVisuals(const Apply& a, bool) {
  const MetaScreen* screen = a.head->metaScreen;
  // The colour row runs earlier. In the trial it changes only the copy's tags, not colorHead, so
  // colorChosen carries that choice to this refusal.
  return screen && (a.colorChosen || screen->colorHead == a.self) ? "has tag 'color'" : nullptr;
}
const char* refuseProbeOnly(const Apply&, bool set) {
  // probeOnly can be set only while the DynamicServer option is enabled.
  return set && !(proxyConfig.options & kOptionDynamicServer) ? optionNotEnabled("DynamicServer") : nullptr;
}
const char* refuseByteSwap(const Apply& a, bool) {
  // Byte swapping can't change once a head with a server is running.
  return a.head->serverDisplay && atRunTime(a.head) ? "not at runtime" : nullptr;
}

// In the order the changes are made; a tag without a row is stored.
constexpr TagRule kTagRules[] = {
    {kHeadTagAtom, "atom", true, kNotAtRuntime | kMustBeStatic | kNeedsServer, tagAtom},
    {kHeadTagTime, "time", true, kNotAtRuntime | kNeedsServer, tagTime},
    {kHeadTagFont, "font", true, kNotAtRuntime | kMustBeStatic | kNeedsServer, tagFont},
    {kHeadTagGlx, "glx", true, 0, tagGlx},
    {kHeadTagImage, "image", true, kNotAtRuntime | kNeedsServer, tagImage},
    {kHeadTagServerFonts, "serverFonts", false, kNotAtRuntime | kNeedsServer, tagServerFonts},
    {kTagZoomedFonts, "zoomedFonts", false, 0, tagStore},
    {kHeadTagIconify, "iconify", false, kMustBeInWindow, tagIconify},
    {kHeadTagNotManaged, "notManaged", false, kNotAtRuntime | kMustBeInWindow, tagStore},
    {kHeadTagKeepOnTop, "keepOnTop", false, 0, tagKeepOnTop, refuseKeepOnTop},
    {kHeadTagKeepBelow, "keepBelow", false, 0, tagKeepBelow, refuseKeepBelow},
    {kHeadTagOptimizedDraw, "optimizedDraw", false, 0, tagOptimizedDraw},
    {kHeadTagOverlay, "overlay", false, kNotAtRuntime | kMustBeInWindow, tagOverlay},
    {kHeadTagColor, "color", true, kNotAtRuntime, tagColor, refuseColor},
    {kHeadTagStatic, "static", false, kNotAtRuntime, tagStatic},
    {kHeadTagSloppyVisuals, "sloppyVisuals", false, kNotAtRuntime, tagSloppyVisuals, refuseSloppyVisuals},
    {kHeadTagSloppyDepths, "sloppyDepths", false, kNotAtRuntime, tagStore},
    {kHeadTagStaticDisplay, "staticDisplay", false, kNotAtRuntime, tagStore},
    {kHeadTagProbeOnly, "probeOnly", false, 0, tagProbeOnly, refuseProbeOnly},
    {kTagRefreshSelectionSync, "selectionSyncRefresh", false, kNeedsServer, tagRefresh},
    {kTagSelectionSync, "selectionSync", false, kMustBeInWindow, tagSelectionSync},
    {kHeadTagBuggyRandr, "buggyRANDR", false, 0, tagStore},
    {kHeadTagByteSwap, "ByteSwapToXServer", false, 0, tagByteSwap, refuseByteSwap},
};

const char* tagCheckReason(const Apply& a, u8 checks) {
  const Head* head = a.head;
  if ((checks & kNotAtRuntime) && atRunTime(head)) return "not at runtime";
  if ((checks & kMustBeStatic) && head->inWindow && !(head->tags & kHeadTagStatic)) return "must be static";
  if ((checks & kNeedsServer) && !head->serverDisplay) return "no X-server";
  if ((checks & kMustBeInWindow) && !head->inWindow) return "must be inWindow";
  return nullptr;
}

// Walks kTagRules over only the tags that differ from the head's current ones. Each rule is
// checked and then either stored on the copy (trial) or acted on (real pass).
const char* applyTags(Apply& a) {
  if (!(a.mask & kHeadGivenTags)) return nullptr;
  u32 wanted = a.s->tags;
  // The roles are the head's own, found by its address.
  u32 differ = (wanted ^ getHeadTags(a.self)) & ~kHeadTagInputControl;
  if (!differ) return nullptr;
  for (const TagRule& rule : kTagRules) {
    if (!(differ & rule.bit)) continue;
    // Clearing the bit leaves, after the loop, only the tags no row handled.
    differ &= ~rule.bit;
    bool set = (wanted & rule.bit) != 0;
    // Clearing a set-only role tag is skipped without marking anything changed.
    if (rule.onSetOnly && !set) continue;
    const char* reason = tagCheckReason(a, rule.checks);
    if (!reason && rule.refuse) reason = rule.refuse(a, set);
    // Storing on the copy lets later rows' refusals see this change.
    if (!reason && a.trial) {
      // The later rules see what this one would leave.
      storeTag(a.head, rule.bit, set);
      a.colorChosen = a.colorChosen || (rule.bit == kHeadTagColor && set);
    } else if (!reason) {
      reason = rule.action(a, rule.bit, set);
    }
    // The first refusal ends the step with the rule's word in the message. In the real pass, rows
    // handled before it stay applied.
    if (reason) return tmpPrintf("Can't change tag '%s' on %s: %s", rule.word, a.head->name, reason);
    a.changed |= kHeadGivenTags;
  }
  // Tags without a rule (cooperative, anyScreen) are only stored.
  differ &= ~kRoleTagBits;
  if (differ) {
    // Only the remaining differing bits are replaced; every other stored tag is kept.
    a.head->tags = (a.head->tags & ~differ) | (wanted & differ);
    a.changed |= kHeadGivenTags;
  }
  return nullptr;
}

// --- Keyboard map, rotation, logical size ----------------------------------------------

const char* applyKeyboardMap(Apply& a) {
  // Nothing happens in the trial or for a head without a server.
  ServerDisplay* server = a.head->serverDisplay;
  if (a.trial || !(a.mask & kHeadGivenKeyboardMapping) || !server) return nullptr;
  const char* text = a.s->keyboardMapping;
  char* copy = nullptr;
  // The copy is made before the old text is freed, so running out of memory leaves the old mapping
  // in place. A null text clears it.
  if (text && !(copy = memStrdup(text))) return PALVON_OOM();
  free(server->keyboardMapText);
  server->keyboardMapText = copy;
  a.changed |= kHeadGivenKeyboardMapping;
  // The mapping tool runs only while no client is connected and the text is not empty; the
  // keyboard and pointer state is saved after it.
  if (clientCount || !copy || !*copy) return nullptr;
  if (const char* error = runKeyboardMapTool(server)) return error;
  return saveKeyboardAndPointer(server);
}

const char* applyRotation(Apply& a) {
  Head* head = a.head;
  if (!(a.mask & kHeadGivenRotation)) return nullptr;
  int quarters = 0;
  if (!degreesToQuarterTurns(int(a.s->rotation), &quarters))
    return "Screen rotation must be a multiple of 0, 90, 180 or 270";
  // The pointer turns with the content unless rotateWithoutPointer is set; with no rotation there
  // is no pointer rotation.
  u8 pointerRotation = quarters && !a.s->rotateWithoutPointer;
  if (u32(quarters) != head->rotation) {
    if (head->metaScreen && clientCount) return tmpPrintf("Can't rotate content of head %s at runtime", head->name);
    if (quarters && !tavelSet()) return optionNotEnabled("Tavel");
    // An odd difference of quarter turns swaps width and height. Example: 0 to 1 swaps them, but 1
    // to 3 (xor 2) does not.
    if ((u32(quarters) ^ head->rotation) & 1) std::swap(head->logical.width, head->logical.height);
    head->rotation = u32(quarters);
    a.changed |= kHeadGivenRotation;
    a.geometry = true;
  }
  if (pointerRotation != head->pointerRotation) {
    head->pointerRotation = pointerRotation;
    a.changed |= kHeadGivenRotation;
    Head* holder = pointerHead();
    // Pointer rotation starts at once only in the real pass, and only when this head holds the
    // pointer on the input-control server.
    if (!a.trial && pointerRotation && holder == head && head->serverDisplay == inputControlDisplay)
      beginPointerRotation(head);
  }
  return nullptr;
}

const char* applyLogicalSize(Apply& a, bool vertical) {
  Head* head = a.head;
  u32 bit = vertical ? kHeadGivenLogicalHeight : kHeadGivenLogicalWidth;
  if (!(a.mask & bit)) return nullptr;
  u32 clipBit = vertical ? kHeadGivenPhysicalHeight : kHeadGivenPhysicalWidth;
  bool turned = head->rotation & 1;
  i32 value = vertical ? a.s->logicalHeight : a.s->logicalWidth;
  // A value of 0 or below takes the clip size, crossing axes on a turned head. Example: the
  // logical width of a head with rotation 1 comes from the clip height.
  if (value <= 0) value = (vertical != turned) ? head->clip.height : head->clip.width;
  i32& stored = vertical ? head->logical.height : head->logical.width;
  // While clients are connected, only an in-window head may change the logical size of a head on a
  // meta screen.
  if (value != stored && clientCount && head->metaScreen && !head->inWindow)
    return tmpPrintf(vertical ? "Can't change logical height of %s to %d at runtime"
                              : "Can't change logical width of %s to %d at runtime",
                     head->name, value);
  if (value != stored) stored = value, a.changed |= bit, a.geometry = true;
  // With Tavel, the logical size is kept apart from the clip and this step is done.
  if (tavelSet()) return nullptr;
  // Without zoom the head shows its logical size one to one.
  bool clipFixed = (a.changed & clipBit) || (head->given & clipBit);
  i32 clipSize = vertical ? head->clip.height : head->clip.width;
  if (!clipFixed) {
    if (clipSize != stored) {
      if (vertical) setHeadClipHeight(head, stored);
      else setHeadClipWidth(head, stored);
      a.changed |= clipBit;
    }
  } else if (stored != clipSize) {
    stored = clipSize;
    a.changed |= bit;
    a.geometry = true;
  }
  return nullptr;
}

// --- Meta screen, input, follow-pointer -------------------------------------------------

const char* applyMetaScreen(Apply& a) {
  // Acts only while clients are connected; before that, the meta screen number is not checked
  // here.
  if (!(a.mask & kHeadGivenMetaScreen) || !clientCount) return nullptr;
  Head* head = a.head;
  MetaScreen* target = findMetaScreen(u32(a.s->metaScreenNumber));
  if (!target || a.s->metaScreenNumber < 0) return tmpPrintf("No meta screen %d", a.s->metaScreenNumber);
  // The trial refuses only a missing meta screen; every change below is left to the real pass.
  if (a.trial) return nullptr;
  HeadRect logical = head->logical;
  // Fits the head into a fixed-size target. Example: target 1920 wide, head 800 wide at x=1500
  // gives x=1120. A head wider than the target is first narrowed to it.
  if (!isMetaScreenResizable(target) && target->width && target->height) {
    logical.width = std::min(logical.width, i32(target->width));
    logical.height = std::min(logical.height, i32(target->height));
    logical.x = std::clamp(logical.x, 0, i32(target->width) - logical.width);
    logical.y = std::clamp(logical.y, 0, i32(target->height) - logical.height);
  }
  // Without Tavel, the clip may not exceed the fitted logical size.
  if (!tavelSet()) {
    if (head->clip.width > logical.width) setHeadClipWidth(head, logical.width);
    if (head->clip.height > logical.height) setHeadClipHeight(head, logical.height);
  }
  // When the head stays on the same meta screen, only the fitted rectangle is stored.
  if (target == head->metaScreen) {
    head->logical = logical;
    return nullptr;
  }
  // A head made outside every meta screen (a server added at run time)
  // joins as it is.
  if (!head->metaScreen) {
    head->logical = logical;
    a.changed |= kHeadGivenMetaScreen;
    return addServerToScreen(head, target, a.client);
  }
  // Moving to another meta screen removes the head and opens a new one from its configured display
  // name (or its name), with the server's timeouts and priorities and the head's border.
  ServerDisplay* server = head->serverDisplay;
  HeadOpenRequest request{};
  char name[kHeadNameMax + 1];
  strCopy(name, head->configuredDisplay[0] ? head->configuredDisplay : head->name, sizeof name);
  request.name = name;
  request.inWindow = head->inWindow;
  request.connectTimeoutMs = server ? server->connectTimeoutMs : 0;
  request.offlineTimeoutMs = server ? u32(server->offlineTimeoutMs) : 0;
  request.priority = server ? server->priority : 0;
  request.defencePriority = server ? server->defencePriority : 0;
  request.border = head->borderWidth;
  if (const char* error = removeServerFromScreen(head, false)) return error;
  // From here a.head is the new head, or null if opening failed. The later steps and
  // finishSettings then work on the new head.
  a.head = nullptr;
  u32 status = 0;
  const char* error = nullptr;
  Head* fresh = initHead(request, &status, &error);
  if (!fresh) return error;
  fresh->logical = logical;
  a.head = fresh;
  a.changed |= kHeadGivenMetaScreen;
  return addServerToScreen(fresh, target, a.client);
}

const char* applyInputAndFollow(Apply& a) {
  Head* head = a.head;
  const HeadSettings* s = a.s;
  // The trial checks only whether the new pan offset is refused; an axis not given keeps its
  // current offset.
  if (a.trial) {
    if (!(a.mask & (kHeadGivenFollowPointerX | kHeadGivenFollowPointerY))) return nullptr;
    i32 x = (a.mask & kHeadGivenFollowPointerX) ? s->followPointerX : head->panOffsetX;
    i32 y = (a.mask & kHeadGivenFollowPointerY) ? s->followPointerY : head->panOffsetY;
    return x != head->panOffsetX || y != head->panOffsetY ? panOffsetRefusal(head, x, y) : nullptr;
  }
  // Input moves only when asked with a true value and when the head's server is not already the
  // input-control one. The client's links are synced before the switch.
  if ((a.mask & kHeadGivenInput) && s->input && head->serverDisplay && head->serverDisplay != inputControlDisplay) {
    if (a.client) {
      if (const char* error = syncWaitableClientLinks(a.client)) return error;
    }
    if (const char* error = switchInputControl(kXrcMouse, head->serverDisplay, 1)) return error;
    a.changed |= kHeadGivenInput;
  }
  if (a.mask & kHeadGivenClickTransfer) {
    // The cursor is refreshed even when the value did not change.
    if (head->clickTransfer != s->clickTransfer) a.changed |= kHeadGivenClickTransfer;
    head->clickTransfer = s->clickTransfer;
    refreshHeadCursor(head);
  }
  if (a.mask & (kHeadGivenFollowPointerX | kHeadGivenFollowPointerY)) {
    i32 x = (a.mask & kHeadGivenFollowPointerX) ? s->followPointerX : head->panOffsetX;
    i32 y = (a.mask & kHeadGivenFollowPointerY) ? s->followPointerY : head->panOffsetY;
    if (x != head->panOffsetX || y != head->panOffsetY) {
      if (const char* error = setHeadPanOffset(head, x, y)) return error;
      // Only the axes actually given are recorded as changed.
      a.changed |= a.mask & (kHeadGivenFollowPointerX | kHeadGivenFollowPointerY);
    }
  }
  if (a.mask & kHeadGivenFollowPointerFlags) {
    // The low byte holds the modifiers; the jump bit is stored separately as 0 or 1.
    u32 modifiers = s->followPointerFlags & 0xff;
    u8 jump = (s->followPointerFlags & kFollowPointerJump) ? 1 : 0;
    if (modifiers != head->panModifiers || jump != head->panJump) a.changed |= kHeadGivenFollowPointerFlags;
    head->panModifiers = modifiers;
    head->panJump = jump;
  }
  return nullptr;
}

// --- Ranges -------------------------------------------------------------------------------

bool zoomInRange(double zoom) { return zoom > 0 && zoom <= kPointerZoomMax; }

// Every number of the mask within the range its statement gives it, and the
// pointer zoom within what the coordinates hold: a client's value is held to
// what the configuration may say. Checked before anything changes.
const char* checkValueRanges(const Head* head, u32 mask, const HeadSettings* s) {
  // Visits each set bit: bits & (~bits + 1) isolates the lowest one and bits &= bits - 1 clears
  // it. Example: 0b1010 visits 0b10, then 0b1000.
  for (u32 bits = mask; bits; bits &= bits - 1) {
    HeadSettingRange range;
    // A bit whose setting has no range entry is not a bounded number and is skipped.
    if (!headSettingRange(bits & (~bits + 1), &range)) continue;
    i32 value;
    // The range table gives the field's byte offset in HeadSettings, and memcpy reads the i32
    // stored there.
    memcpy(&value, reinterpret_cast<const char*>(s) + range.offset, sizeof value);
    if (value < range.low || value > range.high)
      return tmpPrintf("Invalid %s %d for screen %s - It must lie between %d and %d", range.keyword, value,
                       head->name, range.low, range.high);
  }
  // A head placed where its far edge leaves the coordinates would make a
  // meta screen that no size can hold.
  for (bool vertical : {false, true}) {
    u32 bit = vertical ? kHeadGivenLogicalY : kHeadGivenLogicalX;
    // Uses the head's current logical size. Example: logicalX 32000 with width 1920 ends at 33920,
    // which is refused when that exceeds kCoordinateMax.
    i64 end = i64(vertical ? s->logicalY : s->logicalX) + (vertical ? head->logical.height : head->logical.width);
    if ((mask & bit) && end > kCoordinateMax)
      return tmpPrintf("Invalid %s %d for screen %s - The head would end at %lld, past %d", vertical ? "clipY" : "clipX",
                       vertical ? s->logicalY : s->logicalX, head->name, static_cast<long long>(end), kCoordinateMax);
  }
  if ((mask & kHeadGivenPointerZoom) && !(zoomInRange(s->pointerZoomX) && zoomInRange(s->pointerZoomY)))
    return tmpPrintf("Invalid pointer scaling factor on %s - It must lie above 0 and at most %g", head->name,
                     kPointerZoomMax);
  return nullptr;
}

// --- Finishing ----------------------------------------------------------------------------

void finishSettings(Apply& a, HeadRect oldLogical) {
  Head* head = a.head;
  // Without geometry, clip or border changes, the change is only announced and merged into given.
  if (!a.geometry && !(a.changed & kHeadClipBorderBits)) {
    announceHeadChange(head, kHeadChangeChanged, a.changed);
    head->given |= a.changed;
    return;
  }
  // A head without a window has nothing to move, but its pointer transformation still follows the
  // new values.
  if (!head->window) {
    computePointerTransformation(head);
    announceHeadChange(head, kHeadChangeChanged, a.changed);
    head->given |= a.changed;
    return;
  }
  MetaScreen* screen = head->metaScreen;
  Head* holder = pointerHead();
  // When the pointer is on this head's server, its meta position is read before anything moves, so
  // it can be put back afterwards; a failed query drops this.
  bool pointerHere = holder && holder->serverDisplay == head->serverDisplay && head->display;
  i32 px = 0, py = 0;
  if (pointerHere) {
    Head* under = nullptr;
    pointerHere = queryMetaPointer(head->display, a.client, &under, &px, &py) == nullptr;
  }
  if (a.geometry) {
    if (screen) shiftHeadFollowers(screen, head, oldLogical);
    // When the mask held exactly the two logical positions, the root window is only moved, not
    // resized.
    placeHeadRootWindow(head, a.client, a.mask == (kHeadGivenLogicalX | kHeadGivenLogicalY));
  }
  if (a.changed & kHeadClipBorderBits) {
    i32 b = head->borderWidth;
    // The outer window is positioned only when it is not nested in a parent other than the root.
    // Example: clip 100,50 800x600 with border 2 puts the outer window at 98,48 sized 804x604, and
    // the inner one at 2,2 sized 800x600.
    if (!head->inWindow || head->inWindowParent == head->root)
      configureHeadWindow(a.client, head, head->window, head->clip.x - b, head->clip.y - b, head->clip.width + 2 * b,
                          head->clip.height + 2 * b, false);
    configureHeadWindow(a.client, head, head->innerWindow, b, b, head->clip.width, head->clip.height, false);
    if (linkOfHead(a.client, head)) {
      // A flush error is only logged, because the settings have already been applied.
      if (const char* error = flushClientServerLinks(a.client)) logProblem(error, __FILE__, __LINE__);
    } else if (head->display) {
      XfsFlush(head->display);
    }
  }
  // The pointer keeps its meta point: the announcement puts it back there
  // on the head's new place.
  pointerHere = pointerHere && screen && px >= 0 && py >= 0 && u32(px) < screen->width && u32(py) < screen->height;
  if (pointerHere) markPointerReturn(head, a.client, px, py, false);
  if (screen) refreshScreenWindowTree(screen);
  recomputeOverlappingHeads();
  computePointerTransformation(head);
  announceHeadChange(head, kHeadChangeChanged, a.changed);
  head->given |= a.changed;
  if (pointerHere) {
    if (a.client) {
      if (const char* error = syncWaitableClientLinks(a.client)) LOGF(logChWarning, "%s", error);
    }
    // After the move, the head holding the pointer on this server is looked up again.
    head->serverDisplay->input.pointerHead = findPointerHeadOnDisplay(kXrcMouse, head->serverDisplay);
  }
}

}  // namespace

// --- Arithmetic ----------------------------------------------------------------------------

bool computeClipAxis(const ClipAxisInput& in, ClipAxisResult* out) {
  // Starts from the current clip, so a part not given keeps its value.
  i32 position = in.currentPosition, size = in.currentSize;
  out->sizeFromScreen = false;
  out->refusal = ClipRefusal::kNone;
  // Edge refusals apply only to a head that is not in a window and whose screen size is known.
  if (!in.inWindow && !in.screenUnknown) {
    // With the border changing in the same call, the full screen is the limit; otherwise it is the
    // screen minus the current border.
    i32 limit = in.borderInMask ? in.screen : in.screen - in.border;
    if (in.posGiven && in.position >= limit) out->refusal = ClipRefusal::kPastTheEdge;
    else if (in.sizeGiven && in.size > in.screen) out->refusal = ClipRefusal::kLargerThanTheScreen;
    if (out->refusal != ClipRefusal::kNone) return false;
  }
  if (in.posGiven) {
    // With a new border, the position is held within 0..screen. Otherwise it is kept at least one
    // border in and at most screen - 2*border. Example: screen 1080, border 10, position 5 gives
    // 10.
    if (in.borderInMask) position = in.position >= 0 ? std::min(in.position, in.screen) : 0;
    else if (in.position < in.border) position = in.border;
    else position = std::min(in.position, in.screen - 2 * in.border);
  }
  if (in.sizeGiven) {
    if (in.size == 0) {
      // Example: screen 1920 with border 10 gives 1920 - 2*10 = 1900.
      size = in.screen - 2 * in.border;
      out->sizeFromScreen = true;
    } else if (in.size < 0) {
      // Counted back from the far edge; a count past the position leaves an
      // empty or negative rectangle, which no later step could repair.
      i64 room = i64(in.screen) - position + in.size;
      if (room <= 0) {
        out->refusal = ClipRefusal::kNoRoom;
        return false;
      }
      size = i32(room);
    } else {
      size = in.size;
    }
  }
  if (!in.inWindow) {
    i32 limit = in.borderInMask ? in.screen : in.screen - in.border;
    // The far edge is cut at the limit. Example: limit 1910, position 100, size 1900 gives 1810.
    if (i64(position) + size > limit) size = limit - position;
  }
  out->position = position;
  out->size = size;
  return true;
}

// Placement 0 counts from the meta origin and 1 from the reference head's origin. West and north
// put the head its own width or height before the reference; east and south put it just past the
// reference's far edge. The offsets are added last.
void placeAgainstHead(u32 direction, const HeadRect& r, i32 width, i32 height, i32 offsetX, i32 offsetY, i32* x,
                      i32* y) {
  // Directions 6..9 combine a horizontal (2 or 3) and a vertical (4 or 5) one.
  i32 west = r.x - width, east = r.x + r.width;
  i32 north = r.y - height, south = r.y + r.height;
  i32 px = r.x, py = r.y;
  switch (direction) {
    case 0: px = 0, py = 0; break;
    case 1: break;
    case 2: px = west; break;
    case 3: px = east; break;
    case 4: py = north; break;
    case 5: py = south; break;
    case 6: px = west, py = north; break;
    case 7: px = east, py = north; break;
    case 8: px = west, py = south; break;
    case 9: px = east, py = south; break;
    default: break;
  }
  *x = px + offsetX;
  *y = py + offsetY;
}

// --- Settings ----------------------------------------------------------------------------------

u32 getHeadTags(const Head* head) {
  // Starts from the stored bits without roles, then adds each role this head holds now.
  u32 tags = head->tags & ~kRoleTagBits;
  const ServerDisplay* server = head->serverDisplay;
  const MetaScreen* screen = head->metaScreen;
  if (isFirstHeadOf(head, atomDisplay)) tags |= kHeadTagAtom;
  if (screen && screen->colorHead == head) tags |= kHeadTagColor;
  if (isFirstHeadOf(head, fontDisplay)) tags |= kHeadTagFont;
  if (isFirstHeadOf(head, imageDisplay)) tags |= kHeadTagImage;
  if (screen && screen->tag40Head == head) tags |= kHeadTagGlx;
  // Time and input control apply to every head on the server, unlike atom, font and image.
  if (server && server == timeDisplay) tags |= kHeadTagTime;
  if (server && server == inputControlDisplay) tags |= kHeadTagInputControl;
  if (server) {
    if (server->serverFonts) tags |= kHeadTagServerFonts;
    if (server->selectionSync) tags |= kTagSelectionSync;
    if (server->selectionRefresh) tags |= kTagRefreshSelectionSync;
    if (server->byteOrderDiffers) tags |= kHeadTagByteSwap;
  }
  return tags;
}

// Refuses at once when the display is offline, then checks every number's range before any step
// runs.
const char* applyScreenSettings(ProxyClient* client, Head* head, u32 mask, const HeadSettings* settings) {
  if (head->serverDisplay && head->display && isDisplayOffline(head->display))
    return displayOfflineText(head->display);
  if (const char* error = checkValueRanges(head, mask, settings)) return error;
  // Saved before any step changes it, so finishSettings can shift the heads placed against this
  // one.
  HeadRect oldLogical = head->logical;
  using Step = const char* (*)(Apply&);
  // The order matters. The border comes before the clip, which uses the new border. The clip comes
  // before the logical size. Rotation swaps sizes before the logical size is set. The meta screen
  // step may replace the head, so only input and follow come after it.
  static constexpr Step kBefore[] = {
      applyName,
      applyDirection,
      applyBorder,
      [](Apply& x) { return applyClipAxis(x, false); },
      [](Apply& x) { return applyClipAxis(x, true); },
      [](Apply& x) -> const char* {
        applyLogicalAxis(x, false);
        applyLogicalAxis(x, true);
        return nullptr;
      },
      applyPointer,
      applyTags,
      applyKeyboardMap,
      applyRotation,
      [](Apply& x) { return applyLogicalSize(x, false); },
      [](Apply& x) { return applyLogicalSize(x, true); },
      [](Apply& x) -> const char* {
        if (x.mask & kHeadGivenMinimumTextSize) x.head->minimumTextSize = u16(x.s->minimumTextSize);
        return nullptr;
      },
      applyMetaScreen,
      applyInputAndFollow,
  };
  // Every refusal first, on a copy: a change refused part-way would leave
  // the values before it applied.
  Head copy = *head;
  // self is the real head, while the steps change only the copy's fields.
  Apply trial{client, &copy, mask, mask, settings, 0, false, true, head, false};
  for (Step step : kBefore) {
    if (const char* refusal = step(trial)) return refusal;
  }
  // The real pass can now fail only at a server or in memory; steps before the failure stay
  // applied, and finishSettings does not run.
  Apply a{client, head, mask, mask, settings, 0, false, false, head, false};
  for (Step step : kBefore) {
    if (const char* error = step(a)) return error;
  }
  finishSettings(a, oldLogical);
  return nullptr;
}

const char* applyScreenSettingsById(ProxyClient* client, u32 headId, u32 mask, const HeadSettings* settings) {
  // An id that names no head resource gives a refusal and no changes.
  auto* head = static_cast<Head*>(lookupResourceByType(headId, RT_HEAD));
  if (!head) return tmpPrintf("No head 0x%x", headId);
  return applyScreenSettings(client, head, mask, settings);
}

void placeHeadRootWindow(Head* head, ProxyClient* client, bool moveOnly) {
  // Needs both a root window and a meta screen.
  if (!head->rootWindow || !head->metaScreen) return;
  MetaScreen* screen = head->metaScreen;
  // The root window spans the whole meta screen, placed at minus the head's logical origin.
  // Example: logical x 1920 puts it at x=-1920, so that part of the meta screen shows in the
  // head's clip.
  HeadRect area{-head->logical.x, -head->logical.y, i32(screen->width), i32(screen->height)};
  if (head->scaler)
    scaleRectangleRotated(head->scaler, &area, u32(std::max(head->logical.width, 1)),
                          u32(std::max(head->logical.height, 1)));
  // An offline display gets no request, but the pointer transformation is still recomputed.
  if (head->display && !isDisplayOffline(head->display))
    configureHeadWindow(client, head, head->rootWindow, area.x, area.y, area.width, area.height, moveOnly);
  computePointerTransformation(head);
}

const char* reapplyHeadGeometry(Head* head, u32 changeFlags) {
  // The pan moved the logical origin already: the settings see no change,
  // and the head's root window follows the new origin here.
  HeadSettings settings{};
  // The settings equal the current logical position, so the steps find no change. The root window
  // is then placed here, whether or not an error came back.
  settings.logicalX = head->logical.x, settings.logicalY = head->logical.y;
  const char* error = applyScreenSettings(nullptr, head, changeFlags & (kHeadGivenLogicalX | kHeadGivenLogicalY), &settings);
  placeHeadRootWindow(head, nullptr, true);
  if (head->display && head->rootWindow && !isDisplayOffline(head->display)) XfsFlush(head->display);
  return error;
}

}  // namespace palvon
