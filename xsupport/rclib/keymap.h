// XRCLib keyboard mappings: a server's keysym table, modifier map and
// keyboard controls saved, put back and copied to another server.
#pragma once

#include <X11/Xlib.h>

#include "base/strings.h"

namespace palvon {

// Filled by xrcSaveKeyboardMapping and owned by the caller, who empties it
// with xrcFreeKeyboardMapping. Zero it before the first save.
struct KeyboardMappingSave {
  u32 minKeycode;
  u32 maxKeycode;
  i32 keysymsPerKeycode;
  KeySym* keysyms;  // from XGetKeyboardMapping, min..max
  XModifierKeymap* modifiers;
  XKeyboardState controls;
  u8 keyState[32];  // only when saved with the key state
  // 1 while the server's keysyms are known to be the saved ones (restored
  // since); whoever sees them change (a MappingNotify of the keyboard, a
  // copy onto the server) sets it back to 0.
  u8 keysymsIntact;
};

const char* xrcSaveKeyboardMapping(Display* display, int withKeyState, KeyboardMappingSave* save);
// Nothing (and nullptr) for a record without keysyms or modifier map. The
// saved rows are laid from the server's minimum keycode on, and only rows
// that differ from the server's are written. On a server with another
// keycode range only the keysyms and the modifier map are put back.
// Keysyms known intact are not read again; a modifier map the server is
// known to hold already is not written again (xrcSetModifierMap).
const char* xrcRestoreKeyboardMapping(Display* display, int withKeyState, KeyboardMappingSave* save);
void xrcFreeKeyboardMapping(KeyboardMappingSave* save);
// Nothing for the same display; else the first error.
const char* xrcCopyKeyboardMapping(Display* from, Display* to);

// The server's modifier map set to map, unless the library's copy of it
// (read when it has none) holds the same keys for each modifier already:
// one round trip at most, none when nothing changed. Null or the error;
// *written (may be null) 1 when the map was sent.
const char* xrcSetModifierMap(Display* display, XModifierKeymap* map, int* written);
// Forgets the library's copy of the server's modifier map, after a change
// of it that the server will tell of only later. Asks the server nothing.
void xrcForgetModifierMap(Display* display);

// A copy of a modifier map with every keycode moved by shift; keycodes that
// leave min..max become 0. nullptr when memory runs out.
XModifierKeymap* xrcShiftModifierMap(const XModifierKeymap* map, int shift, u32 min, u32 max);

}  // namespace palvon
