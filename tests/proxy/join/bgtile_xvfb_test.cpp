// Background tiles against a real Xvfb: a client's window on one head gets
// a tile, the client draws into the window and grows and shrinks it
// through the proxy's handlers, and after every step the tile read back
// from the server equals the window read back from the server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <sys/shm.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Proxy/config/config.h"
#include "Proxy/dispatch/dispatch.h"
#include "Proxy/dispatch/extensions.h"
#include "Proxy/heads/reconcile.h"
#include "Proxy/heads/scaling.h"
#include "Proxy/heads/screen.h"
#include "Proxy/join/bgtile.h"
#include "Proxy/resources/records.h"
#include "Proxy/resources/resource.h"
#include "Proxy/resources/window.h"
#include "Proxy/resources/windowattr.h"
#include "Proxy/servers/display.h"
#include "Proxy/visuals/visual.h"
#include "Xext/shm/shm.h"
#include "support/inproc/linkrig.h"
#include "support/inproc/resource_rig.h"
#include "xsupport/misc.h"
#include "xsupport/xtarget.h"

namespace palvon::test {
namespace {

// kRoot is the meta root's id in the client's requests, recorded for the meta screen in SetUp;
// kBackground is the background of every window whose back is a plain pixel.
constexpr u32 kRoot = 32, kBackground = 0x336699;

// One deleter with an overload per owned kind, so the same Closer serves both the Display and the
// XImage unique_ptrs.
struct Closer {
  void operator()(Display* display) const { XCloseDisplay(display); }
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using Image = std::unique_ptr<XImage, Closer>;

// A request body: 32-bit words, then 16-bit values, then 32-bit words.
std::vector<u8> fields(std::initializer_list<u32> words, std::initializer_list<i32> halves = {},
                       std::vector<u32> tail = {}) {
  std::vector<u8> b;
  // Each add first grows the buffer by size bytes and then writes into its last size bytes, so
  // values land in the order given; a 16-bit value keeps only its low half, so a negative
  // coordinate goes out as its two's complement.
  auto add = [&](u32 v, u32 size) { b.resize(b.size() + size), size == 4 ? put32At(b, b.size() - 4, v)
                                                                       : put16At(b, b.size() - 2, u16(v)); };
  for (u32 w : words) add(w, 4);
  for (i32 h : halves) add(u32(h), 2);
  // Pads to a 4-byte boundary before the tail: two words and three halves make 14 bytes, rounded
  // to 16, so the first tail word starts at offset 16.
  b.resize((b.size() + 3) & ~size_t{3});
  for (u32 w : tail) add(w, 4);
  return b;
}

// How the tested window's background is given: a pixel, a 7 x 5 pattern pixmap, or ParentRelative
// under an owner window that has the pattern.
enum class Back { kPixel, kPixmap, kParentRelative };

// Instantiations fill these fields by position, so a new field must go after the ones the case
// list already sets.
struct Case {
  const char* name;
  u8 gravity;
  i32 moveX, moveY;  // with each resize
  // The factor each head is scaled by; halves, when set, overrides it.
  u32 zoom = 1;
  Back back = Back::kPixel;
  bool proxyMade = false;  // made and freed through the proxy's connection
  bool shared = false;     // images through shared memory, as to a local server
  // An odd count swaps the real screen's width and height in addHead.
  u32 turns = 0;           // the heads turned by quarter turns
  // Copied into proxyConfig.workarounds in SetUp and cleared in TearDown.
  u32 workarounds = 0;
  // Side by side, the window across the seam. Parts of it lie off each
  // server's screen, where the server keeps no contents: only bit gravities
  // that move nothing from there into view compare.
  u32 heads = 1;
  u32 halves = 0;  // not 0: the heads zoomed by halves / 2 instead
};

// One real server shown as one head of the meta screen.
struct Server {
  std::unique_ptr<Xvfb> xvfb;
  // The test's own Xlib connection: it reads images back and also stands as the head's and
  // server's display.
  std::unique_ptr<Display, Closer> own;
  ServerDisplay server{};
  Head head{};
};

// Serves the parameterized test and, through the TileInferiors alias, a TEST_F without a
// parameter.
class TileRig : public ::testing::TestWithParam<Case> {
 protected:
  // Only the first headCount entries are started; the other keeps its zero-initialized records.
  Server servers[2];
  Head& head = servers[0].head;
  MetaScreen screen{};
  VisualRecord visual{};
  ExtensionCodeMap shmCodes{};
  std::unique_ptr<DatabaseRig> database;
  std::unique_ptr<LinkRig> rig;
  // font and source are made by the first gc call and shared by every later one; headCount mirrors
  // Case::heads.
  u32 nextLocal = 1, font = 0, source = 0, headCount = 1;

