// Server-display helpers against real servers: the MIT-SHM probe, colour
// cells, the lock selection, atom lists, property copies and segments, and
// the questions an opening asks together.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xatom.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Proxy/heads/open.h"
#include "Proxy/servers/asks.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
#include "Proxy/servers/raw.h"
#include "Proxy/servers/roundtrips.h"
#include "base/orders.h"
#include "support/peers/extrelay.h"
#include "support/servers/xvfb.h"
#include "xsupport/xtarget.h"

namespace palvon {
namespace {

// Servers opened through open() are registered in serverDisplayList, and TearDown frees them after
// each test.
class ServerDisplayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (serverDisplayList) freeServerDisplay(serverDisplayList);
    // The loop's pending orders are freed after the displays, so none is left for the next test.
    ordersFreeAll();
  }
  Display* open(const test::Xvfb& server) {
    ServerDisplay* record = nullptr;
    const char* error = openServerDisplay(server.display().c_str(), 5000, &record);
    EXPECT_EQ(error, nullptr) << error;
    // A failed open gives null here, and the callers' ASSERT_NE then stops the test.
    return record ? record->display : nullptr;
  }
};

// --- MIT-SHM ---------------------------------------------------------------------

struct ShmRow {
  const char* name;
  std::vector<std::string> arguments;
  const char* reason;  // null: usable
};

// "-extension MIT-SHM" starts the second server with that extension turned off. The probe must
// then report the reason shown.
const ShmRow kShmRows[] = {
    {"Present", {"-screen", "0", "320x200x24"}, nullptr},
    {"Absent", {"-screen", "0", "320x200x24", "-extension", "MIT-SHM"}, "No MIT-SHM extension"},
};

class ShmProbeTest : public ServerDisplayTest, public ::testing::WithParamInterface<ShmRow> {};

