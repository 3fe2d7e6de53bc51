// Tables and copies made from a server display: colormaps per visual, atom
// names, selection owners, colour cells, X error texts, properties and
// shared-memory segments.
#include <errno.h>
#include <math.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "Proxy/links/errors.h"
#include "Proxy/servers/asks.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
#include "Proxy/servers/raw.h"
#include "base/logging.h"
#include "xsupport/misc.h"
#include "xsupport/xtarget.h"

namespace palvon {

// Incremented by createShmSegment on every failed shmget, shmat or bookkeeping allocation, and
// never reset here.
u32 shmSegmentFailures = 0;

// --- Colormaps per visual ----------------------------------------------------------

VisualColormap* createVisualColormaps(Display* display) {
  // Visuals are counted over every screen and depth so that one table holds them all. Example:
  // screens with 10 and 6 visuals give 16 entries plus one more.
  u32 count = 0;
  for (int s = 0; s < ScreenCount(display); s++) {
    const Screen* screen = ScreenOfDisplay(display, s);
    for (int d = 0; d < screen->ndepths; d++) count += static_cast<u32>(screen->depths[d].nvisuals);
  }
  // memCalloc zeroes the extra entry, and its depth of 0 is the terminator at which the find and
  // free loops stop.
  auto* table = static_cast<VisualColormap*>(memCalloc(count + 1, sizeof(VisualColormap)));
  if (!table) {
    PALVON_OOM();
    return nullptr;
  }
  VisualColormap* entry = table;
  for (int s = 0; s < ScreenCount(display); s++) {
    Screen* screen = ScreenOfDisplay(display, s);
    for (int d = 0; d < screen->ndepths; d++) {
      const Depth& depth = screen->depths[d];
      for (int v = 0; v < depth.nvisuals; v++) {
        Visual* visual = &depth.visuals[v];
        entry->screen = static_cast<u32>(s);
        entry->depth = static_cast<u32>(depth.depth);
        entry->visualId = static_cast<u32>(visual->visualid);
        // Each visual gets its own colormap with AllocNone on its screen's root.
        // freeVisualColormaps frees only entries whose colormap is non-zero.
        entry->colormap = static_cast<u32>(XfsCreateColormap(display, RootWindowOfScreen(screen), visual, AllocNone));
        entry++;
      }
    }
  }
  return table;
}

// The first entry matching screen and depth wins, so with several visuals of one depth the
// earliest in screen-then-depth order is used. No match, or a null table, gives 0 and is flagged
// with PALVON_UNE.
u32 findVisualColormap(const VisualColormap* table, u32 screen, u32 depth) {
  for (const VisualColormap* entry = table; entry && entry->depth; entry++) {
    if (entry->screen == screen && entry->depth == depth) return entry->colormap;
  }
  PALVON_UNE();
  return 0;
}

// This is the same scan keyed by visual id, but it returns the entry's depth. A result of 0 means
// not found, since no listed entry has depth 0.
u32 findKeyedEntry(const VisualColormap* table, u32 screen, u32 visualId) {
  for (const VisualColormap* entry = table; entry && entry->depth; entry++) {
    if (entry->screen == screen && entry->visualId == visualId) return entry->depth;
  }
  PALVON_UNE();
  return 0;
}

// Without a display the table memory is released but the server's colormaps are not, as there is
// no connection to free them on.
void freeVisualColormaps(Display* display, VisualColormap* table) {
  if (!table) return;
  if (display) {
    for (const VisualColormap* entry = table; entry->depth; entry++) {
      if (entry->colormap) XfsFreeColormap(display, entry->colormap);
    }
  }
  free(table);
}

// --- Atoms and selections --------------------------------------------------------

char** listAtomNames(Display* display, u32* count) {
  // Atom ids are probed from 1 upwards and the scan stops at the first one that fails, so names[i]
  // is the name of atom i+1. The array is never longer than kMaxAtoms, and the caller frees it
  // with freeAtomNames and the same count.
  constexpr u32 kMaxAtoms = 16383;
  *count = 0;
  auto** names = static_cast<char**>(memCalloc(kMaxAtoms, sizeof(char*)));
  if (!names) return nullptr;
  for (u32 atom = 1; atom <= kMaxAtoms; atom++) {
    // The trap around each call catches the error an unused atom id raises, which is what ends the
    // scan.
    xErrorTrapBegin(display);
    char* name = XfsGetAtomName(display, atom);
    bool failed = xErrorTrapEnd() != 0;
    if (!name || failed) {
      if (name) XFree(name);
      break;
    }
    names[(*count)++] = name;
  }
  return names;
}

void freeAtomNames(char** names, u32 count) {
  if (!names) return;
  for (u32 i = 0; i < count; i++) XFree(names[i]);
  free(names);
}

// Every atom id from 1 is asked for its owner until the first error, so owners[i] belongs to atom
// i+1 and None marks an unowned one. A lost display discards everything and gives null with count
// 0. A failed growth keeps what was gathered.
Window* listSelectionOwners(Display* display, u32* count) {
  *count = 0;
  u32 capacity = 1024;
  auto* owners = static_cast<Window*>(memAlloc(capacity * sizeof(Window)));
  if (!owners) return nullptr;
  for (Atom atom = 1;; atom++) {
    xErrorTrapBegin(display);
    Window owner = XfsGetSelectionOwner(display, atom);
    bool failed = xErrorTrapEnd() != 0;
    if (isDisplayOffline(display)) {
      free(owners);
      *count = 0;
      return nullptr;
    }
    if (failed) break;
    // Capacity doubles from 1024, to 2048, then 4096 and so on, only when the array is full.
    if (*count == capacity) {
      auto* grown = static_cast<Window*>(memRealloc(owners, capacity * 2 * sizeof(Window)));
      if (!grown) break;
      owners = grown;
      capacity *= 2;
    }
    owners[(*count)++] = owner;
  }
  return owners;
}

// --- Colours -----------------------------------------------------------------------

bool allocBlackAndWhite(Display* display, Colormap colormap, unsigned long* black, unsigned long* white) {
  // White is asked for with full intensity and black with all zeros. Black is still tried when
  // white fails, and ok is true only when both succeed.
  XColor color = {};
  color.red = color.green = color.blue = 65535;
  bool ok = XfsAllocColor(display, colormap, &color) != 0;
  *white = color.pixel;
  color = {};
  ok = XfsAllocColor(display, colormap, &color) != 0 && ok;
  *black = color.pixel;
  if (!ok) PALVON_UNE();
  return ok;
}

// Cells are grabbed in chunks starting at 256; a failed chunk halves the size, a success retries
// the same size. Example with 600 free cells: 256, 256, then 64, 16 and 8 succeed, for 600, and
// the halving ends at 0. A null result means either success or nothing taken; only a lost display
// yields text, so callers go by count.
const char* allocAllColorCells(Display* display, Colormap colormap, unsigned long** pixels, u32* count) {
  *pixels = nullptr;
  *count = 0;
  unsigned long* array = nullptr;
  u32 taken = 0;
  for (u32 chunk = 256; chunk > 0;) {
    // The array grows before each attempt, so it may end longer than taken. If growth fails, what
    // was already taken is kept.
    auto* grown = static_cast<unsigned long*>(memRealloc(array, (taken + chunk) * sizeof(unsigned long)));
    if (!grown) break;
    array = grown;
    xErrorTrapBegin(display);
    Status status = XfsAllocColorCells(display, colormap, False, nullptr, 0, array + taken, chunk);
    bool failed = xErrorTrapEnd() != 0;
    if (isDisplayOffline(display)) {
      free(array);
      return displayOfflineText(display);
    }
    if (status && !failed) taken += chunk;
    else chunk /= 2;
  }
  if (taken == 0) {
    free(array);
    return nullptr;
  }
  *pixels = array;
  *count = taken;
  return nullptr;
}

// --- X error texts -------------------------------------------------------------------

const char* formatXErrorEvent(Display* display, const XErrorEvent* event) {
  // Core error codes get their fixed name; any other code falls back to Xlib's own text in an
  // 80-byte temporary buffer.
  const char* name = xCoreErrorName(event->error_code);
  if (!name) {
    char* text = tmpAlloc(80);
    XGetErrorText(display, event->error_code, text, 80);
    name = text;
  }
  // Extension requests carry the server's major code; the names are kept
  // under the proxy's.
  u32 major = event->request_code;
  // Codes 128 and up are looked up in majorToServer over the proxy's codes 128 to 255. The first
  // match replaces the code, and an unmatched code is named as the server sent it.
  if (major >= 128) {
    if (const ServerDisplay* server = findServerDisplay(display)) {
      for (u32 own = 128; own < 256; own++) {
        if (server->codes.majorToServer[own] == major) {
          major = own;
          break;
        }
      }
    }
  }
  return tmpPrintf("X error %s %s in %s #%lu from %s", name, xidToText(event->resourceid),
                   getRequestName(major, event->minor_code), event->serial, xShortDisplayName(display));
}

// --- Properties -------------------------------------------------------------------------

namespace {
// These are protocol units of 4 bytes; copyAllProperties' batched requests use the same length, so
// both paths agree on what counts as too long.
constexpr u32 kFirstPropertyReadLongs = 1 << 14;
}  // namespace

// Returns null on success with a freshly allocated copy the caller frees, at least 1 byte even for
// an empty property. On failure it returns an error text, with data null and length 0.
const char* readWholeProperty(Display* display, Window window, Atom property, unsigned char** data,
                              unsigned long* length, Atom* type, int* format) {
  *data = nullptr;
  *length = 0;
  unsigned long after = 0;
  unsigned char* chunk = nullptr;
  // The first read takes a property of up to 64 KiB whole; a longer one
  // is read again with its size.
  constexpr long kFirstReadLongs = kFirstPropertyReadLongs;
  if (XfsGetWindowProperty(display, window, property, 0, kFirstReadLongs, False, AnyPropertyType, type, format,
                           length, &after, &chunk) != Success)
    return "XGetWindowProperty() failed";
  if (*type != None && after > 0) {
    if (chunk) XFree(chunk);
    chunk = nullptr;
    // bytes_after is rounded up to 4-byte units on top of the first read. Example: 10 bytes left
    // gives 16384 + 3 = 16387 units.
    long units = kFirstReadLongs + static_cast<long>((after + 3) / 4);
    if (XfsGetWindowProperty(display, window, property, 0, units, False, AnyPropertyType, type, format, length,
                             &after, &chunk) != Success)
      return "XGetWindowProperty() failed";
  }
  // Xlib hands 32-bit items as longs; the copy keeps that layout.
  size_t itemSize = *format == 32 ? sizeof(long) : *format == 16 ? sizeof(short) : 1;
  size_t bytes = *length * itemSize;
  *data = static_cast<unsigned char*>(memAlloc(bytes ? bytes : 1));
  if (*data) {
    if (bytes) memcpy(*data, chunk, bytes);
    else (*data)[0] = 0;
  }
  if (chunk) XFree(chunk);
  if (!*data) {
    *length = 0;
    return PALVON_OOM();
  }
  return nullptr;
}

// A failed read leaves the target untouched. An absent or empty source property deletes the
// target's property, so the copy never keeps stale data.
void copyProperty(Display* from, Window fromWindow, Atom property, Display* to, Window toWindow, Atom toProperty) {
  unsigned char* data = nullptr;
  unsigned long length = 0;
  Atom type = None;
  int format = 0;
  if (readWholeProperty(from, fromWindow, property, &data, &length, &type, &format)) {
    PALVON_UNE();
    return;
  }
  if (type == None || length == 0) {
    XfsDeleteProperty(to, toWindow, toProperty);
  } else {
    XfsChangeProperty(to, toWindow, toProperty, type, format, PropModeReplace, data,
                      static_cast<int>(length > INT_MAX ? INT_MAX : length));
  }
  free(data);
}

namespace {

// A property as GetProperty's reply gives it (in the X library's layout:
// 32-bit items as longs) onto the target; false when it was longer than
// the read took.
bool copyPropertyReply(const u8* reply, u32 length, Atom property, Display* to, Window toWindow) {
  // These offsets follow the protocol's GetProperty reply: format at byte 1, type at 8,
  // bytes-after at 12, item count at 16 and data from byte 32.
  u32 type = 0, after = 0, items = 0;
  memcpy(&type, reply + 8, 4);
  memcpy(&after, reply + 12, 4);
  memcpy(&items, reply + 16, 4);
  u8 format = reply[1];
  u32 itemBytes = format / 8;
  // Only a truncated property returns false; copyAllProperties then reads that one again whole
  // through copyProperty.
  if (type != None && after > 0) return false;
  // An absent or empty property, an unknown format or a reply too short for its items deletes the
  // target. The u64 keeps items times size from overflowing the length check.
  if (type == None || items == 0 || (itemBytes != 1 && itemBytes != 2 && itemBytes != 4) ||
      32 + u64(items) * itemBytes > length) {
    XfsDeleteProperty(to, toWindow, property);
    return true;
  }
  const u8* data = reply + 32;
  if (format != 32) {
    XfsChangeProperty(to, toWindow, property, type, format, PropModeReplace, data, int(items));
    return true;
  }
  // Format 32 items are widened to longs with sign extension from 32 bits, the layout Xlib expects
  // for XChangeProperty.
  auto* longs = static_cast<long*>(memAlloc(items * sizeof(long)));
  // Out of memory still returns true, so the slower reread is not tried; the target property stays
  // as it was.
  if (!longs) {
    PALVON_OOM();
    return true;
  }
  for (u32 i = 0; i < items; i++) {
    i32 item = 0;
    memcpy(&item, data + 4 * i, 4);
    longs[i] = item;
  }
  XfsChangeProperty(to, toWindow, property, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(longs),
                    int(items));
  free(longs);
  return true;
}

}  // namespace

void copyAllProperties(Display* from, Window fromWindow, Display* to, Window toWindow) {
  int count = 0;
  Atom* properties = XfsListProperties(from, fromWindow, &count);
  // Every property is read at once (a far server's root holds dozens),
  // each up to the first read's size; a longer one is read again alone.
  AskedReplies* batch = count > 0 && rawBegin(from) ? askBegin(from) : nullptr;
  // Slots start at ~0u, so a property whose request was never queued has no slot of its own.
  u32* slots = batch ? static_cast<u32*>(memAlloc(u32(count) * sizeof(u32))) : nullptr;
  for (int i = 0; i < count && slots; i++) slots[i] = ~0u;
  // Each GetProperty request carries the window at byte 4, the property at 8 and the first read's
  // length at 20; its reply slot is noted in order.
  for (int i = 0; i < count && slots; i++) {
    u8* request = rawRequest(from, X_GetProperty, 0, 24);
    if (!request) break;
    rawPut32(request, 4, u32(fromWindow));
    rawPut32(request, 8, u32(properties[i]));
    rawPut32(request, 20, kFirstPropertyReadLongs);
    slots[i] = askNoteReply(batch);
  }
  // A single wait covers the whole batch. If it fails, or there never was a batch, every property
  // falls back to copyProperty one by one.
  bool answered = slots && askWait(batch);
  for (int i = 0; i < count; i++) {
    u32 length = 0;
    const u8* reply = answered ? askReply(batch, slots[i], &length) : nullptr;
    if (!reply || !copyPropertyReply(reply, length, properties[i], to, toWindow))
      copyProperty(from, fromWindow, properties[i], to, toWindow, properties[i]);
  }
  free(slots);
  askEnd(batch);
  if (properties) XFree(properties);
}

// --- Shared memory -------------------------------------------------------------------------

ShmSegment* createShmSegment(u64 size, bool readOnly) {
  // Owner-only: the segment carries client pixels, and a server of another
  // user must not be able to read them.
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  // Both failure paths count in shmSegmentFailures, so callers can see how often segments could
  // not be made.
  if (id < 0) {
    shmSegmentFailures++;
    return nullptr;
  }
  // A read-only segment is attached with SHM_RDONLY.
  void* address = shmat(id, nullptr, readOnly ? SHM_RDONLY : 0);
  auto* segment = static_cast<ShmSegment*>(memAlloc(sizeof(ShmSegment)));
  // Whichever step failed, an attached address is detached and the id removed, so no segment
  // outlives the failure.
  if (address == reinterpret_cast<void*>(-1) || !segment) {
    if (address != reinterpret_cast<void*>(-1)) shmdt(address);
    shmctl(id, IPC_RMID, nullptr);
    free(segment);
    shmSegmentFailures++;
    return nullptr;
  }
  segment->segmentId = id;
  segment->address = static_cast<u8*>(address);
  segment->size = size;
  return segment;
}

// The segment is detached and then marked for removal; the system deletes it once no process has
// it attached.
void destroyShmSegment(ShmSegment* segment) {
  if (!segment) return;
  shmdt(segment->address);
  shmctl(segment->segmentId, IPC_RMID, nullptr);
  free(segment);
}

// NaN fails both comparisons and, not being below 0, becomes INT_MAX. Example: -3e10 gives
// INT_MIN, and 2.5 rounds away from zero to 3.
int roundToInt(double value) {
  if (!(value > INT_MIN) || !(value < INT_MAX)) return value < 0 ? INT_MIN : INT_MAX;
  return static_cast<int>(lround(value));
}

}  // namespace palvon
