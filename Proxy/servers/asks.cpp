// Questions asked together on the proxy's own connection (asks.h).
#include "Proxy/servers/asks.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
#include "Proxy/servers/raw.h"
// Async handlers need the X library's internals; their min and max macros
// would clash with the standard library.
#include <X11/Xlibint.h>
#undef min
#undef max
#include <GL/glxproto.h>
#include <X11/extensions/Xvproto.h>
#include <X11/extensions/dbeproto.h>
#include <X11/extensions/randr.h>
#include <X11/extensions/render.h>
#include <X11/extensions/shapeproto.h>
#include <X11/extensions/xtestconst.h>
#include <X11/extensions/xtestproto.h>
#include <X11/extensions/XI.h>
#include <X11/extensions/XIproto.h>
#include <X11/extensions/XInput.h>

#include <initializer_list>

#include "Proxy/heads/open.h"
#include "base/logging.h"
#include "base/orders.h"
#include "xsupport/xtarget.h"

namespace palvon {

// --- Replies taken as they come -----------------------------------------------------

struct AskedReplies {
  Display* display;
  _XAsyncHandler handler;
  struct Slot {
    unsigned long sequence;
    u8* reply;
    u32 length;
  };
  Slot* slots;
  u32 count, capacity;
};

namespace {

Bool takeReply(Display* display, xReply* reply, char* buffer, int length, XPointer data) {
  auto* batch = reinterpret_cast<AskedReplies*>(data);
  if (reply->generic.type != X_Reply) return False;
  for (u32 i = 0; i < batch->count; i++) {
    AskedReplies::Slot& slot = batch->slots[i];
    if (slot.reply || u16(slot.sequence) != reply->generic.sequenceNumber) continue;
    u32 words = reply->generic.length;
    u32 size = 32 + 4 * words;
    slot.reply = static_cast<u8*>(std::malloc(size));
    if (!slot.reply) {
      _XGetAsyncReply(display, nullptr, reply, buffer, length, int(words), True);
      return True;
    }
    // The library gives the whole reply where it lies, or copies it to
    // the buffer it was given when it must read the rest.
    char* whole = _XGetAsyncReply(display, reinterpret_cast<char*>(slot.reply), reply, buffer, length, int(words),
                                  False);
    if (whole != reinterpret_cast<char*>(slot.reply)) std::memcpy(slot.reply, whole, size);
    slot.length = size;
    return True;
  }
  return False;
}

}  // namespace

AskedReplies* askBegin(Display* display) {
  if (isDisplayOffline(display)) return nullptr;
  auto* batch = static_cast<AskedReplies*>(std::calloc(1, sizeof(AskedReplies)));
  if (!batch) return nullptr;
  batch->display = display;
  // Before the requests go out: the library then keeps every request's
  // answer for its handlers.
  batch->handler.handler = takeReply;
  batch->handler.data = reinterpret_cast<XPointer>(batch);
  LockDisplay(display);
  batch->handler.next = display->async_handlers;
  display->async_handlers = &batch->handler;
  UnlockDisplay(display);
  return batch;
}

u32 askNoteReply(AskedReplies* batch) {
  if (batch->count == batch->capacity) {
    u32 capacity = batch->capacity ? 2 * batch->capacity : 64;
    void* grown = std::realloc(batch->slots, capacity * sizeof(AskedReplies::Slot));
    if (!grown) return ~0u;
    batch->slots = static_cast<AskedReplies::Slot*>(grown);
    batch->capacity = capacity;
  }
  batch->slots[batch->count] = {X_DPY_GET_REQUEST(batch->display), nullptr, 0};
  return batch->count++;
}

bool askWait(AskedReplies* batch) {
  XfsSync(batch->display, False);
  return !isDisplayOffline(batch->display);
}

const u8* askReply(const AskedReplies* batch, u32 slot, u32* length) {
  if (!batch || slot >= batch->count || !batch->slots[slot].reply) return nullptr;
  if (length) *length = batch->slots[slot].length;
  return batch->slots[slot].reply;
}

void askEnd(AskedReplies* batch) {
  if (!batch) return;
  LockDisplay(batch->display);
  DeqAsyncHandler(batch->display, &batch->handler);
  UnlockDisplay(batch->display);
  for (u32 i = 0; i < batch->count; i++) std::free(batch->slots[i].reply);
  std::free(batch->slots);
  std::free(batch);
}

// --- The opening's questions ---------------------------------------------------------

namespace {

// Every extension the proxy, the X library or an extension library asks a
// server about while the proxy opens it and sets up its extensions, and
// those a server added at run time is checked for (the proxy's own among
// them: a server that has one of the same name takes its requests).
const char* const kExtensionNames[] = {
    "BIG-REQUESTS", "Composite", "DAMAGE", "DOUBLE-BUFFER", "DPMS", "Extended-Visual-Information", "FBPM", "GLX",
    "Generic Event Extension", "LBX", "MIT-SCREEN-SAVER", "MIT-SHM", "MIT-SUNDRY-NONSTANDARD", "MORVANDELL CONTROL",
    "MORVANDELL KEYMAP", "MORVANDELL META", "Multi-Buffering", "Present", "RANDR", "RECORD", "RENDER", "SECURITY",
    "SGI-GLX", "SHAPE", "SYNC", "TOG-CUP", "X-Resource", "XC-APPGROUP", "XC-MISC", "XFIXES", "XFree86-Bigfont",
    "XFree86-DGA", "XFree86-Misc", "XFree86-VidModeExtension", "XINERAMA", "XIE", "XInputExtension", "XKEYBOARD",
    "XTEST", "XVideo", "XVideo-MotionCompensation", "XpExtension", "DRI2", "DRI3", "GLX_ARB_create_context",
};

// The atom names the proxy looks up on a server it opens (asked only if
// they exist: an answer of none stands for the opening step alone), and
// those it makes there itself in any case.
const char* const kAtomNames[] = {
    "WM_STATE", "_XKB_RULES_NAMES", "SERVER_OVERLAY_VISUALS", "XDCCC_LINEAR_RGB_MATRICES",
    "XDCCC_LINEAR_RGB_CORRECTION", "XTEST Device", "Device Enabled", "_NET_WM_NAME", "UTF8_STRING",
    "_NET_SUPPORTED", "_XROOTPMAP_ID", "ESETROOT_PMAP_ID", "RESOURCE_MANAGER",
};
const char* const kMadeAtomNames[] = {"_XPOINTER_REDIRECTION", "_XKEYBOARD_REDIRECTION", "XINERAMA_CENTER_HINT",
                                      kLockSelectionName};

constexpr u32 kNameCount = sizeof kExtensionNames / sizeof kExtensionNames[0];
constexpr u32 kLookedUpCount = sizeof kAtomNames / sizeof kAtomNames[0];
constexpr u32 kMadeCount = sizeof kMadeAtomNames / sizeof kMadeAtomNames[0];
constexpr u32 kAtomCount = kLookedUpCount + kMadeCount;

struct ExtensionAnswer {
  u8 known;
  u8 present;
  u8 major, event, error;
};

struct DisplayAnswers;
constexpr u32 kDisplays = 64;
DisplayAnswers* answers[kDisplays];

// The server's state the opening reads: asked with the rest, each answer
// stands for its first reading (others may change the state later),
// until the proxy changes that state, or until the opening step ends.
// The pointer mapping and the font path, which the proxy changes only
// through the library calls interposed below, stand for every reading of
// the step; the extension list, which never changes, for every reading
// on the connection. The pointer's place on the first screen's root (the
// modifiers held, the head the pointer is on) is asked with the first
// batch and stands for every reading of the step until the proxy moves
// the pointer; the lock selection's owner, whose atom the first batch
// makes, and the first root's property list with the second, each for its
// first reading through the whole opening, where the contest of the
// server and the copy of the root's properties ask them after the
// preparation.
enum StateQuestion : u32 {
  kKeyboardMapping,
  kModifierMapping,
  kKeyboardControl,
  kPointerControl,
  kPointerMapping,
  kScreenSaver,
  kFontPath,
  kExtensionList,
  kPointerQuery,
  kLockOwner,
  kRootProperties,
  kStateCount
};
constexpr u8 kStateOpcodes[kStateCount] = {X_GetKeyboardMapping, X_GetModifierMapping, X_GetKeyboardControl,
                                           X_GetPointerControl,  X_GetPointerMapping,  X_GetScreenSaver,
                                           X_GetFontPath,        X_ListExtensions,     X_QueryPointer,
                                           X_GetSelectionOwner,  X_ListProperties};

// A request whose answer never changes for a connection, and that answer
// (null: an error).
struct KeptReply {
  u8 request[24];
  u32 requestBytes;
  u8* reply;
  u32 replyBytes;
};
constexpr u32 kKeptMax = 48;

struct DisplayAnswers {
  Display* display;
  KeptReply kept[kKeptMax];
  u32 keptCount;
  ExtensionAnswer extensions[kNameCount];
  Atom atoms[kAtomCount];
  // The looked-up atoms the server did not have when the opening asked.
  bool absent[kLookedUpCount];
  // The state's replies as the server sent them (null: none, or no more).
  u8* state[kStateCount];
  u32 stateLength[kStateCount];
  u8 firstKeycode, keycodeCount;  // of the keyboard mapping asked
  Window pointerRoot;             // the window of the pointer's place asked
  Atom lockAtom;                  // the selection whose owner was asked
  // The ping the second batch carried (0: none, or taken), when it went
  // out and the batch's round trip (monotonic microseconds).
  Window ping;
  u64 pingSentUs, pingTripUs;
};

void forgetKept(DisplayAnswers* a) {
  for (u32 i = 0; i < a->keptCount; i++) std::free(a->kept[i].reply);
  a->keptCount = 0;
}

// Answers every reading of the step, not only the first.
bool heldThroughStep(u32 question) {
  return question == kPointerMapping || question == kFontPath || question == kExtensionList ||
         question == kPointerQuery;
}

// Asked with the second batch for the step after the preparation (the
// contest of the server, the copy of its root's properties): kept past
// the preparation's end, for the first reading only.
bool keptPastPreparation(u32 question) { return question == kLockOwner || question == kRootProperties; }

void forgetState(DisplayAnswers* a, u32 question) {
  std::free(a->state[question]);
  a->state[question] = nullptr;
}

// Keeps a copy of a state question's reply (none for an error or when
// out of memory: the library then asks).
void keepState(DisplayAnswers* a, u32 question, const u8* reply, u32 length) {
  if (!reply || !(a->state[question] = static_cast<u8*>(std::malloc(length)))) return;
  std::memcpy(a->state[question], reply, length);
  a->stateLength[question] = length;
}

const char* atomName(u32 i) { return i < kLookedUpCount ? kAtomNames[i] : kMadeAtomNames[i - kLookedUpCount]; }

i32 atomIndex(const char* name) {
  for (u32 i = 0; i < kAtomCount; i++)
    if (std::strcmp(atomName(i), name) == 0) return i32(i);
  return -1;
}

// An answer of none, and the state, hold for the step that opened the
// server: past it a client of that server may have made the atom or
// changed the state.
void endOpeningStep(void*) {
  for (DisplayAnswers* a : answers) {
    if (!a) continue;
    std::memset(a->absent, 0, sizeof a->absent);
    for (u32 q = 0; q < kStateCount; q++)
      if (q != kExtensionList) forgetState(a, q);
  }
}


pthread_t mainThread;
bool mainThreadKnown = false;

DisplayAnswers* answersOf(const Display* display) {
  if (!mainThreadKnown || !pthread_equal(pthread_self(), mainThread)) return nullptr;
  for (DisplayAnswers* a : answers)
    if (a && a->display == display) return a;
  return nullptr;
}

i32 indexOf(const char* const* names, u32 count, const char* name) {
  for (u32 i = 0; i < count; i++)
    if (std::strcmp(names[i], name) == 0) return i32(i);
  return -1;
}

u8* namedRequest(Display* display, u8 major, u8 data, const char* name) {
  u32 length = u32(std::strlen(name));
  u8* request = rawRequest(display, major, data, 8 + ((length + 3) & ~3u));
  if (!request) return nullptr;
  u16 counted = u16(length);
  std::memcpy(request + 4, &counted, 2);
  std::memcpy(request + 8, name, length);
  return request;
}

// XTEST's GetVersion field as the X library's XTestQueryExtension writes
// it: the major version in a byte, a pad, the minor in 16 bits.
u32 xtestVersionField() {
  u8 in[4] = {XTestMajorVersion, 0};
  u16 minor = XTestMinorVersion;
  std::memcpy(in + 2, &minor, 2);
  u32 field;
  std::memcpy(&field, in, 4);
  return field;
}

// XInput's GetExtensionVersion fields as its library writes them: the
// name's length in 16 bits, a pad, the name padded to words.
void xinputVersionFields(u32 fields[5]) {
  u8 in[20] = {};
  u16 length = sizeof INAME - 1;
  std::memcpy(in, &length, 2);
  std::memcpy(in + 4, INAME, length);
  std::memcpy(fields, in, sizeof in);
}

u64 monotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return u64(now.tv_sec) * 1000000 + u64(now.tv_nsec) / 1000;
}

// The lock selection's owner (when its atom is known) and the first
// root's property list, written into a batch; false when the display
// broke.
struct LockAndRootSlots {
  u32 owner = ~0u, properties = ~0u;
};

bool askLockAndRoot(Display* display, const DisplayAnswers* kept, AskedReplies* batch, LockAndRootSlots* slots) {
  if (kept->lockAtom) {
    u8* request = rawRequest(display, X_GetSelectionOwner, 0, 8);
    if (!request) return false;
    rawPut32(request, 4, u32(kept->lockAtom));
    slots->owner = askNoteReply(batch);
  }
  u8* request = rawRequest(display, X_ListProperties, 0, 8);
  if (!request) return false;
  rawPut32(request, 4, u32(RootWindow(display, 0)));
  slots->properties = askNoteReply(batch);
  return true;
}

// Their answers, each for its first reading.
void keepLockAndRoot(DisplayAnswers* kept, const AskedReplies* batch, const LockAndRootSlots& slots) {
  for (u32 q : {kLockOwner, kRootProperties}) {
    u32 slot = q == kLockOwner ? slots.owner : slots.properties;
    if (slot == ~0u) continue;
    u32 length = 0;
    const u8* reply = askReply(batch, slot, &length);
    forgetState(kept, q);
    keepState(kept, q, reply, length);
  }
}

// The requests of the second batch: each with its major and minor opcode
// and 32-bit fields after its header.
struct StaticQuestion {
  u8 major, minor;
  u32 fields[5];
  u32 fieldCount;
  bool mayFail;  // asked of a version that may not know it
};

u32 staticQuestions(Display* display, const DisplayAnswers* kept, StaticQuestion* out, u32 room) {
  auto opcode = [&](const char* name) -> u8 {
    i32 at = indexOf(kExtensionNames, kNameCount, name);
    return at >= 0 && kept->extensions[at].present ? kept->extensions[at].major : 0;
  };
  auto bytes = [](u8 b0, u8 b1, u8 b2, u8 b3) {
    const u8 in[4] = {b0, b1, b2, b3};
    u32 field;
    std::memcpy(&field, in, 4);
    return field;
  };
  u32 count = 0;
  auto add = [&](u8 major, u8 minor, std::initializer_list<u32> fields, bool mayFail = false) {
    if (!major || count == room) return;
    StaticQuestion& q = out[count++];
    q = {major, minor, {}, 0, mayFail};
    for (u32 field : fields) q.fields[q.fieldCount++] = field;
  };
  int screens = ScreenCount(display) < 8 ? ScreenCount(display) : 8;
  // Each as the proxy writes it later (the versions it tells the server
  // are the ones it told before, each once).
  for (int s = 0; s < screens; s++) add(opcode("XVideo"), xv_QueryAdaptors, {u32(RootWindow(display, s))});
  u8 dbe = opcode("DOUBLE-BUFFER");
  add(dbe, X_DbeGetVersion, {bytes(1, 0, 0, 0)});  // version 1.0, a byte each
  for (int s = 0; s < screens; s++) add(dbe, X_DbeGetVisualInfo, {1, u32(RootWindow(display, s))});
  u8 glx = opcode("GLX");
  add(glx, X_GLXQueryVersion, {1, 4});
  for (int s = 0; s < screens; s++) {
    add(glx, X_GLXGetVisualConfigs, {u32(s)});
    add(glx, X_GLXGetFBConfigs, {u32(s)}, true);
  }
  add(opcode("RANDR"), X_RRQueryVersion, {1, 3});
  add(opcode("XTEST"), X_XTestGetVersion, {xtestVersionField()});
  add(opcode("SHAPE"), X_ShapeQueryVersion, {});
  u8 render = opcode("RENDER");
  add(render, X_RenderQueryVersion, {RENDER_MAJOR, RENDER_MINOR});
  add(render, X_RenderQueryPictFormats, {});
  u32 name[5];
  xinputVersionFields(name);
  add(opcode(INAME), X_GetExtensionVersion, {name[0], name[1], name[2], name[3], name[4]});
  return count;
}

// Asks the second batch and keeps its answers; false when the display
// broke.
bool askStaticQuestions(Display* display, DisplayAnswers* kept) {
  StaticQuestion questions[kKeptMax];
  u32 count = staticQuestions(display, kept, questions, kKeptMax);
  bool mayFail = false;
  for (u32 i = 0; i < count; i++) mayFail |= questions[i].mayFail;
  // An error is a kept answer too; a trap already set (not nesting) takes
  // no part: the questions that may fail are then not asked.
  bool trapped = mayFail && !xErrorTrapActive();
  if (!count || !rawBegin(display)) return !isDisplayOffline(display);
  AskedReplies* batch = askBegin(display);
  if (!batch) return !isDisplayOffline(display);
  if (trapped) xErrorTrapBegin(display);
  u32 slots[kKeptMax];
  bool written = true;
  for (u32 i = 0; i < count && written; i++) {
    slots[i] = ~0u;
    const StaticQuestion& q = questions[i];
    if (q.mayFail && !trapped) continue;
    u8* request = rawRequest(display, q.major, q.minor, 4 + 4 * q.fieldCount);
    written = request != nullptr;
    if (!written) break;
    for (u32 f = 0; f < q.fieldCount; f++) rawPut32(request, 4 + 4 * f, q.fields[f]);
    slots[i] = askNoteReply(batch);
  }
  i32 lock = atomIndex(kLockSelectionName);
  if (lock >= 0 && kept->atoms[lock]) kept->lockAtom = kept->atoms[lock];
  LockAndRootSlots lockAndRoot;
  written = written && askLockAndRoot(display, kept, batch, &lockAndRoot);
  // The server's time rides along: its PropertyNotify comes before the
  // batch's last answer.
  u64 sentUs = monotonicUs();
  Window ping = written ? pingDisplay(display, false) : 0;
  bool answered = written && askWait(batch);
  if (answered && ping) kept->ping = ping, kept->pingSentUs = sentUs, kept->pingTripUs = monotonicUs() - sentUs;
  if (trapped) xErrorTrapEnd();
  if (answered) keepLockAndRoot(kept, batch, lockAndRoot);
  for (u32 i = 0; i < count && answered; i++) {
    if (slots[i] == ~0u) continue;
    const StaticQuestion& q = questions[i];
    KeptReply& k = kept->kept[kept->keptCount];
    k = {};
    k.request[0] = q.major;
    k.request[1] = q.minor;
    for (u32 f = 0; f < q.fieldCount; f++) std::memcpy(k.request + 4 + 4 * f, &q.fields[f], 4);
    k.requestBytes = 4 + 4 * q.fieldCount;
    u32 length = 0;
    const u8* reply = askReply(batch, slots[i], &length);
    if (reply && (k.reply = static_cast<u8*>(std::malloc(length)))) {
      std::memcpy(k.reply, reply, length);
      k.replyBytes = length;
    } else if (reply) {
      continue;  // out of memory: asked again when needed
    }
    kept->keptCount++;
  }
  askEnd(batch);
  return answered;
}

}  // namespace