TEST_P(ShmProbeTest, TellsWhetherSharedMemoryWorks) {
  test::Xvfb server(GetParam().arguments);
  ASSERT_TRUE(server.ok()) << server.error();
  Display* display = open(server);
  ASSERT_NE(display, nullptr);
  // Null means shared memory is usable. Otherwise the result is the text of the reason.
  const char* reason = probeMitShm(display);
  if (GetParam().reason) {
    ASSERT_NE(reason, nullptr);
    EXPECT_STREQ(reason, GetParam().reason);
  } else {
    EXPECT_EQ(reason, nullptr) << reason;
  }
  // After the probe the connection still answers a round trip, so whatever the probe tried did not
  // break it.
  EXPECT_NE(XfsSync(display, False), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ShmProbeTest, ::testing::ValuesIn(kShmRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShmSegment, IsOwnerOnly) {
  ShmSegment* segment = createShmSegment(4096, false);
  ASSERT_NE(segment, nullptr);
  shmid_ds info = {};
  ASSERT_EQ(shmctl(segment->segmentId, IPC_STAT, &info), 0);
  // The mask 07777 keeps only the permission bits. 0600 means that only the owner may read or
  // write the segment.
  EXPECT_EQ(info.shm_perm.mode & 07777, 0600u);
  // Writing the last byte, at 4095 of 4096, shows that the whole requested size is attached.
  segment->address[4095] = 1;
  destroyShmSegment(segment);
}

// --- Colour cells ----------------------------------------------------------------

struct CellRow {
  // This many cells are allocated before the call, so they are not free for it.
  u32 taken;     // cells allocated before
  u32 expected;  // cells allocAllColorCells then finds
};

class ColorCellTest : public ServerDisplayTest, public ::testing::WithParamInterface<CellRow> {};

TEST_P(ColorCellTest, TakesEveryFreeCell) {
  // A depth of 8 makes the default visual PseudoColor. That is checked below, because only such a
  // visual has cells to allocate.
  test::Xvfb server({"-screen", "0", "320x200x8"});
  ASSERT_TRUE(server.ok()) << server.error();
  Display* display = open(server);
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(DefaultVisual(display, 0)->c_class, PseudoColor);
  Colormap colormap = XfsCreateColormap(display, DefaultRootWindow(display), DefaultVisual(display, 0), AllocNone);
  // One extra element keeps data() valid when no cells are taken.
  std::vector<unsigned long> before(GetParam().taken + 1);
  if (GetParam().taken) {
    ASSERT_NE(XAllocColorCells(display, colormap, False, nullptr, 0, before.data(), GetParam().taken), 0);
  }
  unsigned long* pixels = nullptr;
  // Starting at 99 shows that the call overwrites the count even when it finds nothing.
  u32 count = 99;
  EXPECT_EQ(allocAllColorCells(display, colormap, &pixels, &count), nullptr);
  EXPECT_EQ(count, GetParam().expected);
  // The prior cells are merged into the set of returned pixels. A set size equal to taken plus
  // expected (56 + 200 = 256 in the second row) proves that no returned pixel repeats or overlaps
  // a taken one.
  std::set<unsigned long> distinct(pixels, pixels + count);
  for (u32 i = 0; i < GetParam().taken; i++) distinct.insert(before[i]);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(GetParam().taken + GetParam().expected));
  // The array is null exactly when no cell was free.
  EXPECT_EQ(pixels == nullptr, GetParam().expected == 0);
  free(pixels);
}

// Each row's two numbers sum to 256: the free cells are found whether none, some or all are taken.
INSTANTIATE_TEST_SUITE_P(Colormaps, ColorCellTest,
                         ::testing::Values(CellRow{0, 256}, CellRow{56, 200}, CellRow{256, 0}));

// --- Questions asked together ----------------------------------------------------

// The round trips counted so far ("start N ...": this process has no test
// control, so every wait counts there).
unsigned waitsSoFar() {
  unsigned start = 0;
  // Reads the number after "start " in the counts text. If the text does not begin that way, the
  // result stays 0.
  sscanf(roundTripCounts(false), "start %u", &start);
  return start;
}

// A head's opening asks its extensions, atoms and state in one round trip,
// and the extensions' unchanging answers in a second: the library's calls
// and the proxy's own requests then answer as a plain connection's do,
// without another wait; the state for its first reading (the pointer
// mapping until the proxy changes it).
TEST_F(ServerDisplayTest, AHeadsOpeningAnswersItsQuestionsAsThePlainConnection) {
  test::Xvfb server;
  ASSERT_TRUE(server.ok());
  // This is a plain Xlib connection to the same server, used as the reference for every answer
  // below.
  Display* plain = XOpenDisplay(server.display().c_str());
  ASSERT_NE(plain, nullptr);
  // The record is built and connected here but registered only at the end (addServerDisplay), so
  // TearDown frees it then.
  ServerDisplay* record = newServerDisplay(server.display().c_str(), server.display().c_str());
  ASSERT_NE(record, nullptr);
  u32 before = waitsSoFar();
  ASSERT_EQ(openServerConnection(record, 5000, true), nullptr);
  Display* display = record->display;
  EXPECT_EQ(waitsSoFar(), before + 2) << "two round trips for the opening's questions";
  before = waitsSoFar();
  // The list includes names the server may lack. Presence must match, and the codes are compared
  // only when the extension is present.
  for (const char* name : {"RENDER", "XInputExtension", "XTEST", "Generic Event Extension", "XIE"}) {
    int asked[3] = {}, straight[3] = {};
    Bool present = XQueryExtension(display, name, &asked[0], &asked[1], &asked[2]);
    EXPECT_EQ(present, XQueryExtension(plain, name, &straight[0], &straight[1], &straight[2])) << name;
    if (present) {
      EXPECT_EQ(std::vector<int>(asked, asked + 3), std::vector<int>(straight, straight + 3)) << name;
    }
  }
  // With only_if_exists set to True, the atom lookup asks and creates nothing. One name exists on
  // the server and the other does not.
  EXPECT_NE(XInternAtom(display, "_XKB_RULES_NAMES", True), None);
  EXPECT_EQ(XInternAtom(display, "XDCCC_LINEAR_RGB_MATRICES", True), None);
  int interval = 0, timeout = 0, blanking = 0, exposures = 0, plainTimeout = 0;
  // Only the timeout is compared. The other three values are overwritten by the second call.
  XGetScreenSaver(display, &timeout, &interval, &blanking, &exposures);
  XGetScreenSaver(plain, &plainTimeout, &interval, &blanking, &exposures);
  EXPECT_EQ(timeout, plainTimeout);
  int count = 0, plainCount = 0;
  char** path = XGetFontPath(display, &count);
  char** plainPath = XGetFontPath(plain, &plainCount);
  ASSERT_EQ(count, plainCount);
  for (int i = 0; i < count; i++) EXPECT_STREQ(path[i], plainPath[i]);
  XFreeFontPath(path);
  XFreeFontPath(plainPath);
  unsigned char map[32], plainMap[32];
  // The button count is kept for XSetPointerMapping further down.
  int buttons = XGetPointerMapping(display, map, 32);
  EXPECT_EQ(buttons, XGetPointerMapping(plain, plainMap, 32));
  int xtest[4] = {}, plainXtest[4] = {};
  ASSERT_TRUE(XTestQueryExtension(display, &xtest[0], &xtest[1], &xtest[2], &xtest[3]));
  ASSERT_TRUE(XTestQueryExtension(plain, &plainXtest[0], &plainXtest[1], &plainXtest[2], &plainXtest[3]));
  EXPECT_EQ(std::vector<int>(xtest, xtest + 4), std::vector<int>(plainXtest, plainXtest + 4));
  // The proxy's own requests about the extensions: as the server answers.
  auto opcode = [&](const char* name) {
    int major = 0, event = 0, error = 0;
    XQueryExtension(plain, name, &major, &event, &error);
    return u8(major);
  };
  u32 root = u32(DefaultRootWindow(plain));
  std::vector<std::vector<u8>> requests = {
      {opcode("RENDER"), 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0},  // QueryVersion 0.11
      {opcode("RENDER"), 1, 0, 0},                            // QueryPictFormats
      {opcode("SHAPE"), 0, 0, 0},                             // QueryVersion
      {opcode("DOUBLE-BUFFER"), 0, 0, 0, 1, 0, 0, 0},         // GetVersion 1.0
      {opcode("DOUBLE-BUFFER"), 6, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},  // GetVisualInfo of the root
      {opcode("XVideo"), 1, 0, 0, 0, 0, 0, 0},                     // QueryAdaptors of the root
      {opcode("GLX"), 14, 0, 0, 0, 0, 0, 0},                       // GetVisualConfigs of screen 0
  };
  // Puts the root window's id into the window field of GetVisualInfo (offset 8) and of
  // QueryAdaptors (offset 4).
  std::memcpy(&requests[4][8], &root, 4);
  std::memcpy(&requests[5][4], &root, 4);
  for (const std::vector<u8>& request : requests) {
    SCOPED_TRACE(testing::Message() << "extension " << int(request[0]) << ", request " << int(request[1]));
    ASSERT_NE(request[0], 0);
    RawReply kept, straight;
    ASSERT_TRUE(rawAsk(display, request.data(), u32(request.size()), &kept));
    ASSERT_TRUE(rawAsk(plain, request.data(), u32(request.size()), &straight));
    // Bytes 0 to 7 of a reply header hold the sequence number, which differs per connection. Only
    // bytes 8 to 31 and the data after them are compared.
    EXPECT_EQ(std::vector<u8>(kept.header + 8, kept.header + 32), std::vector<u8>(straight.header + 8, straight.header + 32));
    EXPECT_EQ(std::vector<u8>(kept.data, kept.data + kept.size), std::vector<u8>(straight.data, straight.data + straight.size));
    rawReplyFree(&kept);
    rawReplyFree(&straight);
  }
  // The pointer's place on the root (held through the step), the lock
  // selection's owner, the root's property list and XInput's version.
  Window root0 = 0, child = 0, plainRoot = 0, plainChild = 0;
  int place[4] = {}, plainPlace[4] = {};
  unsigned held = 0, plainHeld = 0;
  // Both readings match the server's answer. The count check further down shows that neither one
  // waited.
  for (int reading = 0; reading < 2; reading++) {
    Bool same = XQueryPointer(display, root, &root0, &child, &place[0], &place[1], &place[2], &place[3], &held);
    EXPECT_EQ(same, XQueryPointer(plain, root, &plainRoot, &plainChild, &plainPlace[0], &plainPlace[1],
                                  &plainPlace[2], &plainPlace[3], &plainHeld));
    EXPECT_EQ(root0, plainRoot);
    EXPECT_EQ(child, plainChild);
    EXPECT_EQ(std::vector<int>(place, place + 4), std::vector<int>(plainPlace, plainPlace + 4));
    EXPECT_EQ(held, plainHeld);
  }
  Atom lock = XInternAtom(display, kLockSelectionName, False);
  EXPECT_EQ(XGetSelectionOwner(display, lock), XGetSelectionOwner(plain, lock));
  int listed = 0, plainListed = 0;
  Atom* properties = XListProperties(display, root, &listed);
  Atom* plainProperties = XListProperties(plain, root, &plainListed);
  ASSERT_EQ(listed, plainListed);
  ASSERT_GT(listed, 0);
  std::sort(properties, properties + listed);
  std::sort(plainProperties, plainProperties + plainListed);
  EXPECT_EQ(std::vector<Atom>(properties, properties + listed),
            std::vector<Atom>(plainProperties, plainProperties + plainListed));
  XFree(properties);
  XFree(plainProperties);
  XExtensionVersion* version = XGetExtensionVersion(display, INAME);
  XExtensionVersion* plainVersion = XGetExtensionVersion(plain, INAME);
  ASSERT_TRUE(version && plainVersion && version->present && plainVersion->present);
  EXPECT_EQ(version->major_version, plainVersion->major_version);
  EXPECT_EQ(version->minor_version, plainVersion->minor_version);
  XFree(version);
  XFree(plainVersion);
  // Every call since the last reset of "before" came from answers gathered during the opening.
  EXPECT_EQ(waitsSoFar(), before) << "answered from what the opening asked";
  // The lock's owner and the property list stand for their first reading.
  XGetSelectionOwner(display, lock);
  EXPECT_EQ(waitsSoFar(), before + 1);
  before = waitsSoFar();
  XFree(XListProperties(display, root, &listed));
  EXPECT_EQ(waitsSoFar(), before + 1);
  before = waitsSoFar();
  // A warp by nothing keeps the pointer's place; one that moves it ends it.
  XWarpPointer(display, None, None, 0, 0, 0, 0, 0, 0);
  XQueryPointer(display, root, &root0, &child, &place[0], &place[1], &place[2], &place[3], &held);
  EXPECT_EQ(waitsSoFar(), before);
  // Moving the pointer by one pixel in each direction ends the held place, so the next query waits
  // on the server.
  XWarpPointer(display, None, root, 0, 0, 0, 0, place[0] + 1, place[1] + 1);
  XQueryPointer(display, root, &root0, &child, &place[0], &place[1], &place[2], &place[3], &held);
  EXPECT_EQ(waitsSoFar(), before + 1);
  before = waitsSoFar();
  // The pointer mapping holds through the step; a second reading of the
  // screen saver asks the server: another may have changed it since.
  XGetPointerMapping(display, map, 32);
  EXPECT_EQ(waitsSoFar(), before);
  XGetScreenSaver(display, &timeout, &interval, &blanking, &exposures);
  EXPECT_EQ(waitsSoFar(), before + 1);
  // The proxy's own change ends the mapping's answer.
  XSetPointerMapping(display, map, buttons);
  before = waitsSoFar();
  XGetPointerMapping(display, map, 32);
  EXPECT_EQ(waitsSoFar(), before + 1);
  // Drops whatever the opening left held for the display, and then registers the record so
  // TearDown frees it.
  forgetOpeningState(display, false);
  XCloseDisplay(plain);
  addServerDisplay(record);
}

// --- Lock selection, atoms, time -----------------------------------------------

TEST_F(ServerDisplayTest, TheLockSelectionIsTakenOnceAndReadBack) {
  test::Xvfb server;
  ASSERT_TRUE(server.ok());
  Display* first = open(server);
  Display* second = open(server);
  ASSERT_TRUE(first && second);
  Atom lock = XfsInternAtom(first, "_PALVON_ATOM", False);
  Window mine = XCreateSimpleWindow(first, DefaultRootWindow(first), 0, 0, 1, 1, 0, 0, 0);
  Window theirs = XCreateSimpleWindow(second, DefaultRootWindow(second), 0, 0, 1, 1, 0, 0, 0);
  // Setting the selection returns true for the connection that takes it, and true again when the
  // owner rewrites it.
  EXPECT_TRUE(setSelectionText(first, lock, mine, "5"));
  EXPECT_TRUE(setSelectionText(first, lock, mine, "6"));  // the owner may rewrite
  // A second connection cannot take a selection another window owns.
  EXPECT_FALSE(setSelectionText(second, lock, theirs, "9"));

  Window owner = None;
  char* text = nullptr;
  ASSERT_TRUE(getSelectionText(second, lock, &owner, &text));
  EXPECT_EQ(owner, mine);
  EXPECT_STREQ(text, "6");
  free(text);
  // Releasing the owner and syncing makes the server handle the release before the second
  // connection reads.
  XfsSetSelectionOwner(first, lock, None, CurrentTime);
  XfsSync(first, False);
  // With no owner, reading fails and leaves the text null.
  EXPECT_FALSE(getSelectionText(second, lock, &owner, &text));
  EXPECT_EQ(text, nullptr);
}

TEST_F(ServerDisplayTest, AtomNamesStopAtTheFirstUnnamedAtom) {
  test::Xvfb server;
  ASSERT_TRUE(server.ok());
  Display* display = open(server);
  ASSERT_NE(display, nullptr);
  u32 count = 0;
  // Names are read from atom 1 upward. The list therefore begins with the predefined atoms, and
  // index i holds atom i + 1.
  char** names = listAtomNames(display, &count);
  ASSERT_NE(names, nullptr);
  ASSERT_GE(count, 68u);
  EXPECT_STREQ(names[0], "PRIMARY");
  EXPECT_STREQ(names[XA_WM_TRANSIENT_FOR - 1], "WM_TRANSIENT_FOR");
  // The atom one past the list has no name. The server answers the request with an error, and the
  // trap catches it instead of the default handler.
  XErrorTrap trap(display);
  char* next = XGetAtomName(display, count + 1);
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(trap.result(), 1);
  freeAtomNames(names, count);

  u32 owners = 0;
  Window* list = listSelectionOwners(display, &owners);
  ASSERT_NE(list, nullptr);
  // One owner entry is returned for each listed atom.
  EXPECT_EQ(owners, count);
  free(list);
}

TEST_F(ServerDisplayTest, ServerTimeComesBackAndAdvances) {
  test::Xvfb server;
  ASSERT_TRUE(server.ok());
  Display* display = open(server);
  ASSERT_NE(display, nullptr);
  Time first = getServerTime(display);
  Time second = getServerTime(display);
  // A real timestamp comes back, never the CurrentTime placeholder. A later reading is never
  // earlier.
  EXPECT_NE(first, static_cast<Time>(CurrentTime));
  EXPECT_GE(second, first);
}

// The buffer extensions' helpers agree with the server's own answers (an
// Xvfb has a standard DOUBLE-BUFFER and no Multi-Buffering).
TEST_F(ServerDisplayTest, BufferExtensionsAreFoundAsTheServerOffersThem) {
  test::Xvfb server;
  ASSERT_TRUE(server.ok());
  Display* display = open(server);
  ASSERT_NE(display, nullptr);
  int opcode = 0, event = 0, error = 0;
  // An absent extension leaves 0 as the opcode the helpers must return.
  if (!XQueryExtension(display, "Multi-Buffering", &opcode, &event, &error)) opcode = 0;
  EXPECT_EQ(queryMultiBufferingExtension(display), opcode);
  EXPECT_EQ(displayMbufMajor(display), opcode);
  int major = -1, minor = -1;
  // The helper's result must match the extension's presence, and it reports a major version of at
  // least 1.
  EXPECT_EQ(queryDoubleBufferExtension(display, &major, &minor),
            XQueryExtension(display, "DOUBLE-BUFFER", &opcode, &event, &error) != 0);
  EXPECT_GE(major, 1);
}

// --- A server's odd answers ---------------------------------------------------------

// A server whose Generic Event Extension answers its version question with
// an error (one the X library reports, one it lets pass): its connection
// opens, the extension libraries find their records, and the connection
// closes, twice at what may be the same address, without the extension
// library using its record of the connection after freeing it.
class GenericEventVersionError : public ServerDisplayTest, public ::testing::WithParamInterface<u8> {};

TEST_P(GenericEventVersionError, TheConnectionOpensAndClosesAsAnyOther) {
  test::Xvfb server;
  ASSERT_TRUE(server.ok());
  test::ExtensionRelay relay(server);
  ASSERT_TRUE(relay.ok()) << relay.error();
  // The relay hides the server's own Generic Event Extension and offers a fake one at major code
  // 240.
  constexpr u8 kMajor = 240;
  relay.hideExtension("Generic Event Extension");
  relay.addFakeExtension("Generic Event Extension", kMajor);
  u8 code = GetParam();
  // The fake answers each request with a 32-byte X error. Byte 1 holds the error code, byte 8 the
  // request's minor code and byte 10 its major code.
  relay.setFakeResponder(kMajor, [code](const test::Bytes& request, char) {
    test::Bytes error(32, 0);
    error[1] = code;
    error[8] = request[1];
    error[10] = request[0];
    return error;
  });
  // There are two rounds because the second connection may be given the address of the first one's
  // freed Display.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ServerDisplay* record = nullptr;
    const char* error = openServerDisplay(relay.display().c_str(), 5000, &record);
    ASSERT_EQ(error, nullptr) << error;
    int devices = 0;
    // Listing input devices makes the XInput library look up its record for this connection.
    XDeviceInfo* list = XListInputDevices(record->display, &devices);
    EXPECT_GT(devices, 0);
    XFreeDeviceList(list);
    freeServerDisplay(record);
  }
  // This waits until the relay has logged a request to the fake major code, which shows that the
  // version question really met the error.
  EXPECT_TRUE(relay.waitFor([&] {
    for (const test::ExtensionRelay::LoggedRequest& asked : relay.allExtensionRequests())
      if (asked.major == kMajor) return true;
    return false;
  })) << "the version question was asked";
}

