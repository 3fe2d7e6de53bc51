// What a drawing request covers of its drawables, as the server will draw
// it: clipped to the sizes of the windows and pixmaps the proxy knows, in
// either byte order; a drawable it does not know leaves the request's own
// rectangle.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "Proxy/heads/screen.h"
#include "Proxy/resources/drawnarea.h"
#include "Proxy/resources/records.h"
#include "Proxy/resources/resource.h"
#include "Proxy/resources/window.h"
#include "support/inproc/resource_rig.h"

namespace palvon {
namespace {

using test::DatabaseRig;
using test::TestClient;

// A request of `words` with fields of 16 and 32 bits in the given order.
struct Field {
  u32 at;
  u32 value;
  u8 size;
};

// Builds a zeroed request of 4 * words bytes with the major opcode in byte 0, then writes each
// field's bytes into it, least significant first, or most significant first when swapped; any byte
// no field names, such as a GC word, stays zero.
std::vector<u8> request(bool swapped, u8 major, u32 words, std::initializer_list<Field> fields) {
  std::vector<u8> bytes(4 * words);
  bytes[0] = major;
  // Example: at32(4, 0x01020304) unswapped puts 04 03 02 01 in bytes 4 to 7; swapped, k=0 lands at
  // 4 + 3, giving 01 02 03 04.
  for (const Field& f : fields)
    for (u8 k = 0; k < f.size; k++) bytes[f.at + (swapped ? f.size - 1 - k : k)] = u8(f.value >> (8 * k));
  return bytes;
}

// The mask keeps only the two bytes that request writes for a 16-bit field.
Field at16(u32 at, u32 value) { return {at, value & 0xffff, 2}; }
Field at32(u32 at, u32 value) { return {at, value, 4}; }

// A fill of one rectangle, a copy, an image put and got.
std::vector<u8> fill(bool swapped, u32 drawable, i16 x, i16 y, u16 width, u16 height) {
  // Opcode 70 over five words: the drawable at 4, then one rectangle's x, y, width and height at
  // 12, 14, 16 and 18.
  return request(swapped, 70, 5,
                 {at32(4, drawable), at16(12, u16(x)), at16(14, u16(y)), at16(16, width), at16(18, height)});
}
std::vector<u8> copy(bool swapped, u32 from, u32 to, i16 sx, i16 sy, i16 dx, i16 dy, u16 width, u16 height) {
  // Opcode 62: source at 4, destination at 8, source x and y at 16 and 18, destination x and y at
  // 20 and 22, size at 24 and 26.
  return request(swapped, 62, 7,
                 {at32(4, from), at32(8, to), at16(16, u16(sx)), at16(18, u16(sy)), at16(20, u16(dx)),
                  at16(22, u16(dy)), at16(24, width), at16(26, height)});
}
std::vector<u8> putImage(u32 drawable, u16 width, u16 height, i16 x, i16 y) {
  // Opcode 72, always unswapped; width and height come before x and y here, unlike the fill.
  return request(false, 72, 6, {at32(4, drawable), at16(12, width), at16(14, height), at16(16, u16(x)), at16(18, u16(y))});
}
std::vector<u8> getImage(u32 drawable, i16 x, i16 y, u16 width, u16 height) {
  // Opcode 73: x and y at 8 and 10, then width and height at 12 and 14.
  return request(false, 73, 5, {at32(4, drawable), at16(8, u16(x)), at16(10, u16(y)), at16(12, width), at16(14, height)});
}

TEST(DrawnArea, DrawingCoversWhatItsDrawablesHold) {
  DatabaseRig rig;
  TestClient client(1);
  MetaScreen screen{};
  ProxyWindow* root = test::testRootWindow(&screen);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(addResource(root->id, RT_WINDOW, root), 1);
  // Set for the rest of the test and cleared at its end, before client goes out of scope.
  currentClient = client.get();
  const u32 window = client.id(1), pixmap = client.id(2), unknown = client.id(3);
  // A 100 by 100 window, so every fill and copy on it is clipped to at most 10000 pixels.
  ProxyWindow* small = createProxyWindow(window, root, 10, 10, 100, 100, 0, kInputOutput, 0);
  ASSERT_NE(small, nullptr);
  ASSERT_EQ(addResource(window, RT_WINDOW, small), 1);
  // A 64 by 32 pixmap: anything read from it counts at most 2048 pixels.
  PixmapRecord* record = createPixmapRecord(pixmap, 64, 32, 24, nullptr, nullptr);
  ASSERT_EQ(addResource(pixmap, RT_PIXMAP, record), 1);

  struct Row {
    const char* name;
    std::vector<u8> request;
    u64 pixels;
    bool swapped = false;
  };
  // Worked cases: the fill from x = -50 of width 100 keeps 50 columns of 100 rows, 5000; the copy
  // to (1, 1) keeps 99 by 99, one row and column short at the window's edge; the image put at (50,
  // 50) keeps 50 by 50; the unknown drawable keeps 1000 by 700; opcode 127 counts nothing.
  const Row rows[] = {
      {"a huge fill on a small window weighs as the window", fill(false, window, 0, 0, 65535, 65535), 10000},
      {"the same, swapped", fill(true, window, 0, 0, 65535, 65535), 10000, true},
      {"a fill half off the window", fill(false, window, -50, 0, 100, 100), 5000},
      {"a fill off the window", fill(false, window, 200, 200, 100, 100), 0},
      {"a small fill, as it is", fill(false, window, 0, 0, 10, 10), 100},
      {"a huge fill on a drawable the proxy does not know", fill(false, unknown, 0, 0, 1000, 700), 700000},
      {"a huge copy on a small window", copy(false, window, window, 0, 0, 1, 1, 65535, 65535), 99 * 99},
      {"a copy from a pixmap to the window", copy(false, pixmap, window, 0, 0, 0, 0, 500, 500), 64 * 32},
      {"the same, swapped", copy(true, pixmap, window, 0, 0, 0, 0, 500, 500), 64 * 32, true},
      {"an image put over the window's corner", putImage(window, 200, 200, 50, 50), 50 * 50},
      {"an image got of the pixmap", getImage(pixmap, 0, 0, 640, 320), 64 * 32},
      {"a request that draws nothing", request(false, 127, 1, {}), 0},
  };
  // Each row passes the whole buffer, its size and its byte order.
  for (const Row& row : rows)
    EXPECT_EQ(drawnArea(row.request.data(), u32(row.request.size()), row.swapped), row.pixels) << row.name;
  currentClient = nullptr;
}

}  // namespace
}  // namespace palvon