bool askOpeningQuestions(Display* display, bool state) {
  if (!mainThreadKnown) {
    mainThread = pthread_self();
    mainThreadKnown = true;
  }
  forgetOpeningAnswers(display);
  u32 free = kDisplays;
  for (u32 i = 0; i < kDisplays && free == kDisplays; i++)
    if (!answers[i]) free = i;
  if (free == kDisplays || !rawBegin(display)) return !isDisplayOffline(display);
  auto* kept = static_cast<DisplayAnswers*>(std::calloc(1, sizeof(DisplayAnswers)));
  AskedReplies* batch = kept ? askBegin(display) : nullptr;
  if (!batch) {
    std::free(kept);
    return !isDisplayOffline(display);
  }
  u32 slots[kNameCount + kAtomCount];
  bool written = true;
  for (u32 i = 0; i < kNameCount && written; i++) {
    written = namedRequest(display, X_QueryExtension, 0, kExtensionNames[i]) != nullptr;
    slots[i] = written ? askNoteReply(batch) : ~0u;
  }
  for (u32 i = 0; i < kAtomCount && written; i++) {
    written = namedRequest(display, X_InternAtom, i < kLookedUpCount ? xTrue : xFalse, atomName(i)) != nullptr;
    slots[kNameCount + i] = written ? askNoteReply(batch) : ~0u;
  }
  u32 stateSlots[kStateCount];
  for (u32 q = 0; q < kStateCount; q++) stateSlots[q] = ~0u;
  for (u32 q = 0; q < kStateCount && written && state; q++) {
    if (q == kLockOwner) continue;
    u8* request = rawRequest(display, kStateOpcodes[q], 0, q == kKeyboardMapping || q == kPointerQuery ? 8 : 4);
    written = request != nullptr;
    if (written && q == kKeyboardMapping) {
      kept->firstKeycode = u8(display->min_keycode);
      kept->keycodeCount = u8(display->max_keycode - display->min_keycode + 1);
      request[4] = kept->firstKeycode;
      request[5] = kept->keycodeCount;
    }
    if (written && q == kPointerQuery) {
      kept->pointerRoot = RootWindow(display, 0);
      rawPut32(request, 4, u32(kept->pointerRoot));
    }
    stateSlots[q] = written ? askNoteReply(batch) : ~0u;
  }
  bool answered = written && askWait(batch);
  if (answered) {
    kept->display = display;
    for (u32 i = 0; i < kNameCount; i++) {
      const u8* reply = askReply(batch, slots[i], nullptr);
      if (!reply) continue;
      kept->extensions[i] = {1, reply[8], reply[9], reply[10], reply[11]};
    }
    for (u32 i = 0; i < kAtomCount; i++) {
      const u8* reply = askReply(batch, slots[kNameCount + i], nullptr);
      u32 atom = 0;
      if (reply) std::memcpy(&atom, reply + 8, 4);
      kept->atoms[i] = atom;
      if (reply && !atom && i < kLookedUpCount) kept->absent[i] = true;
    }
    for (u32 q = 0; q < kStateCount && state; q++) {
      u32 length = 0;
      const u8* reply = askReply(batch, stateSlots[q], &length);
      keepState(kept, q, reply, length);
    }
    if (state) answered = askStaticQuestions(display, kept);
    answers[free] = kept;
    // At the loop's next turn: a timer of a millisecond, as one of none
    // would never age under a clock that stands still between two turns.
    orderAddTimer(1, endOpeningStep, nullptr);
  } else {
    std::free(kept);
  }
  askEnd(batch);
  return !isDisplayOffline(display);
}