// One row uses each of the two error codes.
INSTANTIATE_TEST_SUITE_P(Codes, GenericEventVersionError, ::testing::Values(u8(BadImplementation), u8(BadAlloc)));

// --- Property copies ----------------------------------------------------------------

TEST_F(ServerDisplayTest, PropertiesCopyBetweenServersAndAnEmptySourceDeletes) {
  test::Xvfb a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  Display* from = open(a);
  Display* to = open(b);
  ASSERT_TRUE(from && to);
  Window source = XCreateSimpleWindow(from, DefaultRootWindow(from), 0, 0, 1, 1, 0, 0, 0);
  Window target = XCreateSimpleWindow(to, DefaultRootWindow(to), 0, 0, 1, 1, 0, 0, 0);
  // The 32-bit data are passed as longs and the 16-bit data as shorts, as Xlib expects for those
  // formats. 0x7fffffff is the largest signed 32-bit value.
  long numbers[3] = {1, -2, 0x7fffffff};
  short halves[2] = {-3, 0x1234};
  XChangeProperty(from, source, XA_WM_CLASS, XA_INTEGER, 16, PropModeReplace,
                  reinterpret_cast<unsigned char*>(halves), 2);
  XChangeProperty(from, source, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("title"), 5);
  XChangeProperty(from, source, XA_CARDINAL, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(numbers), 3);
  // The target starts with a WM_ICON_NAME that the source lacks. Copying it must delete it.
  XChangeProperty(to, target, XA_WM_ICON_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("stale"), 5);
  // Longer than a first read takes.
  std::string big(100000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  XChangeProperty(from, source, XA_WM_COMMAND, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(big.data()), int(big.size()));
  XSync(from, False);

  // The list, every property read together, the long one again.
  unsigned before = waitsSoFar();
  copyAllProperties(from, source, to, target);
  EXPECT_EQ(waitsSoFar(), before + 4);
  // The source has no WM_ICON_NAME, so this copy must remove the stale one on the target.
  copyProperty(from, source, XA_WM_ICON_NAME, to, target, XA_WM_ICON_NAME);

  unsigned char* data = nullptr;
  unsigned long length = 0;
  Atom type = None;
  int format = 0;
  ASSERT_EQ(readWholeProperty(to, target, XA_WM_NAME, &data, &length, &type, &format), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "title");
  free(data);
  ASSERT_EQ(readWholeProperty(to, target, XA_CARDINAL, &data, &length, &type, &format), nullptr);
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(format, 32);
  EXPECT_EQ(type, static_cast<Atom>(XA_INTEGER));
  // Format-32 data come back as longs, so the negative value and the largest signed value keep
  // their sign and size.
  EXPECT_EQ(reinterpret_cast<long*>(data)[1], -2);
  EXPECT_EQ(reinterpret_cast<long*>(data)[2], 0x7fffffff);
  free(data);
  ASSERT_EQ(readWholeProperty(to, target, XA_WM_CLASS, &data, &length, &type, &format), nullptr);
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(format, 16);
  EXPECT_EQ(reinterpret_cast<short*>(data)[0], -3);
  EXPECT_EQ(reinterpret_cast<short*>(data)[1], 0x1234);
  free(data);
  ASSERT_EQ(readWholeProperty(to, target, XA_WM_COMMAND, &data, &length, &type, &format), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), big);
  free(data);
  ASSERT_EQ(readWholeProperty(to, target, XA_WM_ICON_NAME, &data, &length, &type, &format), nullptr);
  // A missing property reads back with type None and no data.
  EXPECT_EQ(type, static_cast<Atom>(None));
  EXPECT_EQ(length, 0u);
  free(data);
}

}  // namespace
}  // namespace palvon
