// X work over a far link: the same named cases against each display given,
// round by round in turn, so that all see the same machine load. The first
// display is the reference (a plain client through the link); for each case
// the program prints every display's time (min, median and max over the
// rounds; x11perf's rate for the x11perf cases), each one's ratio to the
// reference (its median cost over the reference's: above 1 is slower) and
// whether it met the goal: within 1.25 times the reference, or the
// reference plus two of the link's round trips where that is more (-l gives
// the link's delay each way, in ms).
//
//   bench_farlink [-r ROUNDS] [-l EACH_WAY_MS] [-j JOINING_DISPLAY [-x ITS_X]] CASE[:COUNT]... NAME=DISPLAY...
//
// A case without a count runs its default count. bench/farlink.sh starts the
// servers, the delaying relays and the proxies, and gives each delay its
// rows; a new case is a row of kCases below and a row of that script.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/clients/rawclient.h"

extern char** environ;

namespace {

namespace test = palvon::test;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void roundTrip(xcb_connection_t* c) { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// A connection with a mapped window of `width` x `height` at 10,10 and a
// GC on it; made and torn down outside the timed part.
struct Canvas {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0, window = 0;
  xcb_gcontext_t gc = 0;
  uint8_t depth = 0;

  bool open(const std::string& display, uint16_t width, uint16_t height) {
    c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    root = screen->root;
    depth = screen->root_depth;
    window = xcb_generate_id(c);
    uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 10, 10, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    gc = xcb_generate_id(c);
    uint32_t foreground = screen->white_pixel;
    xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND, &foreground);
    roundTrip(c);
    return !xcb_connection_has_error(c);
  }
  ~Canvas() {
    if (c) xcb_disconnect(c);
  }
};

// A case's timed part on one display: seconds (or x11perf's rate), < 0
// when it could not run.
using CaseRun = double (*)(const std::string& display, int count);

struct Case {
  const char* name;
  int count;          // the default
  CaseRun run;
  bool rate = false;  // the value is a rate (higher is better), not a time
  const char* what;
};

// Requests `count` times, then one round trip: the time to its answer.
template <typename Send>
double pipelined(const std::string& display, uint16_t side, int count, Send send) {
  Canvas canvas;
  if (!canvas.open(display, side, side)) return -1;
  auto start = Clock::now();
  for (int i = 0; i < count; i++) send(canvas, i);
  roundTrip(canvas.c);
  double seconds = secondsSince(start);
  return xcb_connection_has_error(canvas.c) ? -1 : seconds;
}

double smallFills(const std::string& display, int count) {
  return pipelined(display, 100, count, [](Canvas& k, int i) {
    xcb_rectangle_t r = {int16_t(i % 10 * 10), int16_t(i / 10 % 10 * 10), 10, 10};
    xcb_poly_fill_rectangle(k.c, k.window, k.gc, 1, &r);
  });
}

double hugeFills(const std::string& display, int count) {
  return pipelined(display, 100, count, [](Canvas& k, int) {
    xcb_rectangle_t r = {0, 0, 65535, 65535};
    xcb_poly_fill_rectangle(k.c, k.window, k.gc, 1, &r);
  });
}

double hugeCopies(const std::string& display, int count) {
  return pipelined(display, 100, count, [](Canvas& k, int i) {
    xcb_copy_area(k.c, k.window, k.window, k.gc, 0, 0, int16_t(i & 1), 1, 65535, 65535);
  });
}

double copies500(const std::string& display, int count) {
  return pipelined(display, 500, count, [](Canvas& k, int i) {
    xcb_copy_area(k.c, k.window, k.window, k.gc, 0, 0, int16_t(i & 1), 1, 500, 500);
  });
}

double images100(const std::string& display, int count) {
  static std::vector<uint8_t> image(100 * 100 * 4, 0x5a);
  return pipelined(display, 100, count, [](Canvas& k, int i) {
    image[0] = uint8_t(i);
    xcb_put_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.window, k.gc, 100, 100, 0, 0, 0, k.depth,
                  uint32_t(image.size()), image.data());
  });
}

