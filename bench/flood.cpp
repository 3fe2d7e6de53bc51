// What waits behind a busy client: on each display, client C writes copies
// of its whole window onto itself for a while (tests/support/clients/flood.h), M
// makes round trips all along, and at a set time another client acts: it
// does nothing, sets the focus 10 times, warps the pointer over the seam of
// two heads 10 times (on a display of one screen over 2000 wide), to the other
// screen and back 10 times (on one of two screens), or makes a top-level
// window; or C itself fakes a relative motion. Last, client N asks for
// images of its window and reads none until the end while the pointer
// moves (over the seam, or to the other screen and back). Prints for each
// case and display M's longest round trip and its ratio to that of the
// last display before it whose name begins with "bare" (the plain Xvfb of
// the same shape), the acting client's time, whether C (or N) was cut, the
// copies C's socket took in during its flood and their ratio to the plain
// server's, and C's wait for its final sync (N: for its last image). Last,
// on displays of one screen, the window mover (runMover): M's longest move,
// an xterm's start to its window as the action, and C CUT when one of the
// drawing programs ended.
//
// Usage: bench_flood [-f flood-ms] [-a action-at-ms] [-u unread-ms]
//   [-b unread-action-at-ms] [-l limit-ms] [-s WxH] [-c case] NAME=DISPLAY...
// (defaults 8000, 3000, 3000, 1000, 120000, 1000x700; -c runs the named case
// only: nothing, focus, seam, screens, window, fake, unread, mover).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "support/clients/flood.h"

namespace {

using palvon::test::FloodAction;
using palvon::test::FloodOutcome;
using palvon::test::FloodPlan;

struct Target {
  std::string name, display;
  int screens = 0, width = 0;
};

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

// Starts `argv` with DISPLAY set, its output thrown away; 0 on failure.
pid_t spawnOn(const std::string& display, std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid != 0) return pid < 0 ? 0 : pid;
  setenv("DISPLAY", display.c_str(), 1);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0), dup2(null, 1), dup2(null, 2);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// The window mover beside busy drawing: three x11perf programs draw
// without pause (copies of 500x500, images of 500x500 put through the
// request and through shared memory) while client M moves its window
// every 100 ms, over the whole first screen (onto the other head of two
// side by side), each move followed by a round trip; at a third of the
// time an xterm starts. M's longest move, the xterm's time to its first
// window (seen by M on the root), and whether a drawing program ended.
FloodOutcome runMover(const std::string& display, int durationMs) {
  FloodOutcome out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) {
    out.problem = "cannot connect to " + display;
    return out;
  }
  int width = DisplayWidth(d, 0);
  Window root = DefaultRootWindow(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(d, 0);
  Window mover = XCreateWindow(d, root, 100, 600, 200, 150, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &attributes);
  XMapWindow(d, mover);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);
  std::vector<pid_t> drawers;
  for (const char* test : {"-copywinwin500", "-putimage500", "-shmput500"})
    drawers.push_back(spawnOn(display, {"x11perf", "-repeat", "100000", "-time", "1", test}));
  pid_t xterm = 0;
  auto start = Clock::now(), xtermAt = start;
  for (int step = 0; msSince(start) < durationMs; step++) {
    auto moveAt = start + std::chrono::milliseconds(100 * step);
    std::this_thread::sleep_until(moveAt);
    if (!xterm && msSince(start) >= durationMs / 3.0) {
      xterm = spawnOn(display, {"xterm", "-geometry", "80x24+300+100"});
      xtermAt = Clock::now();
    }
    auto before = Clock::now();
    XMoveWindow(d, mover, step % 2 ? width - 300 : 100, 600);
    XSync(d, False);
    out.longestTripMs = std::max(out.longestTripMs, msSince(before));
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == MapNotify && xterm && out.actionMs == 0 && event.xmap.window != mover &&
          !event.xmap.override_redirect)
        out.actionMs = msSince(xtermAt);
    }
  }
  for (pid_t pid : drawers) {
    if (pid && waitpid(pid, nullptr, WNOHANG) != 0) out.cut = true;
    if (pid) kill(pid, SIGTERM);
  }
  if (xterm) kill(xterm, SIGTERM);
  for (pid_t pid : drawers)
    if (pid) waitpid(pid, nullptr, 0);
  if (xterm) waitpid(xterm, nullptr, 0);
  XCloseDisplay(d);
  return out;
}

struct Case {
  const char* name;
  FloodAction action;
  bool unread;
  bool mover = false;
};

