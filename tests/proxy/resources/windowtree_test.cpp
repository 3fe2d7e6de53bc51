// Tree changes and visibility in-process: every change is followed by a
// check of every window's visible areas and visibility state against a
// plain recomputation from the stacking order, and of the VisibilityNotify
// events a selecting client received; then the protocol's rules one by
// one (stack modes, errors, circulate, gravity, redirection, destruction).
#include <gtest/gtest.h>

#include <X11/X.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "Proxy/clients/client.h"
#include "Proxy/heads/screen.h"
#include "Proxy/links/pending.h"
#include "Proxy/resources/resource.h"
#include "Proxy/resources/window.h"
#include "Proxy/resources/windowattr.h"
#include "Proxy/resources/windowtree.h"
#include "base/orders.h"
#include "base/outbuffer.h"
#include "support/inproc/resource_rig.h"

namespace palvon {
namespace {

using test::DatabaseRig;

constexpr u32 kWidth = 400, kHeight = 300;

// A client whose events are read back from a socket pair.
class EventClient {
 public:
  // Side 0 of the socket pair is the client's output descriptor, and side 1 is read back by
  // take(); both are closed in the destructor.
  explicit EventClient(u32 number) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    record.number = number;
    record.descriptor = pair_[0];
    record.transport = reinterpret_cast<_XtransConnInfo*>(&record);  // marks it connected
    outbufferInit(&record.output, pair_[0], orderNoop, nullptr);
    // The client's resource table has to exist before make() can add windows whose ids carry this
    // client's number.
    EXPECT_EQ(initClientResourceTable(number), 1);
  }
  ~EventClient() {
    outbufferFree(&record.output);
    close(pair_[0]);
    close(pair_[1]);
  }
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  // VisibilityNotify events since the last call: window id and state.
  std::vector<std::pair<u32, u8>> take() {
    // Output is only queued until it is flushed, so it is written out first so that recv on the
    // other side can see every event queued so far.
    outbufferFlushBlocking(&record.output, 1000);
    std::vector<std::pair<u32, u8>> events;
    u8 event[32];
    // Each event is 32 bytes. MSG_DONTWAIT ends the loop as soon as nothing is left to read, and a
    // short read also ends it, so take() never waits for further events.
    while (recv(pair_[1], event, sizeof event, MSG_DONTWAIT | MSG_WAITALL) == 32) {
      EXPECT_EQ(event[0], VisibilityNotify);
      // The window id sits little-endian in bytes 4 to 7 and the state in byte 8. For example,
      // bytes 01 00 10 00 give 0x100001, which is the first window of client 1.
      events.emplace_back(u32(event[4] | event[5] << 8 | event[6] << 16 | u32(event[7]) << 24), event[8]);
    }
    return events;
  }
  // The client number goes above bit 20. Client 1 with local 3 gives 0x100003, and client 2 with
  // local 1 gives 0x200001.
  u32 id(u32 local) const { return (record.number << 20) | local; }

  // This is public so that tests can pass it as the requesting client and point currentClient at
  // it.
  ProxyClient record{};

 private:
  int pair_[2] = {-1, -1};
};

// A meta screen of 400 x 300 with its root record, and client 1 selecting
// VisibilityChange on every window it makes.
class Tree : public ::testing::Test {
 protected:
  DatabaseRig rig;
  MetaScreen screen{};
  EventClient client{1};
  ProxyWindow* root = nullptr;
  // Each make() takes the next local number, so ids never repeat within one test.
  u32 nextLocal = 1;

  // ordersInit runs first, and the screen size is set before the root record is made, because the
  // root window takes its size from the screen (kWidth by kHeight).
  void SetUp() override {
    ordersInit();
    screen.width = kWidth;
    screen.height = kHeight;
    // The black pixel is what CopyFromParent gives a root border; a later test expects this 7.
    screen.blackPixel = 7;
    proxyState.screens = &screen;
    proxyState.screenCount = 1;
    // Windows created while client 1 is current count as client 1's, so their events and
    // selections belong to it.
    currentClient = &client.record;
    ASSERT_TRUE(createRootWindowRecord(&screen, 32));
    root = screen.rootWindow;
  }
  void TearDown() override {
    // currentClient is cleared first. The pending requests and the kept attribute blocks of
    // destroyed windows are released after the resources, and the orders queue is released last.
    currentClient = nullptr;
    freeAllClientResources();  // while the client can still take its events
    freePendingRequests(&client.record);
    freeAllDestroyedWindowAttributes();
    ordersFreeAll();
  }