// Requests with replies sent all at once, then every reply read.
template <typename Cookie, typename Send, typename Reply>
double asked(const std::string& display, int count, Send send, Reply reply) {
  Canvas canvas;
  if (!canvas.open(display, 100, 100)) return -1;
  std::vector<Cookie> cookies(static_cast<size_t>(count));
  auto start = Clock::now();
  for (int i = 0; i < count; i++) cookies[size_t(i)] = send(canvas, i);
  for (Cookie cookie : cookies) free(reply(canvas.c, cookie));
  double seconds = secondsSince(start);
  return xcb_connection_has_error(canvas.c) ? -1 : seconds;
}

double properties(const std::string& display, int count) {
  return asked<xcb_get_property_cookie_t>(
      display, count,
      [](Canvas& k, int i) {
        if (i == 0) {
          uint8_t value[64];
          memset(value, 'p', sizeof value);
          xcb_change_property(k.c, XCB_PROP_MODE_REPLACE, k.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                              sizeof value, value);
        }
        return xcb_get_property(k.c, 0, k.window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 16);
      },
      [](xcb_connection_t* c, xcb_get_property_cookie_t cookie) { return xcb_get_property_reply(c, cookie, nullptr); });
}

double extensions(const std::string& display, int count) {
  static const char* const kNames[] = {"RENDER", "XKEYBOARD", "SHAPE", "MIT-SHM", "NO-SUCH-EXTENSION"};
  return asked<xcb_query_extension_cookie_t>(
      display, count,
      [](Canvas& k, int i) {
        const char* name = kNames[i % 5];
        return xcb_query_extension(k.c, uint16_t(strlen(name)), name);
      },
      [](xcb_connection_t* c, xcb_query_extension_cookie_t cookie) {
        return xcb_query_extension_reply(c, cookie, nullptr);
      });
}

double atoms(const std::string& display, int count) {
  return asked<xcb_intern_atom_cookie_t>(
      display, count,
      [](Canvas& k, int i) {
        char name[32];
        snprintf(name, sizeof name, "PALVON_FARLINK_%d", i % 256);
        return xcb_intern_atom(k.c, 0, uint16_t(strlen(name)), name);
      },
      [](xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) { return xcb_intern_atom_reply(c, cookie, nullptr); });
}

// Starts `argv` with DISPLAY set and its output thrown away; 0 on failure.
pid_t spawnWithDisplay(const std::string& display, const std::vector<std::string>& argv,
                       const std::vector<std::string>& more = {}) {
  std::vector<std::string> env = {"DISPLAY=" + display};
  for (const std::string& each : more) env.push_back(each);
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "DISPLAY=", 8) != 0) env.push_back(*e);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? 0 : pid;
}

// x11perf's rate of one test (its last "reps @ ... (N/sec)" line).
double x11perf(const std::string& display, const char* test, int seconds) {
  std::string command = "x11perf -display '" + display + "' -repeat 1 -time " + std::to_string(seconds) + " " +
                        test + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (!out) return -1;
  char line[512];
  double rate = -1;
  while (fgets(line, sizeof line, out)) {
    const char* open = strstr(line, "msec (");
    if (strstr(line, " reps @ ") && open) rate = atof(open + 6);
  }
  return pclose(out) == 0 ? rate : -1;
}

double rect10(const std::string& display, int seconds) { return x11perf(display, "-rect10", seconds); }
double seg10(const std::string& display, int seconds) { return x11perf(display, "-seg10", seconds); }
double copywinwin500(const std::string& display, int seconds) { return x11perf(display, "-copywinwin500", seconds); }
double putimage100(const std::string& display, int seconds) { return x11perf(display, "-putimage100", seconds); }

// From a program's start to its first top-level window mapped (seen by a
// client watching the root), `count` ms at most; the program is then
// stopped.
double firstWindow(const std::string& display, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, int count) {
  Canvas watcher;
  if (!watcher.open(display, 1, 1)) return -1;
  uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(watcher.c, watcher.root, XCB_CW_EVENT_MASK, &mask);
  roundTrip(watcher.c);
  while (xcb_generic_event_t* old = xcb_poll_for_event(watcher.c)) free(old);
  auto start = Clock::now();
  pid_t pid = spawnWithDisplay(display, argv, env);
  if (!pid) return -1;
  double seconds = -1;
  auto until = start + std::chrono::milliseconds(count);
  while (seconds < 0 && Clock::now() < until) {
    xcb_generic_event_t* event = xcb_poll_for_event(watcher.c);
    if (!event) {
      if (xcb_connection_has_error(watcher.c)) break;
      pollfd fd = {xcb_get_file_descriptor(watcher.c), POLLIN, 0};
      poll(&fd, 1, 50);
      continue;
    }
    if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
      auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
      if (map->event == watcher.root && map->window != watcher.window && !map->override_redirect)
        seconds = secondsSince(start);
    }
    free(event);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return seconds;
}

