// Reading the visuals of a real screen with everything that decides
// whether a client visual can be shown through them.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/dbeproto.h>
#include <X11/extensions/multibufproto.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/servers/failsafe.h"
#include "Proxy/servers/raw.h"
#include "Proxy/visuals/visual.h"
#include "base/logging.h"
#include "xsupport/misc.h"

namespace palvon {

namespace {

// The longest property read, in 32-bit units (4 MiB).
constexpr long kPropertyMaxLongs = 1 << 20;

// A root-window property as Xlib returns it; data null when the atom does
// not exist on the server yet or the root has no such property.
struct RootProperty {
  PropertyItems items{};
  unsigned char* data = nullptr;
  RootProperty(Display* display, Window root, const char* name) {
    // The atom is looked up only if it exists, so a name no client has interned gives None and
    // leaves data null and items empty, without creating the atom on the server.
    Atom atom = XfsInternAtom(display, name, True);
    if (!atom) return;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    // At most kPropertyMaxLongs 32-bit units are read from offset 0, so a longer property comes
    // back cut at 4 MiB with the rest only counted in after.
    if (XfsGetWindowProperty(display, root, atom, 0, kPropertyMaxLongs, False, AnyPropertyType, &type, &format,
                             &count, &after, &data) != Success)
      data = nullptr;
    // A failed read forces the count to 0, so the apply functions get null data with no items
    // rather than a count left over.
    items = {format, data, data ? count : 0};
  }
  ~RootProperty() {
    if (data) XFree(data);
  }
  RootProperty(const RootProperty&) = delete;
  RootProperty& operator=(const RootProperty&) = delete;
};

void readDoubleBuffer(Display* display, Window root, VisualRecord* records, i32 count) {
  u8 request[12] = {rawExtensionOpcode(display, "DOUBLE-BUFFER"), X_DbeGetVisualInfo};
  // A zero opcode means the server has no DOUBLE-BUFFER, and the records' DBE fields keep the
  // zeros memCalloc gave them.
  if (!request[0]) return;
  rawPut32(request, 4, 1);  // the visuals of one screen: the root's
  rawPut32(request, 8, static_cast<u32>(root));
  RawReply reply;
  if (!rawAsk(display, request, 12, &reply)) return;
  // One screen's list: its count, then a visual, a depth and a level each.
  u32 visuals = 0;
  // The reply's word at 8 counts the screen lists; only a reply holding exactly the one list asked
  // for is read, otherwise visuals stays 0 and the loop does nothing.
  if (reply.word(8) == 1 && reply.size >= 4) memcpy(&visuals, reply.data, 4);
  // Entries are 8 bytes from offset 4 (visual at 0, depth at 4, level at 5), and the size bound
  // stops on a short body whatever the count claims: 3 visuals in a 20-byte body read only the
  // entries at 4 and 12.
  for (u64 i = 0, at = 4; i < visuals && at + 8 <= reply.size; i++, at += 8) {
    u32 visual;
    memcpy(&visual, reply.data + at, 4);
    VisualRecord* record = findVisualRecord(records, count, visual);
    if (!record) continue;
    record->dbeCapable = 1;
    record->dbePerfLevel = reply.data[at + 5];
  }
  rawReplyFree(&reply);
}

void readMultiBuffering(Display* display, Window root, VisualRecord* records, i32 count) {
  u8 opcode = rawExtensionOpcode(display, "Multi-Buffering");
  if (!opcode || !rawBegin(display)) return;
  u8* request = rawRequest(display, opcode, X_MbufGetBufferInfo, sz_xMbufGetBufferInfoReq);
  if (!request) return;
  rawPut32(request, 4, static_cast<u32>(root));
  RawReply reply;
  if (!rawReply(display, &reply)) return;
  u16 counts[2];
  // The header's 16-bit counts at 8 give the mono entries and then the stereo entries, which
  // follow them in one body, so one offset runs through both.
  memcpy(counts, reply.header + 8, sizeof(counts));  // mono, then stereo
  u64 at = 0;
  for (u32 kind = 0; kind < 2; kind++) {
    for (u32 i = 0; i < counts[kind] && at + sz_xMbufBufferInfo <= reply.size; i++, at += sz_xMbufBufferInfo) {
      u32 visual;
      u16 maxBuffers;
      memcpy(&visual, reply.data + at, 4);
      memcpy(&maxBuffers, reply.data + at + 4, 2);
      VisualRecord* record = findVisualRecord(records, count, visual);
      // A visual the server does not list keeps the -1 set in getHeadVisuals, which tells no
      // information apart from a maximum of 0.
      if (record) (kind ? record->mbufStereo : record->mbufMono) = maxBuffers;
    }
  }
  rawReplyFree(&reply);
}

void readRenderFormats(Display* display, VisualRecord* records, i32 count) {
  u32 numFormats = 0, numScreens = 0;
  PictFormatRecord* formats = queryRenderPictFormats(display, &numFormats, &numScreens);
  if (!formats) return;
  for (u32 f = 0; f < numFormats; f++) {
    if (formats[f].type != 1) continue;  // only direct formats describe a visual's pixels
    // A format's visual list ends at its first zero id or at kPictFormatVisualsMax; a visual under
    // several direct formats keeps the last one's id and alpha.
    for (u32 v = 0; v < kPictFormatVisualsMax && formats[f].visuals[v]; v++) {
      VisualRecord* record = findVisualRecord(records, count, formats[f].visuals[v]);
      if (!record) continue;
      record->renderFormat = formats[f].id;
      record->alphaBits = formats[f].alphaBits;
    }
  }
  free(formats);
}

}  // namespace

// Returns null on success with an array the caller owns, otherwise a message; records and count
// are cleared first so every failure leaves them empty.
const char* getHeadVisuals(Display* display, int screen, VisualRecord** records, i32* count) {
  *records = nullptr;
  *count = 0;
  if (isDisplayOffline(display)) return displayOfflineText(display);
  XVisualInfo wanted{};
  wanted.screen = screen;
  int found = 0;
  // From the connection set-up Xlib keeps: no request.
  XVisualInfo* infos =
      screen >= 0 && screen < ScreenCount(display) ? XGetVisualInfo(display, VisualScreenMask, &wanted, &found) : nullptr;
  // An out-of-range screen, never asked for, and an empty answer both end here, so DefaultVisual
  // and RootWindow below only see a valid screen.
  if (!infos || found <= 0) {
    if (infos) XFree(infos);
    return tmpPrintf("No visuals found at %s, screen %d", xShortDisplayName(display), screen);
  }
  // Zeroed so that the fields the extension steps fill only for visuals the server reports start
  // at 0.
  auto* out = static_cast<VisualRecord*>(memCalloc(found, sizeof(VisualRecord)));
  if (!out) {
    XFree(infos);
    return PALVON_OOM();
  }
  VisualID defaultId = XVisualIDFromVisual(DefaultVisual(display, screen));
  for (int i = 0; i < found; i++) {
    VisualRecord* r = &out[i];
    r->visualId = static_cast<u32>(infos[i].visualid);
    r->screen = static_cast<u8>(screen);
    r->depth = static_cast<u8>(infos[i].depth);
    r->visualClass = static_cast<u8>(infos[i].c_class);
    r->colormapSize = static_cast<u16>(infos[i].colormap_size);
    r->bitsPerRgb = static_cast<u8>(infos[i].bits_per_rgb);
    setVisualMasks(r, static_cast<u32>(infos[i].red_mask), static_cast<u32>(infos[i].green_mask),
                   static_cast<u32>(infos[i].blue_mask));
    r->mbufMono = r->mbufStereo = -1;
    r->isDefault = infos[i].visualid == defaultId;
  }
  XFree(infos);
  Window root = RootWindow(display, screen);
  {
    // Each property lives in its own block, so its Xlib buffer is freed as soon as its apply call
    // returns.
    RootProperty overlay(display, root, "SERVER_OVERLAY_VISUALS");
    applyOverlayProperty(out, found, overlay.items);
  }
  {
    RootProperty matrices(display, root, "XDCCC_LINEAR_RGB_MATRICES");
    applyColorMatrices(out, found, matrices.items);
  }
  {
    RootProperty correction(display, root, "XDCCC_LINEAR_RGB_CORRECTION");
    applyColorCorrection(out, found, correction.items);
  }
  // These run after every record has its id, since each fills only records it finds by visual id;
  // none of them can fail the call.
  readDoubleBuffer(display, root, out, found);
  readMultiBuffering(display, root, out, found);
  queryGLXVisualConfigs(display, screen, out, found);
  readRenderFormats(display, out, found);
  *records = out;
  *count = found;
  return nullptr;
}

// Copies the first match for the id on the screen into info; false for a null display, a failed
// query or no match.
bool getVisualInfoById(Display* display, int screen, VisualID visualId, XVisualInfo* info) {
  if (!display) return false;
  XVisualInfo wanted{};
  wanted.screen = screen;
  wanted.visualid = visualId;
  int found = 0;
  XVisualInfo* infos = XGetVisualInfo(display, VisualScreenMask | VisualIDMask, &wanted, &found);
  if (!infos) return false;
  bool ok = found > 0;
  if (ok) *info = infos[0];
  XFree(infos);
  return ok;
}

}  // namespace palvon
