// Intake of the events on the proxy's own server connections: one handler
// per event type, in a table; every type the table lacks goes to the
// device-event and recording handler.
#include "Proxy/input/displayevents.h"

#include <X11/extensions/XInput.h>

#include <array>

#include "Proxy/config/config.h"
#include "Proxy/dispatch/services.h"
#include "Proxy/events/grabs.h"
#include "Proxy/events/relay.h"
#include "Proxy/heads/geometry.h"
#include "Proxy/heads/headwindow.h"
#include "Proxy/heads/lookup.h"
#include "Proxy/heads/scaling.h"
#include "Proxy/heads/screen.h"
#include "Proxy/input/control.h"
#include "Proxy/input/displayevents_handlers.h"
#include "Proxy/input/pointer.h"
#include "Proxy/input/pointerutil.h"
#include "Proxy/join/serverjoin.h"
#include "Proxy/proxystate.h"
#include "Proxy/requests/server.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
#include "Proxy/startup.h"
#include "Proxy/sync/clocks.h"
#include "Proxy/sync/selections.h"
#include "base/logging.h"
#include "base/orders.h"
#include "xsupport/rclib/input.h"
#include "xsupport/rclib/rclib.h"

namespace palvon {

// --- Lookups ---------------------------------------------------------------------------------

Head* findHeadByWindow(Display* display, Window window, Window Head::*which) {
  // A zero window matches nothing; the member pointer picks which window of the head is compared,
  // and the first match in screen order wins.
  if (!window) return nullptr;
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next)
    for (Head* head = screen->heads; head; head = head->next)
      if (head->display == display && head->*which == window) return head;
  return nullptr;
}

bool nextEventIs(Display* display, int type) {
  // Only events already queued are looked at, without reading the connection, so the check never
  // blocks.
  if (XfsEventsQueued(display, QueuedAlready) <= 0) return false;
  XEvent next;
  XfsPeekEvent(display, &next);
  return next.type == type;
}

namespace {

// Acceleration used while proxyState holds zero for a value.
constexpr u32 kDefaultThreshold = 4, kDefaultNumerator = 2, kDefaultDenominator = 1;

// --- Keys and buttons ------------------------------------------------------------------------

bool onKeyPress(DisplayEvents& d, XEvent* event) {
  // A press is forwarded for each server using this connection; inputSeen tells finishEvents to
  // sync rather than flush.
  for (ServerDisplay* server = serverDisplayList; server; server = server->next)
    if (server->display == d.display) forwardKeyToPointerHead(server, event->xkey.keycode, true);
  d.inputSeen = true;
  return true;
}

bool onKeyRelease(DisplayEvents& d, XEvent* event) {
  d.inputSeen = true;
  // Only releases are offered to the recording hotkey; a taken release is not forwarded, while its
  // press already was.
  if (offerRecordingHotkey(d.display, &event->xkey)) return true;
  for (ServerDisplay* server = serverDisplayList; server; server = server->next)
    if (server->display == d.display) forwardKeyToPointerHead(server, event->xkey.keycode, false);
  return true;
}

// A button of the input-control server replayed where the pointer is.
void replayButton(DisplayEvents& d, const XButtonEvent& button, bool press) {
  Head* holder = inputState.pointerHead;
  // Replayed only for events from the control display while the pointer's head is on another
  // server, and only for presses on a head's tracking window.
  if (!d.server || d.server != inputControlDisplay || !holder || holder->serverDisplay == d.server) return;
  if (!findHeadByWindow(d.display, button.window, &Head::trackingWindow) || !headDisplayOpen(holder)) return;
  // The server's button count as the proxy read it at the opening: the
  // press does not wait for a server that may have stopped.
  if (button.button > serverButtonCount(holder->serverDisplay)) return;
  // Modifiers are carried over first, so the button lands with the current modifier state.
  carryModifiersTo(holder);
  const char* error = press ? XfsRcPressButton(holder->display, kXrcMouse, button.button)
                            : XfsRcReleaseButton(holder->display, kXrcMouse, button.button);
  logProblem(error, __FILE__, __LINE__);
}

bool onButtonPress(DisplayEvents& d, XEvent* event) {
  d.inputSeen = true;
  const XButtonEvent& button = event->xbutton;
  replayButton(d, button, true);
  // A press on a head's drag window also starts dragging that head's window.
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next)
    for (Head* head = screen->heads; head; head = head->next)
      if (head->display == d.display && head->input.dragWindow && head->input.dragWindow == button.window)
        dragWindowWithPointer(d.display, head->window, head->overlayCursor, button.x_root, button.y_root);
  return true;
}

