// Cursors, QueryBestSize and the extension queries (core opcodes 93 to 99).
#include "Proxy/requests/cursors.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Proxy/clients/client.h"
#include "Proxy/dispatch/dispatch.h"
#include "Proxy/dispatch/extensions.h"
#include "Proxy/dispatch/services.h"
#include "Proxy/dispatch/targets.h"
#include "Proxy/dispatch/wire.h"
#include "Proxy/heads/lookup.h"
#include "Proxy/heads/scaling.h"
#include "Proxy/heads/screen.h"
#include "Proxy/input/headcursor_wait.h"
#include "Proxy/links/errors.h"
#include "Proxy/links/pending.h"
#include "Proxy/links/sequence.h"
#include "Proxy/links/serverlink.h"
#include "Proxy/requests/fonts.h"
#include "Proxy/proxystate.h"
#include "Proxy/requests/drawcommon.h"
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

namespace palvon {

namespace {

// The device number handed to recordCursorChange when RecolorCursor changes the cursor the pointer
// is showing.
constexpr u32 kCorePointerDevice = 256;
// Stash codes reuse the core opcodes, so each reply handler takes back only the word its own
// request left on the same link.
constexpr u8 kStashQueryBestSize = X_QueryBestSize;
constexpr u8 kStashQueryExtension = X_QueryExtension;

// Reads three 16-bit channels laid out red, green, blue at offsets 0, 2 and 4, the way
// CreateCursor, CreateGlyphCursor and RecolorCursor carry their colours; all three Do flags are
// set so every channel counts.
XColor rgb(const u8* fields) {
  XColor colour{};
  colour.red = get16(fields);
  colour.green = get16(fields + 2);
  colour.blue = get16(fields + 4);
  colour.flags = DoRed | DoGreen | DoBlue;
  return colour;
}

// A new record under the id with one blank image of that size, its bits to
// come (a mask only with `mask`; the same block for `sameMask`); null after
// BadAlloc was sent.
CursorRecord* createBlankCursor(u8* request, u32 length, u32 id, HeadCursor image, bool mask, bool sameMask) {
  // Both bitmaps come from calloc one byte longer than cursorImageSize reports and stay zero until
  // the bits are read in by the caller.
  CursorRecord* cursor = createCursorRecord(id, 0);
  auto* images = static_cast<HeadCursor*>(std::calloc(1, sizeof(HeadCursor)));
  size_t size = cursorImageSize(image.width, image.height, 1) + 1;
  image.image = static_cast<u8*>(std::calloc(size, 1));
  // With sameMask the mask aliases the image block, which is why the cleanup below frees the mask
  // only when it differs from the image.
  image.mask = !mask ? nullptr : sameMask ? image.image : static_cast<u8*>(std::calloc(size, 1));
  // Any single failed allocation undoes them all: the record is released by id and the client gets
  // BadAlloc instead of a cursor.
  if (!cursor || !images || !image.image || (mask && !image.mask)) {
    std::free(images);
    if (image.mask != image.image) std::free(image.mask);
    std::free(image.image);
    if (cursor) freeResource(id);
    sendXError(BadAlloc, 0, request, length, nullptr);
    return nullptr;
  }
  images[0] = image;
  cursor->images = images;
  cursor->imageCount = 1;
  setRequestResource(currentClient, id);
  return cursor;
}

// A head that shows the cursor as its server makes it, from the pixmaps'
// own copies there.
bool pixmapsOnHead(const Head* head, const void* argument) {
  // The argument is the two-entry array built in ProcCreateCursor: the source first, the mask
  // second, the mask null when the request gave none; each pixmap given must have its owner
  // present, on the source's screen.
  auto* pixmaps = static_cast<const PixmapRecord* const*>(argument);
  return headShowsCursorsAsMade(head) && head->metaScreen == pixmaps[0]->screen && pixmaps[0]->ownerPresent &&
         (!pixmaps[1] || pixmaps[1]->ownerPresent);
}

void rewritePixmaps(u8* copy, const Head* head, const void* argument) {
  auto* pixmaps = static_cast<const PixmapRecord* const*>(argument);
  // Puts each pixmap's id on that head's server into the copy's source and mask fields at bytes 8
  // and 12; a missing mask is written as 0.
  put32(copy + 8, pixmapServerId(pixmaps[0], head));
  put32(copy + 12, pixmaps[1] ? pixmapServerId(pixmaps[1], head) : 0);
}

// The head on which the client's font is opened as it is.
const Head* fontHeadOf(const Head* head) { return head->equivalentHead ? head->equivalentHead : head; }

// The font test runs on the equivalent head when there is one, the same head rewriteFonts
// translates the ids for.
bool fontsOnHead(const Head* head, const void*) { return headShowsCursorsAsMade(head) && opensFonts(fontHeadOf(head)); }

// The mask font at byte 12 is translated only when nonzero, since 0 means the cursor has no mask
// glyph.
void rewriteFonts(u8* copy, const Head* head, const void*) {
  put32(copy + 8, translateXid(get32(copy + 8), RT_FONT, fontHeadOf(head)));
  if (get32(copy + 12)) put32(copy + 12, translateXid(get32(copy + 12), RT_FONT, fontHeadOf(head)));
}

// Serves FreeCursor and RecolorCursor alike, whose cursor id sits at byte 4.
void rewriteCursorId(u8* copy, u32, const RouteTarget& target, void*) {
  put32(copy + 4, translateXid(get32(copy + 4), RT_CURSOR, target.head));
}

}  // namespace

// Packs the low bit of each pixel into a bitmap whose rows are rounded up to whole bytes, least
// significant bit first: for width 10 rowBytes is 2, so a set pixel at (9,3) sets bit 1 of byte
// 3*2+1 = 7. Null when the allocation fails.
u8* cursorBitsFromImage(const XImage* image, u32 width, u32 height) {
  u32 rowBytes = (width + 7) / 8;
  auto* bits = static_cast<u8*>(std::calloc(u64(rowBytes) * height + 1, 1));
  if (!bits) return nullptr;
  // Only the overlap of the asked size and the image is read; rows and columns past the image's
  // own size stay clear.
  u32 w = width < u32(image->width) ? width : u32(image->width);
  u32 h = height < u32(image->height) ? height : u32(image->height);
  // XGetPixel takes a non-const image; the loop below only reads it.
  auto* source = const_cast<XImage*>(image);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++)
      if (XGetPixel(source, int(x), int(y)) & 1) bits[y * rowBytes + x / 8] |= u8(1u << (x % 8));
  return bits;
}