  // The window is created unmapped, registered as an RT_WINDOW resource under its id, and given
  // attributes. It then selects VisibilityChange so that client 1 receives a VisibilityNotify for
  // each of its state changes.
  ProxyWindow* make(ProxyWindow* parent, i16 x, i16 y, u16 width, u16 height, u16 border = 0,
                    u8 windowClass = kInputOutput) {
    u32 id = client.id(nextLocal++);
    ProxyWindow* window = createProxyWindow(id, parent, x, y, width, height, border, windowClass, 0);
    EXPECT_NE(window, nullptr);
    EXPECT_EQ(addResource(id, RT_WINDOW, window), 1);
    initWindowAttributes(window);
    setInitialEventMask(window, kVisibilityChangeMask);
    return window;
  }
  // The map is requested by client 1 itself. That matters only when another client redirects maps
  // on the parent.
  ProxyWindow* mapped(ProxyWindow* parent, i16 x, i16 y, u16 width, u16 height, u16 border = 0) {
    ProxyWindow* window = make(parent, x, y, width, height, border);
    mapWindowRecord(window, &client.record);
    return window;
  }
  // Values must follow the mask's bits from low to high. The result is 0 on success or the
  // protocol error code, and the offending value that is written to bad is ignored.
  int configure(ProxyWindow* window, u16 mask, std::vector<u32> values) {
    u32 bad = 0;
    return configureWindowRecord(window, mask, values.data(), &client.record, &bad);
  }
};

// --- The oracle -----------------------------------------------------------------------------

struct Regions {
  // These are the expected border list and clip list of one window, and they are freed when the
  // object goes out of scope.
  Region* border;
  Region* clip;
  explicit Regions() : border(regionCreate(nullptr, 0)), clip(regionCreate(nullptr, 0)) {}
  ~Regions() {
    regionDestroy(border);
    regionDestroy(clip);
  }
};

// Two regions count as equal when both differences are empty. A 10 by 10 box therefore equals the
// same area stored as two 10 by 5 boxes, even though the rectangles differ.
bool sameRegion(const Region* a, const Region* b) {
  Region* diff = regionCreate(nullptr, 0);
  regionSubtract(diff, a, b);
  bool same = !regionNotEmpty(diff);
  regionSubtract(diff, b, a);
  same = same && !regionNotEmpty(diff);
  regionDestroy(diff);
  return same;
}

// Boxes are printed as (x1,y1,x2,y2) with exclusive ends. For example, the right half of a 100 by
// 100 window at the origin prints as (50,0,100,100), and a region with no boxes prints as "empty".
std::string describe(const Region* region) {
  std::string text;
  for (long i = 0; i < regionNumRects(region); i++) {
    const RegionBox& b = regionRects(region)[i];
    text += "(" + std::to_string(b.x1) + "," + std::to_string(b.y1) + "," + std::to_string(b.x2) + "," +
            std::to_string(b.y2) + ")";
  }
  return text.empty() ? "empty" : text;
}

// Fully obscured means none of the window is visible. Partially obscured means some of it is
// visible and some is hidden, and unobscured means nothing of it is hidden.
u8 classify(const ProxyWindow* window, const Region* visible) {
  Region* bounding = windowBoundingRegion(window);
  Region* hidden = regionCreate(nullptr, 0);
  regionSubtract(hidden, bounding, visible);
  bool anyVisible = false;
  Region* seen = regionCreate(nullptr, 0);
  regionIntersect(seen, bounding, visible);
  anyVisible = regionNotEmpty(seen);
  // Unshaped windows count their whole box, which may lie outside the parent.
  RegionBox box;
  getWindowBorderBox(window, &box);
  // An unshaped child at 80,80 of size 40 by 40 in a 100 by 100 parent has its outer 20 pixels cut
  // from its bounding region. Measuring against the full box makes those pixels count as hidden,
  // which yields partially obscured. A shaped window keeps the shape-cut bounding region.
  if (!window->boundingShape) {
    regionReset(bounding, &box);
    regionSubtract(hidden, bounding, visible);
  }
  u8 state = !anyVisible                  ? kVisibilityFullyObscured
             : regionNotEmpty(hidden) ? kVisibilityPartiallyObscured
                                          : kVisibilityUnobscured;
  regionDestroy(bounding);
  regionDestroy(hidden);
  regionDestroy(seen);
  return state;
}

// The inside and border regions from scratch: the window's rectangles cut
// by every ancestor's inside and by its shapes.
void checkStaticRegions(const ProxyWindow* window, const Region* parentInside, Region* inside,
                        std::vector<std::string>* faults) {
  i32 border = window->borderWidth;
  // x and y are the inside origin, so the outer box starts one border width up and to the left. A
  // window at 12,22 with border 2 has its outer box starting at 10,20.
  Region* outer = regionCreateRect(window->x - border, window->y - border, window->width + 2 * border,
                                   window->height + 2 * border);
  regionResetRect(inside, window->x, window->y, window->width, window->height);
  // The parent's inside and the bounding shape cut both the inside and the outer box. The clip
  // shape below cuts only the inside.
  for (Region* r : {inside, outer}) {
    if (parentInside) regionIntersect(r, r, parentInside);
    if (window->boundingShape) {
      Region* shape = regionCreate(nullptr, 0);
      regionCopy(shape, window->boundingShape);
      // Shapes are stored relative to the inside origin and are moved into the absolute
      // coordinates that the regions use.
      regionTranslate(shape, window->x, window->y);
      regionIntersect(r, r, shape);
      regionDestroy(shape);
    }
  }
  if (window->clipShape) {
    Region* shape = regionCreate(nullptr, 0);
    regionCopy(shape, window->clipShape);
    regionTranslate(shape, window->x, window->y);
    regionIntersect(inside, inside, shape);
    regionDestroy(shape);
  }
  char name[16];
  snprintf(name, sizeof name, "0x%x", window->id);
  if (!sameRegion(inside, &window->insideRegion))
    faults->push_back(std::string(name) + " inside " + describe(&window->insideRegion) + " expected " + describe(inside));
  // The kept border region and inside region together must cover exactly the clipped outer box.
  Region* kept = regionCreate(nullptr, 0);
  regionUnion(kept, &window->borderRegion, &window->insideRegion);
  if (!sameRegion(outer, kept))
    faults->push_back(std::string(name) + " outer " + describe(kept) + " expected " + describe(outer));
  regionDestroy(kept);
  regionDestroy(outer);
}

// Recomputes every window's visible areas from scratch, top down, and
// compares them with what the validations kept.
void checkAgainstOracle(ProxyWindow* window, const Region* available, std::vector<std::string>* faults,
                        const Region* parentInside = nullptr) {
  // Both expected regions stay empty unless the window is shown.
  Regions expected;
  Region* inside = regionCreate(nullptr, 0);
  checkStaticRegions(window, parentInside, inside, faults);
  if (window->shown) {
    Region* bounding = windowBoundingRegion(window);
    // available is what the ancestors' clips and the higher siblings leave uncovered. Intersecting
    // it with the bounding region gives the border list.
    regionIntersect(expected.border, available, bounding);
    regionDestroy(bounding);
    regionIntersect(expected.clip, expected.border, &window->insideRegion);
    Region* rest = regionCreate(nullptr, 0);
    regionCopy(rest, expected.clip);
    // Children are visited from top to bottom. Each one receives what is left after the shown
    // siblings above it have taken their bounding regions, and whatever remains at the end is the
    // parent's clip list.
    for (ProxyWindow* child = window->topChild; child; child = child->nextLower) {
      checkAgainstOracle(child, rest, faults, inside);
      if (child->shown) {
        Region* childBounding = windowBoundingRegion(child);
        regionSubtract(rest, rest, childBounding);
        regionDestroy(childBounding);
      }
    }
    regionCopy(expected.clip, rest);
    regionDestroy(rest);
  } else {
    // The children's static regions and states are still checked, even though this window itself
    // has nothing visible.
    for (ProxyWindow* child = window->topChild; child; child = child->nextLower) {
      checkAgainstOracle(child, available, faults, inside);
    }
  }
  regionDestroy(inside);
  char name[16];
  snprintf(name, sizeof name, "0x%x", window->id);
  if (!sameRegion(expected.border, &window->borderList))
    faults->push_back(std::string(name) + " border " + describe(&window->borderList) + " expected " + describe(expected.border));
  if (!sameRegion(expected.clip, &window->clipList))
    faults->push_back(std::string(name) + " clip " + describe(&window->clipList) + " expected " + describe(expected.clip));
  // The root has no parent, and its visibility state is not checked.
  if (!window->parent) return;
  // A window that is not shown must report the unknown state, whatever its regions are.
  u8 state = window->shown ? classify(window, expected.border) : kVisibilityUnknown;
  if (state != window->visibility)
    faults->push_back(std::string(name) + " state " + std::to_string(window->visibility) + " expected " + std::to_string(state));
}

std::vector<std::string> oracleFaults(ProxyWindow* root) {
  std::vector<std::string> faults;
  // The root's own rectangle is the whole area that is available to the tree.
  Region* screen = regionCreateRect(root->x, root->y, root->width, root->height);
  checkAgainstOracle(root, screen, &faults);
  regionDestroy(screen);
  return faults;
}

// --- Random changes against the oracle -------------------------------------------------------

// A seed, and whether the changes also make families of many small
// children side by side (a toolkit's widgets) whose parents move whole.
struct RandomRun {
  u32 seed;
  // This field is only tested for being non-zero. When it is set, a third of the additions make a
  // family instead of a single window.
  u32 families;
};

class RandomChanges : public Tree, public ::testing::WithParamInterface<RandomRun> {
 protected:
  std::vector<ProxyWindow*> windows;  // live windows other than the root
  // The map holds the last state that was notified to client 1. checkEvents uses it to reject
  // events that repeat a state and to compare against each window's current state.
  std::map<u32, u8> lastEvent;        // window id -> state last notified

