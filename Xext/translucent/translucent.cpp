// MORVANDELL TRANSLUCENT: the requests, enabling and disabling windows, and
// the hooks the core calls.
#include "Xext/translucent/translucent.h"

#include <X11/X.h>
#include <X11/Xproto.h>
#include <X11/extensions/shape.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/clients/client.h"
#include "Proxy/config/config.h"
#include "Proxy/dispatch/dispatch.h"
#include "Proxy/dispatch/wire.h"
#include "Proxy/heads/screen.h"
#include "Proxy/join/bgtile.h"
#include "Proxy/join/translucency.h"
#include "Proxy/links/errors.h"
#include "Proxy/links/pending.h"
#include "Proxy/links/sequence.h"
#include "Proxy/links/serverlink.h"
#include "Proxy/links/writers.h"
#include "Proxy/proxystate.h"
#include "Proxy/resources/gc.h"
#include "Proxy/resources/resource.h"
#include "Proxy/resources/window.h"
#include "Proxy/resources/windowattr.h"
#include "Proxy/resources/windowtree.h"
#include "Proxy/servers/failsafe.h"
#include "Xext/extmodule.h"
#include "Xext/translucent/internal.h"
#include "base/logging.h"
#include "xsupport/region.h"

namespace palvon {

namespace {

// Minor opcodes of the extension's requests; each one is the first field of its row in kRequests
// below, and the rows are listed in this same order from 0 to 9.
constexpr u8 kQueryVersion = 0, kQueryWindow = 1, kEnableWindow = 2, kEnableInferiors = 3, kEnableAncestors = 4,
             kDisableWindow = 5, kDisableInferiors = 6, kDisableAncestors = 7, kRaiseWindow = 8, kLowerWindow = 9;
// Highest version the proxy reports. The module version stored at init is major * 64 + minor, so
// 6.3 becomes 387.
constexpr u32 kHighestMajor = 6, kHighestMinor = 3;

// --- Enabling and disabling -------------------------------------------------------------------

bool sameColors(const TranslucencyRecord* record, const u32* colors, u32 count, u32 flags) {
  // Flags and count are compared before the colors. memcmp runs only when there is at least one
  // color, so a record with no colors and a request with no colors match without reading either
  // list.
  if (record->flags != flags || record->count != count) return false;
  return count == 0 || std::memcmp(record->colors, colors, 4 * count) == 0;
}

// A new holder on the head, shaped like the window's real copy there. The
// window's CreateWindow may still wait in a client's link: the links are
// synced first, since the proxy's own connection reads the window's shape.
// A link that cannot answer now (its client held in a SYNC Await, or
// reading nothing) has its requests handed over, and the server takes them
// in its own time: the holder is made all the same, as a plain server
// would enable the window.
const char* makeHolder(ProxyClient* client, ProxyWindow* window, Head* head) {
  // Returns no error and makes nothing when the head has no holder slot, no display record or no
  // display connection, or when this slot already has a holder. A caller must have set
  // window->translucency first, since it is read without a null check.
  u32 slot = translucentSlot(head);
  const TranslucencyDisplayRecord* display = translucencyDisplayOf(head);
  if (slot >= kTranslucentHeadSlots || !display || !head->display) return nullptr;
  TranslucencyRecord* record = window->translucency;
  if (record->holders[slot]) return nullptr;
  // The window's CreateWindow went through its owner's link.
  for (ProxyClient* c : {window->owner, client == window->owner ? nullptr : client}) {
    ServerLink* link = c ? clientLink(c, head->serverIndex) : nullptr;
    if (!link) continue;
    if (const char* error = syncWaitableServerLink(link)) return error;
  }
  XSetWindowAttributes attributes{};
  // A 1x1 InputOnly child of the head's holder root at 0,0. The next call copies the bounding
  // shape of the window's real copy on this head onto it, so the holder takes that outline.
  Window holder = XfsCreateWindow(head->display, display->holderRoot, 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                  0, &attributes);
  if (!holder) return PALVON_OOM();
  XfsShapeCombineShape(head->display, holder, ShapeBounding, 0, 0, windowOnHead(window, head), ShapeBounding,
                       ShapeSet);
  // The proxy's connection is synced before the holder id is recorded, so creating and shaping the
  // holder are done by the time the slot is filled.
  XfsSync(head->display, False);
  record->holders[slot] = u32(holder);
  return nullptr;
}

// Tiles are freed only when the window has any.
void freeTiles(ProxyClient* client, ProxyWindow* window) {
  if (window->tiles) freeBackgroundTile(client, window, nullptr);
}

// Null or the failure text (the request then answers BadAlloc).
const char* enableTranslucency(ProxyWindow* window, const u32* colors, u32 count, u32 flags, const u8* request) {
  ProxyClient* client = currentClient;
  // InputOnly and root windows get only a warning. They report success and keep no record, so the
  // request does not fail.
  if (window->windowClass == kInputOnly) {
    LOGF(logChWarning, "Translucent InputOnly window has no effect in %s by %s", describeClientRequest(request),
         clientName(client));
    return nullptr;
  }
  if (!window->parent) {
    LOGF(logChWarning, "Translucent root window has no effect in %s by %s", describeClientRequest(request),
         clientName(client));
    return nullptr;
  }
  TranslucencyRecord* record = window->translucency;
  // Identical flags and colors change nothing: no tile rebuild, no holder, no repaint.
  if (record && sameColors(record, colors, count, flags)) return nullptr;
  // An existing record is reused. Its tiles and colors are released before the new ones go in, but
  // its holders stay. makeHolder then skips slots that are already filled.
  if (record) {
    freeTiles(client, window);
    std::free(record->colors);
    record->colors = nullptr;
    record->count = 0;
  } else {
    // calloc leaves every holder slot at zero, which makeHolder reads as "no holder yet".
    record = static_cast<TranslucencyRecord*>(std::calloc(1, sizeof(TranslucencyRecord)));
    if (!record) return PALVON_OOM();
    window->translucency = record;
  }
  record->flags = flags;
  if (count) {
    // The size is computed in size_t, so four times a large u32 count does not wrap.
    record->colors = static_cast<u32*>(std::malloc(4 * size_t(count)));
    if (!record->colors) return PALVON_OOM();
    std::memcpy(record->colors, colors, 4 * size_t(count));
    record->count = count;
  }
  MetaScreen* screen = window->screen;
  // Each head gets a background tile when there are colors, including resource heads. Only
  // non-resource heads get a holder.
  for (Head* head = screen ? screen->heads : nullptr; head; head = head->next) {
    if (count) {
      if (const char* error = createBackgroundTile(client, window, head)) return error;
    }
    if (isResourceHead(head)) continue;
    if (const char* error = makeHolder(client, window, head)) return error;
  }
  if (client) client->requestTranslucentWindow = window;
  // Only a viewable window without the no-self-repaint flag is repainted here, with exposures
  // sent.
  if (window->viewable && !(flags & kTranslucentNoSelfRepaint)) repaintTranslucency(client, window, nullptr, false, true);
  return nullptr;
}

void repaintParentOver(ProxyClient* client, ProxyWindow* window) {
  ProxyWindow* parent = window->parent;
  // The window's box is converted into the parent's coordinates, then repainted in the parent.
  // This happens only when the parent repaints its own translucency.
  if (!selfRepainting(parent)) return;
  Region* area = translucentOuterBox(window, parent, 0, 0, window->width, window->height);
  if (!area) return (void)PALVON_OOM();
  repaintTranslucency(client, parent, area, false, false);
  regionDestroy(area);
}

void disableTranslucency(ProxyClient* client, ProxyWindow* window) {
  // A window without a record needs nothing undone.
  if (!window->translucency) return;
  MetaScreen* screen = window->screen;
  for (Head* head = screen ? screen->heads : nullptr; head; head = head->next) {
    if (isResourceHead(head)) continue;
    u32 real = windowOnHead(window, head);
    // If the client has a link to this head's server, the shape reset goes through that link,
    // keeping its order with the client's own requests. Otherwise it goes through the proxy's
    // connection and is flushed at once. A None mask with ShapeSet clears the bounding shape.
    if (ServerLink* link = client ? clientLink(client, head->serverIndex) : nullptr) {
      writeShapeMask(link, ShapeSet, real, 0, 0, None);
    } else if (head->display) {
      XfsShapeCombineMask(head->display, real, ShapeBounding, 0, 0, None, ShapeSet);
      XfsFlush(head->display);
    }
  }
  freeTiles(client, window);
  freeTranslucency(window);
  // The client stops remembering this window as its last translucent one.
  if (client && client->requestTranslucentWindow == window) client->requestTranslucentWindow = nullptr;
  // A mapped child leaves a hole in its parent's translucency, so the parent is repainted over the
  // area the child covered.
  if (window->parent && window->mapped) repaintParentOver(client, window);
}

// --- Requests ------------------------------------------------------------------------------------

ProxyWindow* requestWindow(u32 id, const u8* request, u32 length) {
  // A missing window sends BadWindow with the id as the bad value. Callers just return on null.
  ProxyWindow* window = lookupWindow(id);
  if (!window) sendXError(BadWindow, id, request, length, nullptr);
  return window;
}

void ProcTranslucentQueryVersion(u8* request, u32) {
  // The client's wanted version comes from two 16-bit fields. A request above 6.3, such as 7.0 or
  // 6.4, is answered with 6.3. Lower versions, such as 5.9, are echoed back unchanged.
  u32 major = get16(request + 4), minor = get16(request + 6);
  if (translucentVersionCapped(major, minor)) major = kHighestMajor, minor = kHighestMinor;
  u8 reply[32] = {};
  reply[0] = X_Reply;
  put16(reply + 8, u16(major));
  put16(reply + 10, u16(minor));
  sendComposedReply(request[0], request[1], reply, sizeof reply, "bbsiss", currentClient);
}

void ProcTranslucentQueryWindow(u8* request, u32 length) {
  ProxyWindow* window = requestWindow(get32(request + 4), request, length);
  if (!window) return;
  const TranslucencyRecord* record = window->translucency;
  u32 count = record ? record->count : 0;
  // The reply is 32 bytes plus one word per color. With 3 colors it is 44 bytes, and the length
  // field at offset 4 holds 3, the words past the first 32 bytes.
  u32 size = 32 + 4 * count;
  auto* reply = static_cast<u8*>(std::calloc(1, size));
  if (!reply) {
    PALVON_OOM();
    return sendXError(BadAlloc, 0, request, length, nullptr);
  }
  reply[0] = X_Reply;
  reply[1] = 1;
  put32(reply + 4, count);
  put32(reply + 8, record ? record->flags : 0);
  put32(reply + 12, count);
  // Reached only when count is nonzero, so record is non-null whenever colors are read.
  for (u32 k = 0; k < count; k++) put32(reply + 32 + 4 * k, record->colors[k]);
  sendComposedReply(request[0], request[1], reply, size, "bbsI", currentClient);
  std::free(reply);
}

struct EnableWalk {
  const u32* colors;
  u32 count;
  u32 flags;
  const u8* request;
  const char* error;
};

void ProcTranslucentEnableWindow(u8* request, u32 length) {
  ProxyWindow* window = requestWindow(get32(request + 4), request, length);
  if (!window) return;
  // The colors follow a 12-byte header that holds the window and the flags. A 20-byte request
  // carries (20 - 12) / 4 = 2 colors.
  auto* colors = reinterpret_cast<const u32*>(request + 12);
  if (enableTranslucency(window, colors, (length - 12) / 4, get32(request + 8), request))
    sendXError(BadAlloc, 0, request, length, nullptr);
}

void ProcTranslucentEnableInferiors(u8* request, u32 length) {
  ProxyWindow* window = requestWindow(get32(request + 4), request, length);
  if (!window) return;
  auto* colors = reinterpret_cast<const u32*>(request + 12);
  u32 count = (length - 12) / 4, flags = get32(request + 8);
  // The preorder walk starts after the window itself, so only its descendants are enabled. The
  // first failure stops the walk, and windows enabled before it keep their translucency.
  for (ProxyWindow* w = nextWindowPreorder(window, window); w; w = nextWindowPreorder(w, window)) {
    if (enableTranslucency(w, colors, count, flags, request)) return sendXError(BadAlloc, 0, request, length, nullptr);
  }
}

// The ancestors strictly between the stop window and the window, from the
// top down (every ancestor below the root when the stop window is none of
// them), handed to `step` until it fails.
template <class Step>
bool walkAncestors(ProxyWindow* window, ProxyWindow* stop, Step step) {
  // If the window is the stop window, or is its direct child, nothing lies between them.
  if (window == stop || window->parent == stop) return true;
  u32 depth = 0;
  // Counts ancestors upward, stopping at the stop window or at the root. For root R > A > B >
  // window C with stop R, depth is 2. The loop below then steps A, then B.
  for (ProxyWindow* a = window->parent; a && a != stop && a->parent; a = a->parent) depth++;
  // From the top down without a list: the walk is short and rare.
  while (depth) {
    ProxyWindow* a = window->parent;
    // Each pass climbs depth - 1 levels above the parent to reach the next window from the top.
    for (u32 k = 1; k < depth; k++) a = a->parent;
    if (!step(a)) return false;
    depth--;
  }
  return true;
}

void ProcTranslucentEnableAncestors(u8* request, u32 length) {
  ProxyWindow* window = requestWindow(get32(request + 4), request, length);
  if (!window) return;
  // The stop window must exist as well. If it does not, BadWindow is sent and nothing is enabled.
  ProxyWindow* stop = requestWindow(get32(request + 8), request, length);
  if (!stop) return;
  // The extra stop-window word moves flags to offset 12 and the colors to offset 16.
  auto* colors = reinterpret_cast<const u32*>(request + 16);
  u32 count = (length - 16) / 4, flags = get32(request + 12);
  bool ok = walkAncestors(window, stop, [&](ProxyWindow* a) {
    return enableTranslucency(a, colors, count, flags, request) == nullptr;
  });
  if (!ok) sendXError(BadAlloc, 0, request, length, nullptr);
}

void ProcTranslucentDisableWindow(u8* request, u32 length) {
  ProxyWindow* window = requestWindow(get32(request + 4), request, length);
  if (window) disableTranslucency(currentClient, window);
}

void ProcTranslucentDisableInferiors(u8* request, u32 length) {
  ProxyWindow* window = requestWindow(get32(request + 4), request, length);
  if (!window) return;
  for (ProxyWindow* w = nextWindowPreorder(window, window); w; w = nextWindowPreorder(w, window))
    disableTranslucency(currentClient, w);
}

void ProcTranslucentDisableAncestors(u8* request, u32 length) {
  ProxyWindow* window = requestWindow(get32(request + 4), request, length);
  if (!window) return;
  ProxyWindow* stop = requestWindow(get32(request + 8), request, length);
  if (!stop) return;
  // Disabling cannot fail, so the step always continues and no error is sent.
  walkAncestors(window, stop, [](ProxyWindow* a) {
    disableTranslucency(currentClient, a);
    return true;
  });
}

// Restacks the window's real copy with a ConfigureWindow stack mode on each non-resource head. It
// goes through the current client's own link, and heads where the client has no link are skipped.
void restack(u8* request, u32 length, u32 mode) {
  ProxyWindow* window = requestWindow(get32(request + 4), request, length);
  if (!window || !window->screen) return;
  for (Head* head = window->screen->heads; head; head = head->next) {
    ServerLink* link = clientLink(currentClient, head->serverIndex);
    if (!link || isResourceHead(head)) continue;
    xprotoConfigureWindow(&link->writer, windowOnHead(window, head), CWStackMode, &mode);
  }
}

void ProcTranslucentRaiseWindow(u8* request, u32 length) { restack(request, length, Above); }
void ProcTranslucentLowerWindow(u8* request, u32 length) { restack(request, length, Below); }

// The two queries are routed kLocal and answered by the proxy. The other requests are kNone.
// Enable rows use listSize because they end in a color list. The other rows use exactSize.
constexpr RequestRow kRequests[] = {
    {kQueryVersion, "TranslucentQueryVersion", ProcTranslucentQueryVersion, nullptr, "bbsss", "bbsiss",
     exactSize(8), Route::kLocal},
    {kQueryWindow, "TranslucentQueryWindow", ProcTranslucentQueryWindow, nullptr, "bbsi", "bbsI", exactSize(8),
     Route::kLocal},
    {kEnableWindow, "TranslucentEnableWindow", ProcTranslucentEnableWindow, nullptr, "bbsI", "", listSize(12, 4),
     Route::kNone},
    {kEnableInferiors, "TranslucentEnableInferiors", ProcTranslucentEnableInferiors, nullptr, "bbsI", "",
     listSize(12, 4), Route::kNone},
    {kEnableAncestors, "TranslucentEnableAncestors", ProcTranslucentEnableAncestors, nullptr, "bbsI", "",
     listSize(16, 4), Route::kNone},
    {kDisableWindow, "TranslucentDisableWindow", ProcTranslucentDisableWindow, nullptr, "bbsi", "", exactSize(8),
     Route::kNone},
    {kDisableInferiors, "TranslucentDisableInferiors", ProcTranslucentDisableInferiors, nullptr, "bbsi", "",
     exactSize(8), Route::kNone},
    {kDisableAncestors, "TranslucentDisableAncestors", ProcTranslucentDisableAncestors, nullptr, "bbsii", "",
     exactSize(12), Route::kNone},
    {kRaiseWindow, "TranslucentRaiseWindow", ProcTranslucentRaiseWindow, nullptr, "bbsi", "", exactSize(8),
     Route::kNone},
    {kLowerWindow, "TranslucentLowerWindow", ProcTranslucentLowerWindow, nullptr, "bbsi", "", exactSize(8),
     Route::kNone},
};

// --- Hooks of the core -----------------------------------------------------------------------------

void mapHook(ProxyClient* client, ProxyWindow* window) {
  const TranslucencyRecord* record = window->translucency;
  // A window with colors repaints itself. A window without a record, or with an empty color list,
  // instead repaints its parent over the area it now covers.
  if (record && record->count) return repaintTranslucency(client, window, nullptr, false, false);
  repaintParentOver(client, window);
}

// Queued: the window may be on its way out (DestroyWindow), and its
// parent's children are added back only once it is gone.
void unmapHook(ProxyClient* client, ProxyWindow* window) {
  ProxyWindow* parent = window->parent;
  if (!selfRepainting(parent)) return;
  Region* area = translucentOuterBox(window, parent, 0, 0, window->width, window->height);
  if (!area) return (void)PALVON_OOM();
  // The area is handed to the queue and is not destroyed here, unlike in repaintParentOver.
  queueTranslucentRepaint(client, parent, area, false);
}

void resetTranslucent(ExtensionEntry* entry) {
  // Hooks are cleared first, so the core stops calling into the module while its state is torn
  // down.
  translucencyHooks = {};
  // The windows that outlive the module keep no record: their holders go
  // with the holder roots.
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    ProxyWindow* root = screen->rootWindow;
    // This walk starts at the root itself, so a root with a record is freed too.
    for (ProxyWindow* w = root; w; w = nextWindowPreorder(w, root)) {
      if (!w->translucency) continue;
      std::free(w->translucency->colors);
      std::free(w->translucency);
      w->translucency = nullptr;
    }
  }
  stopAllTranslucency();
  clearModuleWord(entry);
}

}  // namespace

