// RENDER from clients of both byte orders through the proxy program: the
// format list and the filter list read back alike, and the same drawing
// (pictures, FillRectangles, glyphs, a transformed source) shows alike.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/servers/proxyprocess.h"
#include "support/clients/rawclient.h"
#include "support/servers/xvfb.h"

namespace palvon::test {
namespace {

// A request body in the client's byte order.
struct Body {
  // Held by reference, so a Body must not outlive its client; put16 and put32 follow the client's
  // byte order.
  const RawClient& c;
  Bytes bytes;
  Body& u8(uint8_t v) { return bytes.push_back(v), *this; }
  Body& u16(uint16_t v) {
    bytes.resize(bytes.size() + 2);
    c.put16(bytes, bytes.size() - 2, v);
    return *this;
  }
  Body& u32(uint32_t v) {
    bytes.resize(bytes.size() + 4);
    c.put32(bytes, bytes.size() - 4, v);
    return *this;
  }
  // X request bodies are whole 4-byte words; a 14-byte body grows to 16.
  Body& pad() {
    while (bytes.size() % 4) bytes.push_back(0);
    return *this;
  }
};

struct Formats {
  // Ids found by formats(); 0 means not found.
  uint32_t a8 = 0, argb = 0, window = 0;
  std::vector<std::string> described;  // every format and visual, order-free text
};

class OrderClient {
 public:
  // On any failure ok stays false and nothing else is set, leaving major and base 0.
  OrderClient(int display, char order) {
    ok = c.connectUnix(display) && c.setup(order) == 1;
    if (!ok) return;
    Body name{c, {}};
    // QueryExtension body: name length 6 and two pad bytes, then "RENDER", padded from 10 to 12
    // bytes.
    name.u16(6).u16(0);
    Bytes q = name.bytes;
    const char text[] = "RENDER";
    q.insert(q.end(), text, text + 6);
    Body body{c, q};
    body.pad();
    c.send(c.request(98, 0, body.bytes));  // QueryExtension
    Bytes reply = c.readMessage();
    ok = reply.size() >= 32 && reply[8] == 1;
    major = ok ? reply[9] : 0;
    base = c.resourceIdBase();
  }
  // Takes the next message as the answer with no sequence check, so no event or earlier error may
  // come before it.
  Bytes ask(uint8_t minor, const Bytes& body = {}) {
    c.send(c.request(major, minor, body));
    return c.readMessage();
  }
  // No reply is read; errors from these requests are counted at the next sync.
  void render(uint8_t minor, const Body& body) { c.send(c.request(major, minor, body.bytes)); }
  Body body() { return Body{c, {}}; }
  void sync() {
    c.send(c.request(43, 0));  // GetInputFocus
    // Drains every message before the GetInputFocus reply, counting those of type 0 as errors; an
    // empty read ends the loop.
    for (Bytes m = c.readMessage(); !m.empty() && m[0] != 1; m = c.readMessage()) errors += m[0] == 0;
  }

  Formats formats() {
    Formats f;
    // QueryPictFormats: format count at byte 8, screen count at 12, then 28-byte format entries
    // from byte 32, followed by the screens.
    Bytes r = ask(1);
    if (r.size() < 32) return f;
    uint32_t numFormats = c.get32(r, 8), numScreens = c.get32(r, 12);
    size_t at = 32;
    for (uint32_t i = 0; i < numFormats && at + 28 <= r.size(); i++, at += 28) {
      uint32_t id = c.get32(r, at);
      uint8_t depth = r[at + 5];
      uint16_t alphaShift = c.get16(r, at + 20), alphaMask = c.get16(r, at + 22), redMask = c.get16(r, at + 10);
      // A8 is depth 8 with a full alpha mask and no red; ARGB32 is depth 32 with alpha at shift 24
      // and an 8-bit red mask.
      if (depth == 8 && alphaMask == 0xff && !redMask) f.a8 = id;
      if (depth == 32 && alphaShift == 24 && alphaMask == 0xff && redMask == 0xff) f.argb = id;
      // Type, depth and the eight shift and mask values, e.g. "1/32/16/255/8/255/0/255/24/255" for
      // a direct ARGB32 format; no id, so both orders can match.
      std::string d = std::to_string(r[at + 4]) + "/" + std::to_string(depth);
      for (int k = 0; k < 8; k++) d += "/" + std::to_string(c.get16(r, at + 8 + 2 * k));
      f.described.push_back(d);
      ids[id] = d;
    }
    uint32_t rootVisual = rootVisualId();
    // Screen: depth count, then fallback format (8 bytes); depth: visual count at +2 (8 bytes);
    // visual: visual id and format id (8 bytes). Every loop stops at the reply's end.
    for (uint32_t s = 0; s < numScreens && at + 8 <= r.size(); s++) {
      uint32_t depths = c.get32(r, at);
      at += 8;
      for (uint32_t d = 0; d < depths && at + 8 <= r.size(); d++) {
        uint16_t visuals = c.get16(r, at + 2);
        at += 8;
        for (uint16_t v = 0; v < visuals && at + 8 <= r.size(); v++, at += 8) {
          uint32_t visual = c.get32(r, at), format = c.get32(r, at + 4);
          if (visual == rootVisual) f.window = format;
          // ids[format] inserts an empty description for a format not listed above.
          f.described.push_back(std::to_string(visual) + "->" + ids[format]);
        }
      }
    }
    return f;
  }

