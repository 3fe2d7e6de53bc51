// Cursors made without waiting for their images (headcursor_wait.h).
#include "Proxy/input/headcursor_wait.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/clients/client.h"
#include "Proxy/dispatch/services.h"
#include "Proxy/dispatch/wire.h"
#include "Proxy/heads/lookup.h"
#include "Proxy/heads/scaling.h"
#include "Proxy/heads/screen.h"
#include "Proxy/links/sequence.h"
#include "Proxy/links/serverlink.h"
#include "Proxy/links/writers.h"
#include "Proxy/proxystate.h"
#include "Proxy/requests/cursors.h"
#include "Proxy/requests/fonts.h"
#include "Proxy/resources/records.h"
#include "Proxy/resources/resource.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
#include "Proxy/visuals/pixels.h"
// Xlibint.h (through servers/failsafe.h) defines min and max as macros.
#undef min
#undef max
#include "base/logging.h"
#include "xsupport/rclib/pointer.h"
#include "xsupport/xfont.h"
#include "xsupport/ximage.h"

namespace palvon {

namespace {

constexpr u32 kCorePointerDevice = 256;

// A request written behind a hold, where it is written again.
struct WrittenRequest {
  u8* at;
  u32 length;
};

// One head's cursor requests, written with blank images behind a hold on
// the client's link.
struct CursorWait {
  CursorWait* next;
  ServerLink* link;  // null once the link went: nothing to complete
  u8* hold;
  ProxyClient* client;
  Head* head;
  u32 headCursorId;
  CursorIdList ids;
  WrittenRequest* requests;
  u32 requestCount, requestCapacity;
};

struct PendingImages;

// One read of an image part: its reply fills the part's bits.
struct ImageRead {
  ImageRead* next;
  PendingImages* pending;  // null once the cursor's wait ended without it
  ServerLink* link;        // where the answer comes; null once it went
  const Head* head;        // the head read (its scaling and formats)
  u32 readWidth, readHeight;  // what the server was asked for
  u8* bits;                // the part to fill, in the record's images
  u16 width, height, depth;
  bool pixels;             // 32-bit pixels, else a bitmap
};

// A cursor whose images are being read.
struct PendingImages {
  PendingImages* next;
  CursorRecord* cursor;  // referenced until the images are in
  u32 readsOut;
  ImageRead* reads;
  CursorWait* waits;
};

PendingImages* pendingList = nullptr;

PendingImages* pendingOf(const CursorRecord* cursor) {
  for (PendingImages* p = pendingList; p; p = p->next)
    if (p->cursor == cursor) return p;
  return nullptr;
}

void freeWait(CursorWait* wait) {
  std::free(wait->ids.ids);
  std::free(wait->requests);
  std::free(wait);
}

// --- Writing behind a hold, and again in the same place ----------------------------

// Counts every request on the link as it is written, and notes where.
u8* allocateNoted(void* argument, u8 major, u8 data, u32 length) {
  auto* wait = static_cast<CursorWait*>(argument);
  if (wait->requestCount == wait->requestCapacity) {
    u32 capacity = wait->requestCapacity ? 2 * wait->requestCapacity : 8;
    void* grown = std::realloc(wait->requests, capacity * sizeof(WrittenRequest));
    if (!grown) return nullptr;
    wait->requests = static_cast<WrittenRequest*>(grown);
    wait->requestCapacity = capacity;
  }
  u8* at = allocServerRequest(wait->link, major, data, length);
  if (at) wait->requests[wait->requestCount++] = {at, length};
  return at;
}

// The same requests over the first ones, counted already: each must come
// with the length it had.
struct Rewrite {
  CursorWait* wait;
  u32 next;
};

u8* allocateAgain(void* argument, u8 major, u8 data, u32 length) {
  auto* rewrite = static_cast<Rewrite*>(argument);
  CursorWait* wait = rewrite->wait;
  if (rewrite->next >= wait->requestCount || wait->requests[rewrite->next].length != length) return nullptr;
  u8* at = wait->requests[rewrite->next++].at;
  writeRequestHeader(wait->link, at, major, data, length);
  return at;
}

void completeWait(PendingImages* pending, CursorWait* wait) {
  if (!wait->link) return;
  CursorRecord* cursor = pending->cursor;
  Rewrite rewrite{wait, 0};
  RequestWriter writer{wait->link->writer.swap, allocateAgain, &rewrite};
  wait->ids.used = 0;
  wait->ids.replaying = true;
  writeCursorImagesWithIds(cursor->images, cursor->imageCount, wait->client, &writer, wait->headCursorId, wait->head,
                           &wait->ids);
  if (rewrite.next != wait->requestCount)
    LOGF(logChXhint, "Cursor 0x%x on %s left blank: its image changed size", cursor->id, wait->head->name);
  releaseServerLinkOutput(wait->link, wait->hold);
}

void finishPending(PendingImages* pending) {
  for (PendingImages** at = &pendingList; *at; at = &(*at)->next) {
    if (*at != pending) continue;
    *at = pending->next;
    break;
  }
  while (CursorWait* wait = pending->waits) {
    pending->waits = wait->next;
    completeWait(pending, wait);
    freeWait(wait);
  }
  CursorRecord* cursor = pending->cursor;
  // A pointer that shows the cursor (a telepointer) is shown it again.
  if (cursor == proxyState.pointerCursor) {
    proxyState.pointerCursor = nullptr;
    recordCursorChange(kCorePointerDevice);
  }
  std::free(pending);
  unrefCursor(cursor);
}

// --- Reading -----------------------------------------------------------------------

void dropRead(ImageRead* read) {
  PendingImages* pending = read->pending;
  if (pending) {
    for (ImageRead** at = &pending->reads; *at; at = &(*at)->next) {
      if (*at != read) continue;
      *at = read->next;
      break;
    }
  }
  std::free(read);
  if (pending && --pending->readsOut == 0) finishPending(pending);
}

// The read part from the server's answer (as the server sent it); an error
// or an unreadable answer leaves the part blank.
void fillRead(const ImageRead* read, const ServerLink* link, const u8* reply) {
  Display* display = read->head->display;
  if (reply[0] != 1 || !display || isDisplayOffline(display)) return;
  u32 words = loadU32(reply + 4, link->writer.swap != 0);
  u32 depth = read->pixels ? read->depth : 1;
  const ImageFormat* format = ximageFormatForDisplay(display, read->pixels ? ZPixmap : XYPixmap, depth, nullptr);
  XImage* image = ximageCreateWithData(format, int(read->readWidth), int(read->readHeight));
  if (!image) return;
  u64 size = u64(image->bytes_per_line) * u32(image->height) * (read->pixels ? 1 : depth);
  if (u64(words) * 4 < size) {
    XDestroyImage(image);
    return;
  }
  std::memcpy(image->data, reply + 32, size);
  ximageSetPixelFuncs(image);
  bool owned = true;
  XImage* meta = convertImageToDepth(image, depth, &owned, read->head);
  if (!meta) {
    if (owned) XDestroyImage(image);
    return;
  }
  if (read->pixels) {
    for (u32 y = 0; y < read->height && y < u32(meta->height); y++)
      for (u32 x = 0; x < read->width && x < u32(meta->width); x++)
        put32(read->bits + 4 * (u64(y) * read->width + x), u32(XGetPixel(meta, int(x), int(y))));
  } else if (u8* bits = cursorBitsFromImage(meta, read->width, read->height)) {
    std::memcpy(read->bits, bits, cursorImageSize(read->width, read->height, 1));
    std::free(bits);
  }
  XDestroyImage(meta);
}

int takeRead(ServerLink* link, const u8* reply, void* argument) {
  auto* read = static_cast<ImageRead*>(argument);
  if (read->pending) fillRead(read, link, reply);
  dropRead(read);
  return 1;
}

void releaseRead(void* argument) { dropRead(static_cast<ImageRead*>(argument)); }

ImageRead* newRead(PendingImages* pending, ServerLink* link, const Head* head, u8* bits, u16 width, u16 height) {
  auto* read = static_cast<ImageRead*>(std::calloc(1, sizeof(ImageRead)));
  if (!read) return nullptr;
  *read = {pending->reads, pending, link, head, width, height, bits, width, height, 1, false};
  pending->reads = read;
  pending->readsOut++;
  return read;
}

// GetImage of the drawable on the link, its answer given to the read.
bool askImage(ServerLink* link, ImageRead* read, u32 drawable, u8 format, u32 planes) {
  u8* p = beginRequest(&link->writer, X_GetImage, format, 20);
  if (!p) return false;
  put32(p + 4, drawable);
  put16(p + 8, 0);
  put16(p + 10, 0);
  put16(p + 12, u16(read->readWidth));
  put16(p + 14, u16(read->readHeight));
  put32(p + 16, planes);
  finishRequest(&link->writer, p, 20, X_GetImage, format);
  addReplyHookTakingErrors(link, takeRead, read, releaseRead);
  return true;
}

PendingImages* beginPending(CursorRecord* cursor) {
  auto* pending = static_cast<PendingImages*>(std::calloc(1, sizeof(PendingImages)));
  if (!pending) return nullptr;
  pending->cursor = cursor;
  refCursor(cursor);
  pending->next = pendingList;
  pendingList = pending;
  return pending;
}

// A pending whose reads could not all be asked for: those asked still come.
void endAsking(PendingImages* pending) {
  if (!pending->readsOut) finishPending(pending);
}

// The head a pixmap is read from: one of its screen that keeps it at its
// own size when there is one (nothing to scale back), else the screen's
// colour head.
Head* pixmapReadHead(const PixmapRecord* pixmap) {
  MetaScreen* screen = pixmap->screen;
  if (!screen) return nullptr;
  for (Head* head = screen->heads; head; head = head->next)
    if (!head->scaler && isHeadOnline(head)) return head;
  Head* color = screen->colorHead ? screen->colorHead : screen->mainHead ? screen->mainHead : screen->heads;
  return color && isHeadOnline(color) ? color : nullptr;
}

bool askPixmap(PendingImages* pending, ProxyClient* client, const PixmapRecord* pixmap, u8* bits, bool pixels) {
  Head* head = pixmapReadHead(pixmap);
  ServerLink* link = head ? clientLink(client, head->serverIndex) : nullptr;
  if (!link) return false;
  ImageRead* read = newRead(pending, link, head, bits, pixmap->width, pixmap->height);
  if (!read) return false;
  read->pixels = pixels;
  read->depth = pixmap->depth;
  u16 width = pixmap->width, height = pixmap->height;
  if (head->scaler) scaleSize(head->scaler, &width, &height);
  read->readWidth = width, read->readHeight = height;
  if (askImage(link, read, pixmapServerId(pixmap, head), pixels ? ZPixmap : XYPixmap, pixels ? ~0u : 1u)) return true;
  read->pending = nullptr;
  pending->readsOut--;
  pending->reads = read->next;
  std::free(read);
  return false;
}

// --- Glyphs --------------------------------------------------------------------------

// Where the glyph cursor's fonts are read: a head whose server opened the
// client's font as it is, else the font server with the proxy's own copy.
struct GlyphSource {
  Head* head;
  ServerLink* link;
  u32 sourceFont, maskFont;
};

bool glyphSource(ProxyClient* client, u32 sourceFontId, u32 maskFontId, GlyphSource* out) {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      if (!headShowsCursorsAsMade(head) || !opensFonts(head) || !isHeadOnline(head)) continue;
      ServerLink* link = clientLink(client, head->serverIndex);
      if (!link) continue;
      *out = {head, link, translateXid(sourceFontId, RT_FONT, head),
              maskFontId ? translateXid(maskFontId, RT_FONT, head) : 0};
      return true;
    }
  }
  Head* head = fontDisplay && fontDisplay->firstHead ? fontDisplay->firstHead : nullptr;
  FontRecord* source = lookupFont(sourceFontId);
  FontRecord* mask = maskFontId ? lookupFont(maskFontId) : nullptr;
  ServerLink* link = head ? clientLink(client, head->serverIndex) : nullptr;
  if (!link || !source || !source->fontInfo || (maskFontId && (!mask || !mask->fontInfo))) return false;
  *out = {head, link, u32(source->fontInfo->fid), mask ? u32(mask->fontInfo->fid) : 0};
  return true;
}