  const Case& param() const {
    static const Case plain{"", NorthWestGravity, 0, 0};
    // A TEST_F fixture has no value parameter and GetParam would fail there, so the plain
    // one-head, zoom 1, NorthWestGravity case is returned instead.
    return ::testing::UnitTest::GetInstance()->current_test_info()->value_param() ? GetParam() : plain;
  }

  void SetUp() override {
    const Case& c = param();
    headCount = c.heads;
    XSetErrorHandler(xtargetErrorHandler);
    database = std::make_unique<DatabaseRig>();
    // The rig must exist before the heads, as addHead opens each head's link through it.
    rig = std::make_unique<LinkRig>();
    ASSERT_EQ(initClientResourceTable(1), 1);
    // A single 24-bit TrueColor visual with 8 bits per channel is the meta screen's only visual.
    visual.visualId = 0x21, visual.depth = 24, visual.visualClass = TrueColor;
    visual.redMask = 0xff0000, visual.greenMask = 0xff00, visual.blueMask = 0xff;
    screen.visuals = screen.rootVisual = &visual;
    screen.visualCount = 1;
    for (u32 i = 0; i < headCount; i++) addHead(i, c);
    rig->client()->hasLinks = 1;
    // The head list starts at the first server's head; addHead has already chained next and back.
    screen.heads = screen.mainHead = &head;
    proxyState.screens = &screen;
    proxyState.screenCount = 1;
    // Images and fonts go to the first server.
    serverDisplayList = imageDisplay = fontDisplay = &servers[0].server;
    serverDisplayCount = headCount;
    offeredPixmapFormats[0] = {1, 1, 32};
    offeredPixmapFormats[1] = {24, 32, 32};
    offeredPixmapFormatCount = 2;
    ASSERT_TRUE(createRootWindowRecord(&screen, kRoot));
    proxyConfig.workarounds = c.workarounds;
    currentClient = rig->client();
  }