void transferInputByClick(Head* head, const XButtonEvent& button) {
  // A click on a head of the control display transfers nothing.
  if (head->serverDisplay == inputControlDisplay) return;
  Head* holder = inputState.pointerHead;
  // With no pointer head the transfer goes ahead; a pointer head with clickTransfer off stops it
  // with a hint.
  if (holder && !holder->clickTransfer) {
    LOGF(logChXhint, "Clicked into %s but clickTransfer from %s is off", head->name, holder->name);
    return;
  }
  // The old control display is noted on the head before the switch changes it.
  head->input.inputControlNote = inputControlDisplay;
  i32 x = 0, y = 0;
  // The click's root position is mapped into the head and becomes the pointer position that
  // switchControl lands on.
  mapPointToHead(head, button.x_root, button.y_root, &x, &y);
  inputState.pointerX = x, inputState.pointerY = y;
  if (const char* error = switchInputControlToHead(kXrcMouse, head, 1)) LOGF(logChXhint, "%s", error);
}

bool onButtonRelease(DisplayEvents& d, XEvent* event) {
  d.inputSeen = true;
  const XButtonEvent& button = event->xbutton;
  replayButton(d, button, false);
  // Transfer is done on release, for plain clicks on a head's cursor window only.
  Head* head = findHeadByWindow(d.display, button.window, &Head::cursorWindow);
  if (head && isPlainClick(button.button, button.state)) transferInputByClick(head, button);
  return true;
}

// --- Motion ----------------------------------------------------------------------------------

bool onMotion(DisplayEvents& d, XEvent* event) {
  Head* holder = inputState.pointerHead;
  // Motion counts only from the control display while the pointer's head is on another server.
  if (!d.server || d.server != inputControlDisplay || !holder || holder->serverDisplay == d.server) return true;
  // A motion followed by another queued motion is dropped; the later one carries the position.
  if (nextEventIs(d.display, MotionNotify)) return true;
  const XMotionEvent& motion = event->xmotion;
  DisplayInput& in = d.server->input;
  i32 dx = 0, dy = 0;
  // When no delta can be taken, the baseline is reset to the centre of the server's first head, as
  // a warp sets it, and the pointer does not move.
  if (!motionDelta(in.lastPointerX, in.lastPointerY, motion.x_root, motion.y_root, &dx, &dy)) {
    Head* first = d.server->firstHead;
    in.lastPointerX = first ? first->clip.x + first->offsetX + first->clip.width / 2 : 0;
    in.lastPointerY = first ? first->clip.y + first->offsetY + first->clip.height / 2 : 0;
    return true;
  }
  in.lastPointerX = motion.x_root, in.lastPointerY = motion.y_root;
  // The keyboard's modifiers or locks changed since the last move: the
  // pointer's server holds them too before it moves.
  if (u8(motion.state) != in.motionModifiers) {
    in.motionModifiers = u8(motion.state);
    carryModifiersTo(holder);
  }
  // Modifiers are carried even when the move itself is zero.
  if (!dx && !dy) return true;
  // Deltas are turned to match a rotated, scaled head before it moves.
  if (holder->scaler && holder->rotation) rotateVector(holder->scaler, &dx, &dy, false);
  warpPointerOnHead(kXrcMouse, u32(motion.time), holder, dx, dy);
  return true;
}

i32 accelerateAxis(i32 delta) {
  // With the defaults the values given are threshold 4 and factor 2/1.
  i32 threshold = proxyState.pointerAccelThreshold ? i32(proxyState.pointerAccelThreshold) : kDefaultThreshold;
  i32 numerator = proxyState.pointerAccelNumerator ? i32(proxyState.pointerAccelNumerator) : kDefaultNumerator;
  i32 denominator =
      proxyState.pointerAccelDenominator ? i32(proxyState.pointerAccelDenominator) : kDefaultDenominator;
  return accelerateDelta(delta, threshold, numerator, denominator);
}

