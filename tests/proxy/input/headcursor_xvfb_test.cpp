// Cursors made for one head on a real server, read back through XFIXES:
// a client's cursor replicated through its link onto a zoomed or rotated
// head (core and ARGB, one frame or animated), and a cursor image applied
// on the proxy's own connection; through the proxy program, the cursors a
// client makes as a turned head and a head with a zoomed pointer show
// them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Proxy/heads/lookup.h"
#include "Proxy/heads/open.h"
#include "Proxy/heads/screen.h"
#include "Proxy/input/pointerutil.h"
#include "Proxy/links/serverlink.h"
#include "Proxy/proxystate.h"
#include "Proxy/resources/resource.h"
#include "Proxy/servers/display.h"
#include "support/inproc/linkrig.h"
#include "support/checks/logcapture.h"
#include "support/inproc/resource_rig.h"
#include "support/servers/proxyprocess.h"
#include "support/servers/xvfb.h"
#include "support/system/waitfor.h"
#include "xsupport/misc.h"
#include "xsupport/xtarget.h"

namespace palvon {
namespace {

struct Shown {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  unsigned long firstPixel = 0;
};

class CursorsOnHead : public testing::Test {
 protected:
  test::Xvfb xvfb{{"-screen", "0", "640x480x24"}};
  Display* own = nullptr;
  std::unique_ptr<test::DatabaseRig> database;
  std::unique_ptr<test::LinkRig> rig;
  ServerLink* link = nullptr;
  ServerDisplay server{};
  Head head{};
  MetaScreen screen{};
  Window window = 0;
  u32 renderMajor = 0;

  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    own = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(own, nullptr);
    XSetErrorHandler(xtargetErrorHandler);
    database = std::make_unique<test::DatabaseRig>();
    rig = std::make_unique<test::LinkRig>();
    link = rig->open(xvfb, false);
    ASSERT_NE(link, nullptr);
    const test::ServerSetup& setup = rig->setup(0);
    server.display = own;
    server.firstHead = &head;
    // The proxy's 20 id bits under the server's mask, as for a real server.
    computeIdPartition(&server, 0xfffff);
    head.serverDisplay = &server;
    head.metaScreen = &screen;
    head.root = setup.root;
    head.display = own;
    head.zoomX = head.zoomY = 1.0;
    screen.heads = &head;
    proxyState.screens = &screen;
    proxyState.screenCount = 1;
    ASSERT_EQ(initClientResourceTable(1), 1);
    setClientServerIdBase(1, &head, setup.idBase);
    int event = 0, error = 0, major = 0;
    ASSERT_TRUE(XQueryExtension(own, "RENDER", &major, &event, &error));
    renderMajor = u32(major);
    ExtensionEntry& entry = proxyState.extensions.entries[renderMajor];
    entry.name = "RENDER", entry.nameLength = 6, entry.major = u8(renderMajor);
    window = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 200, 200, 0, 0, 0);
    XMapWindow(own, window);
    XWarpPointer(own, None, window, 0, 0, 0, 0, 50, 50);
    XSync(own, False);
  }

  void TearDown() override {
    proxyState.extensions.entries[renderMajor] = ExtensionEntry{};
    rig.reset();
    database.reset();
    if (own) XCloseDisplay(own);
  }

  // The cursor the server shows over the window.
  Shown shown(Cursor cursor) {
    XDefineCursor(own, window, cursor);
    XSync(own, False);
    Shown s;
    XFixesCursorImage* image = XFixesGetCursorImage(own);
    if (!image) return s;
    s = {image->width, image->height, image->xhot, image->yhot, image->pixels[0]};
    XFree(image);
    return s;
  }

  // Replicates through the client's link and checks the link got no error.
  Cursor replicate(const HeadCursor* images, u32 count) {
    u32 id = translateXid(1u << 20 | 7, RT_CURSOR, &head);
    EXPECT_EQ(replicateCursorImagesOnHead(images, count, rig->client(), &link->writer, id, &head), 1);
    EXPECT_TRUE(rig->sync());
    for (const test::Message& m : rig->take()) EXPECT_NE(m[0], 0) << "X error " << int(m[1]);
    return id;
  }