void forgetOpeningState(Display* display, bool keepHeld) {
  if (DisplayAnswers* kept = answersOf(display))
    for (u32 q = 0; q < kStateCount; q++)
      if (q != kExtensionList && !keptPastPreparation(q) && !(keepHeld && heldThroughStep(q))) forgetState(kept, q);
}

bool askLockOwnerAndRootProperties(Display* display) {
  DisplayAnswers* kept = answersOf(display);
  if (!kept || (kept->state[kLockOwner] && kept->state[kRootProperties])) return !isDisplayOffline(display);
  if (!rawBegin(display)) return false;
  AskedReplies* batch = askBegin(display);
  if (!batch) return !isDisplayOffline(display);
  LockAndRootSlots slots;
  bool answered = askLockAndRoot(display, kept, batch, &slots) && askWait(batch);
  if (answered) keepLockAndRoot(kept, batch, slots);
  askEnd(batch);
  if (answered) orderAddTimer(1, endOpeningStep, nullptr);
  return answered;
}

void forgetOpeningAnswers(Display* display) {
  for (DisplayAnswers*& a : answers) {
    if (!a || a->display != display) continue;
    for (u32 q = 0; q < kStateCount; q++) forgetState(a, q);
    forgetKept(a);
    std::free(a);
    a = nullptr;
  }
}