// Both outputs are filled even for a null cursor (null and 0); the result says whether there is at
// least one image.
bool describeCursorImages(const CursorRecord* cursor, const HeadCursor** images, u32* count) {
  *images = cursor ? cursor->images : nullptr;
  *count = cursor && cursor->images ? cursor->imageCount : 0;
  return *count != 0;
}

// --- Cursors ------------------------------------------------------------------------

void ProcCreateCursor(u8* request, u32 length) {
  // CreateCursor carries its ids at 4, 8 and 12, the foreground at 16, the background at 22 and
  // the hot spot at 28 and 30.
  u32 id = get32(request + 4), sourceId = get32(request + 8), maskId = get32(request + 12);
  u16 hotX = get16(request + 28), hotY = get16(request + 30);
  // The new id first, as a plain server checks it.
  if (isBadIdChoice(id)) return sendXError(BadIDChoice, id, request, length, nullptr);
  PixmapRecord* source = lookupPixmap(sourceId);
  if (!source) return sendXError(BadPixmap, sourceId, request, length, "invalid src pixmap");
  // The source must be a bitmap and the hot spot no further out than its width and height.
  if (source->depth != 1 || hotX > source->width || hotY > source->height)
    return sendXError(BadMatch, sourceId, request, length, "bad src pixmap usage");
  PixmapRecord* mask = maskId ? lookupPixmap(maskId) : nullptr;
  if (maskId && !mask) return sendXError(BadPixmap, maskId, request, length, "invalid mask pixmap");
  // A mask must be a bitmap of exactly the source's size.
  if (mask && (mask->depth != 1 || mask->width != source->width || mask->height != source->height))
    return sendXError(BadMatch, maskId, request, length, "invalid mask pixmap usage");
  ProxyClient* client = currentClient;
  HeadCursor image{};
  image.width = source->width;
  image.height = source->height;
  image.depth = 1;
  image.hotX = hotX < source->width ? hotX : source->width;
  image.hotY = hotY < source->height ? hotY : source->height;
  image.foreground = rgb(request + 16);
  image.background = rgb(request + 22);
  // A mask equal to the source shares the image block, and readCursorBitmaps then gets a null mask
  // so that block is filled only once.
  CursorRecord* cursor = createBlankCursor(request, length, id, image, mask != nullptr, mask == source);
  if (!cursor) return;
  // Without a server to read the source from there is no cursor to make:
  // the client must hear so.
  if (!readCursorBitmaps(cursor, client, source, mask == source ? nullptr : mask)) {
    freeResource(id);
    return sendXError(BadAlloc, 0, request, length, nullptr);
  }
  // Order matters: pixmapsOnHead and rewritePixmaps read index 0 as the source and index 1 as the
  // mask.
  const PixmapRecord* pixmaps[2] = {source, mask};
  CursorRequest how{request, length, currentRequest.row->requestLayout, pixmapsOnHead, rewritePixmaps, pixmaps};
  if (!makeCursorEverywhere(cursor, client, how)) sendXError(BadAlloc, 0, request, length, nullptr);
}