void onDeviceMotion(DisplayEvents& d, const XDeviceMotionEvent& motion) {
  if (nextEventIs(d.display, motion.type)) return;
  i32 dx = 0, dy = 0;
  // Relative devices report deltas directly; absolute ones are diffed against the last position.
  if (inputState.deviceRelative) {
    dx = motion.axis_data[0], dy = motion.axis_data[1];
  } else {
    bool first = inputState.deviceLastX == kNoDevicePosition;
    dx = motion.axis_data[0] - inputState.deviceLastX, dy = motion.axis_data[1] - inputState.deviceLastY;
    inputState.deviceLastX = motion.axis_data[0], inputState.deviceLastY = motion.axis_data[1];
    // The first absolute event only seeds the last position and moves nothing.
    if (first) return;
  }
  Head* holder = inputState.pointerHead;
  if (!holder) return;
  // Acceleration is applied only to device motion here, not to core motion in onMotion.
  dx = accelerateAxis(dx), dy = accelerateAxis(dy);
  if (holder->scaler && holder->rotation) rotateVector(holder->scaler, &dx, &dy, false);
  warpPointerOnHead(kXrcMouse, u32(motion.time), holder, dx, dy);
}

// The proxy's own device events (the null mouse's physical mouse), else a
// running recording's.
bool onOtherEvent(DisplayEvents& d, XEvent* event) {
  int type = event->type;
  Head* holder = inputState.pointerHead;
  // A type of zero never matches, so a device type left at zero claims no events.
  bool pressed = type && type == inputState.devicePressType;
  if (pressed || (type && type == inputState.deviceReleaseType)) {
    // Device buttons go straight to the pointer's head and are flushed at once.
    if (!headDisplayOpen(holder)) return true;
    u32 button = reinterpret_cast<XDeviceButtonEvent*>(event)->button;
    const char* error = pressed ? XfsRcPressButton(holder->display, kXrcMouse, button)
                                : XfsRcReleaseButton(holder->display, kXrcMouse, button);
    logProblem(error, __FILE__, __LINE__);
    XfsFlush(holder->display);
    d.inputSeen = true;
    return true;
  }
  if (type && type == inputState.deviceMotionType) {
    onDeviceMotion(d, *reinterpret_cast<XDeviceMotionEvent*>(event));
    return true;
  }
  // Every event no case above claims goes to the recording.
  recordDisplayEvent(d.display, event);
  return true;
}

// --- Key state ---------------------------------------------------------------------------

void refreshKeyState(DisplayEvents& d) {
  // While a control display exists, only its key state is forgotten; other servers keep theirs.
  if (d.server && inputControlDisplay && d.server != inputControlDisplay) return;
  xrcForgetKeyState(d.display);
}

bool onMapping(DisplayEvents& d, XEvent* event) {
  // A pointer mapping is asked for again: a round trip that must not hang
  // on a server that froze after sending the event.
  XfsRcMappingNotify(d.display, event);
  int request = event->xmapping.request;
  // Key state is forgotten only for keyboard and modifier mapping changes.
  if (request == MappingModifier || request == MappingKeyboard) refreshKeyState(d);
  // A pointer mapping change clears the server's mapping count.
  if (request == MappingPointer && d.server) d.server->input.mapCount = 0;
  // A keyboard mapping change marks the saved keysyms as no longer matching the server.
  if (request == MappingKeyboard && d.server && d.server->savedKeyboard) d.server->savedKeyboard->keysymsIntact = 0;
  return true;
}

bool onEnter(DisplayEvents& d, XEvent* event) {
  const XCrossingEvent& crossing = event->xcrossing;
  Head* head = findHeadByWindow(d.display, crossing.window, &Head::window);
  // Only in-window heads take colormaps or the pointer on entry.
  if (head && head->inWindow) {
    if (head->input.colormapsFollowPointer) {
      installColormapsOnHead(head, nullptr);
      head->input.entered = 1;
    }
    // The pointer's head moves here only for entries on the control display into heads that allow
    // entry.
    if (d.server == inputControlDisplay && !head->noEntry) setPointerHead(head);
  }
  // Key state is forgotten on ancestor and virtual entries, whether or not a head matched.
  if (crossing.detail == NotifyAncestor || crossing.detail == NotifyVirtual) refreshKeyState(d);
  return true;
}