namespace {

// The kept reply of a state question, taken (once: what others change on
// the server later is read from it; a copy of one held through the
// step), when it holds at least `least` bytes; null when there is none.
// Free it.
u8* takeStateReply(Display* display, u32 question, u32 least, u32* length = nullptr) {
  DisplayAnswers* kept = answersOf(display);
  if (!kept || !kept->state[question]) return nullptr;
  u8* reply = kept->state[question];
  u32 size = kept->stateLength[question];
  kept->state[question] = nullptr;
  if (heldThroughStep(question) && size >= least) {
    kept->state[question] = reply;
    reply = static_cast<u8*>(std::malloc(size));
    if (!reply) return nullptr;
    std::memcpy(reply, kept->state[question], size);
  }
  if (size < least) {
    std::free(reply);
    return nullptr;
  }
  if (length) *length = size;
  return reply;
}

// Frees the reply taken at the end of the scope.
struct TakenReply {
  u8* reply;
  ~TakenReply() { std::free(reply); }
};

// The proxy changes that state: the kept answer no longer holds.
void stateChanged(Display* display, u32 question) {
  if (DisplayAnswers* kept = answersOf(display)) forgetState(kept, question);
}

u16 reply16(const u8* reply, u32 at) {
  u16 value;
  std::memcpy(&value, reply + at, 2);
  return value;
}

u32 reply32(const u8* reply, u32 at) {
  u32 value;
  std::memcpy(&value, reply + at, 4);
  return value;
}

// A list of counted strings as the X library returns one (XGetFontPath,
// XListExtensions): pointers into one block that starts a byte before the
// first string, so that its free functions take it.
char** countedStrings(const u8* reply, u32 length, u32 count, int* found) {
  *found = 0;
  if (!count) return nullptr;
  u32 bytes = length - 32;
  auto** list = static_cast<char**>(std::malloc(count * sizeof(char*)));
  auto* block = static_cast<char*>(std::malloc(bytes + 1));
  if (!list || !block) {
    std::free(list);
    std::free(block);
    return nullptr;
  }
  std::memcpy(block, reply + 32, bytes);
  char* at = block;
  char* end = block + bytes;
  u32 size = u8(*at);
  for (u32 i = 0; i < count; i++) {
    if (at + size >= end) {
      // A list cut short: the library asks again and copes as it does.
      std::free(list);
      std::free(block);
      *found = -1;
      return nullptr;
    }
    list[i] = at + 1;
    at += size + 1;
    size = u8(*at);
    *at = '\0';
    (*found)++;
  }
  return list;
}

// A list of the state (the font path: its count at byte 8; the extensions:
// at byte 1) from the kept reply, else from the library.
using GetList = char** (*)(Display*, int*);
char** keptList(Display* display, u32 question, int* count, GetList next) {
  u32 length = 0;
  TakenReply taken{takeStateReply(display, question, 32, &length)};
  if (!taken.reply) return next(display, count);
  u32 items = question == kFontPath ? reply16(taken.reply, 8) : taken.reply[1];
  char** list = countedStrings(taken.reply, length, items, count);
  return *count < 0 ? next(display, count) : list;
}

}  // namespace