  // Aliases and names of QueryFilters on the root.
  std::vector<std::string> filters() {
    Body b = body();
    b.u32(c.rootWindow());
    Bytes r = ask(29, b.bytes);
    std::vector<std::string> out;
    if (r.size() < 32) return out;
    uint32_t aliases = c.get32(r, 8), names = c.get32(r, 12);
    size_t at = 32;
    for (uint32_t i = 0; i < aliases && at + 2 <= r.size(); i++, at += 2) out.push_back(std::to_string(c.get16(r, at)));
    // Names start after the 16-bit aliases rounded up to 4 bytes: 5 aliases take 10 bytes, padded
    // to 12, so names begin at 44. Each name is a length byte and its characters, unpadded and cut
    // at the reply's end.
    at = 32 + ((2 * aliases + 3) & ~3u);
    for (uint32_t i = 0; i < names && at < r.size(); i++) {
      uint8_t n = r[at];
      out.emplace_back(reinterpret_cast<const char*>(&r[at + 1]), std::min<size_t>(n, r.size() - at - 1));
      at += 1 + n;
    }
    return out;
  }

  // The root visual of the first screen, from the set-up reply.
  uint32_t rootVisualId() const {
    const Bytes& s = c.setupReply();
    size_t vendor = c.get16(s, 24), formats = s[29];
    // The first screen follows the 40-byte fixed part, the vendor string padded to 4, and 8 bytes
    // per pixmap format: a vendor of 20 bytes and 7 formats put it at 116. The root visual is at
    // its offset 32.
    size_t screen = 40 + ((vendor + 3) & ~3u) + 8 * formats;
    return c.get32(s, screen + 32);
  }

  // The scene at (x, y) on the root: a window picture filled, glyphs from
  // a set of this client's, and a transformed pixmap source.
  void draw(int x, int y, const Formats& f) {
    uint32_t window = base + 1, picture = base + 2, set = base + 3, solid = base + 4, pixmap = base + 5,
             source = base + 6;
    Body w = body();
    w.u32(window).u32(c.rootWindow()).u16(uint16_t(x)).u16(uint16_t(y)).u16(120).u16(60).u16(0).u16(1).u32(0);
    // Values follow mask bit order: background pixel (0x2) before override-redirect (0x200).
    w.u32(0x202).u32(0x101010).u32(1);  // background pixel, override-redirect
    c.send(c.request(1, 0, w.bytes));   // CreateWindow
    Body m = body();
    m.u32(window);
    c.send(c.request(8, 0, m.bytes));  // MapWindow
    // The window is mapped, and earlier errors drained, before any drawing.
    sync();
    render(4, body().u32(picture).u32(window).u32(f.window).u32(0));  // CreatePicture
    // Op 1 (Src), colour red 0xffff, green 0x8000, alpha 0xffff, over 50x20 at (5, 5) and 40x10 at
    // (60, 10).
    render(26, body().u8(1).u8(0).u16(0).u32(picture).u16(0xffff).u16(0x8000).u16(0).u16(0xffff)
                   .u16(5).u16(5).u16(50).u16(20).u16(60).u16(10).u16(40).u16(10));  // FillRectangles
    render(17, body().u32(set).u32(f.a8));  // CreateGlyphSet
    Body add = body();
    add.u32(set).u32(2).u32(7).u32(9);
    // Each info is width, height, x, y, x offset, y offset.
    add.u16(4).u16(6).u16(0).u16(0).u16(6).u16(0);  // glyph 7: 4x6
    add.u16(3).u16(6).u16(0).u16(0).u16(5).u16(0);  // glyph 9: 3x6
    // A8 rows are padded to 4 bytes, so each glyph is 6 rows of 4 bytes, the 3-wide one included.
    for (int i = 0; i < 6 * 4; i++) add.u8(uint8_t(i * 10));
    for (int i = 0; i < 6 * 4; i++) add.u8(uint8_t(255 - i * 10));
    render(20, add);                                                                   // AddGlyphs
    render(33, body().u32(solid).u16(0).u16(0xffff).u16(0xffff).u16(0xffff));        // CreateSolidFill
    Body glyphs = body();
    glyphs.u8(3).u8(0).u16(0).u32(solid).u32(picture).u32(f.a8).u32(set).u16(0).u16(0);
    // One element: 3 glyphs, 3 pad bytes, offset (10, 40), glyphs 7, 9, 7, then a 16-bit pad
    // taking it from 14 to 16 bytes.
    glyphs.u8(3).u8(0).u8(0).u8(0).u16(10).u16(40).u16(7).u16(9).u16(7).u16(0);
    render(24, glyphs);  // CompositeGlyphs16
    Body pm = body();
    pm.u32(pixmap).u32(window).u16(8).u16(8);
    c.send(c.request(53, 32, pm.bytes));  // CreatePixmap, depth 32
    render(4, body().u32(source).u32(pixmap).u32(f.argb).u32(0));
    render(26, body().u8(1).u8(0).u16(0).u32(source).u16(0).u16(0).u16(0xffff).u16(0xffff)
                   .u16(0).u16(0).u16(4).u16(8));
    Body t = body();
    t.u32(source);
    const uint32_t half = 0x8000, one = 0x10000;
    // 16.16 fixed point: 0x8000 is 0.5 and 0x10000 is 1, so source coordinates are half the
    // destination's and the 8x8 source is drawn at 16x16.
    for (uint32_t v : {half, 0u, 0u, 0u, half, 0u, 0u, 0u, one}) t.u32(v);
    render(28, t);  // SetPictureTransform
    render(8, body().u8(1).u8(0).u16(0).u32(source).u32(0).u32(picture).u16(0).u16(0).u16(0).u16(0)
                  .u16(70).u16(30).u16(16).u16(16));  // Composite
    sync();
  }

