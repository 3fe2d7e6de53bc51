// Writing the properties that describe a meta screen's visuals onto its
// root on a real server, so that clients reading them see the meta
// screen's overlay layers and colour characterisation.
#include <X11/Xatom.h>

#include <cmath>
#include <cstdlib>

#include "Proxy/servers/asks.h"
#include "Proxy/servers/failsafe.h"
#include "Proxy/visuals/visual.h"
#include "base/logging.h"
#include "xsupport/misc.h"

namespace palvon {

namespace {

void deleteProperty(Display* display, Window window, Atom atom) {
  XfsDeleteProperty(display, window, atom);
  // The flush sends the deletion at once instead of leaving it queued.
  XfsFlush(display);
}

// With `mayExist` false (an atom the server did not know before) there is
// no such property to look for.
bool propertyExists(Display* display, Window window, Atom atom, bool mayExist) {
  if (!mayExist) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asking for zero bytes still returns the property's type, and None means the window has no such
  // property.
  if (XfsGetWindowProperty(display, window, atom, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
    return false;
  if (data) XFree(data);
  return type != None;
}

void publishOverlay(Display* display, Window window, Atom atom, bool mayExist, const VisualRecord* visuals, i32 count) {
  i32 entries[2] = {0, 0};  // format 16, format 32
  for (i32 i = 0; i < count; i++) {
    u8 format = visuals[i].overlayFormat;
    if (format == 16 || format == 32) {
      // Visuals in format 16 and in format 32 are counted apart; any other nonzero format is
      // reported and left out.
      entries[format == 32]++;
    } else if (format) {
      PALVON_UNE();
    }
  }
  // Format 32 wins whenever any visual uses it: two format-32 visuals and three format-16 ones
  // give a property of 8 longs, and the format-16 visuals are not written.
  int format = entries[1] ? 32 : entries[0] ? 16 : 0;
  if (!format) {
    if (propertyExists(display, window, atom, mayExist)) {
      logStepf("Removing SERVER_OVERLAY_VISUALS property ...");
      deleteProperty(display, window, atom);
    }
    return;
  }
  i32 n = entries[format == 32];
  // Xlib takes format-32 items as longs and format-16 items as shorts.
  void* data = memCalloc(static_cast<size_t>(n) * 4, format == 32 ? sizeof(long) : sizeof(short));
  if (!data) {
    PALVON_OOM();
    return;
  }
  i32 at = 0;
  for (i32 i = 0; i < count; i++) {
    const VisualRecord& v = visuals[i];
    if (v.overlayFormat != format) continue;
    const long items[4] = {static_cast<long>(v.visualId), v.transparentType, static_cast<long>(v.transparentValue),
                           v.overlayLayer};
    for (long item : items) {
      if (format == 32) {
        static_cast<long*>(data)[at++] = item;
      } else {
        static_cast<short*>(data)[at++] = static_cast<short>(item);
      }
    }
  }
  // The property type is the property's own atom.
  XfsChangeProperty(display, window, atom, atom, format, PropModeReplace, static_cast<unsigned char*>(data), at);
  free(data);
}

void publishMatrices(Display* display, Window window, Atom atom, bool mayExist, const VisualRecord* visuals, i32 count) {
  const VisualRecord* source = nullptr;
  for (i32 i = 0; i < count; i++) {
    // The last visual with matrices supplies all 18 values.
    if (visuals[i].hasMatrices) source = &visuals[i];
  }
  if (!source) {
    if (propertyExists(display, window, atom, mayExist)) deleteProperty(display, window, atom);
    return;
  }
  long items[18];
  // Each value is cut to 32 bits first, as format-32 items are sent as 32-bit values.
  for (int i = 0; i < 18; i++) items[i] = static_cast<i32>(source->matrices[i]);
  XfsChangeProperty(display, window, atom, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(items),
                    18);
}

short intensityItem(double intensity) {
  // The negated test also maps NaN to 0.
  if (!(intensity > 0)) intensity = 0;
  if (intensity > 1) intensity = 1;
  // The value is scaled to 0 to 65535 and stored as a short with the same bits; 0.5 gives
  // lround(32767.5) = 32768, which is stored as -32768.
  return static_cast<short>(static_cast<u16>(std::lround(intensity * 65535)));
}

// One visual's correction record in format 16; null with *items 0 when the
// visual is skipped, null with *items 1 when the step must end.
short* correctionRecord(const VisualRecord& v, int* items) {
  const ColorCorrectionEntry* tables[3] = {v.redTable, v.greenTable, v.blueTable};
  const u32 counts[3] = {v.redCount, v.greenCount, v.blueCount};
  u32 tableCount = v.correctionTables == 3 ? 3 : 1;
  u32 type = v.correctionType;
  *items = 0;
  // Correction types above 1 skip the visual.
  if (type > 1) return nullptr;
  u64 size = 4;
  for (u32 t = 0; t < tableCount; t++) {
    if (!tables[t] || counts[t] < 2) {
      *items = tableCount == 3;  // one short table skips the visual, three end the step
      return nullptr;
    }
    // Each table adds its count item and one short per entry, or two for type 0; type 0 with one
    // table of 3 entries needs 4 + 1 + 6 = 11 shorts.
    size += 1 + static_cast<u64>(counts[t]) * (type == 0 ? 2 : 1);
  }
  auto* out = static_cast<short*>(memAlloc(size * sizeof(short)));
  if (!out) {
    PALVON_OOM();
    *items = 1;
    return nullptr;
  }
  u64 at = 0;
  // The visual ID is split into its high and low 16 bits.
  out[at++] = static_cast<short>(v.visualId >> 16);
  out[at++] = static_cast<short>(v.visualId & 0xffff);
  out[at++] = static_cast<short>(type);
  out[at++] = static_cast<short>(tableCount);
  for (u32 t = 0; t < tableCount; t++) {
    // Each table's count is stored as the entry count minus one.
    out[at++] = static_cast<short>(counts[t] - 1);
    for (u32 e = 0; e < counts[t]; e++) {
      if (type == 0) out[at++] = static_cast<short>(tables[t][e].value);
      out[at++] = intensityItem(tables[t][e].intensity);
    }
  }
  *items = static_cast<int>(at);
  return out;
}

void publishCorrection(Display* display, Window window, Atom atom, bool mayExist, const VisualRecord* visuals,
                       i32 count) {
  int written = 0;
  for (i32 i = 0; i < count; i++) {
    // Visuals without a red table are left out before any record is built.
    if (!visuals[i].redTable) continue;
    int items = 0;
    short* record = correctionRecord(visuals[i], &items);
    if (!record) {
      // A failure that ends the step returns at once, so a property already written in this call
      // is not removed.
      if (items) return;
      continue;
    }
    // The first record replaces the property and later ones are appended, so the property holds
    // one record per visual written.
    XfsChangeProperty(display, window, atom, XA_INTEGER, 16, written ? PropModeAppend : PropModeReplace,
                      reinterpret_cast<unsigned char*>(record), items);
    free(record);
    written++;
  }
  if (!written && propertyExists(display, window, atom, mayExist)) deleteProperty(display, window, atom);
}

}  // namespace

const char* publishVisualProperties(Display* display, Window window, const VisualRecord* visuals, i32 count) {
  const char* names[3] = {"SERVER_OVERLAY_VISUALS", "XDCCC_LINEAR_RGB_MATRICES", "XDCCC_LINEAR_RGB_CORRECTION"};
  // Names the server does not know yet name no property of the root (the
  // opening asked, so looking costs nothing): such a name is made only for
  // a property written now, those needed together.
  bool known[3], written[3] = {};
  // With only_if_exists set, the server returns None for a name it does not already know, and no
  // new atom is made.
  for (int i = 0; i < 3; i++) known[i] = XfsInternAtom(display, names[i], True) != None;
  for (i32 i = 0; i < count; i++) {
    // A property is written when at least one visual has data for it.
    written[0] = written[0] || visuals[i].overlayFormat;
    written[1] = written[1] || visuals[i].hasMatrices;
    written[2] = written[2] || visuals[i].redTable;
  }
  const char* needed[3];
  u32 neededCount = 0;
  for (int i = 0; i < 3; i++)
    if (known[i] || written[i]) needed[neededCount++] = names[i];
  Atom made[3] = {};
  // Every name needed is interned in one call, and the results come back in the order of the
  // names.
  askInternAtoms(display, needed, neededCount, made);
  Atom atoms[3] = {};
  for (u32 i = 0, at = 0; i < 3; i++)
    if (known[i] || written[i]) atoms[i] = made[at++];
  for (int i = 0; i < 3; i++) {
    // A needed atom still missing means the call failed, and the message is returned instead of
    // writing anything.
    if (!atoms[i] && (known[i] || written[i]))
      return tmpPrintf("Broken connection to display %s (%u requests, %u processed, %s:%d) - Maybe the X server has "
                       "been stopped or is unavailable",
                       display ? xShortDisplayName(display) : "?",
                       display ? static_cast<u32>(NextRequest(display) - 1) : 0,
                       display ? static_cast<u32>(LastKnownRequestProcessed(display)) : 0, sourceModule(__FILE__),
                       __LINE__);
  }
  // known tells each writer whether an old property may exist to be removed when it has nothing to
  // write.
  publishOverlay(display, window, atoms[0], known[0], visuals, count);
  publishMatrices(display, window, atoms[1], known[1], visuals, count);
  publishCorrection(display, window, atoms[2], known[2], visuals, count);
  return nullptr;
}

void removeStandardColormaps(Display* display, int screen) {
  // An offline display or a screen number out of range does nothing.
  if (isDisplayOffline(display) || screen < 0 || screen >= ScreenCount(display)) return;
  static const Atom kMaps[] = {XA_RGB_DEFAULT_MAP, XA_RGB_BEST_MAP, XA_RGB_RED_MAP,  XA_RGB_GREEN_MAP,
                               XA_RGB_BLUE_MAP,    XA_RGB_GRAY_MAP, XA_RGB_COLOR_MAP};
  Window root = RootWindow(display, screen);
  // Grabbing the server keeps other clients from acting between the seven deletions.
  XfsGrabServer(display);
  for (Atom atom : kMaps) XfsDeleteProperty(display, root, atom);
  XfsUngrabServer(display);
  XfsFlush(display);
}

}  // namespace palvon