// --- Windows of the heads -----------------------------------------------------------------

bool onVisibility(DisplayEvents& d, XEvent* event) {
  const XVisibilityEvent& visibility = event->xvisibility;
  // Synthetic visibility events are ignored.
  if (visibility.send_event) return true;
  Head* head = findHeadByWindow(d.display, visibility.window, &Head::window);
  if (!head) return true;
  bool obscured = visibility.state == VisibilityFullyObscured;
  // Colormaps and grabs move only when the obscured state changes; the window state is applied on
  // every event.
  if (obscured != bool(head->input.obscured)) {
    head->input.obscured = obscured;
    // A grab follows the head only while a client holds it and this head is the one it rests on.
    bool pointerGrabbed = inputState.pointerGrab.client && inputState.pointerHead == head;
    bool keyboardGrabbed = inputState.keyboardGrab.client && inputState.focusHead == head;
    if (obscured) {
      uninstallColormapsOnHead(head);
      if (pointerGrabbed) ungrabPointerOnDisplay(kXrcMouse, head, true);
      if (keyboardGrabbed) ungrabKeyboardOnDisplay(kXrcKeyboard, head, true);
    } else {
      installColormapsOnHead(head, nullptr);
      if (pointerGrabbed) grabPointerOnDisplay(kXrcMouse, head);
      if (keyboardGrabbed) grabKeyboardOnDisplay(kXrcKeyboard, head, true);
    }
  }
  applyHeadWindowState(head);
  return true;
}

// A head that cannot be taken out of its screen alone leaves the proxy
// without the windows it shows: the session ends as when it is closed.
void removeClosedHead(Head* head, bool fromDestroy) {
  // The name is copied before removal, and the exit message uses the copy.
  const char* name = tmpCopy(head->name);
  const char* error = removeServerFromScreen(head, false);
  // Success returns quietly; on failure the error is logged and the proxy exits.
  if (!error) return;
  if (fromDestroy) {
    LOGF(logChWarning, "%s", error);
  } else {
    logProblem(error, __FILE__, __LINE__);
  }
  exitProxy(tmpPrintf("Window %s closed", name), 0);
}

bool onDestroy(DisplayEvents& d, XEvent* event) {
  Head* head = findHeadByWindow(d.display, event->xdestroywindow.window, &Head::window);
  // Only in-window heads are handled; the false return stops processing this connection's events
  // without finishEvents.
  if (!head || !head->inWindow) return true;
  removeClosedHead(head, true);
  return false;
}

bool onConfigure(DisplayEvents& d, XEvent* event) {
  const XConfigureEvent& configure = event->xconfigure;
  // Synthetic configure events are ignored.
  if (configure.send_event) return true;
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      if (head->display != d.display || !head->window) continue;
      // A head matches when the event is for its window or for its frame.
      if (head->window != configure.window && head->input.frame != configure.window) continue;
      Window child = 0;
      int x = 0, y = 0;
      XfsTranslateCoordinates(d.display, head->window, head->root, 0, 0, &x, &y, &child);
      // The translation is a round trip; if the server went offline meanwhile, processing stops.
      if (isDisplayOffline(d.display)) return false;
      u32 width = u32(configure.width), height = u32(configure.height);
      XWindowAttributes frame{};
      // An in-window head with a separate frame takes its size from the frame; otherwise only
      // events for the head's own window count.
      if (head->inWindow && head->input.frame && head->input.frame != head->root &&
          XfsGetWindowAttributes(d.display, head->input.frame, &frame)) {
        width = u32(frame.width), height = u32(frame.height);
      } else if (configure.window != head->window) {
        continue;
      }
      setHeadWindowOrigin(head, x, y);
      setHeadWindowSize(head, width, height);
      applyHeadWindowState(head);
    }
  }
  return true;
}

bool onProperty(DisplayEvents& d, XEvent* event) {
  if (event->xproperty.send_event) return true;
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    if (server->display != d.display) continue;
    // A property on the time sync window answers the clock check; any other goes to selection
    // sync.
    if (isTimeSyncWindow(server, event->xproperty.window)) timeSyncAnswer(server, event->xproperty.time);
    else selectionSyncProperty(server, &event->xproperty);
  }
  return true;
}