// The glyph drawn into a pixmap of the image's size with its origin at
// the image's hot spot, and read back.
bool askGlyph(PendingImages* pending, ProxyClient* client, const GlyphSource& from, u32 font, u32 character,
              const HeadCursor& image, u8* bits) {
  ServerLink* link = from.link;
  u32 pixmap = allocProxyXid(client), gc = allocProxyXid(client);
  if (!pixmap || !gc) return false;
  pixmap = translateXid(pixmap, RT_PIXMAP, from.head);
  gc = translateXid(gc, RT_GC, from.head);
  ImageRead* read = newRead(pending, link, from.head, bits, image.width, image.height);
  if (!read) return false;
  // The bits are the server's own: nothing to scale back.
  read->head = from.head;
  xprotoCreatePixmap(&link->writer, 1, pixmap, u32(from.head->root), image.width, image.height);
  XGCValues values{};
  values.foreground = 0;
  values.font = font;
  xprotoCreateGC(&link->writer, gc, pixmap, GCForeground | GCFont, &values);
  u8* fill = beginRequest(&link->writer, X_PolyFillRectangle, 0, 20);
  if (fill) {
    put32(fill + 4, pixmap);
    put32(fill + 8, gc);
    put16(fill + 12, 0), put16(fill + 14, 0);
    put16(fill + 16, image.width), put16(fill + 18, image.height);
    finishRequest(&link->writer, fill, 20, X_PolyFillRectangle, 0);
  }
  u8* change = beginRequest(&link->writer, X_ChangeGC, 0, 16);
  if (change) {
    put32(change + 4, gc);
    put32(change + 8, GCForeground);
    put32(change + 12, 1);
    finishRequest(&link->writer, change, 16, X_ChangeGC, 0);
  }
  XChar2b c{static_cast<unsigned char>(character >> 8), static_cast<unsigned char>(character & 255)};
  xprotoPolyText16(&link->writer, pixmap, gc, i16(image.hotX), i16(image.hotY), &c, 1);
  bool asked = askImage(link, read, pixmap, XYPixmap, 1);
  xprotoFreeGC(&link->writer, gc);
  xprotoFreePixmap(&link->writer, pixmap);
  if (asked) return true;
  read->pending = nullptr;
  pending->readsOut--;
  pending->reads = read->next;
  std::free(read);
  return false;
}

