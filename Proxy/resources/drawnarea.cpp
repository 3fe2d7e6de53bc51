/*
 * Measures the pixels a drawing, copy or image request touches on its drawables. drawnArea picks
 * the case by major opcode. Core requests read their own fields; extension requests go to their
 * dispatch row's hook. Box lists are summed first as given. Only when that sum reaches kClipFrom
 * is the drawable's size looked up, and each box is then clipped to it.
 */
#include "Proxy/resources/drawnarea.h"

#include <algorithm>

#include "Proxy/dispatch/rows.h"
#include "Proxy/proxystate.h"
#include "Proxy/resources/records.h"
#include "Proxy/resources/resourcefacts.h"
#include "Proxy/resources/resourcefind.h"
#include "Proxy/resources/window.h"
#include "base/wordswap.h"

namespace palvon {

namespace {

// Core X protocol major opcodes of the requests measured here.
constexpr u8 kCopyArea = 62, kCopyPlane = 63, kPolyFillRectangle = 70, kPolyFillArc = 71, kPutImage = 72,
             kGetImage = 73;

// Below this many pixels as the request gives them, no drawable is looked
// up: clipping would change nothing that counts.
constexpr u64 kClipFrom = 4096;

struct Size {
  // With 65536 on each side, any 16-bit extent from a non-negative start fits whole. Only a
  // negative start is cut: x = -10, width 100 gives 90.
  u32 width = 0x10000, height = 0x10000;  // a drawable the proxy does not know
};

// Walks the id's bucket chain in its client's table. A pixmap gives its recorded size, and a
// window type gives its window's size. No table, or no match, gives the default Size.
Size drawableSize(u32 id) {
  const ClientResourceTable* table = resourceTableOf(id);
  if (!table) return {};
  for (const ResourceNode* node = table->buckets[resourceBucketOf(*table, id)]; node; node = node->next) {
    if (node->id != id || !node->object) continue;
    if (node->type == RT_PIXMAP) {
      const auto* pixmap = static_cast<const PixmapRecord*>(node->object);
      return {pixmap->width, pixmap->height};
    }
    if (const ProxyWindow* window = resourceWindow(node->type, node->object)) return {window->width, window->height};
  }
  return {};
}

// The length of [at, at + extent) within [0, size).
u64 within(i64 at, u32 extent, u32 size) {
  // Works in i64 so at + extent cannot overflow. For example, at = -5, extent = 20, size = 10
  // gives from 0 and to 10, so 10; at = 50 gives from 50 and to 10, so 0.
  i64 from = std::max<i64>(at, 0), to = std::min<i64>(i64{at} + extent, size);
  return to > from ? u64(to - from) : 0;
}

struct Box {
  i16 x, y;
  u16 width, height;
};

// Eight bytes: signed x and y, then unsigned width and height.
Box boxAt(const u8* p, bool swapped) {
  return {static_cast<i16>(loadU16(p, swapped)), static_cast<i16>(loadU16(p + 2, swapped)), loadU16(p + 4, swapped),
          loadU16(p + 6, swapped)};
}

u64 boxArea(Box box, Size size) {
  return within(box.x, box.width, size.width) * within(box.y, box.height, size.height);
}

// The boxes of a fill on the drawable at `drawableAt`, from `from` on,
// each `stride` bytes.
u64 boxesArea(const u8* request, u32 length, bool swapped, u32 drawableAt, u32 from, u32 stride) {
  // A request shorter than `from` has no boxes and counts 0.
  return length >= from ? drawnBoxListArea(loadU32(request + drawableAt, swapped), request + from, length - from,
                                           stride, swapped)
                        : 0;
}

u64 copyArea(const u8* request, u32 length, bool swapped) {
  if (length < 28) return 0;
  // CopyArea and CopyPlane share this prefix: source at 4, target at 8, source x and y at 16 and
  // 18, target x and y at 20 and 22.
  u16 width = loadU16(request + 24, swapped), height = loadU16(request + 26, swapped);
  if (u64{width} * height < kClipFrom) return u64{width} * height;
  Size source = drawableSize(loadU32(request + 4, swapped)), target = drawableSize(loadU32(request + 8, swapped));
  auto coordinate = [&](u32 at) { return static_cast<i16>(loadU16(request + at, swapped)); };
  // Each axis takes the smaller of its two clips. For example, width 200 from x 0 on a 100-wide
  // source, to x 50 on a 1000-wide target, gives min(100, 200) = 100.
  u64 across = std::min(within(coordinate(16), width, source.width), within(coordinate(20), width, target.width));
  u64 down = std::min(within(coordinate(18), height, source.height), within(coordinate(22), height, target.height));
  return across * down;
}

}  // namespace

u64 drawnBoxArea(u32 drawable, i32 x, i32 y, u32 width, u32 height) {
  if (u64{width} * height < kClipFrom) return u64{width} * height;
  Size size = drawableSize(drawable);
  return within(x, width, size.width) * within(y, height, size.height);
}

u64 drawnBoxListArea(u32 drawable, const u8* boxes, u32 bytes, u32 stride, bool swapped) {
  u64 given = 0;
  // Only whole 8-byte boxes are read; a trailing fragment is skipped. For arcs the stride of 12
  // steps over the two angles after each box.
  for (u32 at = 0; at + 8 <= bytes; at += stride) {
    Box box = boxAt(boxes + at, swapped);
    given += u64{box.width} * box.height;
  }
  // Below the threshold the sum is returned without any table lookup.
  if (given < kClipFrom) return given;
  Size size = drawableSize(drawable);
  u64 clipped = 0;
  for (u32 at = 0; at + 8 <= bytes; at += stride) clipped += boxArea(boxAt(boxes + at, swapped), size);
  return clipped;
}

u64 drawnArea(const u8* request, u32 length, bool swapped) {
  if (request[0] >= 128) {
    // Extension rows are indexed by major byte plus minor byte shifted up eight bits.
    const RequestRow* row = proxyState.dispatch.requests[request[0] | request[1] << 8];
    return row && row->drawnArea ? row->drawnArea(request, length, swapped) : 0;
  }
  switch (request[0]) {
    case kCopyArea:
    case kCopyPlane:
      return copyArea(request, length, swapped);
    case kPolyFillRectangle:
      return boxesArea(request, length, swapped, 4, 12, 8);
    case kPolyFillArc:
      return boxesArea(request, length, swapped, 4, 12, 12);
    case kPutImage:
      // The image's size, then its place.
      return length < 24 ? 0
                         : drawnBoxArea(loadU32(request + 4, swapped), static_cast<i16>(loadU16(request + 16, swapped)),
                                        static_cast<i16>(loadU16(request + 18, swapped)),
                                        loadU16(request + 12, swapped), loadU16(request + 14, swapped));
    case kGetImage:
      // Passing 16 as the length makes exactly one box, the x, y, width and height at byte 8, be
      // read.
      return length >= 16 ? boxesArea(request, 16, swapped, 4, 8, 8) : 0;
    default:
      return 0;
  }
}

}  // namespace palvon