void ProcCreateGlyphCursor(u8* request, u32 length) {
  // CreateGlyphCursor carries its ids at 4, 8 and 12, the characters at 16 and 18, the foreground
  // at 20 and the background at 26.
  u32 id = get32(request + 4), sourceFontId = get32(request + 8), maskFontId = get32(request + 12);
  if (isBadIdChoice(id)) return sendXError(BadIDChoice, id, request, length, nullptr);
  FontRecord* sourceFont = lookupFont(sourceFontId);
  if (!sourceFont) return sendXError(BadFont, sourceFontId, request, length, nullptr);
  FontRecord* maskFont = maskFontId ? lookupFont(maskFontId) : nullptr;
  if (maskFontId && !maskFont) return sendXError(BadFont, maskFontId, request, length, nullptr);
  ProxyClient* client = currentClient;
  // The fonts' metrics, loaded when they were opened, give the cursor's
  // size and hot spot, and refuse a character a font does not have.
  u32 sourceChar = get16(request + 16), maskChar = get16(request + 18);
  GlyphCursorImages box{};
  if (!sourceFont->fontInfo || (maskFont && !maskFont->fontInfo) ||
      !xfontGlyphCursorBox(sourceFont->fontInfo, sourceChar, maskFont ? maskFont->fontInfo : nullptr, maskChar,
                           &box))
    return sendXError(BadValue, sourceChar, request, length, nullptr);
  HeadCursor image{};
  image.width = u16(box.width);
  image.height = u16(box.height);
  image.depth = 1;
  // A negative hot spot from the box is set to 0, as the image's fields are unsigned.
  image.hotX = u16(box.hotX < 0 ? 0 : box.hotX);
  image.hotY = u16(box.hotY < 0 ? 0 : box.hotY);
  image.foreground = rgb(request + 20);
  image.background = rgb(request + 26);
  // A glyph cursor never shares its mask block: sameMask is false even when both fonts and
  // characters are the same.
  CursorRecord* cursor = createBlankCursor(request, length, id, image, maskFont != nullptr, false);
  if (!cursor) return;
  if (!readCursorGlyphs(cursor, client, sourceFontId, sourceChar, maskFontId, maskChar)) {
    freeResource(id);
    return sendXError(BadValue, 0, request, length, nullptr);
  }
  CursorRequest how{request, length, currentRequest.row->requestLayout, fontsOnHead, rewriteFonts, nullptr};
  if (!makeCursorEverywhere(cursor, client, how)) sendXError(BadAlloc, 0, request, length, nullptr);
}