bool askKeptReply(Display* display, const u8* request, u32 bytes, const u8** reply, u32* length) {
  DisplayAnswers* kept = answersOf(display);
  for (u32 i = 0; kept && i < kept->keptCount; i++) {
    const KeptReply& k = kept->kept[i];
    if (k.requestBytes != bytes || k.request[0] != request[0] || k.request[1] != request[1] ||
        std::memcmp(k.request + 4, request + 4, bytes - 4) != 0)
      continue;
    *reply = k.reply;
    *length = k.replyBytes;
    return true;
  }
  return false;
}

bool askOpeningPing(Display* display, Window* window, u64* sentUs, u64* roundTripUs) {
  DisplayAnswers* kept = answersOf(display);
  if (!kept || !kept->ping) return false;
  *window = kept->ping;
  *sentUs = kept->pingSentUs;
  *roundTripUs = kept->pingTripUs;
  kept->ping = 0;
  return true;
}

void askInternAtoms(Display* display, const char* const* names, u32 count, Atom* out) {
  u32 asked = 0;
  for (u32 i = 0; i < count; i++) {
    out[i] = 0;
    DisplayAnswers* kept = answersOf(display);
    i32 at = atomIndex(names[i]);
    if (kept && at >= 0 && kept->atoms[at]) out[i] = kept->atoms[at];
    asked += !out[i];
  }
  if (!asked || !rawBegin(display)) return;
  AskedReplies* batch = askBegin(display);
  if (!batch) return;
  u32 slots[32];
  for (u32 i = 0; i < count && i < 32; i++) {
    slots[i] = ~0u;
    if (out[i] || !namedRequest(display, X_InternAtom, xFalse, names[i])) continue;
    slots[i] = askNoteReply(batch);
  }
  if (askWait(batch)) {
    for (u32 i = 0; i < count && i < 32; i++) {
      const u8* reply = slots[i] != ~0u ? askReply(batch, slots[i], nullptr) : nullptr;
      if (reply) out[i] = reply32(reply, 8);
      DisplayAnswers* kept = answersOf(display);
      i32 at = atomIndex(names[i]);
      if (kept && at >= 0 && out[i]) {
        kept->atoms[at] = out[i];
        if (u32(at) < kLookedUpCount) kept->absent[at] = false;
      }
    }
  }
  askEnd(batch);
}

}  // namespace palvon