  void addHead(u32 i, const Case& c) {
    Server& s = servers[i];
    // The zoom doubled, so a zoom of one and a half fits an integer: halves 3 gives twice 3 and a
    // 480 x 360 screen.
    u32 twice = c.halves ? c.halves : 2 * c.zoom;
    // Worked: turns 1 and zoom 2 give twice 4, so w is 240 * 4 / 2 = 480 and h is 640.
    u32 w = (c.turns % 2 ? 240 : 320) * twice / 2, h = (c.turns % 2 ? 320 : 240) * twice / 2;
    s.xvfb = std::make_unique<Xvfb>(
        std::vector<std::string>{"-screen", "0", std::to_string(w) + "x" + std::to_string(h) + "x24"});
    ASSERT_TRUE(s.xvfb->ok()) << s.xvfb->error();
    s.own.reset(XOpenDisplay(s.xvfb->display().c_str()));
    ASSERT_NE(s.own, nullptr);
    if (c.shared) {
      static constexpr ExtensionModule kShm[] = {{"MIT-SHM", 65, initShmExtension}};
      resetAllExtensions();
      setExtensionModules(kShm, 1);
      std::string name = s.xvfb->display();
      ExtensionServer shm[] = {{s.own.get(), name.c_str(), &shmCodes}};
      ASSERT_EQ(setupServerExtensions(shm, 1), nullptr);
      s.server.shmUsable = 1;
    }
    ServerLink* link = rig->open(*s.xvfb, false, i, 10000, c.shared ? &shmCodes : nullptr);
    ASSERT_NE(link, nullptr);
    link->server.display = &s.server;
    const ServerSetup& setup = rig->setup(i);
    // With a mask of 0x1fffff, low is 0 and headBits 1, so proxy ids shift by 21 and the index
    // mask is 0x1.
    u32 low = u32(__builtin_ctz(setup.idMask)), headBits = u32(__builtin_popcount(setup.idMask)) - 20;
    s.server.display = s.head.display = s.own.get();
    s.server.index = s.head.serverIndex = i;
    s.server.firstHead = &s.head;
    s.server.baseShift = low;
    s.server.proxyIdShift = low + headBits;
    s.server.indexMask = ((1u << headBits) - 1) << low;
    // Links this server and head after the previous ones, so the lists run in head order.
    if (i > 0) servers[i - 1].server.next = &s.server, servers[i - 1].head.next = &s.head;
    s.head.back = i > 0 ? &servers[i - 1].head : nullptr;
    s.head.serverDisplay = &s.server;
    s.head.metaScreen = &screen;
    s.head.root = setup.root;
    s.head.defaultColormap = setup.colormap;
    s.head.defaultDepth = 24;
    // Each head shows a 320 x 240 part of the meta screen, side by side at x = 320 * i; clip is
    // the real screen it is drawn on.
    s.head.logical = {i32(320 * i), 0, 320, 240};
    s.head.clip = {0, 0, i32(w), i32(h)};
    s.head.rotation = c.turns;
    // Recomputed for every head so the meta width follows headCount, and reassigned after
    // setupHeadScaling before the rectangles are scaled against it.
    screen.width = 320 * headCount, screen.height = 240;
    HeadRect whole{0, 0, i32(screen.width), 240}, shown = s.head.logical;
    // Scaling is set up only for a zoomed or turned head; otherwise meta and head pixels coincide.
    if (twice != 2 || c.turns) {
      proxyConfig.options |= kOptionTavel;
      ASSERT_EQ(setupHeadScaling(&s.head), nullptr);
      screen.width = 320 * headCount, screen.height = 240;
      // whole and shown go from meta to head pixels, so the root copy is offset by the head's part
      // and the head shows its own slice.
      scaleRectangleRotated(s.head.scaler, &whole, screen.width, screen.height);
      scaleRectangleRotated(s.head.scaler, &shown, screen.width, screen.height);
      s.head.fontBitmaps = 1;  // as on the proxy's zoomed heads
    }
    // The meta root's copy, placed so that the head shows its part.
    s.head.rootWindow = XCreateSimpleWindow(s.own.get(), setup.root, whole.x - shown.x, whole.y - shown.y,
                                            u32(whole.width), u32(whole.height), 0, 0, 0);
    XMapWindow(s.own.get(), s.head.rootWindow);
    getDepthGC(s.own.get(), 0, 24);  // as the proxy does when it connects
    // Flushes the root copy and the depth GC to the server before the test goes on.
    XSync(s.own.get(), False);
    setClientServerIdBase(1, &s.head, setup.idBase);
    // Grows as each head finishes, so a failed ASSERT leaves only the heads fully set up counted.
    screen.headCount = i + 1;
  }

  void TearDown() override {
    currentClient = nullptr;
    // Both slots are released whether or not their head was zoomed or started.
    for (Server& s : servers) releaseScaler(&s.head.scaler);
    proxyConfig.options &= ~kOptionTavel;
    proxyConfig.workarounds = 0;
    if (param().shared) resetAllExtensions();
    // The rig goes before the database it was made after.
    rig.reset();
    database.reset();
    proxyState.screens = nullptr;
    proxyState.screenCount = 0;
    serverDisplayList = imageDisplay = fontDisplay = nullptr;
    serverDisplayCount = offeredPixmapFormatCount = 0;
    EXPECT_EQ(backgroundTileCount, 0u) << "every tile went with its window";
  }

  // Client ids carry bit 20 above a counter from 1: 0x100001, 0x100002, and so on, never reused
  // within a test.
  u32 newId() { return (1u << 20) | nextLocal++; }
  BackgroundTile* tileOf(u32 id, u32 on = 0) {
    // Null when the window is unknown or has no tile on that head.
    for (BackgroundTile* t = lookupWindow(id) ? lookupWindow(id)->tiles : nullptr; t; t = t->next)
      if (t->head == &servers[on].head) return t;
    return nullptr;
  }
  void tile(u32 id, bool viaProxy = false) {
    for (u32 i = 0; i < headCount; i++)
      ASSERT_EQ(createBackgroundTile(viaProxy ? nullptr : rig->client(), lookupWindow(id), &servers[i].head), nullptr);
    // Waits until the links have carried the tile's requests.
    ASSERT_TRUE(rig->sync());
  }