bool translucentVersionCapped(u32 major, u32 minor) {
  // True only above 6.3: 7.0 and 6.4 are capped, while 6.3 and 5.9 are not.
  return major > kHighestMajor || (major == kHighestMajor && minor > kHighestMinor);
}

void repaintTranslucentArea(ServerLink* link, Head* head, ProxyWindow* window, const Region* region) {
  const TranslucencyRecord* record = window->translucency;
  if (!record) return;
  // A record with no colors fills with pixel 0. With colors, a resolved background pixmap is
  // painted as a mask; otherwise the resolved pixel is used for the fill.
  if (!record->count) return fillTranslucentArea(link, head, window, region, 0);
  u32 pixmap = 0, pixel = 0;
  i32 dx = 0, dy = 0;
  if (resolveBackgroundPixmap(window, nullptr, &pixmap, &dx, &dy, &pixel) && pixmap)
    return paintTranslucencyMask(link, head, window, region);
  fillTranslucentArea(link, head, window, region, pixel);
}

void repaintTranslucency(ProxyClient* client, ProxyWindow* window, const Region* region, bool clip, bool exposures) {
  TranslucencyRecord* record = window->translucency;
  MetaScreen* screen = window->screen;
  // Nothing is drawn without a record, a screen or a client, since every write goes through that
  // client's links.
  if (!record || !screen || !client) return;
  // A null region means the whole window. Only then is a rectangle built here, and it is released
  // at the end.
  Region* whole = region ? nullptr : regionCreateRect(0, 0, window->width, window->height);
  const Region* area = region ? region : whole;
  if (!area) return (void)PALVON_OOM();
  for (Head* head = screen->heads; head; head = head->next) {
    ServerLink* link = clientLink(client, head->serverIndex);
    // A head is skipped when the client has no link there or when no part of the area lands on it.
    Region* onHead = link ? translucentRegionToHead(window, area, clip, head) : nullptr;
    if (!onHead) continue;
    u32 holder = translucentHolder(window, head);
    // With no-self-repaint, the area is cut out of the holder's shape, the children are added
    // back, and the shape is applied. Otherwise the area is repainted. Without a holder nothing is
    // drawn, but exposures still clear the area.
    if (holder && (record->flags & kTranslucentNoSelfRepaint)) {
      writeShapeRectangles(link, ShapeSubtract, holder, 0, 0, onHead, YXBanded);
      addChildrenToTranslucentShape(link, head, holder, window, 0, 0, onHead);
      applyTranslucentShape(link, head, window, onHead, false);
    } else if (holder) {
      repaintTranslucentArea(link, head, window, onHead);
    }
    if (exposures) {
      const RegionBox* e = regionExtents(onHead);
      // Clears the bounding box of the area on the real window. Extents from 10,20 to 50,60 clear
      // a 40x40 box at 10,20.
      xprotoClearArea(&link->writer, windowOnHead(window, head), e->x1, e->y1, u16(e->x2 - e->x1),
                      u16(e->y2 - e->y1));
    }
    regionDestroy(onHead);
  }
  // Exposure events are sent once, for the whole area, after every head has been handled.
  if (exposures) sendTranslucentExposures(window, area);
  regionDestroy(whole);
}

