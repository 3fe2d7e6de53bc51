// Heads shown in a window, under a window manager played by a small Xlib
// program: the window's properties for the window manager, iconifying, a
// window manager that never maps the window, and the protocol helpers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "Proxy/heads/headwindow.h"
#include "Proxy/heads/screen.h"
#include "Proxy/servers/failsafe.h"
#include "support/inproc/headsrig.h"
#include "support/clients/xprogram.h"
#include "support/servers/xvfb.h"

namespace palvon {
namespace {

using test::HeadsRig;

// The one screen every head test's rig runs: 800 by 600, which holds the 300 by 200 window placed
// at 10, 20.
const std::vector<std::string> kScreen = {"-screen", "0", "800x600x24"};

// A window manager in a child process: it redirects the root's
// substructure, maps what asks to be mapped (unless told not to), and
// reports every WM_CHANGE_STATE it gets as "state <n>" lines on a pipe.
class TestWindowManager {
 public:
  // Forks the manager and waits up to 5 seconds for its "ready" line; if the pipe can't be made,
  // or no line comes, ready() stays false.
  TestWindowManager(const std::string& display, bool mapWindows) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    // The child keeps only the write end and ends with _exit, so the parent's static destructors
    // and atexit handlers never run in it.
    if (pid_ == 0) {
      close(fds[0]);
      run(display, mapWindows, fds[1]);
      _exit(0);
    }
    // Closing the parent's copy of the write end lets read return end of file once the child dies,
    // so readLine stops early instead of polling until its deadline.
    close(fds[1]);
    fd_ = fds[0];
    // The rig must not map anything before this: until the redirect is selected, a map goes
    // straight through and the manager never sees a MapRequest.
    ready_ = readLine(5000) == "ready";
  }
  ~TestWindowManager() {
    // run loops forever, so the child only ends when it is signalled.
    if (pid_ > 0) test::stopProcess(pid_, SIGTERM, 3000);
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return ready_; }
  // The next line, "" when none comes in time.
  std::string readLine(int timeoutMs) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(fd_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

 private:
  // Runs in the child; a failed write ends the child with status 1.
  static void say(int fd, const std::string& text) {
    std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) < 0) _exit(1);
  }
  static void run(const std::string& name, bool mapWindows, int fd) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) _exit(1);
    Window root = DefaultRootWindow(d);
    Atom changeState = XInternAtom(d, "WM_CHANGE_STATE", False);
    XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
    // XSync makes the server take the redirect selection before the parent is told "ready".
    XSync(d, False);
    say(fd, "ready");
    for (;;) {
      XEvent event;
      XNextEvent(d, &event);
      // With mapWindows false, MapRequests are dropped, so a redirected window stays unmapped for
      // good.
      if (event.type == MapRequest && mapWindows) XMapWindow(d, event.xmaprequest.window);
      if (event.type == ConfigureRequest) {
        XWindowChanges changes{};
        changes.x = event.xconfigurerequest.x, changes.y = event.xconfigurerequest.y;
        changes.width = event.xconfigurerequest.width, changes.height = event.xconfigurerequest.height;
        // The mask & 0xf keeps CWX, CWY, CWWidth and CWHeight, bits 0 to 3, which are the only
        // fields copied into changes. Border, sibling and stacking requests are dropped.
        XConfigureWindow(d, event.xconfigurerequest.window, unsigned(event.xconfigurerequest.value_mask) & 0xf,
                         &changes);
      }
      // For WM_CHANGE_STATE, data.l[0] holds the state the client asks for, so an iconify request
      // prints "state 3" (IconicState).
      if (event.type == ClientMessage && event.xclient.message_type == changeState)
        say(fd, "state " + std::to_string(event.xclient.data.l[0]));
      XFlush(d);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool ready_ = false;
};

