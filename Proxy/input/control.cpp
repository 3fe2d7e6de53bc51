// Switching input control between server displays, the pan and click
// windows that follow the pointer's head, overlaps of heads, and the
// keycode shifts between the meta keyboard and each server.
#include "Proxy/input/control.h"

#include <algorithm>
#include <cstdlib>

#include "Proxy/clients/client.h"
#include "Proxy/config/config.h"
#include "Proxy/heads/lookup.h"
#include "Proxy/heads/screen.h"
#include "Proxy/input/pointer.h"
#include "Proxy/input/pointerutil.h"
#include "Proxy/links/core11G.h"
#include "Proxy/links/serverlink.h"
#include "Proxy/links/writers.h"
#include "Proxy/proxystate.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
#include "base/logging.h"
#include "base/rect.h"
#include "xsupport/power.h"
#include "xsupport/rclib/input.h"
#include "xsupport/rclib/keymap.h"
#include "xsupport/rclib/pointer.h"
#include "xsupport/rclib/rclib.h"

namespace palvon {

// Mode given with the last switch of input control; switchControl writes it together with
// inputControlDisplay, on both its early and its full path.
u32 inputControlMode;
// Counts only switches that took the full path; a switch made while headsReady is zero, or a
// switch to the current display, is not counted.
u32 inputControlSwitches;
// While zero, switchControl only records the target and mode and reapplies input disabling;
// releasing keys, syncing the pointer, the active flags and the window updates are all skipped.
u8 headsReady;

namespace {

// Pointer poll interval pushed while any head is marked overlapped.
constexpr u32 kOverlapPollMs = 50;
// Set only while markOverlappingHeads holds a pushed interval, so each push is popped once before
// the next marking can push again.
bool overlapPollPushed;

// Passes an error text from the calls below to logProblem with this file's position.
void logProblemText(const char* text) { logProblem(text, __FILE__, __LINE__); }

// Membership is checked by pointer identity along serverDisplayList.
bool onServerList(const ServerDisplay* display) {
  for (ServerDisplay* server = serverDisplayList; server; server = server->next)
    if (server == display) return true;
  return false;
}

// The flag is cleared only when enabling succeeds, so a failed enable leaves it set and a later
// call tries again.
void enableInputAgain(ServerDisplay* server) {
  if (!server || !server->inputDisabled || !server->display) return;
  if (const char* error = XfsRcEnableInput(server->display)) {
    LOGF(logChWarning, "%s", error);
    return;
  }
  server->inputDisabled = 0;
}

// Keyboard mapping and pointer settings of the display, kept to be put back.
const char* saveInputSettings(ServerDisplay* server) {
  // Both blocks are allocated zeroed on first use and then kept on the display, so later saves
  // refill the same blocks.
  if (!server->savedKeyboard)
    server->savedKeyboard = static_cast<KeyboardMappingSave*>(calloc(1, sizeof(KeyboardMappingSave)));
  if (!server->savedPointer) server->savedPointer = static_cast<PointerSettings*>(calloc(1, sizeof(PointerSettings)));
  // If one allocation fails, the one that succeeded stays attached and the error is returned.
  if (!server->savedKeyboard || !server->savedPointer) return PALVON_OOM();
  // What an earlier save left in the keyboard block is released before it is filled again.
  xrcFreeKeyboardMapping(server->savedKeyboard);
  if (const char* error = XfsRcSaveKeyboardMapping(server->display, 0, server->savedKeyboard)) return error;
  return savePointerSettings(server->display, server->savedPointer);
}

// Each part is put back only if it was ever saved; a keyboard error is logged, the pointer result
// is not checked.
void restoreInputSettings(ServerDisplay* server) {
  if (server->savedKeyboard) {
    if (const char* error = XfsRcRestoreKeyboardMapping(server->display, 0, server->savedKeyboard))
      LOGF(logChWarning, "%s", error);
  }
  if (server->savedPointer) restorePointerSettings(server->display, server->savedPointer);
}

// Lets go of every key and button so none stays held on a server that gains or loses control;
// null, closed and offline displays are skipped.
void releaseKeysAndButtons(ServerDisplay* server) {
  if (!server || !server->display || isDisplayOffline(server->display)) return;
  logProblemText(XfsRcReleaseAllKeys(server->display, kXrcKeyboard));
  logProblemText(XfsRcReleaseAllButtons(server->display, kXrcMouse));
}

const char* switchControl(u32 device, ServerDisplay* target, Head* onHead, u32 mode) {
  // A control display whose connection is gone counts as no control display.
  if (inputControlDisplay && !inputControlDisplay->display) inputControlDisplay = nullptr;
  // With clients attached the target must be on the server list; with none, any non-null target
  // passes. A null target yields the message with an empty name.
  if (!target || (clientCount && !onServerList(target)))
    return tmpPrintf("Can't switch input control to unappended X server '%s'", target ? target->displayName : "");
  ServerDisplay* current = inputControlDisplay;
  // Switching to the display already in control succeeds without doing anything.
  if (target == current) return nullptr;
  LOGF(logChStep, "Switching input control to %s by %s ...", target->displayName, clientName(currentClient));
  // Both ends get input back before their settings are saved or restored.
  enableInputAgain(target);
  enableInputAgain(current);
  // A losing display that shows no head in a window has its settings saved; a failure is only
  // logged.
  if (current && current->display && !displayHasInWindowHead(current))
    if (const char* error = saveInputSettings(current)) LOGF(logChWarning, "%s", error);
  Head* holder = inputState.pointerHead;
  // A target showing a head in a window saves its own settings, unless the pointer's head is
  // already on it.
  if (displayHasInWindowHead(target) && (!holder || holder->serverDisplay != target))
    logProblemText(saveInputSettings(target));
  // A losing display showing a head in a window gets its saved settings put back.
  if (current && current->display && displayHasInWindowHead(current)) restoreInputSettings(current);
  // Every open head's click window gets a blank cursor.
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next)
    for (Head* head = screen->heads; head; head = head->next)
      if (headDisplayOpen(head) && headClickWindow(head))
        logProblemText(XfsRcSetBlankCursor(head->display, int(head->screen), headClickWindow(head), kXrcMouse));
  // Early path: inputControlActive, the pointer head and the windows stay as they were.
  if (!headsReady) {
    inputControlDisplay = target;
    inputControlMode = mode;
    applyInputDisabling();
    return nullptr;
  }
  releaseKeysAndButtons(current);
  releaseKeysAndButtons(target);
  // The pointer lands on the given head, else the target's first head; coordinates are synced
  // across that head's meta screen.
  Head* landing = onHead ? onHead : target->firstHead;
  if (landing && landing->metaScreen)
    syncInputAcrossHeads(device, nullptr, landing->metaScreen, inputState.pointerX, inputState.pointerY, true);
  // The active flag moves from the old display to the new one.
  if (current) current->inputControlActive = 0;
  inputControlDisplay = target;
  target->inputControlActive = 1;
  inputControlMode = mode;
  target->input.pointerHead = findPointerHeadOnDisplay(device, target);
  applyInputDisabling();
  // Screen savers follow the target only with two or more servers and saved power settings on the
  // target; every server whose first head is not in a window gets them, the target included.
  if (proxyConfig.syncScreenSavers && serverDisplayCount >= 2 && target->savedPower) {
    for (ServerDisplay* server = serverDisplayList; server; server = server->next)
      if (server->display && server->firstHead && !server->firstHead->inWindow)
        XfsSetPowerSettings(server->display, target->savedPower);
  }
  updateInputWindows(nullptr, inputState.pointerHead, 1);
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next)
    for (Head* head = screen->heads; head; head = head->next) refreshHeadCursor(head);
  // Every open server is synced, not only the two ends, so all the map, warp and cursor requests
  // above are sent.
  for (ServerDisplay* server = serverDisplayList; server; server = server->next)
    if (server->display) XfsSync(server->display, False);
  // Marking depends on inputControlDisplay, so it is redone after the change.
  markOverlappingHeads();
  inputControlSwitches++;
  return nullptr;
}