const char* copyTranslucencyToHead(ProxyClient* client, Head* head) {
  // The head's display record is started if it is missing. If that fails, the result is the
  // failure text.
  if (!translucencyDisplayOf(head) && !startTranslucencyOnHead(head)) return PALVON_OOM();
  const TranslucencyDisplayRecord* display = translucencyDisplayOf(head);
  // Every client whose setup on this server is answered selects StructureNotify on the marker
  // through its own link, and that link is then synced.
  for (ProxyClient* c = clientList; c && display && display->marker; c = c->next) {
    ServerLink* link = clientLink(c, head->serverIndex);
    if (!link || link->setupAnswered != kSetupAnswered) continue;
    xprotoSelectInput(&link->writer, u32(display->marker), StructureNotifyMask);
    // A client that reads nothing does not hold the new server up.
    if (const char* error = syncWaitableServerLink(link)) return error;
  }
  MetaScreen* screen = head->metaScreen;
  ProxyWindow* root = screen ? screen->rootWindow : nullptr;
  // Resource heads get only the marker selection, with no holders, tiles or repaints.
  if (isResourceHead(head)) return nullptr;
  for (ProxyWindow* w = root; w; w = nextWindowPreorder(w, root)) {
    TranslucencyRecord* record = w->translucency;
    if (!record) continue;
    // Checked before each window, so a server that drops out mid-walk ends the copy with its
    // offline text.
    if (isDisplayOffline(head->display)) return displayOfflineText(head->display);
    // The window's own client wrote its copy on the new server: the holder
    // reads its shape through the proxy's connection once that is synced.
    if (const char* error = makeHolder(w->owner, w, head)) return error;
    if (record->count) {
      // The tile is created through the calling client, not the window's owner.
      if (const char* error = createBackgroundTile(client, w, head)) return error;
    }
    XfsSync(head->display, False);
    // Repainted through the owner's links, and only for a window that has an owner.
    if (w->viewable && !(record->flags & kTranslucentNoSelfRepaint) && w->owner)
      repaintTranslucency(w->owner, w, nullptr, false, false);
  }
  return nullptr;
}