// The record must still exist while the copies go out, so that rewriteCursorId can translate the
// id for each head; only then is it freed.
void ProcFreeCursor(u8* request, u32 length) {
  u32 id = get32(request + 4);
  if (!lookupResourceByType(id, RT_CURSOR)) return sendXError(BadCursor, id, request, length, nullptr);
  setRequestResource(currentClient, id);
  forwardRequest(request, length, rewriteCursorId);
  freeResource(id);
}

void ProcRecolorCursor(u8* request, u32 length) {
  u32 id = get32(request + 4);
  auto* cursor = static_cast<CursorRecord*>(lookupResourceByType(id, RT_CURSOR));
  if (!cursor) return sendXError(BadCursor, id, request, length, nullptr);
  setRequestResource(currentClient, id);
  // Every image of the record takes the same new colours, from the request's bytes 8 and 14.
  for (u32 i = 0; i < cursor->imageCount; i++) {
    cursor->images[i].foreground = rgb(request + 8);
    cursor->images[i].background = rgb(request + 14);
  }
  // When the pointer is showing this cursor, the remembered pointer cursor is cleared and a change
  // recorded for the core pointer, so that the new colours get shown.
  if (cursor == proxyState.pointerCursor) {
    proxyState.pointerCursor = nullptr;
    recordCursorChange(kCorePointerDevice);
  }
  forwardRequest(request, length, rewriteCursorId);
}

// --- QueryBestSize ---------------------------------------------------------------------

namespace {

// What the reply needs: the class, the screen and the asked size, packed
// into the stash word (never 0: the screen number is stored plus one).
uintptr_t packBestSize(u8 shape, u32 screen, u16 width, u16 height) {
  // Bits 0 to 1 hold the shape, bits 2 to 15 the screen plus one (cut to 14 bits), 16 to 31 the
  // width and 32 to 47 the height: CursorShape (0) on screen 0 asking 32x16 packs as 1<<2 | 32<<16
  // | 16<<32.
  return uintptr_t(shape) | uintptr_t((screen + 1) & 0x3fff) << 2 | uintptr_t(width) << 16 | uintptr_t(height) << 32;
}

// Filled by rewriteBestSize with the link the copy went out on and its head's meta screen; both
// stay null when forwarding never calls it.
struct BestSizeTarget {
  ServerLink* link;
  MetaScreen* screen;
};

void rewriteBestSize(u8* copy, u32, const RouteTarget& target, void* argument) {
  auto* found = static_cast<BestSizeTarget*>(argument);
  found->link = target.link;
  // Without a head only the link is known, and the copy's drawable and size stay as the client
  // sent them.
  if (!target.head) return;
  found->screen = target.head->metaScreen;
  // The drawable becomes that head's root, since QueryBestSize only uses the drawable for its
  // screen.
  if (found->screen) put32(copy + 4, translateXid(found->screen->rootId, RT_WINDOW, target.head));
  // On a scaled head the asked size goes out in the server's pixels; ReplyQueryBestSize unscales
  // the answer for tiles and stipples.
  if (target.head->scaler) {
    u16 width = get16(copy + 8), height = get16(copy + 10);
    scaleSize(target.head->scaler, &width, &height);
    put16(copy + 8, width), put16(copy + 10, height);
  }
}

// The largest cursor every head can show: the smallest answer over the
// screen's heads, each counted in its pointer scaling. False when a head
// could not be asked.
bool bestCursorSize(MetaScreen* screen, u16 width, u16 height, u32* outWidth, u32* outHeight) {
  // Starting from the screen's size caps the answer at it: with no head asked the reply is the
  // screen size itself, and either side is then cut to 65535.
  u32 bestWidth = screen->width, bestHeight = screen->height;
  bool severalServers = serverDisplayCount >= 2;
  for (Head* head = screen->heads; head; head = head->next) {
    if (!isHeadOnline(head)) continue;
    // With two or more servers, heads on resourceServerDisplay are left out of the minimum.
    if (severalServers && resourceServerDisplay && head->serverDisplay == resourceServerDisplay) continue;
    // An odd rotation swaps the axes: the asked size goes out turned and the answer is swapped
    // back before it is compared.
    bool turned = head->rotation & 1;
    unsigned int w = 0, h = 0;
    if (!XfsQueryBestSize(head->display, CursorShape, head->root, turned ? height : width, turned ? width : height,
                          &w, &h))
      return false;
    if (turned) std::swap(w, h);
    // A zoom of 0 counts as 1; an answer of 64x64 on a head zoomed by 0.5 counts as 32x32.
    double zoomX = head->zoomX ? head->zoomX : 1.0, zoomY = head->zoomY ? head->zoomY : 1.0;
    u32 scaledWidth = u32(w * zoomX), scaledHeight = u32(h * zoomY);
    if (scaledWidth < bestWidth) bestWidth = scaledWidth;
    if (scaledHeight < bestHeight) bestHeight = scaledHeight;
  }
  *outWidth = bestWidth > 65535 ? 65535 : bestWidth;
  *outHeight = bestHeight > 65535 ? 65535 : bestHeight;
  return true;
}

}  // namespace