// Null without a client or when the head's server index is beyond the client's links; callers then
// fall back to the head's own connection.
ServerLink* linkTo(ProxyClient* client, const Head* head) {
  return client && head->serverIndex < client->linkCount ? client->links[head->serverIndex] : nullptr;
}

// Through a client's link, showing maps then raises and hiding unmaps then lowers; without a link
// the same is done on the head's own connection.
void showWindow(ProxyClient* client, Head* head, Window window, bool show) {
  if (ServerLink* link = linkTo(client, head)) {
    if (show) {
      xprotoMapWindow(&link->writer, u32(window));
      xprotoRaiseWindow(&link->writer, u32(window));
    } else {
      xprotoUnmapWindow(&link->writer, u32(window));
      xprotoLowerWindow(&link->writer, u32(window));
    }
    return;
  }
  if (show) {
    XfsMapRaised(head->display, window);
  } else {
    XfsUnmapWindow(head->display, window);
    XfsLowerWindow(head->display, window);
  }
}

}  // namespace

const char* switchInputControl(u32 device, ServerDisplay* display, u32 mode) {
  return switchControl(device, display, nullptr, mode);
}

const char* switchInputControlToHead(u32 device, Head* head, u32 mode) {
  // A null head gives a null target, which switchControl turns into an error message.
  return switchControl(device, head ? head->serverDisplay : nullptr, head, mode);
}