void refreshTranslucentParent(ProxyClient* client, ProxyWindow* window) { repaintParentOver(client, window); }

const char* initTranslucentExtension(ExtensionEntry* entry) {
  // 6 * 64 + 3 = 387.
  entry->version = kHighestMajor * 64 + kHighestMinor;
  const char* refused =
      registerModule(entry, "MORVANDELL TRANSLUCENT", {kRequests, rowCount(kRequests), nullptr, 0, nullptr, 0},
                     {kModuleTranslucent, nullptr, resetTranslucent, true});
  // If registration is refused, its text is returned and no hooks are installed.
  if (refused) return refused;
  translucencyHooks = {.start = startTranslucencyOnHead,
                       .removeHead = removeTranslucencyOnHead,
                       .stopDisplay = stopTranslucencyDisplay,
                       .expose = translucentExpose,
                       .configureNotify = translucentMarkerEvent,
                       .setup = selectTranslucencyMarkers,
                       .freeRecord = freeTranslucency,
                       .draw = translucentDraw,
                       .clearArea = translucentClearArea,
                       .configure = runTranslucentRepaints,
                       .resize = translucentResize,
                       .move = translucentMove,
                       .map = mapHook,
                       .unmap = unmapHook,
                       .copyToHead = copyTranslucencyToHead};
  // Every head that already exists gets a display record. The first failure returns the
  // out-of-memory text, with the hooks already installed.
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next)
    for (Head* head = screen->heads; head; head = head->next)
      if (!startTranslucencyOnHead(head)) return PALVON_OOM();
  return nullptr;
}

}  // namespace palvon