  RawClient c;
  bool ok = false;
  uint8_t major = 0;
  uint32_t base = 0;
  int errors = 0;
  std::map<uint32_t, std::string> ids;
};

// Reads the area straight from the named server, row by row; empty when the display can't be
// opened or no image comes back.
std::vector<unsigned long> readArea(const std::string& name, int x, int y, int width, int height) {
  std::vector<unsigned long> pixels;
  Display* d = XOpenDisplay(name.c_str());
  if (!d) return pixels;
  if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap)) {
    for (int j = 0; j < height; j++)
      for (int i = 0; i < width; i++) pixels.push_back(XGetPixel(image, i, j));
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return pixels;
}

TEST(RenderByteOrder, BothOrdersReadAndDrawAlike) {
  Xvfb a({"-screen", "0", "1024x768x24"}), b({"-screen", "0", "1024x768x24", "-extension", "MIT-SHM"});
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  ProxyProcess proxy({"noReset", "on", "screen", a.display() + ".0", "borderWidth", "0", "screen",
                      b.display() + ".0", "borderWidth", "0"});
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  OrderClient little(proxy.number(), 'l'), big(proxy.number(), 'B');
  ASSERT_TRUE(little.ok && big.ok);
  Formats fl = little.formats(), fb = big.formats();
  ASSERT_TRUE(fl.a8 && fl.argb && fl.window);
  // Format and visual descriptions must match in reply order, and A8 must have the same id for
  // both orders.
  EXPECT_EQ(fb.described, fl.described);
  EXPECT_EQ(fb.a8, fl.a8);
  std::vector<std::string> filtersLittle = little.filters();
  EXPECT_FALSE(filtersLittle.empty());
  EXPECT_EQ(big.filters(), filtersLittle);
  // Both windows (x 100 and 300, 120 wide) lie on head A, so both are read from a.
  little.draw(100, 100, fl);
  big.draw(300, 100, fb);
  EXPECT_EQ(little.errors, 0);
  EXPECT_EQ(big.errors, 0);
  std::vector<unsigned long> one = readArea(a.display(), 100, 100, 120, 60),
                             two = readArea(a.display(), 300, 100, 120, 60);
  ASSERT_EQ(one.size(), 120u * 60);
  EXPECT_EQ(one, two);
  // Pixel (20, 10) lies in the first filled rectangle (5..55, 5..25), so it must differ from the
  // background at (0, 0).
  EXPECT_NE(one[10 * 120 + 20], one[0]) << "nothing was drawn";
}

}  // namespace
}  // namespace palvon::test