// Runs xprop against the given display and returns its standard output, the window's properties as
// text for the tests to search.
std::string xprop(const std::string& display, Window window) {
  return test::runProgram({"xprop", "-id", std::to_string(window)}, display).out;
}

TEST(InWindowHead, TellsTheWindowManagerWhatItIs) {
  HeadsRig rig({kScreen});
  ASSERT_TRUE(rig.ok());
  TestWindowManager manager(rig.display(0), true);
  ASSERT_TRUE(manager.ready());
  ASSERT_EQ(rig.configure("options InWindow\nwindow @0.0 displayX 10 displayY 20 displayWidth 300 "
                          "displayHeight 200\n"),
            "");
  ASSERT_EQ(rig.start(), "");
  Head* head = rig.head(0, 0);
  ASSERT_NE(head->window, 0u);
  std::string props = xprop(rig.display(0), head->window);
  std::string name = head->name;
  // Each find matches xprop's exact wording. The title carries the "Palvon: " prefix, the icon
  // name is bare, and the user-specified position and size come from displayX, displayY,
  // displayWidth and displayHeight.
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Palvon: " + name + "\""), std::string::npos) << props;
  EXPECT_NE(props.find("WM_ICON_NAME(STRING) = \"" + name + "\""), std::string::npos) << props;
  EXPECT_NE(props.find("\"PALVON\""), std::string::npos) << props;
  EXPECT_NE(props.find("WM_PROTOCOLS(ATOM): protocols  WM_DELETE_WINDOW"), std::string::npos) << props;
  EXPECT_NE(props.find("bitmap id # to use for icon:"), std::string::npos) << props;
  EXPECT_NE(props.find("user specified location: 10, 20"), std::string::npos) << props;
  EXPECT_NE(props.find("user specified size: 300 by 200"), std::string::npos) << props;
}

TEST(InWindowHead, AnIconifiedHeadAsksTheWindowManager) {
  HeadsRig rig({kScreen});
  ASSERT_TRUE(rig.ok());
  TestWindowManager manager(rig.display(0), true);
  ASSERT_TRUE(manager.ready());
  ASSERT_EQ(rig.configure("options InWindow\nwindow @0.0 tags iconify\n"), "");
  ASSERT_EQ(rig.start(), "");
  // Passes only if a WM_CHANGE_STATE asking for IconicState reaches the manager within 5 seconds.
  EXPECT_EQ(manager.readLine(5000), "state " + std::to_string(IconicState));
}

TEST(InWindowHead, AWindowNeverMappedFailsAfterTheTimeOut) {
  HeadsRig rig({kScreen});
  ASSERT_TRUE(rig.ok());
  TestWindowManager manager(rig.display(0), false);
  ASSERT_TRUE(manager.ready());
  // failsafeTimeout 1 shows up as 1000 ms in the error. The 900 to 5000 ms bounds check that start
  // waited about that long without letting the test hang.
  ASSERT_EQ(rig.configure("options InWindow Failsafe\nwindow @0.0 failsafeTimeout 1\n"), "");
  auto started = std::chrono::steady_clock::now();
  std::string error = rig.start();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(error, "Window of " + std::string(rig.head(0, 0)->name) + " not mapped within 1000 ms");
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
}

// --- Protocol helpers -------------------------------------------------------------------

class WindowManagerProtocol : public testing::Test {
 protected:
  // Each test gets its own server and window. xfsAttach comes after the open, and TearDown runs
  // xfsForget before XCloseDisplay, in the reverse order.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    xfsInstall();
    display_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(display_, nullptr);
    xfsAttach(display_);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
  }
  void TearDown() override {
    // A failed assertion in SetUp can leave display_ null, and then there is nothing to close.
    if (!display_) return;
    xfsForget(display_);
    XCloseDisplay(display_);
  }
  test::Xvfb server_{{"-screen", "0", "320x240x24"}};
  Display* display_ = nullptr;
  Window window_ = 0;
};

