// Meta cursor images made into cursors of one head's server: a core bitmap
// cursor, RENDER cursors (ARGB or any picture format), animated cursors, and
// the image shown by a telepointer window.
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrender.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/input/pointerutil.h"
#include "Proxy/servers/failsafe.h"
#include "base/logging.h"
#include "xsupport/misc.h"
#include "xsupport/ximage.h"

namespace palvon {

namespace {

// Cursor images carry 32-bit pixels in the proxy's order (a RENDER image)
// or LSB-first bitmap rows padded to bytes.
ImageFormat cursorImageFormat(const HeadCursor& image, const XRenderPictFormat* format) {
  if (image.depth <= 1) return ImageFormat{XYBitmap, 1, 1, 8, LSBFirst, LSBFirst, 8, 0, 0, 0};
  ImageFormat f{ZPixmap, image.depth, 32, 32, LSBFirst, LSBFirst, 32, 0, 0, 0};
  if (format && format->type == PictTypeDirect) {
    f.redMask = u32(format->direct.redMask) << format->direct.red;
    f.greenMask = u32(format->direct.greenMask) << format->direct.green;
    f.blueMask = u32(format->direct.blueMask) << format->direct.blue;
  }
  return f;
}

// A pixmap of the image's depth holding the image; 0 on failure.
Pixmap imageToPixmap(Display* display, Window root, const HeadCursor& image, const XRenderPictFormat* format) {
  ImageFormat f = cursorImageFormat(image, format);
  XImage x{};
  if (!ximageInit(&x, image.width, image.height, 0, reinterpret_cast<char*>(image.image), &f)) return 0;
  Pixmap pixmap = XfsCreatePixmap(display, root, image.width, image.height, image.depth);
  if (!pixmap) return 0;
  GC gc = XfsCreateGC(display, pixmap, 0, nullptr);
  if (gc) {
    XfsPutImage(display, pixmap, gc, &x, 0, 0, 0, 0, image.width, image.height);
    XfsFreeGC(display, gc);
  }
  return pixmap;
}

// A zero width or height is raised to 1, so the bitmap is never requested with an empty size.
Pixmap bitsToBitmap(Display* display, Window root, const u8* bits, u32 width, u32 height) {
  return XfsCreateBitmapFromData(display, root, reinterpret_cast<const char*>(bits), width ? width : 1,
                                 height ? height : 1);
}

// Builds a core cursor: the image bits are the source bitmap and the optional mask bits the mask.
// Both pixmaps are freed as soon as the cursor request is made, whether or not it worked. It
// returns null on success, the display's offline text if the connection went away, and "UNE"
// otherwise.
const char* coreCursor(Display* display, Window root, const HeadCursor& image, Cursor* cursor) {
  Pixmap source = bitsToBitmap(display, root, image.image, image.width, image.height);
  Pixmap mask = image.mask ? bitsToBitmap(display, root, image.mask, image.width, image.height) : 0;
  XColor foreground = image.foreground, background = image.background;
  *cursor = source ? XfsCreatePixmapCursor(display, source, mask, &foreground, &background, image.hotX, image.hotY)
                   : 0;
  if (source) XfsFreePixmap(display, source);
  if (mask) XfsFreePixmap(display, mask);
  // The offline check comes before the result check, so a dropped connection is reported as such
  // rather than as the generic "UNE".
  if (isDisplayOffline(display)) return displayOfflineText(display);
  return *cursor ? nullptr : "UNE";
}

const char* renderCursor(Display* display, Window root, const HeadCursor& image, Cursor* cursor) {
  // A render format id of 0 never matches (see findRenderFormatById), so such an image ends here
  // with the message about the missing format.
  XRenderPictFormat* format = findRenderFormatById(display, image.renderFormat);
  if (!format)
    return tmpPrintf("Display %s has no RENDER picture format #%u", xShortDisplayName(display), image.renderFormat);
  *cursor = 0;
  Pixmap pixmap = imageToPixmap(display, root, image, format);
  if (pixmap) {
    Picture picture = XfsRenderCreatePicture(display, pixmap, format, 0, nullptr);
    if (picture) {
      *cursor = XfsRenderCreateCursor(display, picture, image.hotX, image.hotY);
      XfsRenderFreePicture(display, picture);
    }
    XfsFreePixmap(display, pixmap);
  }
  if (isDisplayOffline(display)) return displayOfflineText(display);
  return *cursor ? nullptr : "UNE";
}

}  // namespace

// An id of 0 returns null without querying the server; otherwise the first format whose id matches
// (count 0) is returned.
XRenderPictFormat* findRenderFormatById(Display* display, u32 formatId) {
  if (!formatId) return nullptr;
  XRenderPictFormat wanted{};
  wanted.id = formatId;
  return XfsRenderFindFormat(display, PictFormatID, &wanted, 0);
}

// One image of depth 0 or 1 with no render format becomes a core cursor, and any other single
// image becomes one RENDER cursor. With more images, each becomes a RENDER frame cursor and the
// frames are joined into an animated cursor. For example, count 3 gives three frame cursors, one
// animated cursor, and then the three frames are freed.
const char* createCursorFromImages(Display* display, int screen, const HeadCursor* images, u32 count,
                                   Cursor* cursor) {
  *cursor = 0;
  if (!count || !images) return "UNE";
  Window root = RootWindow(display, screen);
  if (count == 1 && images[0].depth < 2 && !images[0].renderFormat)
    return coreCursor(display, root, images[0], cursor);
  if (count == 1) return renderCursor(display, root, images[0], cursor);
  auto* frames = static_cast<XAnimCursor*>(calloc(count, sizeof(XAnimCursor)));
  if (!frames) return PALVON_OOM();
  const char* error = nullptr;
  u32 made = 0;
  // The loop stops after the first frame that fails. Because made is incremented after that
  // frame's body runs, the freeing loop below also visits the failed frame, whose cursor slot is 0
  // from calloc or from renderCursor.
  for (; made < count && !error; made++) {
    error = renderCursor(display, root, images[made], &frames[made].cursor);
    frames[made].delay = images[made].delay;
  }
  if (!error) *cursor = XfsRenderCreateAnimCursor(display, int(count), frames);
  // Frame cursors are released whether or not the animated cursor was made; slots left at 0 are
  // skipped.
  for (u32 i = 0; i < made; i++)
    if (frames[i].cursor) XfsFreeCursor(display, frames[i].cursor);
  free(frames);
  // The connection is checked only when no earlier step failed, so the first error found is the
  // one returned.
  if (!error && isDisplayOffline(display)) error = displayOfflineText(display);
  return error;
}

// The cursor either replaces the one shown during the client's active pointer grab (event mask 0,
// keeping no events) or is defined on the window. The local cursor id is freed right after it is
// applied, in both cases.
const char* applyHeadCursor(Display* display, int screen, Window window, const HeadCursor* images, u32 count,
                            bool toActiveGrab) {
  Cursor cursor = 0;
  if (const char* error = createCursorFromImages(display, screen, images, count, &cursor)) return error;
  if (toActiveGrab) {
    XfsChangeActivePointerGrab(display, 0, cursor, CurrentTime);
  } else {
    XfsDefineCursor(display, window, cursor);
  }
  XfsFreeCursor(display, cursor);
  return isDisplayOffline(display) ? displayOfflineText(display) : nullptr;
}

// Builds a 1-bit mask, one bit per pixel, from each pixel's alpha field; rows are padded to whole
// bytes. For example, width 10 gives a stride of 2 bytes. A pixel is opaque only when its alpha is
// 200 or more: with shift 24 and mask 0xff, an alpha of 200 sets the bit and 199 does not.
void alphaMaskBits(const u32* pixels, u32 width, u32 height, u32 alphaShift, u32 alphaMask, u8* bits) {
  u32 stride = (width + 7) / 8;
  memset(bits, 0, size_t(stride) * height);
  for (u32 y = 0; y < height; y++)
    for (u32 x = 0; x < width; x++)
      if (((pixels[size_t(y) * width + x] >> alphaShift) & alphaMask) >= 200) bitmapSetBit(x, y, bits, width);
}

namespace {

// The telepointer window's picture in its own visual, and a mask from the
// alpha channel when the image has one.
Pixmap telepointerPicture(Display* display, Window window, const Telepointer* telepointer, const HeadCursor& image,
                          Pixmap* alphaMask) {
  // Without a known RENDER format the image is taken as bitmap data and drawn in the telepointer's
  // foreground and background at its depth.
  Window root = RootWindow(display, int(telepointer->screen));
  XRenderPictFormat* format = findRenderFormatById(display, image.renderFormat);
  if (!format) {
    return XfsCreatePixmapFromBitmapData(display, root, reinterpret_cast<char*>(image.image), image.width,
                                         image.height, telepointer->foreground, telepointer->background,
                                         telepointer->depth);
  }
  // The window's depth and visual decide the layout the image is converted into, so the pixmap
  // matches the window's visual rather than the cursor's format.
  XWindowAttributes attributes{};
  if (!XfsGetWindowAttributes(display, window, &attributes)) return 0;
  ImageFormat sourceFormat = cursorImageFormat(image, format);
  XImage source{};
  if (!ximageInit(&source, image.width, image.height, 0, reinterpret_cast<char*>(image.image), &sourceFormat))
    return 0;
  XImage* converted = ximageCreateWithData(
      ximageFormatForDisplay(display, ZPixmap, u32(attributes.depth), attributes.visual), image.width, image.height);
  if (!converted) return 0;
  ximageCopyAll(&source, converted, 0, 0);
  Pixmap pixmap = XfsCreatePixmap(display, root, image.width, image.height, u32(attributes.depth));
  GC gc = pixmap ? XfsCreateGC(display, pixmap, 0, nullptr) : nullptr;
  if (gc) {
    XfsPutImage(display, pixmap, gc, converted, 0, 0, 0, 0, image.width, image.height);
    XfsFreeGC(display, gc);
  }
  XDestroyImage(converted);
  // A mask is made only for direct formats that have an alpha channel, and only when the image is
  // 32 bits deep. Otherwise *alphaMask is left as the caller set it.
  if (format->type == PictTypeDirect && format->direct.alphaMask && image.depth == 32) {
    u32 stride = (u32(image.width) + 7) / 8;
    // The buffer holds stride × height bytes (plus one), which is what alphaMaskBits clears and
    // fills.
    auto* bits = static_cast<u8*>(malloc(size_t(stride) * image.height + 1));
    if (bits) {
      alphaMaskBits(reinterpret_cast<const u32*>(image.image), image.width, image.height, u32(format->direct.alpha),
                    u32(format->direct.alphaMask), bits);
      *alphaMask = bitsToBitmap(display, root, bits, image.width, image.height);
      free(bits);
    }
  }
  return pixmap;
}

}  // namespace

// A master telepointer gets a real cursor defined for its device on the window; any error, or
// null, is passed to logProblem. A window telepointer instead gets its own window reshaped to the
// image.
void createHeadCursor(Display* display, Window window, Telepointer* telepointer, const HeadCursor* image) {
  if (telepointer->kind == kTelepointerMaster) {
    Cursor cursor = 0;
    const char* error = createCursorFromImages(display, int(telepointer->screen), image, 1, &cursor);
    if (!error) {
      XfsXIDefineCursor(display, int(telepointer->deviceId), window, cursor);
      XfsFreeCursor(display, cursor);
    }
    logProblem(error, __FILE__, __LINE__);
    return;
  }
  if (telepointer->kind != kTelepointerWindow) {
    PALVON_UNE();
    return;
  }
  // With no image bits there is nothing to draw, and the window is left as it is.
  if (!image->image) return;
  Window tpWindow = xrcTelepointerWindow(telepointer);
  Pixmap mask = 0;
  Pixmap pixmap = telepointerPicture(display, tpWindow, telepointer, *image, &mask);
  // A mask taken from alpha is preferred; the image's own mask bits are used only when no alpha
  // mask was made.
  if (!mask && image->mask)
    mask = bitsToBitmap(display, RootWindow(display, int(telepointer->screen)), image->mask, image->width,
                        image->height);
  // The shape is set only when a picture pixmap exists; both pixmaps are freed after the call,
  // since they are made here just for it.
  if (pixmap) XfsRcTelepointerSetShape(display, telepointer, image->width, image->height, pixmap, mask, image->hotX,
                                     image->hotY);
  if (pixmap) XfsFreePixmap(display, pixmap);
  if (mask) XfsFreePixmap(display, mask);
}

}  // namespace palvon