void applyInputDisabling() {
  // With the option off, no display's input is touched here.
  if (!proxyConfig.disableSlaveInput) return;
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    if (!server->display || isDisplayOffline(server->display)) continue;
    if (server == inputControlDisplay) {
      // The control display is enabled and every other open, online display disabled; a flag
      // changes only on success, so failures are retried on the next call.
      if (!server->inputDisabled) continue;
      const char* error = XfsRcEnableInput(server->display);
      logProblemText(error);
      if (!error) server->inputDisabled = 0;
    } else if (!server->inputDisabled) {
      const char* error = XfsRcDisableInput(server->display);
      logProblemText(error);
      if (!error) server->inputDisabled = 1;
    }
  }
}

bool displayHasInWindowHead(const ServerDisplay* display) {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next)
    for (Head* head = screen->heads; head; head = head->next)
      if (head->serverDisplay == display && head->inWindow) return true;
  return false;
}

void updateInputWindows(ProxyClient* client, Head* target, u32 mode) {
  const ServerDisplay* targetDisplay = target ? target->serverDisplay : nullptr;
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      Window pan = headPanWindow(head), click = headClickWindow(head);
      if (!pan || !headDisplayOpen(head)) continue;
      // A head on the control display, and not on the target's display, shows its pan window;
      // every other head hides it and handles its click window instead.
      if (head->serverDisplay != inputControlDisplay || head->serverDisplay == targetDisplay) {
        showWindow(client, head, pan, false);
        // clickShown keeps the click window from being selected and mapped again on each call, and
        // from being hidden twice.
        if (click && head->serverDisplay != targetDisplay && !head->input.clickShown) {
          // The click must reach the proxy, not the clients below.
          XfsSelectInput(head->display, click, ButtonPressMask | ButtonReleaseMask);
          showWindow(client, head, click, true);
          head->input.clickShown = 1;
        } else if (click && head->serverDisplay == targetDisplay && head->input.clickShown) {
          showWindow(client, head, click, false);
          head->input.clickShown = 0;
        }
      } else {
        showWindow(client, head, pan, true);
      }
      // Without a client, requests went out on the head's own connection, so it is flushed here.
      if (!client) XfsFlush(head->display);
    }
  }
  ServerDisplay* control = inputControlDisplay;
  // The pointer is centred on the control display only when that display is not the target's.
  if (control && control != targetDisplay && control->display) {
    Head* centre = control->input.pointerHead ? control->input.pointerHead : control->firstHead;
    if (centre) warpPointerToHeadCenter(kXrcMouse, client, centre, mode);
  }
}