  // The caller must ensure that windows is not empty. Both callers check its size first.
  ProxyWindow* pick(std::mt19937& random) { return windows[random() % windows.size()]; }
  // Windows whose parent chain reaches gone are dropped as well as gone itself. This must run
  // before the window is freed, while the parent links of it and its descendants can still be
  // read.
  void forget(ProxyWindow* gone) {
    std::vector<ProxyWindow*> kept;
    for (ProxyWindow* w : windows) {
      bool inside = false;
      for (ProxyWindow* a = w; a; a = a->parent) inside = inside || a == gone;
      if (!inside) kept.push_back(w);
    }
    windows = kept;
  }
  // A parent with twelve children in a grid, none touching another.
  void addFamily(std::mt19937& random) {
    // The parent is 60 by 45, so the grid below fits inside it. Columns start at 2, 17, 32 and 47,
    // each 10 wide with a border of at most 1, so the last one ends at 58. Rows start at 2, 17 and
    // 32 and end by 43. Neighbours stay at least 3 pixels apart.
    ProxyWindow* parent = make(root, i16(random() % 300) - 20, i16(random() % 220) - 20, 60, 45, u16(random() % 3));
    windows.push_back(parent);
    for (int i = 0; i < 12; i++) {
      windows.push_back(make(parent, i16(2 + 15 * (i % 4)), i16(2 + 15 * (i / 4)), 10, 10, u16(i % 2)));
      // Children 0, 5 and 10 stay unmapped, and the other nine are mapped.
      if (i % 5) mapWindowRecord(windows.back(), &client.record);
    }
    if (random() % 2) mapWindowRecord(parent, &client.record);
  }
  void addWindow(std::mt19937& random) {
    if (GetParam().families && random() % 3 == 0) return addFamily(random);
    ProxyWindow* parent = windows.empty() || random() % 3 == 0 ? root : pick(random);
    // An InputOnly window cannot be a parent here, because reparenting under one is refused with
    // BadMatch. Such a choice falls back to the root.
    if (parent->windowClass == kInputOnly) parent = root;
    u8 windowClass = random() % 8 == 0 ? kInputOnly : kInputOutput;
    // An InputOnly window always has border 0, because a border on one is a BadMatch.
    u16 border = windowClass == kInputOnly ? 0 : u16(random() % 4);
    ProxyWindow* window = make(parent, i16(random() % 300) - 40, i16(random() % 220) - 30, u16(20 + random() % 160),
                               u16(20 + random() % 120), border, windowClass);
    if (random() % 5 == 0 && windowClass == kInputOutput) {
      // A bounding shape: two boxes leaving a hole.
      window->boundingShape = regionCreateRect(0, 0, window->width / 2, window->height);
      regionUnionRect(window->boundingShape, window->boundingShape, 0, 0, window->width, window->height / 3);
      // The shape is set directly on the record, so the clip and the border clip are recomputed
      // here. Without that, the static regions would not match the oracle.
      computeWindowClip(window);
      computeBorderClip(window);
    }
    windows.push_back(window);
  }
  void change(std::mt19937& random) {
    // With fewer than three windows, or one time in ten, a window is added instead of changed.
    if (windows.size() < 3 || random() % 10 == 0) return addWindow(random);
    ProxyWindow* window = pick(random);
    // There are nine outcomes. Cases 0 and 1 both map, which gives mapping twice the weight of any
    // other change.
    switch (random() % 9) {
      case 0:
      case 1: mapWindowRecord(window, &client.record); break;
      case 2: unmapWindowRecord(window, 0); break;
      case 3: {
        // The low five bits are X, Y, Width, Height and BorderWidth, and the values below are
        // pushed in that bit order.
        u16 mask = u16(random() % 0x20);
        if (window->windowClass == kInputOnly) mask &= ~CWBorderWidth;
        std::vector<u32> values;
        for (u32 bit = 0; bit < 5; bit++) {
          if (!(mask & (1u << bit))) continue;
          // Positions fall in -40 to 259 and are stored as two's-complement u32 values. Sizes fall
          // in 10 to 209, so they are never zero, and borders fall in 0 to 4.
          values.push_back(bit < 2 ? u32(i32(random() % 300) - 40) : bit < 4 ? u32(10 + random() % 200) : random() % 5);
        }
        if (random() % 2) {
          mask |= CWStackMode;
          ProxyWindow* sibling = window->parent->topChild;
          // The sibling is the top child or up to three steps below it. It is only named when it
          // is not the window itself, because a window named as its own sibling would be refused.
          for (u32 steps = random() % 4; steps && sibling && sibling->nextLower; steps--) sibling = sibling->nextLower;
          if (sibling != window && random() % 2) {
            mask |= CWSibling;
            values.push_back(sibling->id);
          }
          // Stack modes 0 to 4 are all valid, so every random configure here is expected to
          // succeed.
          values.push_back(random() % 5);
        }
        EXPECT_EQ(configure(window, mask, values), 0);
        break;
      }
      case 4: circulateWindowRecord(window->parent, u8(random() % 2), &client.record); break;
      case 5: random() % 2 ? mapSubwindowRecords(window, &client.record) : unmapSubwindowRecords(window, &client.record); break;
      case 6: {
        ProxyWindow* parent = pick(random);
        // An InputOutput window cannot go under an InputOnly parent. If the new parent is the
        // window itself or one of its descendants, the call fails and the code below is skipped.
        if (parent->windowClass == kInputOnly && window->windowClass == kInputOutput) parent = root;
        bool wasMapped = window->mapped;
        if (reparentWindowRecord(window, parent, i32(random() % 200) - 20, i32(random() % 150) - 20, &client.record) ||
            !wasMapped)
          break;
        // The window passed through not viewable, which sends nothing (the
        // events of the change are read afterwards).
        for (ProxyWindow* w = window; w; w = nextWindowPreorder(w, window)) {
          // Only windows that have already been notified are reset. After the remap, an event with
          // the state they had before is then not taken as a repeat.
          if (lastEvent.count(w->id)) lastEvent[w->id] = kVisibilityUnknown;
        }
        break;
      }
      case 7:
        // The window and its whole subtree are freed, but only on one in three of the times this
        // case comes up.
        if (random() % 3 == 0) {
          forget(window);
          freeResourceById(window->id, RT_NONE);
        }
        break;
      default: {
        // Two times in three the window is restacked with the top child as the target, and
        // otherwise with no target.
        ProxyWindow* target = random() % 3 ? window->parent->topChild : nullptr;
        restackWindowRecord(window, target, kValidateStack);
        break;
      }
    }
  }
  // Every event is a change of state, and the last one of a window is its
  // state now.
  void checkEvents() {
    // Consecutive events for the same window must carry different states.
    for (auto [id, state] : client.take()) {
      auto last = lastEvent.find(id);
      if (last != lastEvent.end()) {
        EXPECT_NE(last->second, state) << "an event without a change for 0x" << std::hex << id;
      }
      lastEvent[id] = state;
    }
    for (ProxyWindow* window : windows) {
      if (window->windowClass == kInputOnly) {
        EXPECT_EQ(lastEvent.count(window->id), 0u) << "no events for InputOnly windows";
        continue;
      }
      if (!window->shown) continue;
      auto last = lastEvent.find(window->id);
      // A failed ASSERT only leaves this function, so the test checks HasFatalFailure afterwards.
      ASSERT_NE(last, lastEvent.end()) << "a shown window was never notified";
      EXPECT_EQ(last->second, window->visibility);
    }
    // Windows that are no longer viewable get no event when they are unmapped, so their entry is
    // set to unknown. The event after a later map is then not counted as a repeat. Destroyed
    // windows are left as they are.
    for (auto& [id, state] : lastEvent) {
      if (!lookupWindow(id)) continue;
      if (!lookupWindow(id)->viewable) state = kVisibilityUnknown;  // unmapping sends nothing
    }
  }
};

TEST_P(RandomChanges, VisibleAreasAndStatesMatchARecomputationFromScratch) {
  std::mt19937 random(GetParam().seed);
  // Every one of the 400 steps is followed by a full recomputation and an event check, so the
  // first step that goes wrong is the one that gets reported.
  for (int step = 0; step < 400; step++) {
    change(random);
    std::vector<std::string> faults = oracleFaults(root);
    // Only the first fault is printed. One wrong region usually causes faults in the windows
    // beneath it as well.
    ASSERT_TRUE(faults.empty()) << "after step " << step << ": " << faults.front();
    checkEvents();
    if (HasFatalFailure()) return;
  }
}

// Seeds 1 to 6 use single windows only, and seeds 7 to 10 also build families.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomChanges,
                         ::testing::Values(RandomRun{1, false}, RandomRun{2, false}, RandomRun{3, false},
                                           RandomRun{4, false}, RandomRun{5, false}, RandomRun{6, false},
                                           RandomRun{7, true}, RandomRun{8, true}, RandomRun{9, true},
                                           RandomRun{10, true}));