  u32 argbFormat() { return u32(XRenderFindStandardFormat(own, PictStandardARGB32)->id); }
};

std::vector<u8> allBits(u32 width, u32 height) { return std::vector<u8>((width + 7) / 8 * height, 0xff); }

HeadCursor bitmapCursor(std::vector<u8>& bits) {
  HeadCursor c{};
  c.width = c.height = 8;
  c.depth = 1;
  c.hotX = 2, c.hotY = 3;
  c.foreground.red = c.foreground.green = c.foreground.blue = 0;
  c.background.red = c.background.green = c.background.blue = 0xffff;
  c.image = bits.data();
  c.mask = bits.data();
  return c;
}

HeadCursor argbCursor(std::vector<u32>& pixels, u32 format) {
  HeadCursor c{};
  c.width = c.height = 8;
  c.depth = 32;
  c.hotX = 1, c.hotY = 2;
  c.renderFormat = format;
  c.image = reinterpret_cast<u8*>(pixels.data());
  return c;
}

TEST_F(CursorsOnHead, ACoreCursorDoublesOnAZoomedHead) {
  std::vector<u8> bits = allBits(8, 8);
  HeadCursor cursor = bitmapCursor(bits);
  head.zoomX = head.zoomY = 2.0;
  Shown s = shown(replicate(&cursor, 1));
  EXPECT_EQ(s.width, 16);
  EXPECT_EQ(s.height, 16);
  EXPECT_EQ(s.hotX, 4);
  EXPECT_EQ(s.hotY, 6);
}

TEST_F(CursorsOnHead, ARotatedHeadTurnsTheHotSpot) {
  std::vector<u8> bits = allBits(8, 8);
  HeadCursor cursor = bitmapCursor(bits);
  head.rotation = 1;
  Shown s = shown(replicate(&cursor, 1));
  EXPECT_EQ(s.width, 8);
  EXPECT_EQ(s.hotX, 3);  // (y, width - 1 - x)
  EXPECT_EQ(s.hotY, 5);
}

TEST_F(CursorsOnHead, AnArgbCursorKeepsItsPixelsWhenZoomed) {
  std::vector<u32> pixels(64, 0xff00ff00u);
  HeadCursor cursor = argbCursor(pixels, argbFormat());
  head.zoomX = head.zoomY = 2.0;
  Shown s = shown(replicate(&cursor, 1));
  EXPECT_EQ(s.width, 16);
  EXPECT_EQ(s.hotX, 2);
  EXPECT_EQ(s.hotY, 4);
  EXPECT_EQ(s.firstPixel & 0xffffffffu, 0xff00ff00u);
}

// The server shows an animated cursor through frames of its own (XFIXES
// sees a stand-in): the server taking it without an error is what counts.
TEST_F(CursorsOnHead, AnimatedCursorsAreMadeOfTheirFrames) {
  std::vector<u32> green(64, 0xff00ff00u), red(64, 0xffff0000u);
  HeadCursor frames[] = {argbCursor(green, argbFormat()), argbCursor(red, argbFormat())};
  frames[0].delay = 500, frames[1].delay = 500;
  test::LogCapture errors({&logChXerror});
  Cursor cursor = replicate(frames, 2);
  shown(cursor);
  for (const std::string& line : errors.lines()) EXPECT_EQ(line.find("error"), std::string::npos) << line;
}

TEST_F(CursorsOnHead, TheProxysOwnConnectionAppliesImagesToAWindow) {
  std::vector<u32> pixels(64, 0xff0000ffu);
  HeadCursor cursor = argbCursor(pixels, argbFormat());
  ASSERT_EQ(applyHeadCursor(own, 0, window, &cursor, 1, false), nullptr);
  XSync(own, False);
  XFixesCursorImage* image = XFixesGetCursorImage(own);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 8);
  EXPECT_EQ(image->xhot, 1);
  EXPECT_EQ(image->pixels[0] & 0xffffffffu, 0xff0000ffu);
  XFree(image);
  cursor.renderFormat = 0x7777;
  EXPECT_STREQ(applyHeadCursor(own, 0, window, &cursor, 1, false),
               tmpPrintf("Display %s has no RENDER picture format #%u", xShortDisplayName(own), 0x7777u));
}