bool onSelectionClear(DisplayEvents& d, XEvent* event) {
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    if (server->display != d.display) continue;
    // Losing the lock selection removes the server and stops processing this connection's events.
    if (server->lockSelection && event->xselectionclear.selection == server->lockSelection) {
      // Another proxy took the server.
      logProblem(removeServer(server->configuredName), __FILE__, __LINE__);
      return false;
    }
    selectionSyncClear(server, &event->xselectionclear);
  }
  return true;
}

bool onSelectionRequest(DisplayEvents& d, XEvent* event) {
  for (ServerDisplay* server = serverDisplayList; server; server = server->next)
    if (server->display == d.display) selectionSyncRequest(server, &event->xselectionrequest);
  return true;
}

bool onSelectionNotify(DisplayEvents& d, XEvent* event) {
  for (ServerDisplay* server = serverDisplayList; server; server = server->next)
    if (server->display == d.display) selectionSyncNotify(server, &event->xselection);
  return true;
}

bool onColormap(DisplayEvents& d, XEvent* event) {
  const XColormapEvent& colormap = event->xcolormap;
  // Only real installs of an existing colormap are considered, not synthetic events or colormap
  // changes.
  if (colormap.send_event || colormap.state != ColormapInstalled || colormap.c_new) return true;
  u64 now = ordersClock();
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      if (head->display != d.display || isHeadInactive(head)) continue;
      // Undone only when the default colormap was installed over a head that has a colormap of its
      // own.
      if (colormap.colormap != head->defaultColormap || !head->colormap || head->colormap == head->defaultColormap)
        continue;
      // At most one undo per head within 1000 on ordersClock; a zero stamp never blocks the first.
      if (head->input.colormapUndoMs && now - head->input.colormapUndoMs < 1000) continue;
      head->input.colormapUndoMs = now;
      LOGF(logChXhint, "Undo default colormap re-installation on %s", head->name);
      installColormapsOnHead(head, nullptr);
    }
  }
  return true;
}

bool onClientMessage(DisplayEvents& d, XEvent* event) {
  Window closed = isWMDeleteMessage(event);
  Head* head = closed ? findHeadByWindow(d.display, closed, &Head::window) : nullptr;
  if (!head || !head->inWindow) return true;
  bool others = false;
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next)
    for (Head* other = screen->heads; other; other = other->next)
      if (other != head && other->serverDisplay && other->serverDisplay != resourceServerDisplay) others = true;
  // Closing the last head on another server ends the session; otherwise the head is removed and
  // processing stops.
  if (!others) exitProxy(tmpPrintf("Window %s closed", head->name), 0);
  removeClosedHead(head, false);
  return false;
}

using EventHandler = bool (*)(DisplayEvents& d, XEvent* event);

struct EventRow {
  int type;
  EventHandler handler;
};

constexpr EventRow kEventRows[] = {
    {KeyPress, onKeyPress},           {KeyRelease, onKeyRelease},
    {ButtonPress, onButtonPress},     {ButtonRelease, onButtonRelease},
    {MotionNotify, onMotion},         {EnterNotify, onEnter},
    {LeaveNotify, onLeaveNotify},     {VisibilityNotify, onVisibility},
    {DestroyNotify, onDestroy},       {ConfigureNotify, onConfigure},
    {PropertyNotify, onProperty},     {SelectionClear, onSelectionClear},
    {SelectionRequest, onSelectionRequest}, {SelectionNotify, onSelectionNotify},
    {ColormapNotify, onColormap},     {ClientMessage, onClientMessage},
    {MappingNotify, onMapping},
};

// Built at compile time; types without a row stay null and fall through to onOtherEvent.
constexpr std::array<EventHandler, LASTEvent> kEventTable = [] {
  std::array<EventHandler, LASTEvent> table{};
  for (const EventRow& row : kEventRows) table[size_t(row.type)] = row.handler;
  return table;
}();