// --- Visibility, one rule at a time --------------------------------------------------------

TEST_F(Tree, ACoveringSiblingObscuresAndUncoversWithOneEventEach) {
  ProxyWindow* below = mapped(root, 10, 10, 100, 100);
  // The first event comes as soon as the window is mapped.
  EXPECT_EQ(client.take(), (std::vector<std::pair<u32, u8>>{{below->id, kVisibilityUnobscured}}));
  ProxyWindow* half = mapped(root, 60, 10, 100, 100);
  EXPECT_EQ(below->visibility, kVisibilityPartiallyObscured);
  ProxyWindow* full = mapped(root, 0, 0, 200, 200);
  EXPECT_EQ(below->visibility, kVisibilityFullyObscured);
  EXPECT_EQ(half->visibility, kVisibilityFullyObscured);
  // The events caused by mapping the covers are discarded, so that only the events of the unmap
  // are compared.
  client.take();
  unmapWindowRecord(full, 0);
  // Events arrive from the top of the stack downwards. The part of half that full had hidden is
  // uncovered, and below is still half covered by half.
  EXPECT_EQ(client.take(), (std::vector<std::pair<u32, u8>>{{half->id, kVisibilityUnobscured},
                                                              {below->id, kVisibilityPartiallyObscured}}));
  EXPECT_EQ(full->visibility, kVisibilityUnknown);
  unmapWindowRecord(half, 0);
  EXPECT_EQ(client.take(), (std::vector<std::pair<u32, u8>>{{below->id, kVisibilityUnobscured}}));
}

TEST_F(Tree, MappingManySubwindowsAtOnceObscuresTheMappedOnesBelow) {
  ProxyWindow* parent = mapped(root, 0, 0, 300, 200);
  ProxyWindow* below = mapped(parent, 100, 50, 50, 50);
  std::vector<ProxyWindow*> row;
  // The row runs along y 0 to 15, so it overlaps neither below nor over.
  for (i16 i = 0; i < 10; i++) row.push_back(make(parent, i16(20 * i), 0, 15, 15));
  // over, at 90..110 by 40..60, overlaps the corner 100..110 by 50..60 of below, which spans
  // 100..150 by 50..100. Since over is created later, it ends up above below once all the
  // subwindows are mapped.
  ProxyWindow* over = make(parent, 90, 40, 20, 20);
  client.take();
  mapSubwindowRecords(parent, &client.record);
  EXPECT_EQ(below->visibility, kVisibilityPartiallyObscured);
  EXPECT_EQ(over->visibility, kVisibilityUnobscured);
  EXPECT_TRUE(oracleFaults(root).empty());
}

