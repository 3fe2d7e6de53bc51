// Pointer and keyboard across heads without real servers: where a pointer
// leaving one head enters another, keycode shifts, meta time stamps, the
// rate limit of pointer moves on a stepped clock, the intake's small rules,
// heads by point, server ids back to client ids, the poll stack and the
// resource-server decision.
#include <gtest/gtest.h>

#include <X11/Xlibint.h>
#undef min
#undef max

#include <cstring>
#include <vector>

#include "Proxy/config/config.h"
#include "Proxy/heads/lookup.h"
#include "Proxy/heads/screen.h"
#include "Proxy/input/control.h"
#include "Proxy/input/displayevents.h"
#include "Proxy/input/pointer.h"
#include "Proxy/input/pointerutil.h"
#include "Proxy/links/serverlink.h"
#include "Proxy/proxystate.h"
#include "Proxy/resources/resource.h"
#include "Proxy/servers/display.h"
#include "Proxy/visuals/visual.h"
#include "base/orders.h"
#include "support/checks/logcapture.h"
#include "support/inproc/resource_rig.h"
#include "xsupport/rclib/rclib.h"
#include "xsupport/ximage.h"

namespace palvon {
namespace {

// --- Head entry ---------------------------------------------------------------------------

HeadArea area(i32 x, i32 y, i32 w, i32 h) {
  // A zeroed HeadArea leaves wrap, exclusion and pointer fields clear; the origin is set equal to
  // the position, so origin-relative and absolute coordinates agree.
  HeadArea a{};
  a.originX = a.x = x, a.originY = a.y = y, a.width = w, a.height = h;
  return a;
}

// One findHeadEntry call per row. A miss scores kNoEntry, and the same area without wrap scores
// kNoEntrySameArea. Adjacent areas score 1 and a gap of 20 scores 22, so a nearer neighbour wins.
// ex/ey are read only for scored rows.
struct EntryCase {
  const char* what;
  HeadArea from;
  // The test copies these into from.pointerX/pointerY; findHeadEntry reads the leaving position
  // from the source area.
  i32 px, py;     // where the pointer is on leaving `from`
  HeadArea to;
  // When set, the target is the test's own copy of `from`, and `to` is ignored.
  bool same;      // from and to are one area
  u32 score;
  i32 ex, ey;     // entry into `to` (when scored)
};

class HeadEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(HeadEntry, ScoresAndEntry) {
  EntryCase c = GetParam();
  // This must happen before picking the target, so a same-area row sees the pointer on its target
  // too.
  c.from.pointerX = c.px, c.from.pointerY = c.py;
  // Pointing at c.from, not a fresh copy, lets findHeadEntry write entryX/entryY into the area
  // being checked.
  HeadArea* to = c.same ? &c.from : &c.to;
  u32 score = findHeadEntry(&c.from, to);
  EXPECT_EQ(score, c.score);
  // Misses and same-area refusals leave the entry unspecified, so ex/ey of those rows are not
  // compared.
  if (score < kNoEntrySameArea) {
    EXPECT_EQ(to->entryX, c.ex);
    EXPECT_EQ(to->entryY, c.ey);
  }
}

HeadArea wrapping(HeadArea a) {
  // wrapX set on the source lets a pointer leaving that area re-enter at the far end of the row.
  a.wrapX = 1;
  return a;
}

HeadArea excluded(HeadArea a) {
  // An excluded target is refused even when the pointer already lies inside it, as the last row
  // shows.
  a.excluded = 1;
  return a;
}

// In the corner row, (-5,-5) leaves diagonally towards an area spanning -300..-200, entering at
// its nearest pixel (-201,-201) with score 402. Both wrap rows score 0x7fffffff + 2 plus the
// target's x: 0 for the self-wrap and -400 for the leftmost head. Every wrap score therefore sits
// above all plain neighbour scores, and the further left the target, the lower the score.
const EntryCase kEntries[] = {
    {"pointer already inside the neighbour", area(0, 0, 100, 100), 150, 50, area(100, 0, 100, 100), false, 0, 150, 50},
    {"one pixel beyond the right edge", area(0, 0, 100, 100), 300, 50, area(100, 0, 100, 100), false, 1, 100, 50},
    {"one pixel below the bottom edge", area(0, 0, 100, 100), 50, 300, area(0, 100, 100, 100), false, 1, 50, 100},
    {"a gap of 20 along the row", area(0, 0, 100, 100), 300, 50, area(120, 0, 100, 100), false, 22, 120, 50},
    {"a neighbour off the row is missed", area(0, 0, 100, 100), 300, 50, area(120, 200, 100, 100), false,
     kNoEntry, 0, 0},
    {"the corner probes diagonally", area(0, 0, 100, 100), -5, -5, area(-300, -300, 100, 100), false, 402, -201, -201},
    {"the corner misses a head beside it", area(0, 0, 100, 100), 300, 300, area(100, 0, 100, 100), false,
     kNoEntry, 0, 0},
    {"the corner of the same head", area(0, 0, 100, 100), 300, 300, {}, true, kNoEntrySameArea, 0, 0},
    {"the same head without wrap", area(0, 0, 100, 100), 300, 50, {}, true, kNoEntrySameArea, 0, 0},
    {"wrapping back onto itself", wrapping(area(0, 0, 100, 100)), 300, 50, {}, true, 0x7fffffffu + 2, 0, 50},
    {"wrapping to the leftmost head of the row", wrapping(area(100, 0, 100, 100)), 300, 50, area(-400, 0, 100, 100),
     false, 0x7fffffffu - 400 + 2, -400, 50},
    {"an excluded head is never entered", area(0, 0, 100, 100), 150, 50, excluded(area(100, 0, 100, 100)), false,
     kNoEntry, 0, 0},
};

// The name generator uses the index because the `what` strings contain spaces, which gtest does
// not allow in parameter names.
INSTANTIATE_TEST_SUITE_P(Heads, HeadEntry, testing::ValuesIn(kEntries),
                         [](const auto& info) { return std::to_string(info.index); });

// Only the right head wraps, and its pointer at x 400 has left it to the right. The left head, at
// x 0, must beat the middle one and be entered at its own left edge.
TEST(HeadEntryNearest, TheLeftmostOfAWrappingRowScoresLowest) {
  HeadArea left = area(0, 0, 100, 100), middle = area(100, 0, 100, 100), right = wrapping(area(200, 0, 100, 100));
  right.pointerX = 400, right.pointerY = 10;
  u32 toLeft = findHeadEntry(&right, &left), toMiddle = findHeadEntry(&right, &middle);
  EXPECT_LT(toLeft, toMiddle);
  EXPECT_EQ(left.entryX, 0);
}

// Offsets become units as offset × millimetres × 10000 / pixels, added to the origin. For x: 640 ×
// 338 × 10000 = 2,163,200,000, which exceeds i32, hence the 64-bit product. Dividing by 1280 gives
// 1,690,000, so x is 1,691,000. For y: -1 × 270 × 10000 / 1024 gives 2636 after truncation, so y
// is -636. The entry point follows the pointer.
TEST(PointerOffsets, PixelsBecomeUnitsOfTheScreensMillimetres) {
  HeadArea a = area(1000, 2000, 0, 0);
  pointerOffsetToUnitsBySize(&a, 1280, 338, 1024, 270, 640, -1);
  EXPECT_EQ(a.pointerX, 1000 + i32(640LL * 338 * 10000 / 1280));
  EXPECT_EQ(a.pointerY, 2000 - 270 * 10000 / 1024);
  EXPECT_EQ(a.entryX, a.pointerX);
}

// --- Keycodes -------------------------------------------------------------------------------

struct KeycodeCase {
  // A meta keycode, the meta server's keycode range, the target head's range, and the keycode the
  // head should receive.
  u32 keycode, metaMin, metaMax, headMin, headMax, expected;
};

class KeycodeToHead : public testing::TestWithParam<KeycodeCase> {};

// Keycodes shift by the difference of the minimums; 38 becomes 40 when the head starts at 10.
// Results clamp to the head's maximum, so 255 becomes 200. A keycode below the meta range becomes
// the head minimum minus one: 11 for a head minimum of 12, and 7 for 8. Keycode 0 stays 0.
TEST_P(KeycodeToHead, ShiftsClampsOrMarksOutside) {
  const KeycodeCase& c = GetParam();
  EXPECT_EQ(shiftKeycodeToHead(c.keycode, c.metaMin, c.metaMax, c.headMin, c.headMax), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, KeycodeToHead,
                         testing::Values(KeycodeCase{0, 8, 255, 8, 255, 0},       // none stays none
                                         KeycodeCase{38, 8, 255, 8, 255, 38},     // same ranges
                                         KeycodeCase{38, 8, 255, 10, 255, 40},    // head starts later
                                         KeycodeCase{255, 8, 255, 10, 200, 200},  // clamped to the head
                                         KeycodeCase{7, 8, 255, 8, 255, 7},       // below the meta range
                                         KeycodeCase{20, 30, 100, 12, 255, 11}));  // below: head minimum - 1

// The inverse shift is keycode − server minimum + meta minimum: 40 − 10 + 8 = 38.
TEST(KeycodeToMeta, ShiftsByTheServersMinimum) {
  EXPECT_EQ(shiftKeycodeToMeta(38, 8, 8), 38u);
  EXPECT_EQ(shiftKeycodeToMeta(40, 10, 8), 38u);
  // 9 − 10 + 8 = 7. Only the low byte is compared, so the width of the result type does not
  // matter.
  EXPECT_EQ(shiftKeycodeToMeta(9, 10, 8) & 0xffu, 7u);
}

// --- Meta time stamps ------------------------------------------------------------------------

class MetaTime : public testing::Test {
 protected:
  // Display a is the time reference with no offset; b's clock offset is subtracted from its
  // stamps.
  ServerDisplay a{}, b{};
  void SetUp() override {
    // inputState is global, so the last meta time and its display are reset before each test.
    inputState.lastMetaTime = 0;
    inputState.lastTimeDisplay = nullptr;
    timeDisplay = &a;
    a.clockOffsetMs = 0;
    b.clockOffsetMs = 5000;  // B's clock runs 5 s ahead
  }
  void TearDown() override { timeDisplay = nullptr; }
};

// B's 14000 minus 5000 gives 9000, below the last 10000, so it is held at 10000. B's 16000 gives
// 11000. A's 10500 is held at 11000, the time B produced. B's own 10800 then gives 5800, which
// passes through below 11000.
TEST_F(MetaTime, NeverGoesBackwardsAcrossDisplays) {
  EXPECT_EQ(translateServerTimestamp(0, &a), 0u);
  EXPECT_EQ(translateServerTimestamp(10000, &a), 10000u);
  EXPECT_EQ(translateServerTimestamp(14000, &b), 10000u);  // 9000 on the meta clock: held at the last
  EXPECT_EQ(translateServerTimestamp(16000, &b), 11000u);
  EXPECT_EQ(translateServerTimestamp(10500, &a), 11000u);
  EXPECT_EQ(translateServerTimestamp(10800, &b), 5800u);   // the same display may report an older event
}

// A's stamp is near the top of the 32-bit range. B's 0x1000 + 5000 gives 0x1000 on the meta clock,
// which is numerically smaller but not held, because crossing the wrap counts as later. A's 0x2000
// then follows normally.
TEST_F(MetaTime, AServerClockWrapCountsAsLater) {
  EXPECT_EQ(translateServerTimestamp(0xfffff000u, &a), 0xfffff000u);
  EXPECT_EQ(translateServerTimestamp(0x1000u + 5000, &b), 0x1000u);
  EXPECT_EQ(translateServerTimestamp(0x2000u, &a), 0x2000u);
}

// --- Rate limit on a stepped clock --------------------------------------------------------------

u64 gNowMs;
// The stepped clock advances only when the order loop waits.
u64 fakeClock() { return gNowMs; }
// Each wait advances the clock by exactly the requested timeout and reports no ready descriptors,
// so timers fire without real sleeping.
int fakePoll(pollfd*, nfds_t, int timeoutMs) {
  gNowMs += u64(timeoutMs);
  return 0;
}

// One move captured by the sink, stamped with the stepped clock at the moment it went out.
struct SentMove {
  u64 at;
  bool relative;
  i32 x, y;
};
std::vector<SentMove> gSent;

class RateLimit : public testing::Test {
 protected:
  // With a rate of 10, sent moves are at least 100 ms apart on the stepped clock, as the test
  // checks.
  Head head{};
  void SetUp() override {
    gNowMs = 1000000;
    gSent.clear();
    ordersInit();
    ordersSetClock(fakeClock);
    ordersSetPoll(fakePoll);
    ordersRun(0);
    // The sink captures moves in gSent instead of sending them to a server.
    setPointerMoveSink([](Head*, bool relative, i32 x, i32 y) { gSent.push_back({gNowMs, relative, x, y}); });
    head.pointerSampleRate = 10;
  }
  // The sink, clock and poll hooks are process-wide, so they are unhooked and pending orders freed
  // before the next test.
  void TearDown() override {
    setPointerMoveSink(nullptr);
    ordersFreeAll();
    ordersSetClock(nullptr);
    ordersSetPoll(nullptr);
  }
};

// Two relative moves within one period go out once, summed to (7,-1), and only after the timer
// fires. The loop runs at most five waits so a broken timer cannot hang the test.
TEST_F(RateLimit, OneMovePerPeriodCarryingTheCollectedMotion) {
  moveServerPointer(kXrcMouse, &head, 3, 0, true);
  moveServerPointer(kXrcMouse, &head, 4, -1, true);
  EXPECT_TRUE(gSent.empty());
  for (int i = 0; i < 5 && gSent.empty(); i++) ordersRun(kOrdersMaxWait);
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_TRUE(gSent[0].relative);
  EXPECT_EQ(gSent[0].x, 7);
  EXPECT_EQ(gSent[0].y, -1);
  // An absolute move replaces what was collected.
  moveServerPointer(kXrcMouse, &head, 2, 2, true);
  // An absolute move discards the (2,2) relative move collected before it, so the next send is
  // absolute (500,400).
  moveServerPointer(kXrcMouse, &head, 500, 400, false);
  for (int i = 0; i < 5 && gSent.size() < 2; i++) ordersRun(kOrdersMaxWait);
  ASSERT_EQ(gSent.size(), 2u);
  EXPECT_FALSE(gSent[1].relative);
  EXPECT_EQ(gSent[1].x, 500);
  EXPECT_GE(gSent[1].at - gSent[0].at, 100u);
  // With no sample rate the move is sent synchronously, with no ordersRun needed.
  head.pointerSampleRate = 0;
  moveServerPointer(kXrcMouse, &head, 1, 1, true);
  EXPECT_EQ(gSent.size(), 3u);  // without a rate it goes out at once
}

// The timer must not fire for a head that is freed.
TEST_F(RateLimit, AHeadThatLeavesDropsItsHeldBackMove) {
  // The head is allocated with calloc so it can be truly freed while its held-back move is still
  // scheduled.
  auto* leaving = static_cast<Head*>(calloc(1, sizeof(Head)));
  leaving->pointerSampleRate = 10;
  moveServerPointer(kXrcMouse, leaving, 3, 0, true);
  inputState.pointerHead = leaving;
  // This must drop the pending move and clear pointerHead before the free; otherwise a later wait
  // would deliver a move for freed memory.
  forgetHeadInput(leaving);
  EXPECT_EQ(inputState.pointerHead, nullptr);
  free(leaving);
  for (int i = 0; i < 3; i++) ordersRun(kOrdersMaxWait);
  EXPECT_TRUE(gSent.empty());
}

// --- Rules of the intake ---------------------------------------------------------------------

TEST(IntakeRules, PlainClicks) {
  // A click is plain when the state's button bits are exactly the button's own mask; other
  // modifiers such as Shift are allowed. Button 6 has no mask bit, and a state without the
  // button's own bit fails.
  EXPECT_TRUE(isPlainClick(1, Button1Mask));
  EXPECT_TRUE(isPlainClick(5, Button5Mask | ShiftMask));
  EXPECT_FALSE(isPlainClick(2, Button1Mask | Button2Mask));  // button 1 still held
  EXPECT_FALSE(isPlainClick(6, 0));
  EXPECT_FALSE(isPlainClick(1, 0));
}

// Deltas at or under the threshold pass unchanged. Above it, the numbers fit threshold + excess ×
// num / den: 4 + 6 × 2 = 16, and 4 + 3 × 3 / 2 = 8 after truncation. The sign is kept.
TEST(IntakeRules, AccelerationAboveTheThreshold) {
  EXPECT_EQ(accelerateDelta(3, 4, 2, 1), 3);
  EXPECT_EQ(accelerateDelta(10, 4, 2, 1), 16);
  EXPECT_EQ(accelerateDelta(-10, 4, 2, 1), -16);
  EXPECT_EQ(accelerateDelta(7, 4, 3, 2), 8);
}

// A jump of exactly 200 is accepted and reported. A jump of 201 on either axis returns false,
// including 100 to -101 on y.
TEST(IntakeRules, AJumpOfMoreThan200RestartsTheReference) {
  i32 dx, dy;
  EXPECT_TRUE(motionDelta(100, 100, 300, 100, &dx, &dy));
  EXPECT_EQ(dx, 200);
  EXPECT_FALSE(motionDelta(100, 100, 301, 100, &dx, &dy));
  EXPECT_FALSE(motionDelta(100, 100, 100, -101, &dx, &dy));
}

// The expected values on a 100×50 head fit these mappings. Rotation 1 maps (x, y) to (y, 99 − x).
// Rotation 2 maps it to (99 − x, 49 − y). Rotation 3 maps it to (49 − y, x).
TEST(HeadTransforms, RotationKeepsPointsInsideAndZoomScales) {
  Head head{};
  head.zoomX = head.zoomY = 1.0;
  const struct {
    u32 rotation;
    i32 x, y, ex, ey;
  } cases[] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 99}, {2, 0, 0, 99, 49}, {3, 0, 0, 49, 0}, {1, 99, 49, 49, 0}};
  for (const auto& c : cases) {
    head.rotation = c.rotation;
    i32 x = c.x, y = c.y;
    rotatePointForHead(&x, &y, 100, 50, &head);
    EXPECT_EQ(x, c.ex) << c.rotation;
    EXPECT_EQ(y, c.ey) << c.rotation;
  }
  // (10,20) rotates to (20,89), then zoom scales it to (40, 44.5), truncated to 44. Rotation is
  // applied before zoom.
  head.rotation = 1, head.zoomX = 2.0, head.zoomY = 0.5;
  i32 x = 10, y = 20;
  rotatePointForHead(&x, &y, 100, 50, &head);
  EXPECT_EQ(x, 40);
  EXPECT_EQ(y, 44);
  // A client's cursor that the zoom makes too large for the scaler is
  // refused before its copy is allocated, not copied in part.
  XImage* cursor = ximageCreateWithData(ximageBitmapFormat(), 32, 32);
  ASSERT_NE(cursor, nullptr);
  bool owned = false;
  // A zoom of 1100 would make the 32×32 cursor 35200 pixels on a side. A null result with owned
  // false leaves the caller's image its own to free.
  head.rotation = 0, head.zoomX = head.zoomY = 1100;
  EXPECT_EQ(scaleImageForHead(cursor, false, &owned, &head), nullptr);
  EXPECT_FALSE(owned);
  XDestroyImage(cursor);
}

TEST(HeadTransforms, ColormapEntriesByIndexOrByChannelMasks) {
  u16 r[256] = {}, g[256] = {}, b[256] = {};
  // A 16-entry pseudo-colour map. Setting pixel 17 lands on entry 1. Green was not in the flags,
  // so it stays 0.
  ColormapTables pseudo{r, g, b, 16, PseudoColor, 0, 0, 0};
  setColormapEntry(&pseudo, 17, 100, 200, 300, DoRed | DoBlue);
  XColor colour{};
  getColormapEntry(&pseudo, 1, &colour);
  EXPECT_EQ(colour.red, 100);
  EXPECT_EQ(colour.green, 0);
  EXPECT_EQ(colour.blue, 300);
  // For direct colour, each channel's index comes from the pixel under that channel's mask: pixel
  // 0x030201 selects red 3, green 2 and blue 1.
  ColormapTables direct{r, g, b, 256, DirectColor, 0xff0000, 0xff00, 0xff};
  setColormapEntry(&direct, 0x030201, 7, 8, 9, DoRed | DoGreen | DoBlue);
  EXPECT_EQ(r[3], 7);
  EXPECT_EQ(g[2], 8);
  EXPECT_EQ(b[1], 9);
}

// The three-button map is copied into the first slots, and the two extra buttons are set to 0
// rather than left at 9.
TEST(PointerHelpers, ShorterButtonMapsDisableTheRest) {
  const u8 three[] = {3, 2, 1};
  u8 five[5] = {9, 9, 9, 9, 9};
  mergeButtonMaps(three, 3, five, 5);
  const u8 expected[] = {3, 2, 1, 0, 0};
  EXPECT_EQ(memcmp(five, expected, 5), 0);
}

// Alphas 199, 200, 255 and 0 give bits 0, 1, 1, 0 in pixel order from the least significant bit,
// so the byte is 0x6.
TEST(PointerHelpers, AlphaOf200AndAboveSetsTheMask) {
  const u32 pixels[] = {199u << 24, 200u << 24, 0xffu << 24, 0};
  u8 bits[1];
  alphaMaskBits(pixels, 4, 1, 24, 0xff, bits);
  EXPECT_EQ(bits[0], 0x6);
}

// --- Heads by point and ids --------------------------------------------------------------------

TEST(HeadsByPoint, RightAndBottomEdgesBelongToTheNeighbour) {
  // Each head covers [x, x + width) × [y, y + height). x 100 belongs to b, y 50 is past both
  // heads, and -1 is in neither.
  MetaScreen screen{};
  Head a{}, b{};
  a.logical = {0, 0, 100, 50};
  b.logical = {100, 0, 100, 50};
  screen.heads = &a;
  a.next = &b;
  EXPECT_EQ(findHeadAtPoint(&screen, 0, 0), &a);
  EXPECT_EQ(findHeadAtPoint(&screen, 99, 49), &a);
  EXPECT_EQ(findHeadAtPoint(&screen, 100, 0), &b);
  EXPECT_EQ(findHeadAtPoint(&screen, 150, 50), nullptr);
  EXPECT_EQ(findHeadAtPoint(&screen, -1, 0), nullptr);
}

// One server display carrying two heads. Its connection's resource base and mask define which
// server ids are the proxy's own. Client 3's slot is given server base 0x600000 via h0.
class ReverseIds : public testing::Test {
 protected:
  test::DatabaseRig rig;
  struct _XDisplay connection{};
  ServerDisplay server{};
  Head h0{}, h1{};
  MetaScreen screen{};
  test::TestClient client{3};
  VisualRecord metaVisuals[2]{};
  VisualRecord matches[2]{};