// --- Holds ---------------------------------------------------------------------------

bool awaitPending(PendingImages* pending);

bool awaitHolds(ServerLink* link) {
  while (link->outputHolds) {
    PendingImages* holder = nullptr;
    for (PendingImages* p = pendingList; p && !holder; p = p->next)
      for (CursorWait* wait = p->waits; wait && !holder; wait = wait->next)
        if (wait->link == link) holder = p;
    if (!holder || !awaitPending(holder)) return false;
  }
  return true;
}

bool stillPending(const PendingImages* pending) {
  for (const PendingImages* p = pendingList; p; p = p->next)
    if (p == pending) return true;
  return false;
}

// Waits for the reads one after another: each answer lets the pending go
// once it is the last.
bool awaitPending(PendingImages* pending) {
  while (stillPending(pending)) {
    ImageRead* read = pending->reads;
    // A link its server holds for the client (a SYNC Await), or one the
    // client does not read, answers when the client likes: not waited for.
    if (!read || !read->link || !linkWaitable(read->link)) return false;
    if (const char* error = awaitReplyHooks(read->link, read)) {
      LOGF(logChWarning, "%s", error);
      return false;
    }
  }
  return true;
}

void forgetHolds(ServerLink* link) {
  for (PendingImages* p = pendingList; p; p = p->next) {
    for (CursorWait* wait = p->waits; wait; wait = wait->next)
      if (wait->link == link) wait->link = nullptr;
    for (ImageRead* read = p->reads; read; read = read->next)
      if (read->link == link) read->link = nullptr;
  }
}

}  // namespace