  void send(u8 major, u8 data, const std::vector<u8>& body) {
    std::vector<u8> request = makeRequest(major, data, body);
    dispatchClientRequest(rig->client(), request.data(), u32(request.size()));
    ASSERT_TRUE(rig->sync());
    // Every reply, event and error the client got is taken; a first byte of 0 marks an X error.
    for (const Message& m : rig->take()) EXPECT_NE(m[0], 0) << "error " << int(m[1]) << " for " << int(major);
  }

  u32 window(u32 parent, i16 x, i16 y, u16 width, u16 height, u8 gravity, u32 backMask, u32 back) {
    u32 id = newId();
    send(X_CreateWindow, 0,
         fields({id, parent}, {x, y, width, height, 0, InputOutput}, {0, u32(backMask | CWBitGravity), back, gravity}));
    send(X_MapWindow, 0, fields({id}));
    return id;
  }

  u32 gc(u32 drawable, u32 foreground, u32 subwindowMode = ClipByChildren) {
    // Opened once on first use, its name length 5 in the first half.
    if (!font) send(X_OpenFont, 0, fields({font = newId()}, {5, 0}, {0x65786966, 'd'}));  // "fixed"
    u32 id = newId();
    if (!source) {
      // A pixmap to copy from.
      send(X_CreatePixmap, 24, fields({source = newId(), kRoot}, {20, 15}));
      send(X_CreateGC, 0, fields({id, source, GCForeground, 0x40c080}));
      send(X_PolyFillRectangle, 0, fields({source, id}, {0, 0, 20, 15}));
      send(X_ChangeGC, 0, fields({id, GCForeground, 0xc04080}));
      send(X_PolyFillRectangle, 0, fields({source, id}, {3, 2, 5, 9, 12, 6, 8, 9}));
      send(X_FreeGC, 0, fields({id}));
    }
    // Values in ascending mask-bit order: foreground, background, font, subwindow mode.
    send(X_CreateGC, 0, fields({id, drawable, GCForeground | GCBackground | GCFont | GCSubwindowMode, foreground,
                                0x102030, font, subwindowMode}));
    return id;
  }

  // The first pixel where a tile differs from the window on its server.
  std::string compare(u32 id) {
    for (u32 i = 0; i < headCount; i++) {
      BackgroundTile* tile = tileOf(id, i);
      Display* own = servers[i].own.get();
      Window root;
      int x, y;
      unsigned width = 0, height = 0, border, depth;
      // Makes sure every request the proxy sent has reached the server before reading back.
      XSync(own, False);
      u32 onHead = translateXid(id, RT_WINDOW, &servers[i].head);
      // "none" when the head has no tile or the server does not know the window.
      if (!tile || !XGetGeometry(own, onHead, &root, &x, &y, &width, &height, &border, &depth)) return "none";
      if (tile->width != width || tile->height != height) return "the tile's size is not the window's";
      // The part of the window on the server's screen.
      Window child;
      // The window's origin in root coordinates, to clip to the real screen.
      XTranslateCoordinates(own, onHead, root, 0, 0, &x, &y, &child);
      int x0 = std::max(0, -x), y0 = std::max(0, -y);
      // Worked: a window at x = -70 with width 100 on a 320-wide screen gives x0 = 70 and x1 =
      // 100, so only its last 30 columns are read.
      int x1 = std::min(int(width), DisplayWidth(own, 0) - x), y1 = std::min(int(height), DisplayHeight(own, 0) - y);
      // A head that shows none of the window is skipped, not failed.
      if (x1 <= x0 || y1 <= y0) continue;
      Image shown(XGetImage(own, onHead, x0, y0, u32(x1 - x0), u32(y1 - y0), AllPlanes, ZPixmap));
      // Both are read at the same offsets, so tile pixel (x, y) faces window pixel (x, y).
      Image copy(XGetImage(own, tile->pixmap, x0, y0, u32(x1 - x0), u32(y1 - y0), AllPlanes, ZPixmap));
      if (!shown || !copy) return "no image";
      for (int y = 0; y < y1 - y0; y++)
        for (int x = 0; x < x1 - x0; x++) {
          unsigned long a = XGetPixel(shown.get(), x, y), b = XGetPixel(copy.get(), x, y);
          if (a != b)
            return tmpPrintf("head %u at %d,%d: the window shows %06lx, the tile %06lx", i, x0 + x, y0 + y, a, b);
        }
    }
    // The empty string means every head matched.
    return "";
  }