void warpPointerToHeadCenter(u32 device, ProxyClient* client, Head* head, u32 mode) {
  if (!headDisplayOpen(head)) return;
  LOGF(logChStep, "Warping %s to center of %s...", xrcDeviceName(head->display, device), head->name);
  // Example: clip x 0, width 1920, offsetX 100 gives x = 0 + 100 + 960 = 1060.
  i32 x = head->clip.x + head->offsetX + head->clip.width / 2;
  i32 y = head->clip.y + head->offsetY + head->clip.height / 2;
  // The motion the warp itself causes is no motion of the user's: counted
  // from 0,0 it would move the pointer's head by the centre's position on a
  // head small enough for that to look like a step.
  head->serverDisplay->input.lastPointerX = x;
  head->serverDisplay->input.lastPointerY = y;
  if (ServerLink* link = linkTo(client, head)) {
    requestWarpPointer(link, u32(head->root), i16(x), i16(y));
    // On a link the warp is flushed only for mode 1; on the head's own connection mode 1 is passed
    // to the move instead.
    if (mode == 1) logProblemText(flushServerLink(link));
    return;
  }
  logProblemText(XfsRcMovePointer(head->display, device, int(head->screen), x, y, int(mode == 1)));
}

// --- Overlaps and visibility -----------------------------------------------------------------

void markOverlappingHeads() {
  // The interval pushed by the previous marking is popped first, so pushes never stack.
  if (overlapPollPushed) popPointerPollInterval(kXrcMouse);
  overlapPollPushed = false;
  bool any = false;
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    // All flags of a screen are cleared before any head on it is marked.
    for (Head* head = screen->heads; head; head = head->next) head->input.overlapped = 0;
    // Only heads on the same meta screen are compared; in each ordered pair a marks b, and a head
    // whose pointer is hidden is never marked.
    for (Head* a = screen->heads; a; a = a->next) {
      for (Head* b = screen->heads; b; b = b->next) {
        if (a == b || b->pointerHidden) continue;
        // A negative width or height becomes 0, so the intersection is empty and the pair is
        // skipped.
        Rect ra{a->logical.x, a->logical.y, u32(std::max(a->logical.width, 0)), u32(std::max(a->logical.height, 0))};
        Rect rb{b->logical.x, b->logical.y, u32(std::max(b->logical.width, 0)), u32(std::max(b->logical.height, 0))};
        Rect both;
        rectIntersect(&both, ra, rb);
        if (!both.width || !both.height) continue;
        // A head not in a window is not marked by an in-window overlay head on its own server.
        if (!b->inWindow && a->inWindow && headIsOverlay(a) && a->serverDisplay == b->serverDisplay) continue;
        // A head of the control display is not marked by a head of another display.
        if (b->serverDisplay == inputControlDisplay && a->serverDisplay != inputControlDisplay) continue;
        b->input.overlapped = 1;
        any = true;
      }
    }
  }
  if (any) {
    pushPointerPollInterval(kXrcMouse, kOverlapPollMs);
    overlapPollPushed = true;
  }
}

void recomputeOverlappingHeads() { markOverlappingHeads(); }

// A head in a window is a pointer target only when its frame is the root itself.
bool isHeadPointerTarget(const Head* head) { return !head->inWindow || head->input.frame == head->root; }

bool headNeedsPanWindow(const Head* head) {
  // Only heads on the same meta screen and server count here, and only those not in a window, with
  // the pointer shown and entry allowed.
  if (!isHeadPointerTarget(head)) return true;
  if (!head->metaScreen) return false;
  for (Head* other = head->metaScreen->heads; other; other = other->next)
    if (other != head && !other->inWindow && !other->pointerHidden && !other->noEntry &&
        other->serverDisplay == head->serverDisplay)
      return true;
  return false;
}

bool isScreenSharedWithOtherMetaScreen(const Head* head) {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    // The head's own meta screen is skipped; a match needs the same server and the same screen
    // number.
    if (screen == head->metaScreen) continue;
    for (Head* other = screen->heads; other; other = other->next)
      if (other->serverDisplay == head->serverDisplay && other->screen == head->screen) return true;
  }
  return false;
}

namespace {

bool sameServerScreen(const Head* a, const Head* b) {
  return a->serverDisplay == b->serverDisplay && a->screen == b->screen;
}

}  // namespace