bool headShowsCursorsAsMade(const Head* head) {
  double zoomX = head->zoomX ? head->zoomX : 1.0, zoomY = head->zoomY ? head->zoomY : 1.0;
  return !head->scaler && !head->rotation && zoomX == 1.0 && zoomY == 1.0;
}

bool cursorImagesPending(const CursorRecord* cursor) { return cursor && pendingOf(cursor); }

bool readCursorBitmaps(CursorRecord* cursor, ProxyClient* client, const PixmapRecord* source,
                       const PixmapRecord* mask) {
  PendingImages* pending = beginPending(cursor);
  if (!pending) return false;
  HeadCursor& image = cursor->images[0];
  bool asked = askPixmap(pending, client, source, image.image, false);
  if (asked && mask && mask != source) asked = askPixmap(pending, client, mask, image.mask, false);
  endAsking(pending);
  return asked;
}

bool readCursorGlyphs(CursorRecord* cursor, ProxyClient* client, u32 sourceFontId, u32 sourceChar,
                      u32 maskFontId, u32 maskChar) {
  GlyphSource from{};
  if (!glyphSource(client, sourceFontId, maskFontId, &from)) return false;
  PendingImages* pending = beginPending(cursor);
  if (!pending) return false;
  const HeadCursor& image = cursor->images[0];
  bool asked = askGlyph(pending, client, from, from.sourceFont, sourceChar, image, image.image);
  if (asked && maskFontId) asked = askGlyph(pending, client, from, from.maskFont, maskChar, image, image.mask);
  endAsking(pending);
  return asked;
}