double gtkStart(const std::string& display, int count) {
  return firstWindow(display, {"zenity", "--info", "--title", "palvon-farlink", "--text", "hello"},
                     {"GDK_BACKEND=x11", "NO_AT_BRIDGE=1"}, count);
}

double qtStart(const std::string& display, int count) {
  return firstWindow(display, {"ipqalc"}, {"QT_QPA_PLATFORM=xcb"}, count);
}

double xtermStart(const std::string& display, int count) { return firstWindow(display, {"xterm"}, {}, count); }

// From a window manager's start to its manager selection (WM_S0) owned,
// asked every 5 ms on a connection of its own; the manager is then
// stopped and the selection looked at until it is free again.
double managerStart(const std::string& display, int count) {
  Canvas watcher;
  if (!watcher.open(display, 1, 1)) return -1;
  const char* name = "WM_S0";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(watcher.c, xcb_intern_atom(watcher.c, 0, 5, name), nullptr);
  if (!atom) return -1;
  xcb_atom_t selection = atom->atom;
  free(atom);
  auto owner = [&] {
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(watcher.c, xcb_get_selection_owner(watcher.c, selection), nullptr);
    xcb_window_t window = reply ? reply->owner : 0;
    free(reply);
    return window;
  };
  auto start = Clock::now();
  pid_t pid = spawnWithDisplay(display, {"openbox", "--sm-disable"});
  if (!pid) return -1;
  double seconds = -1;
  auto until = start + std::chrono::milliseconds(count);
  while (seconds < 0 && Clock::now() < until && !xcb_connection_has_error(watcher.c)) {
    if (owner()) seconds = secondsSince(start);
    else usleep(5000);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  for (int i = 0; i < 400 && owner(); i++) usleep(5000);
  return seconds;
}

// `count` cursors made by `make`, pipelined, then one round trip: its time.
template <typename Make>
double timedCursors(Canvas& canvas, int count, Make make) {
  std::vector<xcb_cursor_t> cursors(static_cast<size_t>(count));
  auto start = Clock::now();
  for (int i = 0; i < count; i++) make(cursors[size_t(i)] = xcb_generate_id(canvas.c), i);
  roundTrip(canvas.c);
  double seconds = secondsSince(start);
  for (xcb_cursor_t cursor : cursors) xcb_free_cursor(canvas.c, cursor);
  roundTrip(canvas.c);
  return xcb_connection_has_error(canvas.c) ? -1 : seconds;
}

double glyphCursors(const std::string& display, int count) {
  Canvas canvas;
  if (!canvas.open(display, 10, 10)) return -1;
  xcb_font_t font = xcb_generate_id(canvas.c);
  xcb_open_font(canvas.c, font, 6, "cursor");
  roundTrip(canvas.c);
  return timedCursors(canvas, count, [&](xcb_cursor_t cursor, int i) {
    uint16_t glyph = uint16_t(2 * (i % 77));
    xcb_create_glyph_cursor(canvas.c, cursor, font, font, glyph, uint16_t(glyph + 1), 0, 0, 0, 0xffff, 0xffff, 0xffff);
  });
}

double bitmapCursors(const std::string& display, int count) {
  Canvas canvas;
  if (!canvas.open(display, 10, 10)) return -1;
  xcb_pixmap_t source = xcb_generate_id(canvas.c), mask = xcb_generate_id(canvas.c);
  xcb_gcontext_t gc = xcb_generate_id(canvas.c);
  xcb_create_pixmap(canvas.c, 1, source, canvas.root, 16, 16);
  xcb_create_pixmap(canvas.c, 1, mask, canvas.root, 16, 16);
  uint32_t one = 1;
  xcb_create_gc(canvas.c, gc, source, XCB_GC_FOREGROUND, &one);
  xcb_rectangle_t all = {0, 0, 16, 16}, part = {2, 2, 9, 5};
  xcb_poly_fill_rectangle(canvas.c, mask, gc, 1, &all);
  xcb_poly_fill_rectangle(canvas.c, source, gc, 1, &part);
  roundTrip(canvas.c);
  return timedCursors(canvas, count, [&](xcb_cursor_t cursor, int i) {
    xcb_create_cursor(canvas.c, cursor, source, mask, 0, 0, 0, 0xffff, 0xffff, 0xffff, uint16_t(i % 16), 3);
  });
}

// ChangeSaveSet of another connection's window, pipelined.
double saveSets(const std::string& display, int count) {
  Canvas owner, manager;
  if (!owner.open(display, 10, 10) || !manager.open(display, 10, 10)) return -1;
  auto start = Clock::now();
  for (int i = 0; i < count; i++)
    xcb_change_save_set(manager.c, i & 1 ? XCB_SET_MODE_DELETE : XCB_SET_MODE_INSERT, owner.window);
  roundTrip(manager.c);
  double seconds = secondsSince(start);
  return xcb_connection_has_error(manager.c) ? -1 : seconds;
}

// Requests with a reply one after another, each answered before the next.
double keyboardMappings(const std::string& display, int count) {
  Canvas canvas;
  if (!canvas.open(display, 10, 10)) return -1;
  auto start = Clock::now();
  for (int i = 0; i < count; i++)
    free(xcb_get_keyboard_mapping_reply(canvas.c, xcb_get_keyboard_mapping(canvas.c, 8, 248), nullptr));
  return xcb_connection_has_error(canvas.c) ? -1 : secondsSince(start);
}

double hostLists(const std::string& display, int count) {
  Canvas canvas;
  if (!canvas.open(display, 10, 10)) return -1;
  auto start = Clock::now();
  for (int i = 0; i < count; i++) free(xcb_list_hosts_reply(canvas.c, xcb_list_hosts(canvas.c), nullptr));
  return xcb_connection_has_error(canvas.c) ? -1 : secondsSince(start);
}

// A join through the control extension of a proxy with DynamicServer: the
// server given with -j added (AddServer) and its head placed beside the
// first (SetHeadValues), then removed again (not timed). With `probe`,
// another client's longest round trip while the join runs instead.
std::string joinServer;
int joinX = 1280;

// The next reply or error on the client, within a minute.
test::Bytes answerOf(test::RawClient& c) {
  for (;;) {
    test::Bytes m = c.readMessage(60000);
    if (m.empty() || m[0] <= 1) return m;
  }
}

bool joinOnce(test::RawClient& c, uint8_t major) {
  test::Bytes add(8 + ((joinServer.size() + 4) & ~size_t(3)), 0);
  std::copy(joinServer.begin(), joinServer.end(), add.begin() + 8);
  if (!c.send(c.request(major, 4, add))) return false;
  test::Bytes added = answerOf(c);
  if (added.size() < 36 || added[0] != 1 || c.get16(added, 8) != 1) return false;
  // The meta screen, then the logical x, y, width and height.
  uint32_t values[] = {0, uint32_t(joinX), 0, 1280, 1024};
  test::Bytes body(8 + sizeof values, 0);
  c.put32(body, 0, c.get32(added, 32));
  c.put32(body, 4, 0x2 | 0x4000 | 0x8000 | 0x10000 | 0x20000);
  for (size_t k = 0; k < 5; k++) c.put32(body, 8 + 4 * k, values[k]);
  if (!c.send(c.request(major, 8, body))) return false;
  test::Bytes status = answerOf(c);
  return status.size() >= 32 && status[0] == 1 && c.get32(status, 8) == 0;
}

bool removeJoined(test::RawClient& c, uint8_t major) {
  test::Bytes remove(4 + ((joinServer.size() + 4) & ~size_t(3)), 0);
  remove[0] = uint8_t(joinServer.size());
  std::copy(joinServer.begin(), joinServer.end(), remove.begin() + 4);
  return c.send(c.request(major, 5, remove)) && !answerOf(c).empty();
}

double joinCase(const std::string& display, bool probe) {
  if (joinServer.empty() || display.empty() || display[0] != ':') return -1;
  test::RawClient c;
  if (!c.connectUnix(atoi(display.c_str() + 1)) || c.setup('l') != 1) return -1;
  uint8_t major = c.queryExtension("MORVANDELL META").major;
  if (!major) return -1;
  std::atomic<bool> joining{true};
  std::atomic<double> longest{0};
  std::thread prober;
  // The other client is connected and answered before the join begins.
  xcb_connection_t* other = probe ? xcb_connect(display.c_str(), nullptr) : nullptr;
  if (other && !xcb_connection_has_error(other)) {
    roundTrip(other);
    prober = std::thread([&] {
      while (joining && !xcb_connection_has_error(other)) {
        auto start = Clock::now();
        roundTrip(other);
        double seconds = secondsSince(start);
        if (seconds > longest) longest = seconds;
      }
    });
  }
  auto start = Clock::now();
  bool joined = joinOnce(c, major);
  double seconds = secondsSince(start);
  joining = false;
  if (prober.joinable()) prober.join();
  if (other) xcb_disconnect(other);
  bool removed = removeJoined(c, major);
  if (!joined || !removed) return -1;
  return probe ? longest.load() : seconds;
}

double joinTime(const std::string& display, int) { return joinCase(display, false); }
double joinProbe(const std::string& display, int) { return joinCase(display, true); }

// A connection and its first round trip.
double connection(const std::string& display, int count) {
  auto start = Clock::now();
  for (int i = 0; i < count; i++) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool failed = xcb_connection_has_error(c);
    if (!failed) roundTrip(c);
    failed = failed || xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (failed) return -1;
  }
  return secondsSince(start);
}