// The X library's calls on the proxy's displays answered from what was
// asked together; everything else goes on to the library.
extern "C" Bool XQueryExtension(Display* display, const char* name, int* major, int* event, int* error) {
  using Query = Bool (*)(Display*, const char*, int*, int*, int*);
  static Query next = reinterpret_cast<Query>(dlsym(RTLD_NEXT, "XQueryExtension"));
  if (palvon::DisplayAnswers* kept = palvon::answersOf(display)) {
    palvon::i32 at = palvon::indexOf(palvon::kExtensionNames, palvon::kNameCount, name);
    if (at >= 0 && kept->extensions[at].known) {
      const palvon::ExtensionAnswer& answer = kept->extensions[at];
      *major = answer.present ? answer.major : 0;
      *event = answer.present ? answer.event : 0;
      *error = answer.present ? answer.error : 0;
      return answer.present ? True : False;
    }
  }
  return next(display, name, major, event, error);
}

extern "C" Atom XInternAtom(Display* display, const char* name, Bool onlyIfExists) {
  using Intern = Atom (*)(Display*, const char*, Bool);
  static Intern next = reinterpret_cast<Intern>(dlsym(RTLD_NEXT, "XInternAtom"));
  if (palvon::DisplayAnswers* kept = palvon::answersOf(display)) {
    palvon::i32 at = palvon::atomIndex(name);
    if (at >= 0 && kept->atoms[at]) return kept->atoms[at];
    if (at >= 0 && onlyIfExists && palvon::u32(at) < palvon::kLookedUpCount && kept->absent[at]) return None;
    if (at >= 0) {
      // Made or found now: kept from here on.
      Atom atom = next(display, name, onlyIfExists);
      if (atom) kept->atoms[at] = atom;
      if (atom && palvon::u32(at) < palvon::kLookedUpCount) kept->absent[at] = false;
      return atom;
    }
  }
  return next(display, name, onlyIfExists);
}

// XTEST's version as the opening asked it, as the library answers it.
extern "C" Bool XTestQueryExtension(Display* display, int* event, int* error, int* major, int* minor) {
  using Query = Bool (*)(Display*, int*, int*, int*, int*);
  static Query next = reinterpret_cast<Query>(dlsym(RTLD_NEXT, "XTestQueryExtension"));
  palvon::DisplayAnswers* kept = palvon::answersOf(display);
  palvon::i32 at = palvon::indexOf(palvon::kExtensionNames, palvon::kNameCount, "XTEST");
  if (!kept || at < 0 || !kept->extensions[at].known) return next(display, event, error, major, minor);
  const palvon::ExtensionAnswer& answer = kept->extensions[at];
  if (!answer.present) return False;
  palvon::u8 request[8] = {answer.major, X_XTestGetVersion};
  palvon::u32 field = palvon::xtestVersionField();
  std::memcpy(request + 4, &field, 4);
  const palvon::u8* reply = nullptr;
  palvon::u32 length = 0;
  if (!palvon::askKeptReply(display, request, 8, &reply, &length) || !reply || length < 32)
    return next(display, event, error, major, minor);
  *event = answer.event;
  *error = answer.error;
  *major = reply[1];
  *minor = palvon::reply16(reply, 8);
  return True;
}

// XInput's version as the opening asked it (the input library's own
// questions while it sets itself up still go to the server).
extern "C" XExtensionVersion* XGetExtensionVersion(Display* display, const char* name) {
  using Get = XExtensionVersion* (*)(Display*, const char*);
  static Get next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "XGetExtensionVersion"));
  palvon::DisplayAnswers* kept = palvon::answersOf(display);
  palvon::i32 at = palvon::indexOf(palvon::kExtensionNames, palvon::kNameCount, INAME);
  if (!kept || at < 0 || !kept->extensions[at].present || std::strcmp(name, INAME) != 0) return next(display, name);
  palvon::u8 request[24] = {kept->extensions[at].major, X_GetExtensionVersion};
  palvon::u32 fields[5];
  palvon::xinputVersionFields(fields);
  std::memcpy(request + 4, fields, sizeof fields);
  const palvon::u8* reply = nullptr;
  palvon::u32 length = 0;
  if (!palvon::askKeptReply(display, request, 24, &reply, &length) || !reply || length < 32) return next(display, name);
  auto* version = static_cast<XExtensionVersion*>(Xmalloc(sizeof(XExtensionVersion)));
  if (!version) return next(display, name);
  version->present = reply[12];
  version->major_version = short(palvon::reply16(reply, 8));
  version->minor_version = short(palvon::reply16(reply, 10));
  return version;
}