void ProcQueryBestSize(u8* request, u32 length) {
  u8 shape = request[1];
  // Shapes above StippleShape (2) are refused, with the shape as the error value.
  if (shape > StippleShape) return sendXError(BadValue, shape, request, length, nullptr);
  // The drawable only says the screen, but it must be one; an InputOnly
  // window has no tiles or stipples.
  DrawableInfo info{};
  u32 drawable = get32(request + 4);
  if (!describeDrawable(drawable, &info)) return sendXError(BadDrawable, drawable, request, length, nullptr);
  if (shape != CursorShape && info.inputOnly) return sendXError(BadMatch, drawable, request, length, nullptr);
  BestSizeTarget found{nullptr, nullptr};
  // When forwarding fails or no link took the copy, nothing is stashed for a reply.
  if (!forwardRequest(request, length, rewriteBestSize, &found) || !found.link) return;
  // A head without a meta screen falls back to screen number 0.
  u32 screen = found.screen ? found.screen->number : 0;
  auto data = packBestSize(shape, screen, get16(request + 8), get16(request + 10));
  stashRequestData(found.link, kStashQueryBestSize, reinterpret_cast<void*>(data), nullptr);
}

void ReplyQueryBestSize(u8* reply, u32 length) {
  ServerLink* link = currentLink;
  // With no link or no stash left, PALVON_UNE flags it and the server's reply goes out unchanged.
  auto data = link ? reinterpret_cast<uintptr_t>(takeStashedData(link, kStashQueryBestSize)) : 0;
  if (!data) {
    PALVON_UNE();
    return sendReplyToClient(reply, length, requestRowOf(X_QueryBestSize)->replyLayout);
  }
  u8 shape = u8(data & 3);
  // Undoes packBestSize, taking away the one added to the screen number.
  u32 screenNumber = u32((data >> 2) & 0x3fff) - 1;
  u16 width = u16(data >> 16), height = u16(data >> 32);
  // Tiles and stipples are answered by the one server that was asked, so its first head's scaler
  // turns the size back into the client's units.
  Head* imageHead = link->server.display ? link->server.display->firstHead : nullptr;
  MetaScreen* screen = findMetaScreen(screenNumber);
  if (shape != CursorShape) {
    u16 w = get16(reply + 8), h = get16(reply + 10);
    if (imageHead && imageHead->scaler) unscaleSize(imageHead->scaler, &w, &h);
    put16(reply + 8, w), put16(reply + 10, h);
  } else if (screen) {
    u32 w = 0, h = 0;
    if (bestCursorSize(screen, width, height, &w, &h)) put16(reply + 8, u16(w)), put16(reply + 10, u16(h));
  }
  sendReplyToClient(reply, length, requestRowOf(X_QueryBestSize)->replyLayout);
}

