// Meta screens: creation and look-up, names, the settings that size and
// place them, their relative placement in millimetres, pixel and millimetre
// conversions over their heads, root colours and one-line descriptions.
#include "Proxy/heads/metacore.h"
#include "Proxy/heads/screen.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Proxy/clients/client.h"
#include "Proxy/config/config.h"
#include "Proxy/heads/lookup.h"
#include "Proxy/heads/randrhooks.h"
#include "Proxy/heads/settings.h"
#include "Proxy/input/control.h"
#include "Proxy/input/pointer.h"
#include "Proxy/join/keepvisible.h"
#include "Proxy/links/errors.h"
#include "Proxy/proxystate.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/asks.h"
#include "Proxy/servers/failsafe.h"
#include "Proxy/servers/raw.h"
#include "Proxy/visuals/colorheads.h"
#include "Proxy/visuals/emulation.h"
// Xlibint.h (through servers/failsafe.h) defines min and max as macros.
#undef min
#undef max
#include "Proxy/heads/scaling.h"
#include "Proxy/resources/windowattr.h"
#include "Proxy/visuals/pixels.h"
#include "Proxy/visuals/visual.h"
#include "Xext/small/pose.h"
#include "base/logging.h"
#include "base/rect.h"

namespace palvon {

namespace {

// Screen numbers come from this counter. Each new screen takes the next value, and only this file
// can change it, so numbers are never handed out twice while it does not wrap.
u32 screenCounter;

// Bounds how deep computeScreenPlacement follows references. A cycle keeps recursing until depth
// falls to 1 and then fails, and checkScreenSettings stops walking a chain after this many steps.
constexpr u32 kPlacementDepth = 99;

// std::llround rounds halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
i64 roundHalfAway(double v) { return std::llround(v); }

// The head whose millimetres per pixel convert a screen's pixels: the first
// online head not on the resource server, else the first online head.
const Head* referenceHead(const MetaScreen* screen) {
  // Remembers the first online head as a fallback, for the case where every online head sits on
  // the resource server.
  const Head* any = nullptr;
  for (const Head* h = screen->heads; h; h = h->next) {
    if (!isHeadOnline(h)) continue;
    // A head with no server display also counts as off the resource server and is taken at once.
    if (h->serverDisplay != resourceServerDisplay || !h->serverDisplay) return h;
    if (!any) any = h;
  }
  // Null when no head is online; the pixel-to-millimetre conversions then give 0.
  return any;
}

// A head turned by a quarter or three shows the meta screen's x axis along
// its real screen's y axis: millimetres of a meta width are those of the
// real screen's height.
bool turned(const Head* h) { return h->rotation & 1; }

// The real screen's millimetres and pixels along one of its axes.
struct RealAxis {
  u32 millimetres, pixels;
  i32 shown;  // the clip's extent on that axis, 0 when unknown
};

// Example: vertical gives heightMM, height and clip.height; otherwise the width triple.
RealAxis realAxis(const Head* h, bool vertical) {
  if (vertical) return {h->heightMM, h->height, h->clip.height};
  return {h->widthMM, h->width, h->clip.width};
}

// Millimetre width and height (in the meta screen's terms) of the part of
// the real screen a head shows.
double shownMillimetres(const Head* h, bool metaVertical) {
  // The XOR picks the real axis. For a head with rotation 1 and metaVertical false, vertical is
  // true, so the meta width is measured on the real screen's height.
  RealAxis a = realAxis(h, metaVertical != turned(h));
  // A clip extent of 0 or less means unknown, so the whole real axis counts as shown.
  u32 shown = a.shown > 0 ? u32(a.shown) : a.pixels;
  // Example: 500 mm over 1000 px with a 600 px clip gives 300 mm. Zero pixels give 0 instead of a
  // division by zero.
  return a.pixels ? double(a.millimetres) * shown / a.pixels : 0.0;
}

double headWidthMM(const Head* h) { return shownMillimetres(h, false); }
double headHeightMM(const Head* h) { return shownMillimetres(h, true); }

// Millimetres of meta pixels along a meta axis at the real screen's
// resolution on the axis that shows it.
double metaMillimetres(const Head* h, bool metaVertical, double pixels) {
  RealAxis a = realAxis(h, metaVertical != turned(h));
  // Example: 200 meta pixels on an axis of 500 mm over 1000 px give 100 mm.
  return a.pixels ? pixels * a.millimetres / a.pixels : 0.0;
}

// A meta position on the head's real screen: scaled by the scaler's table
// of the real axis that shows the meta axis.
i64 scaledPosition(const Head* h, bool metaVertical, i32 position) {
  // Without a scaler, meta and real positions are the same.
  if (!h->scaler) return position;
  // A meta y on a turned head lies along the real x axis, so it goes through scaleX, and the
  // reverse for a meta x.
  return metaVertical != turned(h) ? scaleY(h->scaler, position) : scaleX(h->scaler, position);
}

// The bounds of the online heads: min and max edges; false when none.
template <typename Edges>
bool onlineBounds(const MetaScreen* screen, Edges edges, i64* x0, i64* y0, i64* x1, i64* y1) {
  // Offline heads add nothing; with none online the outputs are left unset and false tells callers
  // not to read them.
  bool any = false;
  for (const Head* h = screen->heads; h; h = h->next) {
    if (!isHeadOnline(h)) continue;
    i64 a, b, c, d;
    edges(h, &a, &b, &c, &d);
    // The first online head seeds all four edges, so the min and max below compare against real
    // values.
    if (!any) *x0 = a, *y0 = b, *x1 = c, *y1 = d;
    *x0 = std::min(*x0, a), *y0 = std::min(*y0, b), *x1 = std::max(*x1, c), *y1 = std::max(*y1, d);
    any = true;
  }
  return any;
}

void pixelEdges(const Head* h, i64* x0, i64* y0, i64* x1, i64* y1) {
  *x0 = h->logical.x, *y0 = h->logical.y;
  *x1 = i64(h->logical.x) + h->logical.width, *y1 = i64(h->logical.y) + h->logical.height;
}

// The width and height are truncated to whole millimetres by the i64 cast before they are added.
void millimetreEdges(const Head* h, i64* x0, i64* y0, i64* x1, i64* y1) {
  *x0 = headMillimetreX(h), *y0 = headMillimetreY(h);
  *x1 = *x0 + i64(headWidthMM(h)), *y1 = *y0 + i64(headHeightMM(h));
}

// An empty or inverted range gives 1, so a size is never 0. A range wider than u32 is clamped to
// UINT32_MAX. Example: low 10 and high 10 give 1.
u32 boundsExtent(i64 low, i64 high) { return high > low ? u32(std::min<i64>(high - low, UINT32_MAX)) : 1; }

}  // namespace

// --- Creation and look-up ------------------------------------------------------------

MetaScreen* createMetaScreen() {
  // Zeroed memory, so every field of the new screen starts at 0 or null.
  auto* screen = static_cast<MetaScreen*>(memCalloc(1, sizeof(MetaScreen)));
  if (!screen) return nullptr;
  screen->number = screenCounter++;
  // Appending needs no walk: only the first screen's tail field is kept pointing at the last
  // screen.
  if (MetaScreen* first = proxyState.screens) {
    first->tail->next = screen;
    first->tail = screen;
  } else {
    proxyState.screens = screen;
    screen->tail = screen;
  }
  // The count is kept alongside the list.
  proxyState.screenCount++;
  return screen;
}

// Linear search of the list; the first screen with the number wins.
MetaScreen* findMetaScreen(u32 number) {
  for (MetaScreen* s = proxyState.screens; s; s = s->next) {
    if (s->number == number) return s;
  }
  return nullptr;
}

// Linear search; the first screen whose rootId matches is returned.
MetaScreen* findMetaScreenByRoot(u32 rootId) {
  for (MetaScreen* s = proxyState.screens; s; s = s->next) {
    if (s->rootId == rootId) return s;
  }
  return nullptr;
}

MetaScreen* firstMetaScreen() { return proxyState.screens; }

const char* screenName(const MetaScreen* screen) {
  if (!screen) return "no X screen";
  // Unnamed screens are shown by number, e.g. "screen 3".
  if (!screen->name) return tmpPrintf("screen %u", screen->number);
  // A name that starts with a digit or ':' gets a prefix so that it still reads as a screen: ":1"
  // becomes "screen :1". The strings come from tmpPrintf and tmpCopy.
  if (isdigit(u8(screen->name[0])) || screen->name[0] == ':') return tmpPrintf("screen %s", screen->name);
  return tmpCopy(screen->name);
}

const char* headName(const Head* head) { return head ? head->name : "no head"; }

const char* clientName(const ProxyClient* client) {
  // One static buffer serves every call, so each result is overwritten by the next call and long
  // texts are cut at 79 characters.
  static char text[80];
  if (!client) return "no client";
  // The program name is preferred, then the class name. When neither is set the client number is
  // shown instead.
  const char* name = client->programName[0] ? client->programName : client->className[0] ? client->className : nullptr;
  // Only non-local transports get "@host" appended.
  if (client->transport && !isLocalTransport(client->transport)) {
    if (name) snprintf(text, sizeof text, "%s@%s", name, getClientHostName(client));
    else snprintf(text, sizeof text, "client #%u@%s", client->number, getClientHostName(client));
  } else if (name) {
    snprintf(text, sizeof text, "%s", name);
  } else {
    snprintf(text, sizeof text, "client %u", client->number);
  }
  return text;
}

VisualRecord* findScreenVisual(const MetaScreen* screen, u32 visualId) {
  // Null when the screen has no visual table or its count is zero or negative.
  if (!screen->visuals || screen->visualCount <= 0) return nullptr;
  if (screen->visualIdsConsecutive) {
    // With consecutive ids, a visual is found by subtraction. Example: first id 0x21 and count 4
    // give index 2 for 0x23. An id of 0x20 wraps to 0xffffffff and is refused.
    u32 index = visualId - screen->visuals[0].visualId;
    return index < u32(screen->visualCount) ? &screen->visuals[index] : nullptr;
  }
  // The scan runs from the last record down, so with duplicate ids the later record is found.
  for (i32 i = screen->visualCount; i-- > 0;) {
    if (screen->visuals[i].visualId == visualId) return &screen->visuals[i];
  }
  return nullptr;
}

i32 screenVisualIndex(const MetaScreen* screen, const VisualRecord* visual) {
  if (!screen || !visual || !screen->visuals) return -1;
  // Only a pointer into this screen's own table has an index; any other gives -1.
  if (visual < screen->visuals || visual >= screen->visuals + screen->visualCount) return -1;
  return i32(visual - screen->visuals);
}

VisualRecord* headVisualMatch(const Head* head, const VisualRecord* screenVisual) {
  i32 index = screenVisualIndex(head->metaScreen, screenVisual);
  if (index < 0 || !head->visualMatches) return nullptr;
  // visualMatches runs parallel to the screen's visual table by index, and a record with visualId
  // 0 means the head has no match.
  VisualRecord* match = &head->visualMatches[index];
  return match->visualId ? match : nullptr;
}

Head* nextHeadPerServer(const Head* head) {
  // A null head starts from the first server display; otherwise the search starts from the server
  // after the head's own. Each call yields the first head of the next server that has one, so
  // repeated calls visit one head per server.
  ServerDisplay* server = head ? (head->serverDisplay ? head->serverDisplay->next : nullptr) : serverDisplayList;
  for (; server; server = server->next) {
    if (server->firstHead) return server->firstHead;
  }
  return nullptr;
}

bool isHeadOnline(const Head* head) {
  return head && !isDisplayOffline(head->display);
}

bool isMetaScreenResizable(const MetaScreen* screen) {
  // With no clients connected, a screen can always be resized.
  if (clientCount == 0) return true;
  // Otherwise a resize policy of 0 refuses, and any other policy depends on RandR emulation being
  // active.
  if (screen->resizePolicy == 0) return false;
  return randrEmulationActive();
}

// --- Pixels and millimetres -----------------------------------------------------------

double pixelsToMillimetresX(const MetaScreen* screen, i64 pixels) {
  const Head* h = referenceHead(screen);
  return h ? metaMillimetres(h, false, double(pixels)) : 0.0;
}

double pixelsToMillimetresY(const MetaScreen* screen, i64 pixels) {
  const Head* h = referenceHead(screen);
  return h ? metaMillimetres(h, true, double(pixels)) : 0.0;
}

u32 headMillimetreX(const Head* head) {
  // The logical position is scaled to real pixels, converted at the head's resolution, then
  // truncated toward zero through i64.
  return u32(i64(metaMillimetres(head, false, double(scaledPosition(head, false, head->logical.x)))));
}

u32 headMillimetreY(const Head* head) {
  return u32(i64(metaMillimetres(head, true, double(scaledPosition(head, true, head->logical.y)))));
}

u32 headGlobalX(const Head* head) {
  const MetaScreen* screen = head->metaScreen;
  // The screen's millimetre position converted to this head's pixels. Example: positionMMX 250 on
  // a head of 1000 px over 500 mm gives 500. A head reporting 0 mm adds nothing.
  i64 base = screen && head->widthMM ? roundHalfAway(screen->positionMMX * head->width / head->widthMM) : 0;
  // The head's own logical x, scaled when the head has a scaler, is added to that base.
  return u32(base + (head->scaler ? scaleX(head->scaler, head->logical.x) : head->logical.x));
}

u32 headGlobalY(const Head* head) {
  const MetaScreen* screen = head->metaScreen;
  i64 base = screen && head->heightMM ? roundHalfAway(screen->positionMMY * head->height / head->heightMM) : 0;
  return u32(base + (head->scaler ? scaleY(head->scaler, head->logical.y) : head->logical.y));
}

u32 headsPixelWidth(const MetaScreen* screen) {
  i64 x0, y0, x1, y1;
  // Each of these four functions gives 1 when no head is online.
  return onlineBounds(screen, pixelEdges, &x0, &y0, &x1, &y1) ? boundsExtent(x0, x1) : 1;
}

u32 headsPixelHeight(const MetaScreen* screen) {
  i64 x0, y0, x1, y1;
  return onlineBounds(screen, pixelEdges, &x0, &y0, &x1, &y1) ? boundsExtent(y0, y1) : 1;
}

u32 headsMillimetreWidth(const MetaScreen* screen) {
  i64 x0, y0, x1, y1;
  return onlineBounds(screen, millimetreEdges, &x0, &y0, &x1, &y1) ? boundsExtent(x0, x1) : 1;
}

u32 headsMillimetreHeight(const MetaScreen* screen) {
  i64 x0, y0, x1, y1;
  return onlineBounds(screen, millimetreEdges, &x0, &y0, &x1, &y1) ? boundsExtent(y0, y1) : 1;
}

void normalizeHeadPositions(MetaScreen* screen) {
  // Both minima start at 0, so only negative positions cause a shift.
  i32 minX = 0, minY = 0;
  for (const Head* h = screen->heads; h; h = h->next) {
    if (!isHeadOnline(h)) continue;
    minX = std::min(minX, h->logical.x);
    minY = std::min(minY, h->logical.y);
  }
  // The online minimum is subtracted from every head, offline ones included. Example: heads at x
  // -100 and 200 end at 0 and 300.
  for (Head* h = screen->heads; h; h = h->next) h->logical.x -= minX, h->logical.y -= minY;
}

// --- Placement ------------------------------------------------------------------------

bool computeScreenPlacement(const MetaScreen* screen, u32 depth, double* x, double* y, double* w, double* h) {
  // Depth falling to 1 means the chain is too long or cyclic; relayoutMetaScreens reports this as
  // cyclic positioning.
  if (depth <= 1) return false;
  *w = screen->widthMM, *h = screen->heightMM;
  // Offsets are stored in pixels and converted to millimetres through the reference head.
  double ox = pixelsToMillimetresX(screen, screen->offsetX), oy = pixelsToMillimetresY(screen, screen->offsetY);
  // An unplaced screen sits at its offset alone.
  if (screen->placement == kPlaceNone) {
    *x = ox, *y = oy;
    return true;
  }
  // A placement past kPlaceSouth is reported through PALVON_UNE and fails.
  if (screen->placement > kPlaceSouth) {
    PALVON_UNE();
    return false;
  }
  const MetaScreen* reference = findMetaScreen(screen->referenceScreen);
  double rx, ry, rw, rh;
  // A missing reference screen, or one that cannot itself be placed, fails this screen too.
  if (!reference || !computeScreenPlacement(reference, depth - 1, &rx, &ry, &rw, &rh)) return false;
  switch (screen->placement) {
    case kPlaceSame: *x = rx + ox, *y = ry + oy; break;
    // Example: a reference at x 100 mm and this screen 300 mm wide give x = -200 + ox, which ends
    // flush with the reference's left edge.
    case kPlaceWest: *x = rx - *w + ox, *y = ry + oy; break;
    case kPlaceEast: *x = rx + rw + ox, *y = ry + oy; break;
    case kPlaceNorth: *x = rx + ox, *y = ry - *h + oy; break;
    // Any remaining placement up to kPlaceSouth puts the screen under the reference, starting at
    // its bottom edge.
    default: *x = rx + ox, *y = ry + rh + oy; break;  // below
  }
  return true;
}

// Returns null on success, or an error text from tmpPrintf.
const char* relayoutMetaScreens(MetaScreen* screen, u32 mask) {
  logStepf("%s changed by %s (mask 0x%x) ...", screenName(screen), clientName(currentClient), mask);
  if (mask & kMetaPlaceBits) {
    // Every screen is re-placed, not just this one, since others may be placed relative to it. On
    // a cycle the screens earlier in the list keep their new positions.
    for (MetaScreen* s = proxyState.screens; s; s = s->next) {
      double x, y, w, h;
      if (!computeScreenPlacement(s, kPlacementDepth, &x, &y, &w, &h))
        return tmpPrintf("Cyclic relative positioning of %s", screenName(s));
      s->positionMMX = x, s->positionMMY = y;
      s->widthMM = w, s->heightMM = h;
    }
    // Pointer transformations are recomputed only after all screens have their new positions.
    for (MetaScreen* s = proxyState.screens; s; s = s->next) {
      for (Head* head = s->heads; head; head = head->next) computePointerTransformation(head);
    }
  }
  bool resized = mask & (kMetaWidth | kMetaHeight);
  // On a resize, each online head with a non-empty rectangle is clamped into the new bounds and
  // its root window is placed again.
  if (resized && screen->width && screen->height) {
    Rect bounds{0, 0, screen->width, screen->height};
    for (Head* head = screen->heads; head; head = head->next) {
      if (!isHeadOnline(head) || head->logical.width <= 0 || head->logical.height <= 0) continue;
      Rect r{head->logical.x, head->logical.y, u32(head->logical.width), u32(head->logical.height)}, fitted;
      rectClampToBounds(&fitted, r, bounds);
      head->logical = {fitted.x, fitted.y, i32(fitted.width), i32(fitted.height)};
      placeHeadRootWindow(head, nullptr, false);
    }
  }
  sendMetaScreenChangeEvent(screen, 0, mask);
  screen->changed |= mask;
  // The RandR notify goes out before the root window is resized, and the ConfigureNotify after it.
  if (resized && screen->rootWindow) {
    sendRRScreenChangeNotify(screen);
    resizeRootWindow(screen->rootWindow, screen->width, screen->height);
    sendRootConfigureNotify(screen->rootWindow);
  }
  recalcKeepWindowsVisible(screen);
  // Only a nonzero mask is recorded.
  if (mask) recordScreenChange(screen, mask);
  return nullptr;
}

// --- Settings ---------------------------------------------------------------------------

namespace {

// One table per axis lets applyAxisSize and checkScreenSettings handle width and height with the
// same code, through function pointers and pointers to members.
struct AxisSize {
  u32 (*headsPixels)(const MetaScreen*);
  u32 (*headsMillimetres)(const MetaScreen*);
  double (*toMillimetres)(const MetaScreen*, i64);
  // The head's start and extent fields on this axis, e.g. x and width.
  i32 HeadRect::*start;
  i32 HeadRect::*extent;
  u32 MetaScreen::*pixels;
  double MetaScreen::*millimetres;
  // Change bits set when the pixel or millimetre size is stored.
  u32 pixelBit, millimetreBit;
  // printf formats for a size that cuts off a head and for an extent beyond the coordinate range.
  const char* tooSmall;
  const char* tooLarge;
};

constexpr AxisSize kAxisWidth{headsPixelWidth, headsMillimetreWidth, pixelsToMillimetresX, &HeadRect::x,
                              &HeadRect::width, &MetaScreen::width, &MetaScreen::widthMM, kMetaWidth,
                              kMetaWidthMM, "Screen %s has more pixels in width than the specified meta screen width %d",
                              "Meta screen %s would be %u pixels wide - Coordinates reach %d at most"};
constexpr AxisSize kAxisHeight{headsPixelHeight, headsMillimetreHeight, pixelsToMillimetresY, &HeadRect::y,
                               &HeadRect::height, &MetaScreen::height, &MetaScreen::heightMM, kMetaHeight,
                               kMetaHeightMM,
                               "Screen %s has more pixels in height than the specified meta screen height %d",
                               "Meta screen %s would be %u pixels high - Coordinates reach %d at most"};

// One axis of the size: 0, -10 and -11 take the heads' extent once, twice
// or three times; any other size must hold every head (online or not).
const char* applyAxisSize(MetaScreen* screen, i32 size, const AxisSize& axis, u32* changes) {
  u32 pixels;
  double millimetres;
  // Example: heads spanning 1920 px with size kScreenSizeDouble give 3840 px and twice the heads'
  // millimetres.
  if (size == 0 || size == kScreenSizeDouble || size == kScreenSizeTriple) {
    u32 times = size == 0 ? 1 : size == kScreenSizeDouble ? 2 : 3;
    // The heads' extent may reach past the coordinates, and twice or three
    // times it further still: the screen would wrap in the set-up reply.
    u64 extent = u64(axis.headsPixels(screen)) * times;
    // A code whose extent exceeds kCoordinateMax is refused before anything is stored.
    if (extent > u64(kCoordinateMax)) return tmpPrintf(axis.tooLarge, screenName(screen), u32(extent), kCoordinateMax);
    pixels = u32(extent);
    millimetres = double(axis.headsMillimetres(screen)) * times;
  } else {
    // Every head counts here, offline ones included. The sum is taken in i64, so a start near the
    // i32 limit cannot overflow.
    for (const Head* h = screen->heads; h; h = h->next) {
      if (i64(h->logical.*axis.start) + h->logical.*axis.extent > size)
        return tmpPrintf(axis.tooSmall, h->name, size);
    }
    pixels = u32(std::max(size, 1));
    // An explicit size takes its millimetres from the reference head's resolution, truncated to
    // whole millimetres.
    millimetres = double(i64(axis.toMillimetres(screen, pixels)));
  }
  // A change bit is set only when the stored value differs.
  if (screen->*axis.pixels != pixels) screen->*axis.pixels = pixels, *changes |= axis.pixelBit;
  // The comparison is against the stored millimetres rounded. Example: a stored 299.6 and a new
  // 300 count as no change, and 299.6 is kept.
  if (millimetres != double(roundHalfAway(screen->*axis.millimetres)))
    screen->*axis.millimetres = millimetres, *changes |= axis.millimetreBit;
  return nullptr;
}

template <typename T>
void storeIfChanged(T* field, T value, u32 bit, u32* changes) {
  // Stores and flags only on a difference, so a repeated value triggers no relayout.
  if (*field != value) *field = value, *changes |= bit;
}

}  // namespace

// Whether the settings can all be applied; checked before anything is
// changed, so that a refused request leaves the screen as it was.
const char* checkScreenSettings(const MetaScreen* screen, const MetaScreenSettings* settings) {
  u32 mask = settings->mask;
  if ((mask & kMetaName) && settings->name) {
    // strnlen stops one past the limit, so an overlong name is spotted without scanning all of it.
    size_t length = strnlen(settings->name, kHeadNameMax + 1);
    if (length == 0 || length > kHeadNameMax) return "Invalid meta screen name";
    for (size_t i = 0; i < length; i++) {
      u8 c = u8(settings->name[i]);
      // Control characters below 0x20 and DEL are refused; bytes of 0x80 and above pass.
      if (c < 0x20 || c == 0x7f) return "Invalid meta screen name";
    }
  }
  // Pending values replace the current ones only where the mask sets them, so the chain is checked
  // as it would be after the change.
  u32 placement = (mask & kMetaPlacement) ? settings->placement : screen->placement;
  u32 reference = (mask & kMetaReference) ? settings->referenceScreen : screen->referenceScreen;
  if (placement > kPlaceSouth) return tmpPrintf("Invalid placement %u of %s", placement, screenName(screen));
  // The chain of screens placed relative to each other must end.
  const MetaScreen* at = screen;
  // Example: A placed relative to B, and B relative to A. Starting from A, next is B, then B's
  // reference is A, which equals screen, and the request is refused. The depth bound stops a cycle
  // elsewhere in the chain that never comes back to this screen.
  for (u32 depth = 0; placement != kPlaceNone; depth++) {
    // An unknown screen ends the chain; the request handler refuses one
    // named by the request itself.
    const MetaScreen* next = findMetaScreen(reference);
    if (!next) break;
    if (next == screen || depth >= kPlacementDepth) return tmpPrintf("Cyclic relative positioning of %s", screenName(screen));
    at = next;
    placement = at->placement;
    reference = at->referenceScreen;
  }
  // Sizes and offsets as the statements allow them; 0 and the codes of
  // double and triple take the heads' extent.
  const char* const names[] = {"width", "height", "offsetX", "offsetY"};
  const u32 bits[] = {kMetaWidth, kMetaHeight, kMetaOffsetX, kMetaOffsetY};
  const i32 values[] = {settings->width, settings->height, settings->offsetX, settings->offsetY};
  for (u32 k = 0; k < 4; k++) {
    // Widths and heights must lie in 1 to kCoordinateMax; offsets in -kCoordinateMax to
    // kCoordinateMax. Only fields named in the mask are checked.
    i32 v = values[k], low = k < 2 ? 1 : -kCoordinateMax;
    bool code = k < 2 && (v == 0 || v == kScreenSizeDouble || v == kScreenSizeTriple);
    if ((mask & bits[k]) && !code && (v < low || v > kCoordinateMax))
      return tmpPrintf("Invalid %s %d of %s - It must lie between %d and %d", names[k], v, screenName(screen), low,
                       kCoordinateMax);
  }
  // A screen that cannot be resized ignores sizes in computeMetaScreenSize, so there is nothing
  // more to check.
  if (!isMetaScreenResizable(screen)) return nullptr;
  const AxisSize* axes[] = {&kAxisWidth, &kAxisHeight};
  const i32 sizes[] = {settings->width, settings->height};
  for (u32 k = 0; k < 2; k++) {
    i32 size = sizes[k];
    // Codes take the heads' extent, so they cannot cut off a head and are skipped.
    if (!(mask & axes[k]->pixelBit) || size == 0 || size == kScreenSizeDouble || size == kScreenSizeTriple) continue;
    // Positions are normalised before the size is applied.
    i32 minStart = 0;
    for (const Head* o = screen->heads; o; o = o->next)
      if (isHeadOnline(o)) minStart = std::min(minStart, o->logical.*axes[k]->start);
    for (const Head* h = screen->heads; h; h = h->next) {
      if (i64(h->logical.*axes[k]->start) - minStart + h->logical.*axes[k]->extent > size)
        return tmpPrintf(axes[k]->tooSmall, h->name, size);
    }
  }
  return nullptr;
}

const char* computeMetaScreenSize(MetaScreen* screen, const MetaScreenSettings* settings) {
  if (const char* error = checkScreenSettings(screen, settings)) return error;
  // Pass-through bits from the mask count as changes even though nothing is stored for them here.
  u32 mask = settings->mask, changes = mask & kMetaPassThrough;
  if (mask & kMetaName) {
    // The copy is made before the old name is freed, so running out of memory leaves the old name
    // in place. A null name clears it. The name always counts as changed.
    char* copy = settings->name ? memStrdup(settings->name) : nullptr;
    if (settings->name && !copy) return PALVON_OOM();
    free(screen->name);
    screen->name = copy;
    changes |= kMetaName;
  }
  if (mask & kMetaPlacement) storeIfChanged(&screen->placement, settings->placement, kMetaPlacement, &changes);
  if (mask & kMetaReference)
    storeIfChanged(&screen->referenceScreen, settings->referenceScreen, kMetaReference, &changes);
  if (mask & kMetaOffsetX) storeIfChanged(&screen->offsetX, settings->offsetX, kMetaOffsetX, &changes);
  if (mask & kMetaOffsetY) storeIfChanged(&screen->offsetY, settings->offsetY, kMetaOffsetY, &changes);
  // When the screen cannot be resized, width and height bits are dropped without an error.
  bool resizable = isMetaScreenResizable(screen);
  if ((mask & kMetaWidth) && resizable) {
    // Heads are normalised before each axis, as checkScreenSettings assumed.
    normalizeHeadPositions(screen);
    if (const char* error = applyAxisSize(screen, settings->width, kAxisWidth, &changes)) return error;
  }
  if ((mask & kMetaHeight) && resizable) {
    normalizeHeadPositions(screen);
    if (const char* error = applyAxisSize(screen, settings->height, kAxisHeight, &changes)) return error;
  }
  // Compared after clamping: an out-of-range value given again is no change.
  if (mask & kMetaKeepVisible)
    storeIfChanged(&screen->keepVisible, std::clamp(settings->keepVisible, -65535, 65535), kMetaKeepVisible, &changes);
  // The resize policy is flagged as changed even when the value is the same.
  if (mask & kMetaResizePolicy) screen->resizePolicy = settings->resizePolicy, changes |= kMetaResizePolicy;
  if (mask & kMetaWidthMM) storeIfChanged(&screen->widthMM, double(settings->widthMM), kMetaWidthMM, &changes);
  if (mask & kMetaHeightMM) storeIfChanged(&screen->heightMM, double(settings->heightMM), kMetaHeightMM, &changes);
  // Nothing changed means no relayout; otherwise the relayout's error text, if any, is returned.
  return changes ? relayoutMetaScreens(screen, changes) : nullptr;
}

// --- Colours ------------------------------------------------------------------------------

VisualRecord* headRootVisual(Head* head) {
  // Every call that misses shares and refills this one static record.
  static VisualRecord fallback;
  VisualRecord* match = head->metaScreen ? headVisualMatch(head, head->metaScreen->rootVisual) : nullptr;
  // A matching visual is used only if it is TrueColor, DirectColor or emulated.
  if (match && (match->visualClass == TrueColor || match->visualClass == DirectColor || match->emulatedVisualId))
    return match;
  fallback = {};
  fallback.visualId = 999;
  fallback.screen = u8(head->screen);
  fallback.colormapSize = 256;
  fallback.visualClass = TrueColor;
  fallback.depth = 24;
  fallback.bitsPerRgb = 8;
  // The fallback is 24-bit TrueColor with 8 bits per channel, red in the low byte and blue in the
  // high byte.
  fallback.redMask = 0xff, fallback.greenMask = 0xff00, fallback.blueMask = 0xff0000;
  fallback.redShift = 0, fallback.greenShift = 8, fallback.blueShift = 16;
  fallback.redBits = fallback.greenBits = fallback.blueBits = 8;
  return &fallback;
}

namespace {

// The head whose colours become the screen's: the colour head first, and
// a head that shows the root visual with its own default visual before one
// that does not.
Head* colourSourceHead(MetaScreen* screen) {
  Head* best = nullptr;
  // Lower scores win. The colour head scores 0 and any other head 200, and a head lacking its own
  // default visual adds 50. Example: the colour head without its default (50) still beats another
  // head with it (200). Ties keep the earlier head, and no heads gives null.
  u32 bestScore = 999999;
  for (Head* h = screen->heads; h; h = h->next) {
    u32 score = h == screen->colorHead ? 0 : 200;
    const VisualRecord* match = headVisualMatch(h, screen->rootVisual);
    // "Own default" means the matched visual is the real screen's default visual.
    bool ownDefault = match && h->display && match->visualId == XVisualIDFromVisual(DefaultVisual(h->display, int(h->screen)));
    if (!ownDefault) score += 50;
    if (score < bestScore) best = h, bestScore = score;
  }
  return best;
}

// Black and white of the screen from emulated colour cells of its default
// colormap, stored into the head's colormap in the head's visual.
bool emulatedBlackAndWhite(MetaScreen* screen, Head* head, Colormap colormap) {
  EmulatedColormap* cells = emulatedColormapOf(screen->defaultColormap);
  // Zeroed colours make colours[0] black; colours[1] is set to full white.
  XColor colours[2] = {};
  colours[1].red = colours[1].green = colours[1].blue = 0xffff;
  for (XColor& c : colours) {
    c.flags = DoRed | DoGreen | DoBlue;
    // Either allocation failing returns false before anything is stored.
    if (!cells || !allocEmulatedColor(head->display, cells, &c)) return false;
  }
  // The screen keeps the emulated (meta) pixels; the copies are converted to the head's pixels
  // only for storing.
  screen->blackPixel = colours[0].pixel, screen->whitePixel = colours[1].pixel;
  for (XColor& c : colours) c.pixel = convertPixelToHead(u32(c.pixel), screen->rootVisual, head);
  XfsStoreColors(head->display, colormap, colours, 2);
  return true;
}

// Black and white allocated in the colormap together (one round trip);
// a pixel the server refuses stays 0.
void allocBlackAndWhite(Display* display, int screen, Colormap colormap, u32* black, u32* white) {
  *black = *white = 0;
  // The server made its default colormap with black and white allocated
  // exactly: the connection's set-up named those cells already.
  if (colormap == DefaultColormap(display, screen)) {
    *black = u32(BlackPixel(display, screen));
    *white = u32(WhitePixel(display, screen));
    return;
  }
  // Both requests go out in one batch and are waited for once.
  AskedReplies* batch = rawBegin(display) ? askBegin(display) : nullptr;
  if (!batch) return;
  // A slot stays ~0u when its request could not be built.
  u32 slots[2] = {~0u, ~0u};
  for (u32 i = 0; i < 2; i++) {
    // An AllocColor request is 16 bytes: the colormap at offset 4 and the red, green and blue
    // shorts at 8, 10 and 12.
    u8* request = rawRequest(display, X_AllocColor, 0, 16);
    if (!request) break;
    rawPut32(request, 4, u32(colormap));
    // Request 0 asks for black (all channels 0), request 1 for white (all channels 0xffff).
    u16 level = i ? 0xffff : 0;
    for (u32 channel = 0; channel < 3; channel++) std::memcpy(request + 8 + 2 * channel, &level, 2);
    slots[i] = askNoteReply(batch);
  }
  if (askWait(batch)) {
    for (u32 i = 0; i < 2; i++) {
      const u8* reply = askReply(batch, slots[i], nullptr);
      // The allocated pixel sits at offset 16 of an AllocColor reply; a missing reply leaves that
      // pixel at 0.
      if (reply) std::memcpy(i ? white : black, reply + 16, 4);
    }
  }
  askEnd(batch);
}

}  // namespace

void setupMetaScreenColors(MetaScreen* screen) {
  logStepf("Adjusting colors of %s ...", screenName(screen));
  Head* head = colourSourceHead(screen);
  // When no head or an offline head is chosen, the black and white pixels are left as they were.
  if (head && isHeadOnline(head)) {
    const VisualRecord* match = headVisualMatch(head, screen->rootVisual);
    // The head's own colormap is preferred over its default one.
    Colormap colormap = head->colormap ? head->colormap : head->defaultColormap;
    // Without an emulated visual, black and white are allocated in the real colormap and converted
    // into meta pixels.
    if (!match || !match->emulatedVisualId) {
      u32 black = 0, white = 0;
      allocBlackAndWhite(head->display, int(head->screen), colormap, &black, &white);
      screen->blackPixel = convertPixelFromHead(black, screen->rootVisual, head);
      screen->whitePixel = convertPixelFromHead(white, screen->rootVisual, head);
    } else if (!emulatedBlackAndWhite(screen, head, colormap)) {
      // If emulated allocation fails, the pixels fall back to 0 and 1.
      screen->blackPixel = 0, screen->whitePixel = 1;
    }
    if (detailFlags & kDetailVisuals) {
      LOGF(logChInfo, "BlackPixel = 0x%x (meta %d, from %s, cmap 0x%x)", u32(screen->blackPixel), screen->number,
           head->name, u32(colormap));
      LOGF(logChInfo, "WhitePixel = 0x%x (meta %d, from %s, cmap 0x%x)", u32(screen->whitePixel), screen->number,
           head->name, u32(colormap));
    }
  }
  // Both limits take the smallest value over online heads, so the screen promises only what every
  // head supports. With no head online they stay 0xffffffff.
  screen->minInstalledMaps = screen->maxInstalledMaps = 0xffffffffu;
  for (const Head* h = screen->heads; h; h = h->next) {
    if (!isHeadOnline(h)) continue;
    Screen* real = ScreenOfDisplay(h->display, int(h->screen));
    screen->minInstalledMaps = std::min(screen->minInstalledMaps, u32(MinCmapsOfScreen(real)));
    screen->maxInstalledMaps = std::min(screen->maxInstalledMaps, u32(MaxCmapsOfScreen(real)));
  }
}

bool isScreenSharedByHeads(const Head* head) {
  for (const MetaScreen* s = proxyState.screens; s; s = s->next) {
    for (const Head* h = s->heads; h; h = h->next) {
      // Sharing means another head, on any meta screen, on the same server display and the same
      // real screen number.
      if (h != head && h->serverDisplay == head->serverDisplay && h->screen == head->screen) return true;
    }
  }
  return false;
}

// --- Descriptions --------------------------------------------------------------------------

namespace {

// The length descriptions are cut to.
constexpr size_t kDescriptionMax = 80;

// A description built by appending; cut to its limit at the end.
struct Description {
  char text[256];
  size_t used = 0;
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // Once the buffer is full, later additions are ignored.
    if (used >= sizeof text) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
    // vsnprintf returns the length it would have written, so used is capped at the buffer size.
    // Example: used 250 and n 20 give 256.
    if (n > 0) used = std::min(sizeof text, used + size_t(n));
  }
  // The cut to kDescriptionMax is made on a copy in temporary storage.
  const char* result() const { return tmpStrndup(text, std::min(strlen(text), kDescriptionMax)); }
};

}  // namespace