// The state the opening asked: its first reading answered from the kept
// replies, every later one (and one after the proxy changed it) by the
// server.
extern "C" {

#if NeedWidePrototypes
KeySym* XGetKeyboardMapping(Display* display, unsigned int first, int count, int* perKeycode) {
  using Get = KeySym* (*)(Display*, unsigned int, int, int*);
#else
KeySym* XGetKeyboardMapping(Display* display, KeyCode first, int count, int* perKeycode) {
  using Get = KeySym* (*)(Display*, KeyCode, int, int*);
#endif
  static Get next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "XGetKeyboardMapping"));
  palvon::DisplayAnswers* kept = palvon::answersOf(display);
  bool asked = kept && first == kept->firstKeycode && count == kept->keycodeCount;
  palvon::u32 length = 0;
  palvon::TakenReply taken{asked ? palvon::takeStateReply(display, palvon::kKeyboardMapping, 32, &length) : nullptr};
  const palvon::u8* reply = taken.reply;
  palvon::u32 keysyms = (length - 32) / 4;
  if (!reply || keysyms != palvon::u32(count) * reply[1]) return next(display, first, count, perKeycode);
  auto* out = static_cast<KeySym*>(std::malloc((keysyms ? keysyms : 1) * sizeof(KeySym)));
  if (!out) return next(display, first, count, perKeycode);
  for (palvon::u32 i = 0; i < keysyms; i++) out[i] = palvon::reply32(reply, 32 + 4 * i);
  *perKeycode = reply[1];
  return out;
}

XModifierKeymap* XGetModifierMapping(Display* display) {
  using Get = XModifierKeymap* (*)(Display*);
  static Get next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "XGetModifierMapping"));
  palvon::u32 length = 0;
  palvon::TakenReply taken{palvon::takeStateReply(display, palvon::kModifierMapping, 32, &length)};
  const palvon::u8* reply = taken.reply;
  if (!reply || length < 32 + 8u * reply[1]) return next(display);
  XModifierKeymap* map = XNewModifiermap(reply[1]);
  if (!map) return next(display);
  std::memcpy(map->modifiermap, reply + 32, 8u * reply[1]);
  return map;
}

int XGetKeyboardControl(Display* display, XKeyboardState* state) {
  using Get = int (*)(Display*, XKeyboardState*);
  static Get next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "XGetKeyboardControl"));
  palvon::TakenReply taken{palvon::takeStateReply(display, palvon::kKeyboardControl, 52)};
  const palvon::u8* reply = taken.reply;
  if (!reply) return next(display, state);
  state->global_auto_repeat = reply[1];
  state->led_mask = palvon::reply32(reply, 8);
  state->key_click_percent = reply[12];
  state->bell_percent = reply[13];
  state->bell_pitch = palvon::reply16(reply, 14);
  state->bell_duration = palvon::reply16(reply, 16);
  std::memcpy(state->auto_repeats, reply + 20, 32);
  return 1;
}

int XGetPointerControl(Display* display, int* numerator, int* denominator, int* threshold) {
  using Get = int (*)(Display*, int*, int*, int*);
  static Get next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "XGetPointerControl"));
  palvon::TakenReply taken{palvon::takeStateReply(display, palvon::kPointerControl, 32)};
  const palvon::u8* reply = taken.reply;
  if (!reply) return next(display, numerator, denominator, threshold);
  *numerator = palvon::reply16(reply, 8);
  *denominator = palvon::reply16(reply, 10);
  *threshold = palvon::reply16(reply, 12);
  return 1;
}

int XGetPointerMapping(Display* display, unsigned char* map, int size) {
  using Get = int (*)(Display*, unsigned char*, int);
  static Get next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "XGetPointerMapping"));
  palvon::u32 length = 0;
  palvon::TakenReply taken{palvon::takeStateReply(display, palvon::kPointerMapping, 32, &length)};
  const palvon::u8* reply = taken.reply;
  if (!reply || length < 32u + reply[1]) return next(display, map, size);
  int count = reply[1];
  std::memcpy(map, reply + 32, size_t(count < size ? count : size));
  return count;
}

int XGetScreenSaver(Display* display, int* timeout, int* interval, int* blanking, int* exposures) {
  using Get = int (*)(Display*, int*, int*, int*, int*);
  static Get next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "XGetScreenSaver"));
  palvon::TakenReply taken{palvon::takeStateReply(display, palvon::kScreenSaver, 32)};
  const palvon::u8* reply = taken.reply;
  if (!reply) return next(display, timeout, interval, blanking, exposures);
  *timeout = palvon::reply16(reply, 8);
  *interval = palvon::reply16(reply, 10);
  *blanking = reply[12];
  *exposures = reply[13];
  return 1;
}

Bool XQueryPointer(Display* display, Window window, Window* root, Window* child, int* rootX, int* rootY, int* x,
                   int* y, unsigned int* mask) {
  using Query = Bool (*)(Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned int*);
  static Query next = reinterpret_cast<Query>(dlsym(RTLD_NEXT, "XQueryPointer"));
  palvon::DisplayAnswers* kept = palvon::answersOf(display);
  bool asked = kept && kept->state[palvon::kPointerQuery] && window == kept->pointerRoot;
  palvon::TakenReply taken{asked ? palvon::takeStateReply(display, palvon::kPointerQuery, 32) : nullptr};
  const palvon::u8* reply = taken.reply;
  if (!reply) return next(display, window, root, child, rootX, rootY, x, y, mask);
  *root = palvon::reply32(reply, 8);
  *child = palvon::reply32(reply, 12);
  *rootX = palvon::i16(palvon::reply16(reply, 16));
  *rootY = palvon::i16(palvon::reply16(reply, 18));
  *x = palvon::i16(palvon::reply16(reply, 20));
  *y = palvon::i16(palvon::reply16(reply, 22));
  *mask = palvon::reply16(reply, 24);
  return reply[1] ? True : False;
}