bool readCursorPixels(CursorRecord* cursor, ProxyClient* client, const PixmapRecord* pixmap) {
  PendingImages* pending = beginPending(cursor);
  if (!pending) return false;
  bool asked = askPixmap(pending, client, pixmap, cursor->images[0].image, true);
  endAsking(pending);
  return asked;
}

int makeCursorOnLink(CursorRecord* cursor, ProxyClient* client, ServerLink* link, u32 headCursorId, Head* head) {
  PendingImages* pending = pendingOf(cursor);
  // A read on this same link lies in front of the hold: waiting for it
  // costs one round trip, and the link's next reads are not held behind
  // it. A link that cannot be waited on now is held instead.
  for (ImageRead* read = pending ? pending->reads : nullptr; read; read = read->next) {
    if (read->link != link || !linkWaitable(link)) continue;
    awaitPending(pending);
    pending = pendingOf(cursor);
    break;
  }
  if (!pending) return replicateCursorOnHead(cursor, client, &link->writer, headCursorId, head);
  auto* wait = static_cast<CursorWait*>(std::calloc(1, sizeof(CursorWait)));
  u8* hold = wait ? holdServerLinkOutput(link) : nullptr;
  if (!hold) {
    std::free(wait);
    return 0;
  }
  *wait = {pending->waits, link, hold, client, head, headCursorId, {}, nullptr, 0, 0};
  pending->waits = wait;
  RequestWriter writer{link->writer.swap, allocateNoted, wait};
  return writeCursorImagesWithIds(cursor->images, cursor->imageCount, client, &writer, headCursorId, head, &wait->ids);
}

bool makeCursorEverywhere(CursorRecord* cursor, ProxyClient* client, const CursorRequest& how) {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      ServerLink* link = clientLink(client, head->serverIndex);
      if (!link || !isHeadOnline(head)) continue;
      u32 id = translateXid(cursor->id, RT_CURSOR, head);
      if (how.asMade(head, how.argument)) {
        u8* copy = copyRequestToServer(how.request, how.length, link);
        if (!copy) return false;
        put32(copy + 4, id);
        how.rewrite(copy, head, how.argument);
        swapServerRequest(link, copy, how.length, how.layout);
      } else if (!makeCursorOnLink(cursor, client, link, id, head)) {
        return false;
      }
    }
  }
  return true;
}

bool awaitCursorImages(CursorRecord* cursor) {
  PendingImages* pending = pendingOf(cursor);
  return !pending || awaitPending(pending);
}

void installCursorWaits() {
  awaitLinkHolds = awaitHolds;
  forgetLinkHolds = forgetHolds;
}

}  // namespace palvon