// Whether the case has a meaning on the display, and which action the
// unread case takes there.
bool applies(const Case& c, const Target& t, FloodAction* action) {
  *action = c.action;
  if (c.unread) *action = t.screens > 1 ? FloodAction::kOtherScreenAndBack : FloodAction::kWarpOverSeam;
  if (c.action == FloodAction::kWarpOverSeam && !c.unread) return t.screens == 1 && t.width > 2000;
  if (c.action == FloodAction::kOtherScreenAndBack) return t.screens > 1;
  if (c.mover) return t.screens == 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  FloodPlan plan, unread;
  unread.unread = true;
  unread.floodMs = 3000;
  unread.actionAtMs = 1000;
  const char* only = nullptr;
  std::vector<Target> targets;
  for (int i = 1; i < argc; i++) {
    auto number = [&](int* into) { *into = i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (!std::strcmp(argv[i], "-f")) {
      number(&plan.floodMs);
    } else if (!std::strcmp(argv[i], "-a")) {
      number(&plan.actionAtMs);
    } else if (!std::strcmp(argv[i], "-u")) {
      number(&unread.floodMs);
    } else if (!std::strcmp(argv[i], "-b")) {
      number(&unread.actionAtMs);
    } else if (!std::strcmp(argv[i], "-l")) {
      number(&plan.limitMs);
      unread.limitMs = plan.limitMs;
    } else if (!std::strcmp(argv[i], "-s") && i + 1 < argc &&
               std::sscanf(argv[++i], "%dx%d", &plan.width, &plan.height) == 2) {
      unread.width = plan.width, unread.height = plan.height;
    } else if (!std::strcmp(argv[i], "-c") && i + 1 < argc) {
      only = argv[++i];
    } else if (const char* equal = std::strchr(argv[i], '=')) {
      targets.push_back({std::string(argv[i], size_t(equal - argv[i])), equal + 1});
    } else {
      std::fprintf(stderr,
                   "usage: %s [-f flood-ms] [-a action-at-ms] [-u unread-ms] [-b unread-action-at-ms] "
                   "[-l limit-ms] [-s WxH] [-c case] NAME=DISPLAY...\n",
                   argv[0]);
      return 2;
    }
  }
  if (targets.empty() || plan.floodMs <= 0 || unread.floodMs <= 0 || plan.limitMs <= 0) return 2;
  for (Target& t : targets) {
    Display* display = XOpenDisplay(t.display.c_str());
    if (!display) {
      std::printf("%s: cannot connect to %s\n", t.name.c_str(), t.display.c_str());
      return 1;
    }
    t.screens = ScreenCount(display);
    t.width = DisplayWidth(display, 0);
    XCloseDisplay(display);
  }
  std::printf(
      "C: copies of a %dx%d window, %d at a time for %d ms, the action at %d ms; N: %d images unread for "
      "%d ms, the pointer moving at %d ms\n",
      plan.width, plan.height, plan.batch, plan.floodMs, plan.actionAtMs, unread.images, unread.floodMs,
      unread.actionAtMs);
  std::printf("%-8s %-13s %10s %7s %9s %-6s %8s %7s %10s %s\n", "case", "display", "M longest", "x bare", "action", "C",
              "copies", "x bare", "final", "out of sequence");
  const Case cases[] = {
      {"nothing", FloodAction::kNothing, false},       {"focus", FloodAction::kFocus, false},
      {"seam", FloodAction::kWarpOverSeam, false},     {"screens", FloodAction::kOtherScreenAndBack, false},
      {"window", FloodAction::kTopLevelWindow, false}, {"fake", FloodAction::kFakeMotion, false},
      {"unread", FloodAction::kNothing, true},         {"mover", FloodAction::kNothing, false, true}};
  for (const Case& c : cases) {
    if (only && std::strcmp(only, c.name)) continue;
    FloodOutcome bare;
    for (const Target& t : targets) {
      FloodPlan p = c.unread ? unread : plan;
      if (!applies(c, t, &p.action)) continue;
      FloodOutcome out = c.mover ? runMover(t.display, plan.floodMs) : palvon::test::runFlood(t.display, p);
      if (!out.problem.empty()) {
        std::printf("%-8s %-13s %s\n", c.name, t.name.c_str(), out.problem.c_str());
        continue;
      }
      if (t.name.rfind("bare", 0) == 0) bare = out;
      char action[16] = "-", copies[16] = "-", copiesRatio[16] = "-", last[16] = "-";
      if (out.actionMs > 0) std::snprintf(action, sizeof action, "%.0fms%s", out.actionMs, out.actorCut ? "!" : "");
      if (!c.unread && !c.mover)
        std::snprintf(copies, sizeof copies, "%llu", static_cast<unsigned long long>(out.copies));
      if (!c.unread && !c.mover && bare.copies)
        std::snprintf(copiesRatio, sizeof copiesRatio, "%.1f", double(out.copies) / double(bare.copies));
      if (out.finalSyncMs >= 0) std::snprintf(last, sizeof last, "%.0fms", out.finalSyncMs);
      std::printf("%-8s %-13s %8.0fms%s %6.1f %9s %-6s %8s %7s %10s %s\n", c.name, t.name.c_str(), out.longestTripMs,
                  out.otherCut ? "!" : " ", bare.longestTripMs > 0 ? out.longestTripMs / bare.longestTripMs : 0.0,
                  action,
                  out.cut    ? "CUT"
                  : out.late ? "LATE"
                             : "served",
                  copies, copiesRatio, last, out.outOfSequence.empty() ? "-" : out.outOfSequence.c_str());
      std::fflush(stdout);
      // A cut client's requests may still keep the server busy a while.
      if (out.cut || out.late || out.otherCut || out.actorCut) sleep(5);
    }
  }
  return 0;
}