bool isHeadInactive(const Head* head) {
  if (head->inWindow) {
    // An obscured in-window head is inactive, even an overlay or pointer target.
    if (head->input.obscured) return true;
    if (headIsOverlay(head)) return false;
    if (isHeadPointerTarget(head)) return false;
    // Any head not in a window on the same server screen, on any meta screen, keeps this one
    // active.
    for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next)
      for (Head* other = screen->heads; other; other = other->next)
        if (other != head && !other->inWindow && sameServerScreen(other, head)) return false;
    // The loop stops at this head, so of in-window heads sharing a server screen, the first in the
    // list is inactive and every later one is active.
    if (head->metaScreen)
      for (Head* other = head->metaScreen->heads; other && other != head; other = other->next)
        if (other->inWindow && sameServerScreen(other, head)) return false;
    return true;
  }
  const Head* holder = inputState.pointerHead;
  bool onPointerScreen = holder && holder->metaScreen == head->metaScreen;
  // A head not in a window is inactive only when the pointer's head is on another meta screen, or
  // there is none, and its server screen is also used by another meta screen.
  return !onPointerScreen && isScreenSharedWithOtherMetaScreen(head);
}

void passFocusToSiblingHead([[maybe_unused]] const char* reason, Head* head) {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* other = screen->heads; other; other = other->next) {
      // Only the first active head found on the same server screen gets colormaps; the reason is
      // not used.
      if (other == head || !sameServerScreen(other, head) || isHeadInactive(other)) continue;
      installColormapsOnHead(other, nullptr);
      return;
    }
  }
}

// --- Keycodes --------------------------------------------------------------------------------

namespace {

// Keycode range used while proxyState holds zero for either end.
constexpr u32 kMetaMinDefault = 8, kMetaMaxDefault = 255;

u32 metaMin() { return proxyState.minKeycode ? proxyState.minKeycode : kMetaMinDefault; }
u32 metaMax() { return proxyState.maxKeycode ? proxyState.maxKeycode : kMetaMaxDefault; }

}  // namespace

u32 shiftKeycodeToHead(u32 keycode, u32 metaLow, u32 metaHigh, u32 headLow, u32 headHigh) {
  if (!keycode) return 0;
  // Keycodes outside the meta range map to one below the head's range, which isHeadKeycode rejects
  // when headLow is above zero.
  if (keycode < metaLow || keycode > metaHigh) return headLow - 1;
  // Computed in 64 bits so a headLow below metaLow cannot wrap. Example: meta 8..255, head
  // 10..200: keycode 8 gives 10, keycode 250 gives 252, clamped to 200.
  i64 shifted = i64(keycode) + i64(headLow) - i64(metaLow);
  return u32(std::clamp<i64>(shifted, headLow, headHigh));
}

// A plain offset with no range check; a keycode below serverMin wraps around in u32.
u32 shiftKeycodeToMeta(u32 keycode, u32 serverMin, u32 metaLow) { return keycode - serverMin + metaLow; }

u32 metaToHeadKeycode(u32 device, u32 keycode, const Head* head) {
  // A closed head maps every keycode to 0.
  if (!headDisplayOpen(head)) return 0;
  return shiftKeycodeToHead(keycode, metaMin(), metaMax(), xrcMinKeycode(head->display, device),
                            xrcMaxKeycode(head->display, device));
}

u32 headToMetaKeycode(u32 device, u32 keycode, const ServerDisplay* display) {
  // Devices other than the keyboard, and closed or missing displays, keep the keycode unchanged.
  if (device != kXrcKeyboard || !display || !display->display) return keycode;
  return shiftKeycodeToMeta(keycode, xrcMinKeycode(display->display, device), metaMin());
}

bool isHeadKeycode(u32 keycode, const Head* head) {
  // Zero and closed heads are rejected; otherwise the keycode must lie within the head's keyboard
  // range, both ends included.
  if (!keycode || !headDisplayOpen(head)) return false;
  return keycode >= xrcMinKeycode(head->display, kXrcKeyboard) && keycode <= xrcMaxKeycode(head->display, kXrcKeyboard);
}

}  // namespace palvon