// Only a sent, 32-bit WM_PROTOCOLS message naming WM_DELETE_WINDOW yields its window. Clearing
// send_event, or using format 8, gives 0.
TEST_F(WindowManagerProtocol, OnlyAnotherClientsDeleteMessageCloses) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display_;
  event.xclient.window = window_;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.send_event = True;
  EXPECT_EQ(isWMDeleteMessage(&event), window_);
  event.xclient.send_event = False;
  EXPECT_EQ(isWMDeleteMessage(&event), 0u);
  event.xclient.send_event = True;
  event.xclient.format = 8;
  EXPECT_EQ(isWMDeleteMessage(&event), 0u);
}

// A count of 0 must delete the property, not store an empty list, so xprop no longer lists it at
// all.
TEST_F(WindowManagerProtocol, AnEmptyColormapListRemovesTheProperty) {
  Window list[2] = {window_, DefaultRootWindow(display_)};
  setWMColormapWindows(display_, window_, list, 2);
  XSync(display_, False);
  // xprop is a separate client, so XSync has to push the change to the server first.
  EXPECT_NE(xprop(server_.display(), window_).find("WM_COLORMAP_WINDOWS(WINDOW)"), std::string::npos);
  setWMColormapWindows(display_, window_, list, 0);
  XSync(display_, False);
  EXPECT_EQ(xprop(server_.display(), window_).find("WM_COLORMAP_WINDOWS"), std::string::npos);
}

// frame is a direct child of the root, so both inner, two levels down, and frame itself resolve to
// frame. inner is never mapped, so it reads as unmapped.
TEST_F(WindowManagerProtocol, TheFrameIsTheAncestorBelowTheRoot) {
  Window frame = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 50, 0, 0, 0);
  Window middle = XCreateSimpleWindow(display_, frame, 0, 0, 40, 40, 0, 0, 0);
  Window inner = XCreateSimpleWindow(display_, middle, 0, 0, 30, 30, 0, 0, 0);
  EXPECT_EQ(findFrameWindow(display_, inner), frame);
  EXPECT_EQ(findFrameWindow(display_, frame), frame);
  EXPECT_TRUE(isWindowUnmapped(display_, inner));
}

// --- The head's cursor ------------------------------------------------------------------

struct CursorRow {
  double zoom;
  u32 rotation;
  HeadCursorShape shape;
};

class CursorShapes : public testing::TestWithParam<CursorRow> {};

// headCursorShape is worked out from zoom and rotation alone, on an otherwise zeroed Head.
TEST_P(CursorShapes, GrowWithThePointerZoomAndTurnTheHotSpot) {
  Head head{};
  head.zoomX = head.zoomY = GetParam().zoom;
  head.rotation = GetParam().rotation;
  HeadCursorShape shape = headCursorShape(&head);
  EXPECT_EQ(shape.width, GetParam().shape.width);
  EXPECT_EQ(shape.height, GetParam().shape.height);
  EXPECT_EQ(shape.hotX, GetParam().shape.hotX);
  EXPECT_EQ(shape.hotY, GetParam().shape.hotY);
}

// The base shape is 16 by 16 with its hot spot at (7, 9). Zoom 2 doubles both, giving 32 by 32 and
// (14, 18). A quarter turn maps (x, y) to (y, 15 - x), giving (9, 8). Two turns give (15 - x, 15 -
// y) = (8, 6), and three give (15 - y, x) = (6, 7).
INSTANTIATE_TEST_SUITE_P(Rows, CursorShapes,
                         testing::Values(CursorRow{1.0, 0, {16, 16, 7, 9}}, CursorRow{2.0, 0, {32, 32, 14, 18}},
                                         CursorRow{1.0, 1, {16, 16, 9, 8}}, CursorRow{1.0, 2, {16, 16, 8, 6}},
                                         CursorRow{1.0, 3, {16, 16, 6, 7}}));

}  // namespace
}  // namespace palvon