const Case kCases[] = {
    {"fill10", 100000, smallFills, false, "PolyFillRectangle 10x10, pipelined, then a round trip"},
    {"hugefill", 500, hugeFills, false, "PolyFillRectangle 65535x65535 on a 100x100 window"},
    {"hugecopy", 500, hugeCopies, false, "CopyArea 65535x65535 on a 100x100 window"},
    {"copy500", 2000, copies500, false, "CopyArea 500x500 on a 500x500 window"},
    {"putimage100", 500, images100, false, "PutImage 100x100, pipelined"},
    {"getproperty", 2000, properties, false, "GetProperty of 64 bytes, pipelined"},
    {"queryextension", 1000, extensions, false, "QueryExtension, pipelined"},
    {"internatom", 1000, atoms, false, "InternAtom, pipelined"},
    {"x11perf-rect10", 2, rect10, true, "x11perf -rect10 (count: seconds)"},
    {"x11perf-seg10", 2, seg10, true, "x11perf -seg10"},
    {"x11perf-copywinwin500", 2, copywinwin500, true, "x11perf -copywinwin500"},
    {"x11perf-putimage100", 2, putimage100, true, "x11perf -putimage100"},
    {"gtk-start", 60000, gtkStart, false, "zenity's start to its first window (count: most ms)"},
    {"qt-start", 60000, qtStart, false, "ipqalc's (Qt) start to its first window (count: most ms)"},
    {"xterm-start", 60000, xtermStart, false, "xterm's start to its first window (count: most ms)"},
    {"wm-start", 120000, managerStart, false, "openbox's start to its manager selection (count: most ms)"},
    {"glyphcursor", 100, glyphCursors, false, "CreateGlyphCursor, pipelined, then a round trip"},
    {"cursor", 100, bitmapCursors, false, "CreateCursor from bitmaps, pipelined, then a round trip"},
    {"saveset", 100, saveSets, false, "ChangeSaveSet of another client's window, pipelined"},
    {"keymap", 20, keyboardMappings, false, "GetKeyboardMapping, one after another"},
    {"listhosts", 20, hostLists, false, "ListHosts, one after another"},
    {"connect", 1, connection, false, "a connection's set-up and first round trip"},
    {"join", 1, joinTime, false, "AddServer and SetHeadValues of the server of -j (DynamicServer)"},
    {"join-probe", 1, joinProbe, false, "another client's longest round trip during such a join"},
};

