// Clients' passive grabs (GrabButton, GrabKey) and what a leaving client's
// grabs become.
#include <X11/X.h>

#include <cstdlib>

#include "Proxy/clients/client.h"
#include "Proxy/events/grabs.h"
#include "Proxy/events/translate.h"
#include "Proxy/heads/screen.h"
#include "Proxy/input/control.h"
#include "Proxy/input/pointer.h"
#include "Proxy/links/core11G.h"
#include "Proxy/links/serverlink.h"
#include "Proxy/resources/records.h"
#include "Proxy/resources/resource.h"
#include "Proxy/resources/window.h"
#include "Proxy/servers/display.h"
#include "base/logging.h"
#include "base/orders.h"
#include "xsupport/rclib/rclib.h"

namespace palvon {

namespace {

// A removal's detail 0 matches every grabbed detail; any other detail removes only grabs of
// exactly that detail.
bool detailMatches(u8 grabbed, u8 wanted) { return wanted == 0 || grabbed == wanted; }
bool modifiersMatch(u16 grabbed, u16 wanted) { return wanted == kAnyModifier || grabbed == wanted; }

// Undoes the grab on every head of its window's screen through the client's
// links (a kept client's grabs must not outlive it on the servers).
void undoOnHeads(ProxyClient* client, const PassiveGrab& grab) {
  // A window that is unknown or has no screen leaves the grab on the servers, since there are no
  // heads to walk.
  ProxyWindow* window = lookupWindow(grab.window);
  if (!window || !window->screen) {
    PALVON_UNE();
    return;
  }
  for (Head* head = window->screen->heads; head; head = head->next) {
    ServerLink* link = clientLink(client, head->serverIndex);
    if (!link) continue;
    u32 onHead = translateXid(grab.window, RT_WINDOW, head);
    if (grab.isKey) {
      // A key grab's keycode is translated per head; detail 0 (AnyKey) stays 0, and a head with no
      // keycode for the meta key is skipped rather than sent an ungrab of a wrong key.
      u32 key = grab.detail ? metaToHeadKeycode(kXrcKeyboard, grab.detail, head) : 0;
      if (grab.detail && !isHeadKeycode(key, head)) continue;
      requestUngrabKey(link, u8(key), onHead, grab.modifiers);
    } else {
      requestUngrabButton(link, grab.detail, onHead, grab.modifiers);
    }
  }
}

}  // namespace

// The new grab goes first on the client's list (newest first), so findPassiveGrab prefers it over
// older grabs that also match.
PassiveGrab* addPassiveGrab(ProxyClient* client, const PassiveGrab& fields) {
  auto* grab = static_cast<PassiveGrab*>(memAlloc(sizeof(PassiveGrab)));
  if (!grab) {
    PALVON_OOM();
    return nullptr;
  }
  *grab = fields;
  // The caller's next and previous pointers were copied along with the other fields and are
  // overwritten here.
  grab->previous = nullptr;
  grab->next = client->passiveGrabs;
  if (grab->next) grab->next->previous = grab;
  client->passiveGrabs = grab;
  // The reference taken here is released by freePassiveGrab.
  refCursor(grab->cursor);
  return grab;
}

void freePassiveGrab(PassiveGrab* grab, ProxyClient* client) {
  if (!grab) return;
  // With no previous link the grab is the list head, and the head moves on only when it really is
  // this client's head.
  if (grab->previous)
    grab->previous->next = grab->next;
  else if (client->passiveGrabs == grab)
    client->passiveGrabs = grab->next;
  if (grab->next) grab->next->previous = grab->previous;
  // The cursor is read before the grab is freed and released only afterwards.
  CursorRecord* cursor = grab->cursor;
  std::free(grab);
  unrefCursor(cursor);
}

void removePassiveGrabs(ProxyClient* client, bool isKey, u32 window, u8 detail, u16 modifiers) {
  for (PassiveGrab* grab = client->passiveGrabs; grab;) {
    // Next is saved first because freePassiveGrab frees the current grab.
    PassiveGrab* next = grab->next;
    if (bool(grab->isKey) == isKey && grab->window == window && detailMatches(grab->detail, detail) &&
        modifiersMatch(grab->modifiers, modifiers))
      freePassiveGrab(grab, client);
    grab = next;
  }
}

void freePassiveGrabsOnWindow(ProxyWindow* window) {
  if (!window) return;
  for (ProxyClient* client = clientList; client; client = client->next) {
    for (PassiveGrab* grab = client->passiveGrabs; grab;) {
      PassiveGrab* next = grab->next;
      // The confineTo test requires a nonzero value, so a grab with no confine-to window (0) never
      // matches on that field.
      if (grab->window == window->id || (grab->confineTo && grab->confineTo == window->id))
        freePassiveGrab(grab, client);
      grab = next;
    }
  }
}

PassiveGrab* findPassiveGrab(ProxyClient* client, bool isKey, u32 window, u8 detail, u32 state) {
  // Only bits in kGrabModifierBits are compared: state 0x0101 (Shift with Button1 held) becomes
  // 0x0001, matching a Shift grab.
  u16 modifiers = u16(state & kGrabModifierBits);
  for (PassiveGrab* grab = client ? client->passiveGrabs : nullptr; grab; grab = grab->next) {
    if (bool(grab->isKey) != isKey || grab->window != window) continue;
    // The grab's own detail 0 (AnyButton or AnyKey) matches every detail, whereas in
    // removePassiveGrabs it is the request's 0 that does.
    if (grab->detail != 0 && grab->detail != detail) continue;
    if (grab->modifiers == kAnyModifier || grab->modifiers == modifiers) return grab;
  }
  return nullptr;
}

void releaseProxyGrabs() {
  // A null client skips the ungrab time check, so any grab left over ends.
  deactivatePointerGrab(kXrcMouse, nullptr, 0);
  deactivateKeyboardGrab(kXrcKeyboard, nullptr, 0);
  thawPointer();
  thawKeyboard();
  inputState.focusWindow = PointerRoot;
  inputState.focusRevertTo = RevertToNone;
}

void setProxyCurrentTime(u32 time) {
  inputState.lastMetaTime = time;
  inputState.lastMetaClockMs = ordersClockNow();
  inputState.lastTimeDisplay = timeDisplay;
  inputState.focusTime = time;
}

void releaseClientGrabs(ProxyClient* client, bool keeping) {
  if (!client) return;
  if (keeping)
    for (PassiveGrab* grab = client->passiveGrabs; grab; grab = grab->next) undoOnHeads(client, *grab);
  while (client->passiveGrabs) freePassiveGrab(client->passiveGrabs, client);
  if (inputState.pointerGrab.client == client) {
    // The server's copy is ungrabbed before the proxy's record is cleared, because the record
    // names the grab to undo.
    ungrabPointerOnDisplay(kXrcMouse, pointerHead(), false);
    deactivatePointerGrab(kXrcMouse, nullptr, 0);
  }
  if (inputState.keyboardGrab.client == client) {
    // The keyboard grab is undone on the focus head's server, or on the pointer head's when there
    // is no focus head.
    Head* keyboardHead = focusHead() ? focusHead() : pointerHead();
    ungrabKeyboardOnDisplay(kXrcKeyboard, keyboardHead, false);
    deactivateKeyboardGrab(kXrcKeyboard, nullptr, 0);
  }
  // Freezes this client holds that did not end with its grabs are thawed here as well.
  if (freezeState.pointer.client == client) thawPointer();
  if (freezeState.keyboard.client == client) thawKeyboard();
  forgetOfferedButtonsOf(client);
  forgetEndedGrabs(client);
  forgetConfiningLinksOf(client);
}

}  // namespace palvon