TEST_F(Tree, DestroyingTheCoveringWindowUncoversTheWindowBelow) {
  ProxyWindow* below = mapped(root, 10, 10, 100, 100);
  ProxyWindow* cover = mapped(root, 0, 0, 200, 200);
  // The cover has a child of its own, so destroying the cover also takes away the child.
  mapped(cover, 5, 5, 20, 20);
  ASSERT_EQ(below->visibility, kVisibilityFullyObscured);
  client.take();
  freeResourceById(cover->id, RT_NONE);
  // Freeing the cover and its child uncovers below with exactly one event.
  EXPECT_EQ(client.take(), (std::vector<std::pair<u32, u8>>{{below->id, kVisibilityUnobscured}}));
  EXPECT_TRUE(oracleFaults(root).empty());
}

TEST_F(Tree, UnmappingAParentLeavesItsDescendantsNotViewableWithoutEvents) {
  ProxyWindow* parent = mapped(root, 10, 10, 100, 100);
  ProxyWindow* child = mapped(parent, 10, 10, 20, 20);
  ProxyWindow* grandchild = mapped(child, 1, 1, 5, 5);
  client.take();
  unmapWindowRecord(parent, 0);
  // Neither the parent nor its descendants get an event when they stop being viewable.
  EXPECT_TRUE(client.take().empty());
  for (ProxyWindow* w : {parent, child, grandchild}) {
    EXPECT_EQ(w->visibility, kVisibilityUnknown);
    EXPECT_FALSE(w->viewable);
    EXPECT_FALSE(regionNotEmpty(&w->borderList));
  }
  EXPECT_TRUE(child->mapped) << "only the window itself is unmapped";
  mapWindowRecord(parent, &client.record);
  // All three windows become viewable again, and each one gets one event.
  EXPECT_EQ(client.take().size(), 3u);
  EXPECT_EQ(grandchild->visibility, kVisibilityUnobscured);
}

TEST_F(Tree, AWindowReachingOutOfItsParentIsPartiallyObscured) {
  ProxyWindow* parent = mapped(root, 10, 10, 100, 100);
  ProxyWindow* child = mapped(parent, 80, 80, 40, 40);
  EXPECT_EQ(child->visibility, kVisibilityPartiallyObscured);
  // The window lies entirely outside its 100 by 100 parent, so nothing of it is visible, although
  // it is mapped.
  ProxyWindow* outside = mapped(parent, 200, 200, 10, 10);
  EXPECT_EQ(outside->visibility, kVisibilityFullyObscured);
}

TEST_F(Tree, AShapedCoverLeavesTheHoleVisible) {
  ProxyWindow* below = mapped(root, 0, 0, 100, 100);
  ProxyWindow* cover = make(root, 0, 0, 100, 100);
  cover->boundingShape = regionCreateRect(0, 0, 50, 100);  // only the left half
  // The shape is set before mapping, and the clips are recomputed as in addWindow.
  computeWindowClip(cover);
  computeBorderClip(cover);
  mapWindowRecord(cover, &client.record);
  EXPECT_EQ(below->visibility, kVisibilityPartiallyObscured);
  EXPECT_EQ(cover->visibility, kVisibilityUnobscured) << "its shape lies wholly in view";
  // Only the right half of below, x 50 to 100, stays in its border list.
  EXPECT_EQ(describe(&below->borderList), "(50,0,100,100)");
}

TEST_F(Tree, AnInputOnlyWindowCoversNothingAndGetsNoEvents) {
  ProxyWindow* below = mapped(root, 0, 0, 100, 100);
  ProxyWindow* glass = make(root, 0, 0, 100, 100, 0, kInputOnly);
  client.take();
  mapWindowRecord(glass, &client.record);
  EXPECT_TRUE(glass->viewable);
  // An InputOnly window is viewable but never shown, so it takes no area from the windows below
  // it.
  EXPECT_FALSE(glass->shown);
  EXPECT_TRUE(client.take().empty());
  EXPECT_EQ(below->visibility, kVisibilityUnobscured);
}

TEST_F(Tree, AMapRedirectedByAnotherClientWaitsForTheWindowManager) {
  EventClient manager(2);
  currentClient = &manager.record;
  // A selection is made on behalf of the current client, so client 2 is made current while it
  // selects SubstructureRedirect on the root.
  ASSERT_TRUE(setWindowEventMask(root, kSubstructureRedirectMask));
  currentClient = &client.record;
  ProxyWindow* window = make(root, 0, 0, 50, 50);
  mapWindowRecord(window, &client.record);
  EXPECT_FALSE(window->mapped);
  // The call succeeds with 0 but leaves the window unchanged.
  EXPECT_EQ(configure(window, CWX, {30}), 0);
  EXPECT_EQ(window->x, 0) << "the window manager gets a ConfigureRequest instead";
  // A map that the redirecting client requests itself is not redirected.
  mapWindowRecord(window, &manager.record);
  EXPECT_TRUE(window->viewable);
  window->overrideRedirect = 1;
  unmapWindowRecord(window, 0);
  mapWindowRecord(window, &client.record);
  EXPECT_TRUE(window->mapped) << "override-redirect windows are never redirected";
  // Client 2's selections are removed before its record goes out of scope.
  removeClientEventSelections(&manager.record);
}

// --- ConfigureWindow ---------------------------------------------------------------------------

struct ConfigureError {
  const char* name;
  u16 mask;
  // The 0xdead and 0xbeef placeholders are replaced with real ids in the test body. 0x123456 is
  // left as it is and names no window.
  std::vector<u32> values;  // 0xdead stands for the sibling, 0xbeef for a stranger
  int error;
};

class ConfigureErrors : public Tree, public ::testing::WithParamInterface<ConfigureError> {};