  // A little of everything a client draws with.
  void draw(u32 d, u32 g, i32 at) {
    // Everything is shifted right by at, so later drawings land where a resized window still has
    // room.
    send(X_PolyFillRectangle, 0, fields({d, g}, {at + 4, 3, 20, 9, at + 30, 20, 7, 25}));
    // CoordModePrevious: every point after the first is relative to the one before.
    send(X_PolyLine, CoordModePrevious, fields({d, g}, {at + 2, 40, 25, 0, 0, 10, -12, 6}));
    send(X_PolySegment, 0, fields({d, g}, {at + 40, 2, at + 55, 30, at + 40, 30, at + 55, 2}));
    // An angle of 23040 is 360 degrees in 64ths of a degree, a full ellipse.
    send(X_PolyArc, 0, fields({d, g}, {at + 10, 50, 20, 15, 0, 23040}));
    // Shape and coordinate mode share one 16-bit value, followed by the request's two unused
    // bytes.
    send(X_FillPoly, 0, fields({d, g}, {Complex | CoordModeOrigin << 8, 0, at + 60, 40, at + 70, 60, at + 50, 60}));
    std::vector<u32> pixels(24);
    for (u32 i = 0; i < 24; i++) pixels[i] = (i * 10) << 16 | (255 - i * 9) << 8 | i * 5;
    // A 6 x 4 image; left pad 0 and depth 24 share one 16-bit value as in FillPoly.
    send(X_PutImage, ZPixmap, fields({d, g}, {6, 4, at + 12, 62, 24 << 8, 0}, pixels));
    // Copies a 17 x 11 part of the source pixmap made in gc.
    send(X_CopyArea, 0, fields({source, d, g}, {1, 2, at + 7, 23, 17, 11}));
    send(X_PolyText8, 0, fields({d, g}, {at + 20, 20, 3, 'T' | 'x' << 8, 't'}));
    // The data byte is the string's length, 3.
    send(X_ImageText8, 3, fields({d, g}, {at + 35, 45, 'I' | 'm' << 8, 'g'}));
    if (!param().shared) return;
    // The client's own shared memory: a part of a 16 x 8 image.
    int shmid = shmget(IPC_PRIVATE, 16 * 8 * 4, IPC_CREAT | 0666);
    auto* image = static_cast<u32*>(shmat(shmid, nullptr, 0));
    // Marked for removal at once, so the segment goes when the last attachment does and does not
    // outlive the test.
    shmctl(shmid, IPC_RMID, nullptr);
    ASSERT_NE(image, reinterpret_cast<u32*>(-1));
    for (u32 i = 0; i < 16 * 8; i++) image[i] = (i * 2) << 16 | (i * 7 % 256) << 8 | (255 - i);
    // MIT-SHM minor 1 attaches, 3 puts an image and 2 detaches.
    u8 major = findExtensionByName("MIT-SHM")->major;
    u32 segment = newId();
    send(major, 1, fields({segment, u32(shmid), 0}));
    // From the 16 x 8 image, the 10 x 5 part at 3,2 is drawn; the depth and ZPixmap share one
    // value, then the segment at offset 0.
    send(major, 3, fields({d, g}, {16, 8, 3, 2, 10, 5, at + 52, 12, 24 | ZPixmap << 8, 0}, {segment, 0}));
    send(major, 2, fields({segment}));
    shmdt(image);
  }
};

// --- Growing and shrinking --------------------------------------------------------------------

TEST_P(TileRig, TheTileEqualsTheWindowAfterDrawingGrowingAndShrinking) {
  const Case& c = GetParam();
  u32 owner = kRoot, backMask = CWBackPixel, back = kBackground;
  // A non-pixel back needs the pattern pixmap, whose odd size shows a wrong tiling origin.
  if (c.back != Back::kPixel) {
    // A 7 x 5 pattern, so that a wrong origin shows.
    u32 pattern = back = newId(), g = newId();
    backMask = CWBackPixmap;
    send(X_CreatePixmap, 24, fields({pattern, kRoot}, {7, 5}));
    send(X_CreateGC, 0, fields({g, pattern, GCForeground, 0x884422}));
    send(X_PolyFillRectangle, 0, fields({pattern, g}, {0, 0, 7, 5}));
    send(X_ChangeGC, 0, fields({g, GCForeground, 0x22ccee}));
    send(X_PolyFillRectangle, 0, fields({pattern, g}, {1, 1, 3, 2, 5, 0, 1, 5}));
  }
  if (c.back == Back::kParentRelative) {
    // The owner has the pattern and the tested window takes it through ParentRelative; destroying
    // the owner at the end takes its child too.
    owner = window(kRoot, 13, 9, 300, 220, NorthWestGravity, backMask, back);
    back = ParentRelative;
  }
  // With two heads the window spans 250 to 350 and so crosses the seam at 320.
  i32 x = c.heads == 2 ? 250 : 60, y = 50;
  u32 w = window(owner, i16(x), i16(y), 100, 80, c.gravity, backMask, back), red = gc(w, 0xff0000);
  tile(w, c.proxyMade);
  EXPECT_EQ(compare(w), "") << "painted with the background";
  draw(w, red, 0);
  EXPECT_EQ(compare(w), "") << "after drawing";
  // Within the window, overlapping itself: the tile takes the contents from
  // before the copy.
  send(X_CopyArea, 0, fields({w, w, red}, {0, 0, 6, 7, 40, 30}));
  // A width of 0 clears from x = 10 to the window's right edge.
  send(X_ClearArea, 0, fields({w}, {10, 4, 0, 10}));
  EXPECT_EQ(compare(w), "") << "after copying and clearing";
  // Grows, shrinks a little, shrinks below the first size, then grows again, moving by moveX,
  // moveY each time.
  for (auto [width, height] : {std::pair{150, 120}, {130, 110}, {60, 45}, {90, 70}}) {
    x += c.moveX, y += c.moveY;
    send(X_ConfigureWindow, 0,
         fields({w}, {CWX | CWY | CWWidth | CWHeight, 0}, {u32(x), u32(y), u32(width), u32(height)}));
    EXPECT_EQ(compare(w), "") << "at " << width << "x" << height;
    // Drawing at width / 3 keeps new drawing inside the current size.
    draw(w, red, width / 3);
    EXPECT_EQ(compare(w), "") << "drawn at " << width << "x" << height;
  }
  if (c.proxyMade) {
    u32 pixmap = tileOf(w)->pixmap;
    // Frees only the first head's tile.
    freeBackgroundTile(nullptr, lookupWindow(w), &head);
    EXPECT_EQ(tileOf(w), nullptr);
    EXPECT_EQ(tileOf(w, 1) != nullptr, c.heads == 2) << "the other head's tile stays";
    xErrorTrapBegin(servers[0].own.get());
    // If the tile's pixmap really went from the server, freeing its id again must raise an error.
    XFreePixmap(servers[0].own.get(), pixmap);
    XSync(servers[0].own.get(), False);
    EXPECT_NE(xErrorTrapEnd(), 0) << "the pixmap is gone from the server";
  }
  // Destroying the window frees its tiles, which TearDown checks through backgroundTileCount.
  send(X_DestroyWindow, 0, fields({owner == kRoot ? w : owner}));
}

// Each case's name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, TileRig,
    ::testing::Values(Case{"NorthWest", NorthWestGravity, 0, 0}, Case{"SouthEast", SouthEastGravity, 0, 0},
                      Case{"Center", CenterGravity, 0, 0}, Case{"Static", StaticGravity, -7, 5},
                      Case{"Forget", ForgetGravity, 3, 0}, Case{"SouthEastZoomed", SouthEastGravity, 0, 0, 2},
                      Case{"StaticZoomed", StaticGravity, 6, -4, 2},
                      Case{"Pixmap", SouthEastGravity, 0, 0, 1, Back::kPixmap},
                      Case{"ParentRelative", NorthWestGravity, 0, 0, 1, Back::kParentRelative},
                      Case{"WithoutClient", SouthEastGravity, 0, 0, 1, Back::kPixel, true},
                      Case{"Shared", StaticGravity, 4, 4, 1, Back::kPixel, false, true},
                      Case{"SouthEastTurned", SouthEastGravity, 0, 0, 1, Back::kPixel, false, false, 1},
                      Case{"NorthEastTurnedBack", NorthEastGravity, 0, 0, 1, Back::kPixel, false, false, 3},
                      Case{"StaticTurned", StaticGravity, 5, -3, 1, Back::kPixel, false, false, 1},
                      Case{"StaticZoomedTurnedBack", StaticGravity, -4, 6, 2, Back::kPixel, false, false, 3},
                      Case{"ForgottenByWorkaround", SouthEastGravity, 0, 0, 1, Back::kPixel, false, false, 0, 0x4},
                      Case{"TwoHeads", StaticGravity, 6, 2, 1, Back::kPixmap, true, false, 0, 0, 2},
                      Case{"TwoHeadsZoomed", NorthWestGravity, 0, 0, 2, Back::kPixel, false, false, 0, 0, 2},
                      Case{"NorthWestZoomedByHalf", NorthWestGravity, 0, 0, 1, Back::kPixel, false, false, 0, 0, 1, 3}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// --- Inferiors ----------------------------------------------------------------------------------

using TileInferiors = TileRig;

// A TEST_F, so param() gives the plain one-head case.
TEST_F(TileInferiors, IncludeInferiorsReachesAChildsTileAtItsPlaceClipByChildrenDoesNot) {
  u32 parent = window(kRoot, 10, 10, 200, 150, NorthWestGravity, CWBackPixel, kBackground);
  u32 child = window(parent, 30, 20, 60, 40, NorthWestGravity, CWBackPixel, 0x00aa00);
  // The child gets a tile of its own.
  tile(parent), tile(child);
  u32 clipped = gc(parent, 0xff0000), over = gc(parent, 0xffff00, IncludeInferiors);
  send(X_PolyFillRectangle, 0, fields({parent, clipped}, {20, 10, 50, 30}));
  EXPECT_EQ(compare(child), "") << "ClipByChildren leaves the child's tile alone";
  send(X_PolyFillRectangle, 0, fields({parent, over}, {25, 30, 40, 15, 80, 50, 30, 30}));
  send(X_PolyLine, CoordModePrevious, fields({parent, over}, {20, 25, 30, 0, 0, 20, 50, 10}));
  send(X_PolySegment, 0, fields({parent, over}, {35, 15, 95, 65}));
  send(X_CopyArea, 0, fields({parent, parent, over}, {20, 10, 40, 35, 30, 20}));
  // The parent's fills also cover the child's area, so only IncludeInferiors reaches its tile.
  EXPECT_EQ(compare(child), "") << "IncludeInferiors draws into the child's tile where it draws on the child";
  // Rectangles filled solid and copied whatever the GC says, which is put
  // back after.
  send(X_ChangeGC, 0, fields({over, GCFunction, GXxor}));
  const xRectangle boxes[] = {{35, 25, 10, 8}};
  mirrorTextTranslucent(clientLink(rig->client(), 0), &head, lookupWindow(parent), over, boxes, 1);
  // Worked: the child sits at 30,20 in the parent, so this 6 x 3 fill at 32,56 covers child
  // columns 2 to 7 and rows 36 to 38, where xor with yellow turns green into 0x00aa00 ^ 0xffff00.
  send(X_PolyFillRectangle, 0, fields({parent, over}, {32, 56, 6, 3}));
  // The child's tile is read from the first server at child coordinates.
  Image inner(XGetImage(servers[0].own.get(), tileOf(child)->pixmap, 0, 0, 60, 40, AllPlanes, ZPixmap));
  ASSERT_TRUE(inner);
  // Child pixel 6,6 is parent 36,26, inside the box at 35,25: yellow, filled solid despite GXxor.
  EXPECT_EQ(XGetPixel(inner.get(), 6, 6), 0xffff00u) << "copied at the child's place";
  EXPECT_EQ(XGetPixel(inner.get(), 4, 37), 0x00aa00u ^ 0xffff00u) << "xored again";
  send(X_DestroyWindow, 0, fields({parent}));
}

}  // namespace
}  // namespace palvon::test