int XWarpPointer(Display* display, Window source, Window destination, int sourceX, int sourceY,
                 unsigned int sourceWidth, unsigned int sourceHeight, int x, int y) {
  using Warp = int (*)(Display*, Window, Window, int, int, unsigned int, unsigned int, int, int);
  static Warp next = reinterpret_cast<Warp>(dlsym(RTLD_NEXT, "XWarpPointer"));
  // A warp by nothing (waking the screen) moves no pointer.
  if (destination != None || x || y) palvon::stateChanged(display, palvon::kPointerQuery);
  return next(display, source, destination, sourceX, sourceY, sourceWidth, sourceHeight, x, y);
}

Atom* XListProperties(Display* display, Window window, int* count) {
  using List = Atom* (*)(Display*, Window, int*);
  static List next = reinterpret_cast<List>(dlsym(RTLD_NEXT, "XListProperties"));
  palvon::DisplayAnswers* kept = palvon::answersOf(display);
  bool asked = kept && kept->state[palvon::kRootProperties] && window == RootWindow(display, 0);
  palvon::u32 length = 0;
  palvon::TakenReply taken{asked ? palvon::takeStateReply(display, palvon::kRootProperties, 32, &length) : nullptr};
  const palvon::u8* reply = taken.reply;
  palvon::u32 atoms = reply ? palvon::reply16(reply, 8) : 0;
  if (!reply || length < 32 + 4 * atoms) return next(display, window, count);
  *count = int(atoms);
  // As the library returns it: null for none, else freed with XFree.
  if (!atoms) return nullptr;
  auto* out = static_cast<Atom*>(Xmalloc(atoms * sizeof(Atom)));
  if (!out) return next(display, window, count);
  for (palvon::u32 i = 0; i < atoms; i++) out[i] = palvon::reply32(reply, 32 + 4 * i);
  return out;
}

Window XGetSelectionOwner(Display* display, Atom selection) {
  using Get = Window (*)(Display*, Atom);
  static Get next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "XGetSelectionOwner"));
  palvon::DisplayAnswers* kept = palvon::answersOf(display);
  bool asked = kept && kept->state[palvon::kLockOwner] && selection == kept->lockAtom;
  palvon::TakenReply taken{asked ? palvon::takeStateReply(display, palvon::kLockOwner, 32) : nullptr};
  if (!taken.reply) return next(display, selection);
  return palvon::reply32(taken.reply, 8);
}

char** XGetFontPath(Display* display, int* count) {
  static palvon::GetList next = reinterpret_cast<palvon::GetList>(dlsym(RTLD_NEXT, "XGetFontPath"));
  return palvon::keptList(display, palvon::kFontPath, count, next);
}

char** XListExtensions(Display* display, int* count) {
  static palvon::GetList next = reinterpret_cast<palvon::GetList>(dlsym(RTLD_NEXT, "XListExtensions"));
  return palvon::keptList(display, palvon::kExtensionList, count, next);
}

// What changes that state ends its kept answer.
int XChangeKeyboardMapping(Display* display, int first, int perKeycode, KeySym* keysyms, int count) {
  using Set = int (*)(Display*, int, int, KeySym*, int);
  static Set next = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "XChangeKeyboardMapping"));
  palvon::stateChanged(display, palvon::kKeyboardMapping);
  return next(display, first, perKeycode, keysyms, count);
}

int XSetModifierMapping(Display* display, XModifierKeymap* map) {
  using Set = int (*)(Display*, XModifierKeymap*);
  static Set next = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "XSetModifierMapping"));
  palvon::stateChanged(display, palvon::kModifierMapping);
  return next(display, map);
}

int XChangeKeyboardControl(Display* display, unsigned long mask, XKeyboardControl* values) {
  using Set = int (*)(Display*, unsigned long, XKeyboardControl*);
  static Set next = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "XChangeKeyboardControl"));
  palvon::stateChanged(display, palvon::kKeyboardControl);
  return next(display, mask, values);
}

int XAutoRepeatOn(Display* display) {
  using Set = int (*)(Display*);
  static Set next = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "XAutoRepeatOn"));
  palvon::stateChanged(display, palvon::kKeyboardControl);
  return next(display);
}

int XAutoRepeatOff(Display* display) {
  using Set = int (*)(Display*);
  static Set next = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "XAutoRepeatOff"));
  palvon::stateChanged(display, palvon::kKeyboardControl);
  return next(display);
}

int XChangePointerControl(Display* display, Bool doAccel, Bool doThreshold, int numerator, int denominator,
                          int threshold) {
  using Set = int (*)(Display*, Bool, Bool, int, int, int);
  static Set next = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "XChangePointerControl"));
  palvon::stateChanged(display, palvon::kPointerControl);
  return next(display, doAccel, doThreshold, numerator, denominator, threshold);
}

int XSetPointerMapping(Display* display, const unsigned char* map, int count) {
  using Set = int (*)(Display*, const unsigned char*, int);
  static Set next = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "XSetPointerMapping"));
  palvon::stateChanged(display, palvon::kPointerMapping);
  return next(display, map, count);
}

int XSetScreenSaver(Display* display, int timeout, int interval, int blanking, int exposures) {
  using Set = int (*)(Display*, int, int, int, int);
  static Set next = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "XSetScreenSaver"));
  palvon::stateChanged(display, palvon::kScreenSaver);
  return next(display, timeout, interval, blanking, exposures);
}

int XSetFontPath(Display* display, char** directories, int count) {
  using Set = int (*)(Display*, char**, int);
  static Set next = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "XSetFontPath"));
  palvon::stateChanged(display, palvon::kFontPath);
  return next(display, directories, count);
}

}  // extern "C"