TEST_P(ConfigureErrors, RefusedWithTheProtocolsCodeAndNothingChanged) {
  ProxyWindow* window = mapped(root, 10, 10, 50, 50);
  ProxyWindow* sibling = mapped(root, 20, 20, 50, 50);
  ProxyWindow* stranger = mapped(sibling, 0, 0, 5, 5);
  ProxyWindow* glass = make(root, 0, 0, 5, 5, 0, kInputOnly);
  std::vector<u32> values = GetParam().values;
  for (u32& v : values) v = v == 0xdead ? sibling->id : v == 0xbeef ? stranger->id : v;
  // Only the border-width case targets the InputOnly window. Every other case configures window.
  ProxyWindow* target = GetParam().mask == CWBorderWidth ? glass : window;
  u32 bad = 0;
  EXPECT_EQ(configureWindowRecord(target, GetParam().mask, values.data(), &client.record, &bad), GetParam().error);
  EXPECT_EQ(window->x, 10);
  // glass was created last and so is the top child, even though it is unmapped. If it is still on
  // top, no restacking happened.
  EXPECT_EQ(root->topChild, glass);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureErrors,
    ::testing::Values(ConfigureError{"ZeroWidth", CWWidth, {0}, BadValue},
                      ConfigureError{"ZeroHeight", CWX | CWHeight, {5, 0}, BadValue},
                      ConfigureError{"StackModeFive", CWStackMode, {5}, BadValue},
                      ConfigureError{"SiblingWithoutStackMode", CWSibling, {0xdead}, BadMatch},
                      ConfigureError{"NotASibling", CWSibling | CWStackMode, {0xbeef, 0}, BadMatch},
                      ConfigureError{"UnknownSibling", CWSibling | CWStackMode, {0x123456, 0}, BadWindow},
                      ConfigureError{"InputOnlyBorder", CWBorderWidth, {1}, BadMatch},
                      ConfigureError{"MaskBitSeven", 0x80, {}, BadValue}),
    [](const auto& info) { return std::string(info.param.name); });

struct StackCase {
  const char* name;
  u8 mode;
  char window;
  char sibling;  // 0: none
  // Letters are written from the top of the stack downwards. The starting order is "CBA".
  const char* after;  // top first
};

class StackModes : public Tree, public ::testing::WithParamInterface<StackCase> {};