  void SetUp() override {
    connection.resource_base = 0x1400000;
    connection.resource_mask = 0x1fffff;
    server.display = reinterpret_cast<Display*>(&connection);
    server.baseShift = 0, server.proxyIdShift = 1, server.indexMask = 0x1;
    server.firstHead = &h0;
    h0.nextOnDisplay = &h1;
    for (Head* h : {&h0, &h1}) {
      h->serverDisplay = &server;
      h->metaScreen = &screen;
    }
    h1.numberOnDisplay = 1;
    h0.root = 0x3ad, h1.root = 0x3ae;
    h0.defaultColormap = 0x21, h1.defaultColormap = 0x22;
    // Proxy-owned ids on this server: h0's root window, h1's colormap and h1's cursor window.
    h0.rootWindow = 0x1400005, h1.colormap = 0x1400009, h1.cursorWindow = 0x140000a;
    screen.heads = &h0;
    h0.next = &h1;
    screen.rootId = 32, screen.defaultColormap = 33;
    metaVisuals[0].visualId = 0x50, metaVisuals[1].visualId = 0x51;
    matches[0].visualId = 0x21, matches[1].visualId = 0x77;
    screen.visuals = metaVisuals, screen.visualCount = 2;
    h1.visualMatches = matches, h1.visualMatchCount = 2;
    proxyState.screens = &screen;
    proxyState.screenCount = 1;
    setClientServerIdBase(3, &h0, 0x600000);
  }
};

// Each client id translated for either head maps back to the same client id. The server id also
// identifies which head it was made for, for local ids 1, 5 and 0xfffff.
TEST_F(ReverseIds, ServerIdsGoBackToTheIdsClientsKnow) {
  for (const Head* head : {&h0, &h1}) {
    for (u32 local : {1u, 5u, 0xfffffu}) {
      u32 onServer = translateXid(client.id(local), RT_WINDOW, head);
      EXPECT_EQ(mapServerXidToClient(onServer, &server), client.id(local)) << std::hex << onServer;
      EXPECT_EQ(findHeadForServerXid(onServer, &server), head);
    }
  }
  const struct {
    u32 id, expected;
  } cases[] = {
      {0, 0}, {1, 1},                      // None and PointerRoot
      {0x3ad, 32}, {0x3ae, 32},            // every head's root is the meta root
      {0x21, 33}, {0x22, 33},              // and its default colormap the meta one
      {0x1400005, 32}, {0x1400009, 33},    // the proxy's own stand-ins for them
      {0x140000a, 0},                      // another window of the proxy's own
      {0x1400077, 0x1400077},              // an own id no head keeps
      {0x800005, 0x800005},                // a client base no slot has
      {0x999, 0x999},                      // a server id of no head
  };
  // Roots and default colormaps of every head collapse to the meta root 32 and colormap 33. The
  // proxy's own root and colormap ids do the same. The proxy's cursor window becomes None. Ids
  // matching nothing are returned unchanged.
  for (const auto& c : cases) EXPECT_EQ(mapServerXidToClient(c.id, &server), c.expected) << std::hex << c.id;
  // A head is found from its server root, or from a proxy id it keeps such as its cursor window.
  // An own id that no head keeps finds none.
  EXPECT_EQ(findHeadForServerXid(0x3ae, &server), &h1);
  EXPECT_EQ(findHeadForServerXid(0x140000a, &server), &h1);
  EXPECT_EQ(findHeadForServerXid(0x1400077, &server), nullptr);
}

// A server visual at position i in the head's match list maps to meta visual i: 0x77 at position 1
// becomes 0x51. The type decides the table, so 0x21 is read as a visual here even though it is
// also h0's default colormap.
TEST_F(ReverseIds, VisualsByTheHeadsMatches) {
  EXPECT_EQ(mapServerXidToClientByType(RT_VISUAL, 0x77, &h1), 0x51u);
  EXPECT_EQ(mapServerXidToClientByType(RT_VISUAL, 0x21, &h1), 0x50u);
  EXPECT_EQ(mapServerXidToClientByType(RT_COLORMAP, 0x22, &h1), 33u);
}

// --- The poll stack -----------------------------------------------------------------------------

class PollStack : public testing::Test {
 protected:
  // Poll state lives in global inputState, so the stack and pointer head are reset before each
  // test.
  void SetUp() override {
    ordersInit();
    inputState.pollCount = 0;
    inputState.pollInterval = 0;
    inputState.pointerHead = nullptr;
  }
  void TearDown() override {
    while (inputState.pollCount) popPointerPollInterval(kXrcMouse);
    ordersFreeAll();
  }
};

// Pops remove the most recent push, and the active interval is the minimum of what remains. After
// pushing 1000, 50 and 60, popping 60 keeps 50, popping 50 restores 1000, and the last pop stops
// polling and frees the timer. The stack holds kPollStackSlots entries; a push beyond that is
// dropped.
TEST_F(PollStack, TheSmallestPushedIntervalPollsUntilTheLastPop) {
  pushPointerPollInterval(kXrcMouse, 1000);
  EXPECT_TRUE(pointerPollActive());
  EXPECT_EQ(inputState.pollInterval, 1000u);
  pushPointerPollInterval(kXrcMouse, 50);
  pushPointerPollInterval(kXrcMouse, 60);
  EXPECT_EQ(inputState.pollInterval, 50u);
  ASSERT_NE(inputState.pollTimer, nullptr);
  EXPECT_EQ(orderTime(inputState.pollTimer), 50u);
  popPointerPollInterval(kXrcMouse);  // the 60 goes: the minimum stays
  EXPECT_EQ(inputState.pollInterval, 50u);
  popPointerPollInterval(kXrcMouse);
  EXPECT_EQ(inputState.pollInterval, 1000u);
  popPointerPollInterval(kXrcMouse);
  EXPECT_FALSE(pointerPollActive());
  EXPECT_EQ(inputState.pollTimer, nullptr);
  popPointerPollInterval(kXrcMouse);  // popping an empty stack does nothing
  for (u32 i = 0; i < kPollStackSlots + 1; i++) pushPointerPollInterval(kXrcMouse, 100 + i);
  EXPECT_EQ(inputState.pollCount, kPollStackSlots);
}

// a lives on the input-control display. b covers x 50..150 and so overlaps a at 50..100. One
// overlap pushes one 50 ms interval. Moving b to x 100 makes the heads only touch, since right
// edges are exclusive, and the interval is popped again.
TEST_F(PollStack, OverlappingHeadsPollEvery50MsUntilTheyPartAgain) {
  MetaScreen screen{};
  ServerDisplay one{}, two{};
  Head a{}, b{};
  a.serverDisplay = &one, b.serverDisplay = &two;
  a.logical = {0, 0, 100, 100};
  b.logical = {50, 0, 100, 100};
  screen.heads = &a;
  a.next = &b;
  MetaScreen* saved = proxyState.screens;
  proxyState.screens = &screen;
  inputControlDisplay = &one;
  markOverlappingHeads();
  EXPECT_TRUE(b.input.overlapped);   // b shows the pointer when it is over a
  EXPECT_FALSE(a.input.overlapped);  // the input-control display's head shows its own
  EXPECT_EQ(inputState.pollInterval, 50u);
  EXPECT_EQ(inputState.pollCount, 1u);
  b.logical.x = 100;
  markOverlappingHeads();
  EXPECT_FALSE(b.input.overlapped);
  EXPECT_EQ(inputState.pollCount, 0u);
  // proxyState.screens and inputControlDisplay are globals, so they are restored for later tests.
  proxyState.screens = saved;
  inputControlDisplay = nullptr;
}

// A reply laid out like an X QueryPointer reply: type 1, same-screen byte 1, and the root window
// at byte 8 in host order.
TEST(TrackingReplies, RepliesOfUnknownRootsOrOtherServersAreIgnored) {
  test::LogCapture log({&logChXhint});
  int fakeConnection = 0;
  ServerDisplay one{}, two{};
  one.display = reinterpret_cast<Display*>(&fakeConnection);
  MetaScreen screen{};
  Head a{}, b{};
  a.serverDisplay = &one, a.display = one.display, a.root = 0x100;
  b.serverDisplay = &two, b.root = 0x200;
  screen.heads = &a;
  a.next = &b;
  MetaScreen* saved = proxyState.screens;
  proxyState.screens = &screen;
  inputState.pointerHead = &b;
  // A zeroed buffer slightly larger than a ServerLink; only the link's display and name are set.
  std::vector<u8> storage(sizeof(ServerLink) + 8, 0);
  auto* link = reinterpret_cast<ServerLink*>(storage.data());
  link->server.display = &one;
  link->server.displayName = ":7";
  u8 reply[32] = {1, 1};
  u32 root = 0x999;
  memcpy(reply + 8, &root, 4);
  // A root no head has is logged and the handler returns 1.
  EXPECT_EQ(handleTrackingPointerReply(link, reply, nullptr), 1);
  EXPECT_TRUE(log.contains("Xhint: Ignoring query pointer reply (unknown root 0x999) from :7"));
  root = 0x100;
  memcpy(reply + 8, &root, 4);
  // Root 0x100 is a's, yet the reply is still refused as coming from the wrong server. The pointer
  // head stays b.
  handleTrackingPointerReply(link, reply, nullptr);
  EXPECT_TRUE(log.contains("Xhint: Ignoring query pointer reply (wrong server) from :7"));
  EXPECT_EQ(inputState.pointerHead, &b);
  proxyState.screens = saved;
  inputState.pointerHead = nullptr;
}

// --- The resource server ------------------------------------------------------------------------

struct ServerCase {
  // Each row gives the dynamic-server option, head tags, and whether each head sits in a window,
  // together with the expected `needed` result.
  const char* what;
  bool dynamic;
  u32 tagsA, tagsB;
  u8 inWindowA, inWindowB;
  bool needed;
};

class ResourceServer : public testing::TestWithParam<ServerCase> {};

TEST_P(ResourceServer, Needed) {
  const ServerCase& c = GetParam();
  MetaScreen screen{};
  Head a{}, b{};
  a.tags = c.tagsA, b.tags = c.tagsB;
  a.inWindow = c.inWindowA, b.inWindow = c.inWindowB;
  // Role tags need a server behind the head.
  ServerDisplay server{};
  a.serverDisplay = b.serverDisplay = &server;
  server.firstHead = &a;
  screen.heads = &a;
  a.next = &b;
  MetaScreen* saved = proxyState.screens;
  u32 savedOptions = proxyConfig.options;
  proxyState.screens = &screen;
  proxyConfig.options = c.dynamic ? kOptionDynamicServer : 0;
  // needed starts as the opposite of the expectation, so a match proves decideResourceServer wrote
  // it.
  bool needed = !c.needed;
  EXPECT_EQ(decideResourceServer(&needed), nullptr);
  EXPECT_EQ(needed, c.needed);
  proxyState.screens = saved;
  proxyConfig.options = savedOptions;
  // The atom, font and image displays are global and are cleared before the next case.
  atomDisplay = fontDisplay = imageDisplay = nullptr;
}

// In these rows, without the dynamic option, a server is needed only when every head is in a
// window and none is tagged overlay. With the option, it is needed unless some head is tagged
// static, whether that head is in a window or not.
INSTANTIATE_TEST_SUITE_P(
    Screens, ResourceServer,
    testing::Values(ServerCase{"heads in windows only", false, 0, 0, 1, 1, true},
                    ServerCase{"an overlay in a window is not enough", false, kHeadTagOverlay, 0, 1, 1, false},
                    ServerCase{"a head on its root", false, 0, 0, 1, 0, false},
                    ServerCase{"dynamic without a static head", true, 0, 0, 0, 0, true},
                    ServerCase{"dynamic with a static head", true, kHeadTagStatic, 0, 0, 0, false},
                    ServerCase{"a static head in a window counts", true, 0, kHeadTagStatic, 1, 1, false}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace palvon
