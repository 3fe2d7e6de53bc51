// Cursors made without waiting for their images.
//
// The proxy keeps every cursor's images (a core cursor's bitmaps, a RENDER
// cursor's pixels) to make the cursor again on heads that show it
// otherwise (zoomed, turned, with a zoomed pointer) and on servers that
// join later. A client's cursor request does not wait for them: a server
// that has the source reads it back on the client's own link, in the
// request's place among the client's requests, and its answer is taken
// when it comes (GetImage with a reply hook). A head that shows the cursor
// as its server makes it is sent the client's request itself; a head that
// needs the images gets its requests at once, with blank images, behind a
// hold on the client's link (links/serverlink.h), and they are completed
// with the images and let go when these come. Only a screen whose every
// head needs the images reads them before it goes on.
//
// Ownership: a cursor whose images are read holds a reference to its
// record until they are in. Main thread only.
#pragma once

#include "base/strings.h"

namespace palvon {

struct CursorRecord;
struct FontRecord;
struct Head;
struct HeadCursor;
struct PixmapRecord;
struct ProxyClient;
struct RequestWriter;
struct ServerLink;

// The proxy's ids that a cursor's requests on one head take, noted when
// they are made and taken again in the same order when the requests are
// written a second time in their place (replaying).
struct CursorIdList {
  u32* ids;
  u32 count, capacity, used;
  bool replaying;
};
// replicateCursorImagesOnHead (heads/lookup.h) with the ids of `ids`.
int writeCursorImagesWithIds(const HeadCursor* images, u32 count, ProxyClient* client, RequestWriter* writer,
                             u32 headCursorId, Head* head, CursorIdList* ids);

// Whether the head shows a cursor as its server makes it from the client's
// own source (no zoom, no turn, no zoomed pointer).
bool headShowsCursorsAsMade(const Head* head);
// Whether the cursor's images are still being read.
bool cursorImagesPending(const CursorRecord* cursor);

// Reads the bits of a new core cursor (one image, its bitmaps allocated and
// blank) from the pixmaps, or from the glyphs of the fonts at (x, y) of a
// box of the image's size (mask font null: no mask). False when nothing
// could be asked: the images stay blank.
bool readCursorBitmaps(CursorRecord* cursor, ProxyClient* client, const PixmapRecord* source,
                       const PixmapRecord* mask);
bool readCursorGlyphs(CursorRecord* cursor, ProxyClient* client, u32 sourceFontId, u32 sourceChar,
                      u32 maskFontId, u32 maskChar);
// Reads the pixels of a new RENDER cursor's picture pixmap (32 bits a
// pixel, rows of width x 4 bytes, allocated and blank).
bool readCursorPixels(CursorRecord* cursor, ProxyClient* client, const PixmapRecord* pixmap);

// Makes the cursor on the head under its id there through the client's
// link: at once when its images are in, else behind a hold until they are.
// 1, or 0 when a request could not be written.
int makeCursorOnLink(CursorRecord* cursor, ProxyClient* client, ServerLink* link, u32 headCursorId, Head* head);

// How the heads get a new cursor: a head of which `asMade` says so gets the
// client's request itself, its copy rewritten for the head (ids); every
// other head the cursor made from the record's images (makeCursorOnLink).
struct CursorRequest {
  const u8* request;
  u32 length;
  const char* layout;
  bool (*asMade)(const Head* head, const void* argument);
  void (*rewrite)(u8* copy, const Head* head, const void* argument);
  const void* argument;
};
// On every head of every meta screen through the client's links; false
// when a head could not be served (the caller's BadAlloc).
bool makeCursorEverywhere(CursorRecord* cursor, ProxyClient* client, const CursorRequest& how);

// Waits until the cursor's images are in (on the links that read them);
// false when they could not be read.
bool awaitCursorImages(CursorRecord* cursor);

// Installs the links' hooks for their holds (startup seams).
void installCursorWaits();

}  // namespace palvon