struct Target {
  std::string name, display;
};

struct Stats {
  double low = 0, middle = 0, high = 0;
};

Stats statsOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  return {values.front(), values[values.size() / 2], values.back()};
}

std::string shown(const Stats& s, bool rate) {
  char text[64];
  if (s.middle <= 0) return "failed";
  if (rate)
    snprintf(text, sizeof text, "%.3g/%.3g/%.3g/s", s.low, s.middle, s.high);
  else
    snprintf(text, sizeof text, "%.3f/%.3f/%.3f s", s.low, s.middle, s.high);
  return text;
}

void usage(const char* program) {
  fprintf(stderr, "usage: %s [-r ROUNDS] [-l EACH_WAY_MS] [-j JOINING_DISPLAY [-x ITS_X]] CASE[:COUNT]... NAME=DISPLAY...\ncases:\n",
          program);
  for (const Case& c : kCases) fprintf(stderr, "  %-22s %7d  %s\n", c.name, c.count, c.what);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int rounds = 3;
  double eachWayMs = 0;
  std::vector<std::pair<const Case*, int>> chosen;
  std::vector<Target> targets;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-r" && i + 1 < argc) {
      rounds = std::max(1, atoi(argv[++i]));
      continue;
    }
    if (arg == "-l" && i + 1 < argc) {
      eachWayMs = atof(argv[++i]);
      continue;
    }
    if (arg == "-j" && i + 1 < argc) {
      joinServer = argv[++i];
      continue;
    }
    if (arg == "-x" && i + 1 < argc) {
      joinX = atoi(argv[++i]);
      continue;
    }
    if (size_t equals = arg.find('='); equals != std::string::npos) {
      targets.push_back({arg.substr(0, equals), arg.substr(equals + 1)});
      continue;
    }
    size_t colon = arg.find(':');
    const Case* found = nullptr;
    for (const Case& c : kCases)
      if (arg.compare(0, colon, c.name) == 0 && strlen(c.name) == std::min(colon, arg.size())) found = &c;
    if (!found) {
      usage(argv[0]);
      return 2;
    }
    chosen.push_back({found, colon == std::string::npos ? found->count : atoi(arg.c_str() + colon + 1)});
  }
  if (targets.empty() || chosen.empty()) {
    usage(argv[0]);
    return 2;
  }
  double roundTripS = 2 * eachWayMs / 1000;
  printf("%-22s %7s", "case", "count");
  for (const Target& t : targets) printf("  %-30s", (t.name + " min/median/max").c_str());
  for (size_t k = 1; k < targets.size(); k++) printf("  %8s", ("x " + targets[0].name).substr(0, 8).c_str());
  printf("  goal\n");
  for (auto [c, count] : chosen) {
    std::vector<std::vector<double>> values(targets.size());
    // Each round starts with another display, so none always runs first.
    for (int r = 0; r < rounds; r++) {
      for (size_t j = 0; j < targets.size(); j++) {
        size_t k = (j + size_t(r)) % targets.size();
        double value = c->run(targets[k].display, count);
        if (value > 0) values[k].push_back(value);
      }
    }
    std::vector<Stats> stats;
    for (const std::vector<double>& each : values) stats.push_back(statsOf(each));
    printf("%-22s %7d", c->name, count);
    for (const Stats& s : stats) printf("  %-30s", shown(s, c->rate).c_str());
    // Cost over the reference's: times as they are, rates inverted.
    const Stats& reference = stats[0];
    bool met = reference.middle > 0;
    for (size_t k = 1; k < stats.size(); k++) {
      double ratio = stats[k].middle > 0 && reference.middle > 0
                         ? c->rate ? reference.middle / stats[k].middle : stats[k].middle / reference.middle
                         : 0;
      printf("  %8.2f", ratio);
      bool within = ratio > 0 && ratio <= 1.25;
      if (!c->rate && stats[k].middle > 0 && stats[k].middle <= reference.middle + 2 * roundTripS) within = true;
      met = met && within;
    }
    printf("  %s\n", met ? "met" : "MISSED");
    fflush(stdout);
  }
  return 0;
}