// --- Through the proxy ----------------------------------------------------------------

// A cursor as a server shows it: size, hot spot and ARGB pixels.
struct Image {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<unsigned long> pixels;
  bool operator==(const Image&) const = default;
};

// The second head beside the first: its statements, and how it turns
// (quarter turns) and zooms the pointer's cursor.
struct CursorHeads {
  const char* name;
  std::vector<std::string> second;
  int rotation;
  int zoom;
};

void PrintTo(const CursorHeads& heads, std::ostream* out) { *out << heads.name; }

// The first head's cursor as the second head must show it.
Image turnedAndZoomed(const Image& a, int rotation, int zoom) {
  Image b;
  bool turned = rotation == 1;
  b.width = (turned ? a.height : a.width) * zoom;
  b.height = (turned ? a.width : a.height) * zoom;
  // (x, y) goes to (y, width - 1 - x) a quarter turned.
  b.hotX = (turned ? a.hotY : a.hotX) * zoom;
  b.hotY = (turned ? a.width - 1 - a.hotX : a.hotY) * zoom;
  b.pixels.resize(size_t(b.width) * size_t(b.height));
  for (int y = 0; y < b.height; y++)
    for (int x = 0; x < b.width; x++) {
      int tx = x / zoom, ty = y / zoom;
      int ax = turned ? a.width - 1 - ty : tx, ay = turned ? tx : ty;
      b.pixels[size_t(y) * size_t(b.width) + size_t(x)] = a.pixels[size_t(ay) * size_t(a.width) + size_t(ax)];
    }
  return b;
}

class CursorsThroughTheProxy : public testing::TestWithParam<CursorHeads> {
 protected:
  void SetUp() override {
    const CursorHeads& heads = GetParam();
    bool turned = heads.rotation == 1;
    first = std::make_unique<test::Xvfb>(std::vector<std::string>{"-screen", "0", "640x480x24"});
    second = std::make_unique<test::Xvfb>(std::vector<std::string>{"-screen", "0", turned ? "480x640x24" : "640x480x24"});
    ASSERT_TRUE(first->ok() && second->ok());
    std::vector<std::string> words{"noReset", "on", "options", "Tavel", "screen", first->display() + ".0",
                                   "borderWidth", "0", "screen", second->display() + ".0", "borderWidth", "0"};
    words.insert(words.end(), heads.second.begin(), heads.second.end());
    proxy = std::make_unique<test::ProxyProcess>(words);
    ASSERT_TRUE(proxy->ok()) << proxy->log();
    client = XOpenDisplay(proxy->display().c_str());
    for (auto* server : {first.get(), second.get()}) servers.push_back(XOpenDisplay(server->display().c_str()));
    ASSERT_TRUE(client && servers[0] && servers[1]);
  }
  void TearDown() override {
    if (client) XCloseDisplay(client);
    for (Display* display : servers)
      if (display) XCloseDisplay(display);
  }

  // The cursor a head's server shows over the client's window with the
  // cursor, which covers the meta screen: the client moves the pointer onto
  // that head (only the pointer's head shows it).
  Image shownOn(int head, unsigned long before) {
    Image image;
    Display* server = servers[size_t(head)];
    XWarpPointer(client, None, DefaultRootWindow(client), 0, 0, 0, 0, head * 640 + 100, 110);
    XSync(client, False);
    test::waitFor([&] {
      XFixesCursorImage* shown = XFixesGetCursorImage(server);
      if (!shown) return false;
      bool ours = shown->cursor_serial != before;
      if (ours) {
        image = {shown->width, shown->height, shown->xhot, shown->yhot,
                 std::vector<unsigned long>(shown->pixels, shown->pixels + shown->width * shown->height)};
      }
      XFree(shown);
      return ours;
    }, 10000);
    return image;
  }