// A (bottom) overlaps B; C (top) stands apart.
TEST_P(StackModes, DecidedFromOverlapsAsTheProtocolSays) {
  ProxyWindow* a = mapped(root, 0, 0, 100, 100);
  ProxyWindow* b = mapped(root, 50, 50, 100, 100);
  ProxyWindow* c = mapped(root, 300, 200, 50, 50);
  std::vector<ProxyWindow*> names{a, b, c};
  auto byName = [&](char n) { return n ? names[n - 'A'] : nullptr; };
  const StackCase& t = GetParam();
  u16 mask = CWStackMode;
  std::vector<u32> values;
  if (t.sibling) {
    mask |= CWSibling;
    values.push_back(byName(t.sibling)->id);
  }
  values.push_back(t.mode);
  ASSERT_EQ(configure(byName(t.window), mask, values), 0);
  std::string order;
  // Each window is mapped to its letter. A counts as 0, B as 1 and C as 2, so a stack of C, B, A
  // reads "CBA".
  for (ProxyWindow* w = root->topChild; w; w = w->nextLower) order += char('A' + (w == b) + 2 * (w == c));
  EXPECT_EQ(order, t.after);
  EXPECT_TRUE(oracleFaults(root).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StackModes,
    ::testing::Values(StackCase{"AboveToTop", kStackAbove, 'A', 0, "ACB"},
                      StackCase{"AboveSibling", kStackAbove, 'A', 'B', "CAB"},
                      StackCase{"BelowToBottom", kStackBelow, 'C', 0, "BAC"},
                      StackCase{"BelowSibling", kStackBelow, 'C', 'B', "BCA"},
                      StackCase{"TopIfCovered", kStackTopIf, 'A', 0, "ACB"},
                      StackCase{"TopIfUncovered", kStackTopIf, 'C', 0, "CBA"},
                      StackCase{"TopIfSiblingApart", kStackTopIf, 'A', 'C', "CBA"},
                      StackCase{"TopIfSiblingBelow", kStackTopIf, 'B', 'A', "CBA"},
                      StackCase{"BottomIfCovering", kStackBottomIf, 'B', 0, "CAB"},
                      StackCase{"BottomIfSiblingAbove", kStackBottomIf, 'A', 'B', "CBA"},
                      StackCase{"OppositeCovered", kStackOpposite, 'A', 'B', "ACB"},
                      StackCase{"OppositeCovering", kStackOpposite, 'B', 'A', "CAB"},
                      StackCase{"OppositeApart", kStackOpposite, 'C', 0, "CBA"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tree, ABorderOnlyChangeKeepsTheOuterCornerAndAMoveKeepsTheSize) {
  // The window is created at 10,20 with border 2, which puts the inside origin at 12,22.
  ProxyWindow* window = mapped(root, 10, 20, 50, 40, 2);
  ASSERT_EQ(window->x, 12);
  // With border 5, the outer corner stays at 10, so the inside moves to 15.
  EXPECT_EQ(configure(window, CWBorderWidth, {5}), 0);
  EXPECT_EQ(window->x, 15) << "the outer corner stays, the inside moves";
  EXPECT_EQ(window->borderWidth, 5);
  // X and Y set the outer corner, so with border 5 the inside origin becomes 105,115.
  EXPECT_EQ(configure(window, CWX | CWY, {100, 110}), 0);
  EXPECT_EQ(window->x, 105);
  EXPECT_EQ(window->y, 115);
  EXPECT_EQ(window->width, 50);
  EXPECT_TRUE(oracleFaults(root).empty());
}

TEST_F(Tree, ResizingMovesChildrenByTheirGravityAndUnmapsUnmapGravityOnes) {
  ProxyWindow* parent = mapped(root, 0, 0, 100, 100);
  struct Child {
    u8 gravity;
    i32 x, y;  // the inside origin afterwards, absolute
  } children[] = {{kGravityNorthWest, 10, 10}, {kGravityCenter, 30, 20}, {kGravitySouthEast, 50, 30},
                  {kGravityStatic, 10, 10}, {kGravityUnmap, 10, 10}};
  std::vector<ProxyWindow*> made;
  for (const Child& c : children) {
    ProxyWindow* child = mapped(parent, 10, 10, 5, 5);
    child->windowGravity = c.gravity;
    made.push_back(child);
  }
  EXPECT_EQ(configure(parent, CWWidth | CWHeight, {140, 120}), 0);
  for (size_t k = 0; k < made.size(); k++) {
    EXPECT_EQ(made[k]->x, children[k].x) << "gravity " << int(children[k].gravity);
    EXPECT_EQ(made[k]->y, children[k].y) << "gravity " << int(children[k].gravity);
  }
  // An Unmap-gravity child keeps its position but is unmapped, so its state becomes unknown.
  EXPECT_FALSE(made.back()->mapped);
  EXPECT_EQ(made.back()->visibility, kVisibilityUnknown);
  EXPECT_TRUE(oracleFaults(root).empty());
}

// --- Circulate ----------------------------------------------------------------------------

TEST_F(Tree, CirculateRaisesTheLowestCoveredAndLowersTheHighestCovering) {
  ProxyWindow* apart = mapped(root, 300, 0, 20, 20);
  ProxyWindow* low = mapped(root, 0, 0, 50, 50);
  ProxyWindow* high = mapped(root, 10, 10, 50, 50);
  // Direction 0 raises the lowest window that another window covers. apart overlaps nothing, so
  // low is raised and returned.
  EXPECT_EQ(circulateWindowRecord(root, 0, &client.record), low);
  EXPECT_EQ(root->topChild, low);
  EXPECT_EQ(low->visibility, kVisibilityUnobscured);
  EXPECT_EQ(high->visibility, kVisibilityPartiallyObscured);
  // Direction 1 lowers the highest window that covers another. low is now on top over high, so it
  // goes to the bottom.
  EXPECT_EQ(circulateWindowRecord(root, 1, &client.record), low);
  EXPECT_EQ(root->bottomChild, low);
  unmapWindowRecord(high, 0);
  // With high unmapped, low and apart do not overlap, so the result is null and the order is
  // unchanged.
  EXPECT_EQ(circulateWindowRecord(root, 0, &client.record), nullptr) << "nothing overlaps: nothing moves";
  EXPECT_EQ(root->bottomChild, low);
  EXPECT_EQ(apart->visibility, kVisibilityUnobscured);
  EXPECT_TRUE(oracleFaults(root).empty());
}

// --- Reparenting and the save-set ------------------------------------------------------------

TEST_F(Tree, ReparentingRefusesCyclesAndRemapsAMappedWindow) {
  ProxyWindow* frame = mapped(root, 100, 100, 200, 150);
  ProxyWindow* window = mapped(root, 10, 10, 50, 50, 1);
  ProxyWindow* inner = mapped(window, 0, 0, 5, 5);
  // The refusals cover a new parent inside the window's own subtree, the window itself, moving the
  // root, and an InputOnly parent.
  EXPECT_EQ(reparentWindowRecord(window, inner, 0, 0, &client.record), BadMatch);
  EXPECT_EQ(reparentWindowRecord(window, window, 0, 0, &client.record), BadMatch);
  EXPECT_EQ(reparentWindowRecord(root, frame, 0, 0, &client.record), BadMatch);
  ProxyWindow* glass = make(root, 0, 0, 5, 5, 0, kInputOnly);
  EXPECT_EQ(reparentWindowRecord(window, glass, 0, 0, &client.record), BadMatch);
  client.take();
  EXPECT_EQ(reparentWindowRecord(window, frame, 5, 20, &client.record), 0);
  EXPECT_EQ(frame->topChild, window);
  // The frame's inside starts at 100. The offset of 5 plus the window's border of 1 puts the
  // window's inside at 106, and inner, at 0,0 within it, moves along to the same x.
  EXPECT_EQ(window->x, 100 + 5 + 1);
  EXPECT_EQ(inner->x, 106);
  EXPECT_TRUE(window->viewable);
  EXPECT_EQ(window->attributes->parentId, frame->id);
  EXPECT_EQ(frame->visibility, kVisibilityUnobscured);
  EXPECT_TRUE(oracleFaults(root).empty());
}

TEST_F(Tree, ALeavingClientsSaveSetGoesToTheNearestForeignAncestorInPlace) {
  EventClient manager(2);
  currentClient = &manager.record;
  // These windows are created directly rather than through make(), so client 2 owns them and they
  // select no visibility events.
  ProxyWindow* frame = createProxyWindow(manager.id(1), root, 200, 100, 300, 200, 0, kInputOutput, 0);
  ASSERT_EQ(addResource(frame->id, RT_WINDOW, frame), 1);
  initWindowAttributes(frame);
  ProxyWindow* inset = createProxyWindow(manager.id(2), frame, 10, 20, 250, 150, 0, kInputOutput, 0);
  ASSERT_EQ(addResource(inset->id, RT_WINDOW, inset), 1);
  initWindowAttributes(inset);
  mapWindowRecord(frame, &manager.record);
  mapWindowRecord(inset, &manager.record);
  currentClient = &client.record;
  ProxyWindow* window = mapped(root, 0, 0, 80, 60, 2);
  // The reparent is requested by client 2, the client that owns the new parent.
  ASSERT_EQ(reparentWindowRecord(window, inset, 5, 5, &manager.record), 0);
  i16 x = window->x, y = window->y;
  ASSERT_EQ(changeSaveSet(&manager.record, window, kSaveSetInsert), 0);
  // Inserting the same window again does not add a second entry.
  ASSERT_EQ(changeSaveSet(&manager.record, window, kSaveSetInsert), 0);
  EXPECT_EQ(manager.record.saveSetCount, 1);
  ProxyWindow* hidden = make(root, 0, 0, 10, 10);  // already under a foreign parent, and unmapped
  ASSERT_EQ(changeSaveSet(&manager.record, hidden, kSaveSetInsert), 0);
  // The window is still mapped under the unmapped frame, so it is not viewable before the save-set
  // is processed.
  unmapWindowRecord(frame, 0);
  // The window is moved to the nearest ancestor that client 2 does not own, which here is the
  // root. Its absolute position is kept, and every save-set window is then mapped.
  processSaveSet(&manager.record);
  EXPECT_TRUE(hidden->viewable) << "every save-set window is mapped";
  EXPECT_EQ(window->parent, root);
  EXPECT_EQ(window->x, x);
  EXPECT_EQ(window->y, y);
  EXPECT_TRUE(window->viewable) << "mapped again under the root";
  EXPECT_EQ(manager.record.saveSet, nullptr);
  currentClient = nullptr;
  // currentClient is cleared before client 2's resources are freed. The check afterwards shows
  // that the tree is still consistent without client 2's windows.
  freeClientResources(2);
  EXPECT_TRUE(oracleFaults(root).empty());
}

// --- Event selections and attribute blocks -------------------------------------------------------

TEST_F(Tree, ALeavingClientsSelectionsGoFromEveryWindow) {
  EventClient manager(2);
  currentClient = &manager.record;
  ASSERT_TRUE(setWindowEventMask(root, kSubstructureRedirectMask | KeyPressMask));
  currentClient = &client.record;
  // SubstructureRedirect on the same window is refused to a second client while one holds it.
  EXPECT_FALSE(setWindowEventMask(root, kSubstructureRedirectMask)) << "one redirecting client at a time";
  ProxyWindow* window = mapped(root, 0, 0, 10, 10);
  currentClient = &manager.record;
  setWindowEventMask(window, KeyPressMask | kVisibilityChangeMask);
  // The mask read back is the current client's, here client 2.
  EXPECT_EQ(eventMaskOfWindowForClient(window->id), u32(KeyPressMask | kVisibilityChangeMask))
      << "confirmed at once without a server to ask";
  currentClient = &client.record;
  removeClientEventSelections(&manager.record);
  EXPECT_EQ(findEventSelection(root, &manager.record), nullptr);
  EXPECT_EQ(findEventSelection(window, &manager.record), nullptr);
  for (ConfirmedSelection* c = root->attributes->confirmed; c; c = c->next) EXPECT_NE(c->client, &manager.record);
  EXPECT_TRUE(setWindowEventMask(root, kSubstructureRedirectMask)) << "the next window manager is let in";
  unmapWindowRecord(window, 0);
  // Remapping after the removal has to reach client 2 with nothing.
  mapWindowRecord(window, &client.record);
  EXPECT_TRUE(manager.take().empty()) << "nothing for the client that left";
}

TEST_F(Tree, ADestroyedWindowsBlockStaysSevenSeconds) {
  // The clock is static, so the lambda needs no capture. Each ordersRun(0) call after the clock
  // moves lets due orders run.
  static u64 now = 1000;
  ordersSetClock([] { return now; });
  ordersRun(0);
  ProxyWindow* window = mapped(root, 3, 4, 10, 20, 1);
  u32 id = window->id;
  freeResourceById(id, RT_NONE);
  EXPECT_EQ(lookupWindow(id), nullptr);
  i32 x = 0, y = 0;
  // The origin of the window that was destroyed at 3,4 with border 1 is still answered from the
  // kept block, as 4,5.
  ASSERT_TRUE(getWindowOrigin(id, &x, &y));
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 5);
  // A second one destroyed three seconds later keeps its own seven.
  now += 3000;
  ordersRun(0);
  u32 later = mapped(root, 30, 4, 10, 20, 1)->id;
  freeResourceById(later, RT_NONE);
  // At 7999 the first block is 6999 old and is still kept.
  now += 3999;
  ordersRun(0);
  EXPECT_NE(findWindowAttributes(id), nullptr);
  // At 8001 the first block is 7001 old and is gone, while the second is 4001 old and stays until
  // 11001.
  now += 2;
  ordersRun(0);
  EXPECT_EQ(findWindowAttributes(id), nullptr);
  EXPECT_NE(findWindowAttributes(later), nullptr);
  now += 3000;
  ordersRun(0);
  EXPECT_EQ(findWindowAttributes(later), nullptr);
  // The real clock is restored so that later tests do not read the static value.
  ordersSetClock(nullptr);
}

TEST_F(Tree, BackgroundsResolveThroughParentRelativeAndBordersCopyFromParent) {
  ProxyWindow* parent = mapped(root, 10, 10, 100, 100);
  setWindowBackgroundPixel(parent, 0x1234);
  ProxyWindow* child = mapped(parent, 5, 6, 20, 20, 2);
  ASSERT_TRUE(setWindowBackgroundPixmap(child, ParentRelative));
  u32 pixmap = 9, pixel = 0;
  i32 dx = 0, dy = 0;
  // A ParentRelative background resolves to the parent's pixel. The offsets returned are 5 and 6,
  // the position the child was created at.
  EXPECT_EQ(resolveBackgroundPixmap(child, nullptr, &pixmap, &dx, &dy, &pixel), 0);
  EXPECT_EQ(pixel, 0x1234u);
  EXPECT_EQ(dx, 5);
  EXPECT_EQ(dy, 6);
  // A failed set keeps the earlier ParentRelative kind.
  EXPECT_FALSE(setWindowBackgroundPixmap(child, 0x777)) << "an unknown pixmap is only logged";
  EXPECT_EQ(child->backgroundKind, kBackgroundParentRelative);
  ASSERT_TRUE(setWindowBackgroundPixmap(root, ParentRelative));
  EXPECT_EQ(root->backgroundKind, kBackgroundPixmap) << "a root has no parent to show";
  root->borderPixel = 99;
  // A root border that copies from its parent takes the screen's black pixel, 7, which SetUp set,
  // and replaces 99.
  ASSERT_TRUE(setWindowBorderPixmap(root, CopyFromParent));
  EXPECT_EQ(root->borderPixel, 7u) << "the screen's black pixel";
  setWindowBorderPixel(parent, 55);
  ASSERT_TRUE(setWindowBorderPixmap(child, CopyFromParent));
  EXPECT_EQ(child->borderPixel, 55u);
}

TEST_F(Tree, FreeingEveryResourceLeavesNoRootBehindAndWalksStaySafe) {
  EventClient other(2);
  ProxyWindow* window = mapped(root, 0, 0, 10, 10);
  currentClient = &other.record;
  setWindowEventMask(window, kVisibilityChangeMask);
  currentClient = nullptr;
  // The reset frees the root record as well, and the calls below must cope with a screen that has
  // no root.
  freeAllClientResources();  // a reset
  EXPECT_EQ(screen.rootWindow, nullptr);
  removeClientEventSelections(&other.record);  // a client that leaves afterwards
  refreshScreenWindowTree(&screen);
  // Without a root, the point query answers null.
  EXPECT_EQ(windowAtMetaPoint(&screen, 5, 5), nullptr);
}

TEST_F(Tree, PointQueriesFindTheDeepestShownWindow) {
  ProxyWindow* window = mapped(root, 10, 10, 100, 100);
  ProxyWindow* child = mapped(window, 10, 10, 20, 20);
  ProxyWindow* glass = mapped(window, 0, 0, 100, 100);
  // The window is changed after mapping, so it keeps its regions but is skipped as not shown.
  glass->windowClass = kInputOnly;  // not shown: points go through it
  glass->shown = 0;
  // The window's inside spans 10 to 110 and the child spans 20 to 40. A point at 25,25 therefore
  // reaches the child, 15,15 stops at the window, and 200,200 hits only the root.
  EXPECT_EQ(windowAtPoint(root, 25, 25), child);
  EXPECT_EQ(windowAtPoint(root, 15, 15), window);
  EXPECT_EQ(windowAtPoint(root, 200, 200), root);
  // No child of the root covers 9,9, because window starts at 10.
  EXPECT_EQ(childAtPoint(root, 9, 9), nullptr);
  // The preorder walk goes from the top child down and is bounded by the window it was given.
  // glass was mapped last and comes first, then child, and after that the walk ends with null.
  EXPECT_EQ(nextWindowPreorder(window, window), glass);
  EXPECT_EQ(nextWindowPreorder(glass, window), child);
  EXPECT_EQ(nextWindowPreorder(child, window), nullptr);
}

}  // namespace
}  // namespace palvon