const char* describeMetaScreen(const MetaScreen* screen) {
  u32 depth = screen->rootVisual ? screen->rootVisual->depth : 0;
  // Dots per inch are pixels over inches. Example: 1920 px over 508 mm gives 96. Zero millimetres
  // give 0.
  double dpiX = screen->widthMM > 0 ? screen->width / (screen->widthMM / 25.4) : 0;
  double dpiY = screen->heightMM > 0 ? screen->height / (screen->heightMM / 25.4) : 0;
  Description d;
  d.add("%ux%ux%u %ux%umm %.0fx%.0fdpi h%u vis%u", screen->width, screen->height, depth, u32(screen->widthMM),
        u32(screen->heightMM), dpiX, dpiY, u32(screen->headCount), u32(std::max(screen->visualCount, 0)));
  if (screen->resizePolicy) d.add(" rp%u", screen->resizePolicy);
  if (screen->backingStore) d.add(" bs%u", u32(screen->backingStore));
  if (screen->saveUnders) d.add(" su%u", u32(screen->saveUnders));
  if (screen->keepVisible) d.add(" kv%d", screen->keepVisible);
  return d.result();
}

const char* describeHead(const Head* head) {
  // Negative sizes are shown as 0.
  Rect r{head->logical.x, head->logical.y, u32(std::max(head->logical.width, 0)),
         u32(std::max(head->logical.height, 0))};
  Description d;
  d.add("%s %ux%u+%d+%dmm vis%d", rectGeometryText(r), u32(headWidthMM(head)), u32(headHeightMM(head)),
        i32(headMillimetreX(head)), i32(headMillimetreY(head)), head->visualCount);
  if (!isHeadOnline(head)) d.add(" offline");
  if (head->scaler) d.add(" scaling");
  // Rotation counts quarter turns, so 1 is shown as rot90.
  if (head->rotation) d.add(" rot%d", i32(90 * head->rotation));
  if (head->panOffsetX) d.add(" panX%d", head->panOffsetX);
  if (head->panOffsetY) d.add(" panY%d", head->panOffsetY);
  if (head->borderWidth) d.add(" bw%d", head->borderWidth);
  return d.result();
}

}  // namespace palvon