  // Makes the cursor, shows it on a window over the meta screen and gives
  // what each head shows.
  void compare(const std::function<Cursor()>& make) {
    unsigned long before[2];
    for (int s = 0; s < 2; s++) {
      XFixesCursorImage* shown = XFixesGetCursorImage(servers[size_t(s)]);
      ASSERT_NE(shown, nullptr);
      before[s] = shown->cursor_serial;
      XFree(shown);
    }
    Cursor cursor = make();
    XSetWindowAttributes values{};
    values.override_redirect = True;
    values.cursor = cursor;
    values.background_pixel = 0;
    Window window = XCreateWindow(client, DefaultRootWindow(client), 0, 0, 1280, 480, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWCursor | CWBackPixel, &values);
    XMapWindow(client, window);
    XSync(client, False);
    Image a = shownOn(0, before[0]);
    Image b = shownOn(1, before[1]);
    ASSERT_GT(a.width, 0) << proxy->log();
    EXPECT_EQ(b, turnedAndZoomed(a, GetParam().rotation, GetParam().zoom));
    XDestroyWindow(client, window);
    XFreeCursor(client, cursor);
    XSync(client, False);
  }

  std::unique_ptr<test::Xvfb> first, second;
  std::unique_ptr<test::ProxyProcess> proxy;
  Display* client = nullptr;
  std::vector<Display*> servers;
};

TEST_P(CursorsThroughTheProxy, ABitmapCursor) {
  compare([this] {
    // 11 x 7 and not symmetric, so that a turn or a zoom shows.
    static const unsigned char source[] = {0xff, 0x07, 0x01, 0x04, 0x01, 0x00, 0x7f, 0x00,
                                           0x01, 0x00, 0x01, 0x00, 0x01, 0x00};
    static const unsigned char mask[] = {0xff, 0x07, 0xff, 0x07, 0x03, 0x00, 0xff, 0x00,
                                         0x03, 0x00, 0x03, 0x00, 0x03, 0x00};
    Window root = DefaultRootWindow(client);
    Pixmap s = XCreateBitmapFromData(client, root, reinterpret_cast<const char*>(source), 11, 7);
    Pixmap m = XCreateBitmapFromData(client, root, reinterpret_cast<const char*>(mask), 11, 7);
    XColor black{}, white{};
    white.red = white.green = white.blue = 0xffff;
    Cursor cursor = XCreatePixmapCursor(client, s, m, &black, &white, 2, 3);
    XFreePixmap(client, s);
    XFreePixmap(client, m);
    return cursor;
  });
}

TEST_P(CursorsThroughTheProxy, AGlyphCursor) {
  compare([this] {
    // CreateGlyphCursor itself (XCreateFontCursor may take a themed image).
    Font font = XLoadFont(client, "cursor");
    XColor black{}, white{};
    white.red = white.green = white.blue = 0xffff;
    Cursor cursor = XCreateGlyphCursor(client, font, font, XC_left_ptr, XC_left_ptr + 1, &black, &white);
    XUnloadFont(client, font);
    return cursor;
  });
}

TEST_P(CursorsThroughTheProxy, AnArgbCursor) {
  compare([this] {
    Window root = DefaultRootWindow(client);
    Pixmap pixmap = XCreatePixmap(client, root, 8, 6, 32);
    XRenderPictFormat* format = XRenderFindStandardFormat(client, PictStandardARGB32);
    Picture picture = XRenderCreatePicture(client, pixmap, format, 0, nullptr);
    XRenderColor transparent{0, 0, 0, 0}, red{0xffff, 0, 0, 0xffff}, blue{0, 0, 0xffff, 0xffff};
    XRenderFillRectangle(client, PictOpSrc, picture, &transparent, 0, 0, 8, 6);
    XRenderFillRectangle(client, PictOpSrc, picture, &red, 0, 0, 5, 2);
    XRenderFillRectangle(client, PictOpSrc, picture, &blue, 1, 2, 2, 4);
    Cursor cursor = XRenderCreateCursor(client, picture, 1, 4);
    XRenderFreePicture(client, picture);
    XFreePixmap(client, pixmap);
    return cursor;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Heads, CursorsThroughTheProxy,
    testing::Values(CursorHeads{"Turned", {"rotate", "quarter"}, 1, 1},
                    CursorHeads{"PointerZoomed", {"pointer", "zoom", "2"}, 0, 2}),
    [](const testing::TestParamInfo<CursorHeads>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvon
