// Font-path tests against a server.
#include <stdlib.h>
#include <string.h>

#include <X11/Xlib.h>
// The replies read as they come need the X library's internals; their
// min and max macros would clash with the standard library.
#include <X11/Xlibint.h>
#undef min
#undef max

#include "base/logging.h"
#include "base/strlist.h"
#include "xsupport/xfont.h"
#include "xsupport/xtarget.h"

namespace palvon {

// --- Font paths -------------------------------------------------------------------
// Each test sets the server's path, looks, and puts the old path back, all
// under a server grab so that no other client sees the borrowed path, and
// under the error trap since a refused element is an expected answer.

namespace {

// The server's path while a test borrows it.
struct BorrowedFontPath {
  int count = 0;
  char** paths = nullptr;
};

// The paths read back after each element was set, taken as their replies
// come (an async handler of the X library), so that the elements of one
// test cost one round trip together.
struct ReadBack {
  Display* display = nullptr;  // while the handler is in the display's list
  _XAsyncHandler handler{};
  char** elements = nullptr;
  unsigned long* sequences = nullptr;  // of the reads, one per element
  u32 count = 0, next = 0;  // next: the first read not answered yet
  char*** valid = nullptr;
  u32* validCount = nullptr;
  // The path to put back, read in the same round trip as the tests.
  unsigned long savedSequence = 0;  // 0: not asked
  bool savedRead = false;
  char** saved = nullptr;
  u32 savedCount = 0;
};

// What a test holds while it runs: the path it borrowed, the path it read
// back and its reads. A display that breaks inside a test leaves it through
// the failsafe layer's jump, past the frees below: what was held then is
// freed by xfontReleaseCutShort, or by the next test at the latest.
struct HeldPaths {
  BorrowedFontPath saved;
  char** now = nullptr;
  ReadBack reads;
};
HeldPaths held;

// An element is valid when the path read back right after it was set
// starts with it (a refused one leaves the path as it was).
// The path the server held, as its reply lists it: length-prefixed
// elements from byte 32 on.
void takeSavedPath(Display* display, xReply* reply, char* buffer, int length) {
  ReadBack& reads = held.reads;
  u32 words = reply->generic.length;
  char* whole = static_cast<char*>(malloc(32 + 4 * size_t(words)));
  if (!whole) {
    _XGetAsyncReply(display, nullptr, reply, buffer, length, int(words), True);
    return;
  }
  const char* at = _XGetAsyncReply(display, whole, reply, buffer, length, int(words), False);
  u16 paths = 0;
  memcpy(&paths, at + 8, 2);
  size_t end = 32 + 4 * size_t(words), next = 32;
  bool complete = true;
  char element[256];
  for (u16 i = 0; i < paths && complete; i++) {
    size_t size = next < end ? u8(at[next]) : 0;
    complete = next < end && next + 1 + size <= end;
    if (!complete) break;
    memcpy(element, at + next + 1, size);
    element[size] = 0;
    next += 1 + size;
    complete = strlistAdd(&reads.savedCount, &reads.saved, element) != 0;
  }
  reads.savedRead = complete;
  free(whole);
}

Bool takePathRead(Display* display, xReply* reply, char* buffer, int length, XPointer) {
  ReadBack& reads = held.reads;
  if (reply->generic.type == X_Reply && reads.savedSequence &&
      reply->generic.sequenceNumber == u16(reads.savedSequence)) {
    reads.savedSequence = 0;
    takeSavedPath(display, reply, buffer, length);
    return True;
  }
  if (reply->generic.type != X_Reply || reads.next == reads.count ||
      reply->generic.sequenceNumber != u16(reads.sequences[reads.next]))
    return False;
  u32 i = reads.next++;
  u32 words = reply->generic.length;
  char* whole = static_cast<char*>(malloc(32 + 4 * size_t(words)));
  if (!whole) {
    _XGetAsyncReply(display, nullptr, reply, buffer, length, int(words), True);
    return True;
  }
  const char* at = _XGetAsyncReply(display, whole, reply, buffer, length, int(words), False);
  u16 paths = 0;
  memcpy(&paths, at + 8, 2);
  size_t first = paths && words ? u8(at[32]) : 0;
  const char* element = reads.elements[i];
  if (paths && first + 1 <= 4 * size_t(words) && strlen(element) == first &&
      memcmp(at + 33, element, first) == 0 && !strlistAdd(reads.validCount, reads.valid, element))
    PALVON_OOM();
  free(whole);
  return True;
}

void stopReads() {
  ReadBack& reads = held.reads;
  if (reads.display) {
    LockDisplay(reads.display);
    DeqAsyncHandler(reads.display, &reads.handler);
    UnlockDisplay(reads.display);
  }
  free(reads.sequences);
  strlistFree(reads.savedCount, reads.saved);
  reads = ReadBack{};
}

BorrowedFontPath* borrowFontPath(Display* display) {
  xfontReleaseCutShort();
  XGrabServer(display);
  held.saved.paths = XGetFontPath(display, &held.saved.count);
  xErrorTrapBegin(display);
  return &held.saved;
}

void returnFontPath(Display* display, BorrowedFontPath* saved) {
  XSetFontPath(display, saved->paths, saved->count);
  if (saved->paths) XFreeFontPath(saved->paths);
  *saved = BorrowedFontPath{};
  XSync(display, False);
  xErrorTrapEnd();
  XUngrabServer(display);
  XFlush(display);
}

// The server's path now (held until dropNow).
char** readNow(Display* display, int* n) {
  *n = 0;
  held.now = XGetFontPath(display, n);
  return held.now;
}

void dropNow() {
  if (held.now) XFreeFontPath(held.now);
  held.now = nullptr;
}

}  // namespace

void xfontReleaseCutShort() {
  if (held.saved.paths) XFreeFontPath(held.saved.paths);
  dropNow();
  stopReads();
  held = HeldPaths{};
}

void xfontValidFontPaths(Display* display, u32 count, char** paths, char*** valid, u32* validCount) {
  xfontReleaseCutShort();
  XGrabServer(display);
  xErrorTrapBegin(display);
  ReadBack& reads = held.reads;
  reads.sequences = static_cast<unsigned long*>(malloc((count ? count : 1) * sizeof(unsigned long)));
  if (!reads.sequences) PALVON_OOM();
  reads = {display, {}, paths, reads.sequences, count, 0, valid, validCount};
  reads.handler.handler = takePathRead;
  LockDisplay(display);
  reads.handler.next = display->async_handlers;
  display->async_handlers = &reads.handler;
  _XGetRequest(display, X_GetFontPath, sz_xReq);
  reads.savedSequence = X_DPY_GET_REQUEST(display);
  UnlockDisplay(display);
  for (u32 i = 0; i < count && reads.sequences; i++) {
    XSetFontPath(display, &paths[i], 1);
    LockDisplay(display);
    _XGetRequest(display, X_GetFontPath, sz_xReq);
    reads.sequences[i] = X_DPY_GET_REQUEST(display);
    UnlockDisplay(display);
  }
  // One round trip answers the path to put back and every test; the
  // elements' refusals are in once it is over. The path goes back under
  // the same grab without a wait of its own: the server held it, and a
  // refusal now (an element gone meanwhile) is reported as any error.
  XSync(display, False);
  xErrorTrapEnd();
  // Without it (out of memory) the server's default path is the nearest.
  XSetFontPath(display, reads.savedRead ? reads.saved : nullptr, reads.savedRead ? int(reads.savedCount) : 0);
  XUngrabServer(display);
  XFlush(display);
  stopReads();
}

int xfontFontPathAccepted(Display* display, char** paths, u32 count) {
  BorrowedFontPath* saved = borrowFontPath(display);
  XSetFontPath(display, paths, static_cast<int>(count));
  int n = 0;
  char** now = readNow(display, &n);
  int equal = strlistEqual(static_cast<u32>(n), now, count, paths);
  dropNow();
  returnFontPath(display, saved);
  return equal;
}

int xfontPathElementEmpty(Display* display, const char* element) {
  BorrowedFontPath* saved = borrowFontPath(display);
  char* one = const_cast<char*>(element);
  XSetFontPath(display, &one, 1);
  XSync(display, False);
  // A refused element leaves the old path in place, whose fonts would make
  // the element look usable.
  bool refused = xErrorTrapEnd() != 0;
  xErrorTrapBegin(display);
  int listed = 0;
  if (!refused) {
    char** names = XListFonts(display, "*", 1, &listed);
    if (names) XFreeFontNames(names);
  }
  returnFontPath(display, saved);
  return refused || listed == 0 ? 1 : 0;
}

}  // namespace palvon