// --- Extension queries -------------------------------------------------------------------

void ProcQueryExtension(u8* request, u32 length) {
  // The entry is looked up from the name at byte 8, whose length sits at byte 4.
  ExtensionEntry* entry = findExtensionByCountedName(request + 8, get16(request + 4));
  ServerLink* link = nullptr;
  // Remembers the link that took the copy, so the reply arriving on that link finds the stash.
  auto remember = [](u8*, u32, const RouteTarget& target, void* argument) {
    *static_cast<ServerLink**>(argument) = target.link;
  };
  if (!forwardRequest(request, length, remember, &link) || !link) return;
  // Never 0: 0x100 marks a stash without an entry.
  uintptr_t data = 0x100 | (entry ? entry->major : 0);
  stashRequestData(link, kStashQueryExtension, reinterpret_cast<void*>(data), nullptr);
}

void ReplyQueryExtension(u8* reply, u32 length) {
  ServerLink* link = currentLink;
  auto data = link ? reinterpret_cast<uintptr_t>(takeStashedData(link, kStashQueryExtension)) : 0;
  // The low byte is the entry's major opcode; it is 0 for a stash without an entry and for a
  // missing stash.
  u8 major = u8(data & 0xff);
  // A table slot counts only when it has a name; otherwise the extension is reported as not
  // present.
  const ExtensionEntry* entry = major ? &proxyState.extensions.entries[major] : nullptr;
  if (entry && !entry->name) entry = nullptr;
  if (!data) PALVON_UNE();
  // The server's answer in bytes 8 to 11 is overwritten with the proxy's own: present, major
  // opcode, first event and first error.
  reply[8] = entry ? 1 : 0;
  reply[9] = entry ? entry->major : 0;
  reply[10] = entry ? entry->firstEvent : 0;
  reply[11] = entry ? entry->firstError : 0;
  sendReplyToClient(reply, length, requestRowOf(X_QueryExtension)->replyLayout);
}

// Forwarded as is; ReplyListExtensions rebuilds the answer from the proxy's own list.
void ProcListExtensions(u8* request, u32 length) { forwardRequest(request, length); }

void ReplyListExtensions(u8* reply, u32) {
  ProxyClient* client = currentClient;
  if (!client) return;
  // Every name is at most 255 bytes plus its length byte, at most 256 names.
  constexpr u32 kNamesMax = 256 * 256;
  auto* out = static_cast<u8*>(std::malloc(32 + kNamesMax));
  // When the buffer cannot be had, the client gets BadAlloc in place of the reply.
  if (!out) return replaceReplyByError(BadAlloc, 0, X_ListExtensions);
  u32 total = 0;
  // The counted names are written right after the 32-byte header, with total set to their combined
  // length.
  u32 count = collectExtensionNames(out + 32, &total);
  // Zeros pad the names to four bytes: a total of 13 gives 16, sent as a reply length of 4 words.
  u32 padded = pad4(total);
  std::memset(out + 32 + total, 0, padded - total);
  std::memset(out, 0, 32);
  out[0] = X_Reply;
  // The name count goes in byte 1 and the sequence number is copied from the server's reply.
  out[1] = u8(count);
  std::memcpy(out + 2, reply + 2, 2);
  put32(out + 4, padded / 4);
  sendReplyToClient(out, 32 + padded, requestRowOf(X_ListExtensions)->replyLayout);
  std::free(out);
}

}  // namespace palvon