bool handleEvent(DisplayEvents& d, XEvent* event) {
  // Window dragging takes an event before any handler.
  if (handleWindowDragEvent(d.display, event)) return true;
  int type = event->type;
  // Types outside 1 to LASTEvent minus one, such as extension events, go to onOtherEvent.
  EventHandler handler = type > 0 && type < LASTEvent ? kEventTable[size_t(type)] : nullptr;
  return handler ? handler(d, event) : onOtherEvent(d, event);
}

void finishEvents(DisplayEvents& d) {
  // In failsafe mode each finished batch restarts the watchdog of this display.
  if (proxyConfig.options & kOptionFailsafe) restartDisplayWatchdog(d.display);
  applyPointerTrackingAnswer();
  Head* holder = inputState.pointerHead;
  if (!headDisplayOpen(holder)) return;
  // With polling on and input seen, the pointer's server is synced with a round trip; otherwise it
  // is only flushed.
  if (d.inputSeen && inputState.polling) {
    if (!inputState.inputSeen) inputState.inputSeen = 1;
    XfsSync(holder->display, False);
  } else {
    XfsFlush(holder->display);
  }
}

}  // namespace

namespace {

// A server that keeps sending must not hold the loop: after this many
// batches the rest is handled on the next turn of the loop.
constexpr int kMaxBatches = 64;

void resumeDisplayEvents(void* argument) {
  // The timer's argument is looked up on the list, so a server removed meanwhile is not touched.
  for (ServerDisplay* server = serverDisplayList; server; server = server->next)
    if (server == argument && server->display) processDisplayEvents(server->display, false);
}

}  // namespace

void processDisplayEvents(Display* display, bool readable) {
  // Connections with no server display get a null server, which most handlers test before use.
  DisplayEvents d{display, findServerDisplay(display), false};
  for (int batch = 0;; batch++) {
    // After 64 batches a zero-delay timer resumes the server; a connection without a server
    // display is just finished.
    if (batch == kMaxBatches) {
      if (d.server) orderAddTimer(0, resumeDisplayEvents, d.server);
      finishEvents(d);
      return;
    }
    // Every batch handles as many events as were counted; reading from the connection happens only
    // when it was reported readable.
    int count = XfsEventsQueued(display, readable ? QueuedAfterReading : QueuedAlready);
    if (count <= 0 || isDisplayOffline(display)) {
      // An offline display ends any window drag before finishing.
      if (isDisplayOffline(display)) cancelWindowDrag(display);
      finishEvents(d);
      return;
    }
    for (int i = 0; i < count; i++) {
      XEvent event;
      XfsNextEvent(display, &event);
      // Going offline mid-batch stops the batch; the next count sees it and finishes.
      if (isDisplayOffline(display)) break;
      // Pointer tracking answers older than the event are applied before it is handled.
      applyPointerTrackingAnswerBefore(display, event.xany.serial);
      // A false handler return ends processing at once, without finishEvents.
      if (!handleEvent(d, &event)) return;
    }
  }
}

// Lets the lost-server code process this connection's events through the same path.
void installDisplayEventHooks() { lostServerHooks.processEvents = processDisplayEvents; }

void forwardKeyToPointerHead(ServerDisplay* server, u32 keycode, bool pressed) {
  // A server whose head has not the keys parks its focus on the key-grab
  // window, so its keyboard's keys come here whichever server it is.
  Head* holder = inputState.focusHead ? inputState.focusHead : inputState.pointerHead;
  // Keys from the holder's own server are not forwarded.
  if (!server || !holder || holder->serverDisplay == server) return;
  if (isUnheard(server, keycode, pressed)) return;
  if (!headDisplayOpen(holder)) return;
  u32 meta = headToMetaKeycode(kXrcKeyboard, keycode, server);
  // A meta keycode whose low byte is zero, such as 0 or 256, is dropped.
  if (!(meta & 0xff)) return;
  u32 key = metaToHeadKeycode(kXrcKeyboard, meta, holder);
  // Keycodes outside the holder's range are dropped, including the value one below it used for
  // out-of-range keys.
  if (!isHeadKeycode(key, holder)) return;
  // The key is noted as handed to the holder's server before it is pressed or released there.
  noteHandedKey(holder->serverDisplay, key, pressed);
  logProblem(XfsRcPressOrReleaseKey(holder->display, kXrcKeyboard, key, pressed), __FILE__, __LINE__);
}

}  // namespace palvon
