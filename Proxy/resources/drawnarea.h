// The pixels a core request draws on, copies from or reads of its
// drawables, as the server will do them: clipped to the drawables' sizes,
// which the proxy knows for every window, pixmap and buffer of its clients.
// A fill of 65535x65535 on a window of 100x100 covers 10,000 pixels.
//
// Main thread only. Read from the request as the client sent it, before its
// handler runs (a handler may swap or rewrite it in place).
#pragma once

#include "base/strings.h"

namespace palvon {

// The pixels the request covers: the copies' rectangle (CopyArea,
// CopyPlane: within both drawables), the filled rectangles' and arcs'
// boxes (PolyFillRectangle, PolyFillArc), an image put or got (PutImage,
// GetImage); 0 for other requests. A drawable the proxy does not know
// leaves the rectangle as the request gives it.
// Extension requests say it through their row (RequestRow::drawnArea).
u64 drawnArea(const u8* request, u32 length, bool swapped);

// For those rows: a box drawn on a drawable (window, pixmap, buffer or
// window picture), clipped to its size.
u64 drawnBoxArea(u32 drawable, i32 x, i32 y, u32 width, u32 height);
// Boxes (x, y, width, height of 16 bits, each `stride` bytes apart, in
// `bytes`) drawn on a drawable, clipped to its size.
u64 drawnBoxListArea(u32 drawable, const u8* boxes, u32 bytes, u32 stride, bool swapped);

}  // namespace palvon
