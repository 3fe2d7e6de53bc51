// RENDER cursors: the image of a cursor picture is read back from a head
// without waiting (input/headcursor_wait.h) and kept in the cursor record,
// so that every head (zoomed, turned or joining later) can be given the
// cursor made from it; animated cursors keep their frames' images with the
// delays. A head that shows cursors as made gets the client's request.
#include <X11/X.h>
#include <X11/Xutil.h>
#include <X11/extensions/render.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/clients/client.h"
#include "Proxy/dispatch/dispatch.h"
#include "Proxy/dispatch/wire.h"
#include "Proxy/heads/lookup.h"
#include "Proxy/heads/probe.h"
#include "Proxy/heads/headmap.h"
#include "Proxy/heads/screen.h"
#include "Proxy/input/headcursor_wait.h"
#include "Proxy/links/errors.h"
#include "Proxy/links/sequence.h"
#include "Proxy/links/serverlink.h"
#include "Proxy/proxystate.h"
#include "Proxy/resources/records.h"
#include "Proxy/resources/resource.h"
#include "Xext/render/internal.h"
#include "base/logging.h"
#include "xsupport/rclib/pointer.h"

namespace palvon {

namespace {

constexpr u8 kBadPicture = 1;

// Whether the head makes the cursor from its own copy of the picture as the
// images would show it: one of the picture's screen that shows cursors as
// made, with the picture's pixels as they are.
bool pictureMakesCursor(const Head* head, const void* argument) {
  auto* picture = static_cast<const PictureRecord*>(argument);
  return headShowsCursorsAsMade(head) && picture->pixmap->ownerPresent && pictureOnHead(picture, head) &&
         !needsVisualEmulation(picture->pixmap->id, head);
}

void rewritePicture(u8* copy, const Head* head, const void* argument) {
  put32(copy + 8, translateXid(static_cast<const PictureRecord*>(argument)->id, RT_SERVER_ID, head));
}

// The frames are cursors on every head: the animation names them there.
bool framesMakeCursor(const Head* head, const void*) { return headShowsCursorsAsMade(head); }

void rewriteFrames(u8* copy, const Head* head, const void* argument) {
  u32 count = *static_cast<const u32*>(argument);
  for (u32 f = 0; f < count; f++) put32(copy + 8 + 8 * f, translateXid(get32(copy + 8 + 8 * f), RT_CURSOR, head));
}

// Enters the images into a new cursor record and makes it everywhere; the
// images become the record's (freed here on failure).
CursorRecord* createCursor(u8* request, u32 length, u32 id, HeadCursor* images, u32 count) {
  CursorRecord* cursor = createCursorRecord(id, 0);
  if (!cursor) {
    cursorImageArrayFree(images, count);
    sendXError(BadAlloc, 104, request, length, nullptr);
    return nullptr;
  }
  cursor->images = images;
  cursor->imageCount = count;
  setRequestResource(currentClient, id);
  return cursor;
}

}  // namespace

void ProcRenderCreateCursor(u8* request, u32 length) {
  u32 id = get32(request + 4), source = get32(request + 8);
  PictureRecord* picture = lookupPicture(source);
  if (!picture || !picture->format) return sendExtensionError(kBadPicture, source, request, length, nullptr);
  if (isBadIdChoice(id)) return sendXError(BadIDChoice, id, request, length, nullptr);
  // A window picture: nothing a cursor can show.
  if (!picture->pixmap) return sendXError(BadMatch, source, request, length, nullptr);
  auto* image = static_cast<HeadCursor*>(memCalloc(1, sizeof(HeadCursor)));
  if (image) {
    image->width = picture->pixmap->width;
    image->height = picture->pixmap->height;
    image->image = static_cast<u8*>(memCalloc(u64(image->width) * image->height * 4 + 4, 1));
  }
  if (!image || !image->image) {
    free(image);
    return sendXError(BadAlloc, 104, request, length, nullptr);
  }
  image->depth = picture->format->depth;
  image->hotX = get16(request + 12) < image->width ? get16(request + 12) : image->width;
  image->hotY = get16(request + 14) < image->height ? get16(request + 14) : image->height;
  image->renderFormat = picture->format->id;
  CursorRecord* cursor = createCursor(request, length, id, image, 1);
  if (!cursor) return;
  if (!readCursorPixels(cursor, currentClient, picture->pixmap)) {
    freeResource(id);
    return sendXError(BadMatch, source, request, length, nullptr);
  }
  CursorRequest how{request, length, currentRequest.row->requestLayout, pictureMakesCursor, rewritePicture, picture};
  if (!makeCursorEverywhere(cursor, currentClient, how)) sendXError(BadAlloc, 0, request, length, nullptr);
}

void ProcRenderCreateAnimCursor(u8* request, u32 length) {
  if (length < 8 || (length - 8) % 8) return sendXError(BadLength, length, request, length, nullptr);
  u32 id = get32(request + 4), frames = (length - 8) / 8;
  if (isBadIdChoice(id)) return sendXError(BadIDChoice, id, request, length, nullptr);
  for (u32 f = 0; f < frames; f++) {
    u32 frame = get32(request + 8 + 8 * f);
    auto* cursor = static_cast<CursorRecord*>(lookupResourceByType(frame, RT_CURSOR));
    if (!cursor) return sendXError(BadCursor, frame, request, length, nullptr);
    if (cursor->imageCount > 1) return sendXError(BadMatch, frame, request, length, nullptr);
    if (!cursor->imageCount) return sendXError(BadCursor, frame, request, length, nullptr);
  }
  auto* images = static_cast<HeadCursor*>(memCalloc(frames ? frames : 1, sizeof(HeadCursor)));
  if (!images) return sendXError(BadAlloc, 0, request, length, nullptr);
  for (u32 f = 0; f < frames; f++) {
    auto* cursor = static_cast<CursorRecord*>(lookupResourceByType(get32(request + 8 + 8 * f), RT_CURSOR));
    // The record keeps the frames' images: those still being read are
    // waited for (the frames were made just before, their reads are out).
    if (cursorImagesPending(cursor) && !awaitCursorImages(cursor))
      LOGF(logChXhint, "Frame 0x%x of cursor 0x%x kept blank", cursor->id, id);
    if (!cursorImageCopy(&images[f], &cursor->images[0])) {
      cursorImageArrayFree(images, frames);
      return sendXError(BadAlloc, 0, request, length, nullptr);
    }
    images[f].delay = get32(request + 12 + 8 * f);
  }
  CursorRecord* cursor = createCursor(request, length, id, images, frames);
  if (!cursor) return;
  CursorRequest how{request, length, currentRequest.row->requestLayout, framesMakeCursor, rewriteFrames, &frames};
  if (!makeCursorEverywhere(cursor, currentClient, how)) sendXError(BadAlloc, 0, request, length, nullptr);
}

}  // namespace palvon
