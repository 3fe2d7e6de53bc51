// Opening heads: checking the name, finding or opening the server's display
// record, contesting the server with other proxies, checking the server
// against the running session, and making and announcing the Head.
#include "Proxy/heads/metacore.h"
#include "Proxy/heads/open.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Proxy/clients/client.h"
#include "Proxy/config/files.h"
#include "Proxy/heads/randrhooks.h"
#include "Proxy/input/control.h"
#include "Proxy/input/pointer.h"
#include "Proxy/input/pointerutil.h"
#include "Proxy/join/keepvisible.h"
#include "Proxy/join/serverjoin.h"
#include "Proxy/proxystate.h"
#include "Proxy/resources/resource.h"
#include "Proxy/servers/failsafe.h"
#include "Proxy/startup.h"
// Xlibint.h (through servers/failsafe.h) defines min and max as macros.
#undef min
#undef max
#include "Proxy/heads/headmap.h"
#include "Proxy/heads/settings.h"
#include "base/bits.h"
#include "base/logging.h"
#include "base/lookups.h"
#include "base/process.h"
#include "base/rect.h"
#include "xsupport/misc.h"
#include "xsupport/rclib/pointer.h"
#include "xsupport/rclib/rclib.h"

namespace palvon {

namespace {

constexpr u32 kResetDelaySeconds = 2;
constexpr i32 kBorderMax = 32767;

u32 headIdCounter;

u32 statusError(u32* status, u32 value) {
  *status = value;
  return value;
}

// Builds the error text for a request that needs an option the configuration leaves off, naming
// both the product and the option.
const char* optionNotEnabled(const char* option) {
  return tmpPrintf("%s option %s is used but not enabled - Make sure this option is enabled in your configuration",
                   getProductName(), option);
}

// The screen number of a display name: the decimal after the '.' that
// follows the last ':'; 0 without one, -1 when it is not a number.
i32 screenOfName(const char* name) {
  const char* colon = strrchr(name, ':');
  const char* dot = colon ? strchr(colon, '.') : nullptr;
  if (!dot) return 0;
  char* end = nullptr;
  long value = strtol(dot + 1, &end, 10);
  // This rejects an empty number, trailing characters, negatives and anything above 65535.
  if (end == dot + 1 || *end || value < 0 || value > 65535) return -1;
  return i32(value);
}

// This is the number of id bits the proxy itself uses for each client; every server must still
// leave at least this many bits free.
u32 idBits() { return bitCount(proxyState.resourceIdMask); }

// The id bits a display leaves the proxy when it must tell `screens` of its
// screens (or heads) apart.
u32 bitsLeftFor(const ServerDisplay* server, u32 screens) {
  // For example, a 21-bit server mask with needed = 2 leaves 19 bits. When needed reaches the
  // mask's bit count the result is 0, so the subtraction cannot wrap.
  u32 bits = bitCount(u32(xDisplayResourceMask(server->display)));
  u32 needed = screens > 1 ? bitsNeeded(screens) : 0;
  return bits > needed ? bits - needed : 0;
}

u32 headsOnDisplay(const ServerDisplay* server) {
  u32 count = 0;
  // Counts the heads chained from firstHead through nextOnDisplay; the result is 0 for a record
  // with no heads.
  for (const Head* head = server->firstHead; head; head = head->nextOnDisplay) count++;
  return count;
}

ServerDisplay* findDisplayByName(const char* shortName) {
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    // Records are matched on the short "host:n" name without regard to case.
    if (strcasecmp(server->displayName, shortName) == 0) return server;
  }
  return nullptr;
}

// A head set to be removed for a proxy of higher priority on its server.
const char* yieldSameHeads(const char* fullName, u32 priority, u32* status) {
  // Heads shown in windows and heads whose server defends with at least the given priority are
  // kept. At most one head per meta screen is removed, and each removal is followed by the reset
  // delay. A failed removal sets a configuration status and ends the search.
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      if (head->inWindow || strcasecmp(head->configuredDisplay, fullName) != 0) continue;
      if (!head->serverDisplay || head->serverDisplay->defencePriority >= priority) continue;
      if (const char* error = removeServerFromScreen(head, false)) {
        statusError(status, kHeadStatusConfig);
        return error;
      }
      // The delay gives the released server time before the caller connects to it again.
      waitResetDelay();
      break;
    }
  }
  return nullptr;
}

// A head of the screen outside every meta screen: added at run time and
// not placed yet, which the meta screens' heads do not show.
Head* unplacedHeadOf(const char* fullName) {
  // The callback is a captureless lambda, so the name and the result travel through
  // forEachResourceOfType's untyped argument.
  struct Search {
    const char* name;
    Head* found;
  } search{fullName, nullptr};
  forEachResourceOfType(
      RT_HEAD,
      [](u32, void* object, ProxyClient*, void* argument, Head*) {
        auto* s = static_cast<Search*>(argument);
        auto* head = static_cast<Head*>(object);
        // Heads in a meta screen, heads in windows, heads without a server and heads with another
        // name are passed over with 1. The first match is recorded and 0 is returned.
        if (head->metaScreen || head->inWindow || !head->serverDisplay ||
            strcasecmp(head->configuredDisplay, s->name) != 0)
          return 1;
        s->found = head;
        return 0;
      },
      &search, nullptr);
  return search.found;
}

// Whether the screen is in the session already. An unplaced head whose
// server went away meanwhile is dropped now (with Failsafe): the proxy
// reads nothing from it, so only asking finds that out.
bool screenInSession(const char* fullName, const char** name) {
  // Heads in meta screens are checked first. A head shown in a window never makes the screen count
  // as being in the session.
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      if (head->inWindow || strcasecmp(head->configuredDisplay, fullName) != 0) continue;
      *name = head->name;
      return true;
    }
  }
  Head* unplaced = unplacedHeadOf(fullName);
  if (!unplaced) return false;
  // Without Failsafe, an unplaced head always counts as present. With Failsafe, a true result from
  // syncServerDisplay aborts that head's addition, and the screen then counts as free.
  if (!(proxyConfig.options & kOptionFailsafe) || !syncServerDisplay(unplaced->serverDisplay)) {
    *name = unplaced->name;
    return true;
  }
  abortServerAddition(unplaced, tmpPrintf("Display %s went away before its head was placed", fullName));
  return false;
}

bool extensionMayBeMissing(const ExtensionEntry& entry, ServerDisplay* server) {
  // GLX may be missing without failing. XTEST may be missing only when the fake-input control
  // attaches to the display; the proxy then records that XTEST requests go through input control.
  // Any other missing extension refuses the server.
  if (strcmp(entry.name, "GLX") == 0) return true;
  if (strcmp(entry.name, "XTEST") != 0) return false;
  if (const char* error = XfsRcAttachDisplay(server->display, kXrcFakeInput)) {
    logProblem(error, __FILE__, __LINE__);
    return false;
  }
  proxyState.extensions.xtestThroughInputControl = true;
  return true;
}

// Every extension the clients may already use must exist on a server added
// while they run.
const char* checkRegisteredExtensions(ServerDisplay* server) {
  ExtensionServer target{server->display, server->displayName, &server->codes};
  // Majors 128 to 255 are the X extension range. An entry without a name is unused, and a
  // successful bindExtensionToServer means the server supports that extension.
  for (u32 major = 128; major < 256; major++) {
    const ExtensionEntry& entry = proxyState.extensions.entries[major];
    if (!entry.name || bindExtensionToServer(&entry, target)) continue;
    if (extensionMayBeMissing(entry, server)) continue;
    return tmpPrintf("Display %s does not support extension %s", xShortDisplayName(server->display), entry.name);
  }
  return nullptr;
}

// The proxy's contest for the server: a proxy that holds it with an equal
// or higher priority keeps it; one with a lower priority is asked to let go.
const char* contestServer(ServerDisplay* server, bool probeOnly, u32* status) {
  Window owner = 0;
  char* text = nullptr;
  // When there is no lock selection, or no owner text, there is no contest and the server is taken
  // as it is.
  if (!server->lockSelection || !getSelectionText(server->display, server->lockSelection, &owner, &text))
    return nullptr;
  // strtoul yields 0 for text without digits. With our priority 5, a held 5 refuses the server
  // (equal keeps it), while a held 3 is asked to let go.
  u32 held = u32(strtoul(text, nullptr, 10));
  free(text);
  if (server->priority <= held) {
    statusError(status, kHeadStatusConfig);
    return tmpPrintf("Can't add X server '%s' (priority too low)", server->displayName);
  }
  // Ownership is cleared and flushed before disconnecting, so the release reaches the server. The
  // connection is then dropped and reopened after the reset delay.
  XfsSetSelectionOwner(server->display, server->lockSelection, None, CurrentTime);
  XfsFlush(server->display);
  disconnectServerDisplay(server, false);
  waitResetDelay();
  return connectHeadDisplay(server, probeOnly, status);
}

const char* checkServer(ServerDisplay* server, const HeadOpenRequest& request, u32* status) {
  Display* display = server->display;
  // A different protocol version is refused only while clients are connected; with no clients the
  // server is accepted.
  if (ProtocolVersion(display) != X_PROTOCOL && clientCount) {
    statusError(status, kHeadStatusCannotServe);
    return tmpPrintf("X protocol version too old on server '%s'", server->displayName);
  }
  if (clientCount) {
    if (const char* error = checkRegisteredExtensions(server)) {
      statusError(status, kHeadStatusCannotServe);
      return error;
    }
  }
  // Only local servers are probed for shared memory. A failed probe is just a warning and leaves
  // shmUsable unset.
  if (server->local) {
    if (const char* reason = probeMitShm(display))
      LOGF(logChWarning, "Display %s does not support shared memory: %s", xShortDisplayName(display), reason);
    else
      server->shmUsable = 1;
  }
  // XMaxRequestSize counts 4-byte units, and u64 keeps the product from overflowing; 65535 units
  // give 262140 bytes. With no clients the proxy's limit shrinks to the smallest server. With
  // clients, a smaller server is refused, since clients may already send larger requests.
  u64 largest = 4 * u64(XMaxRequestSize(display));
  if (largest < proxyState.maxRequestBytes) {
    if (clientCount) {
      statusError(status, kHeadStatusCannotServe);
      return tmpPrintf("Maximum request size too small on server '%s'", server->displayName);
    }
    proxyState.maxRequestBytes = u32(largest);
  }
  // A history of the pointer's motion is one server's; with many servers,
  // or servers that may still come, the proxy offers none.
  if (serverDisplayCount >= 2 || (proxyConfig.options & kOptionDynamicServer)) proxyState.motionBufferSize = 0;
  // With no clients, the size shrinks to the smallest server's buffer; with clients connected it
  // is left unchanged.
  if (!clientCount)
    proxyState.motionBufferSize = std::min(proxyState.motionBufferSize, u32(XDisplayMotionBufferSize(display)));
  // The first server opened while no display has input control takes mouse control; a failure to
  // do so is only logged.
  if (!inputControlDisplay) {
    if (const char* error = switchInputControl(kXrcMouse, server, 1)) LOGF(logChWarning, "%s", error);
  }
  // In-window heads skip the id check and the partition. Any other server must leave the proxy's
  // id bits free after telling all of its screens apart.
  if (clientCount && !request.inWindow) {
    if (bitsLeftFor(server, server->screenCount) < idBits()) {
      statusError(status, kHeadStatusCannotServe);
      return tmpPrintf("Number of resource id bits too small on X server '%s' - Use the maximumNumberOfScreens "
                       "statement",
                       server->displayName);
    }
    computeIdPartition(server, proxyState.resourceIdMask);
  }
  return nullptr;
}

}  // namespace

ServerDisplay* openHeadDisplay(const char* name, const char* configuredName, const HeadOpenRequest& request,
                               bool inMetaScreen, u32* status, const char** error) {
  // In-window heads are refused unless the InWindow option is enabled.
  if (request.inWindow && !(proxyConfig.options & kOptionInWindow)) {
    statusError(status, kHeadStatusConfig);
    *error = optionNotEnabled("InWindow");
    return nullptr;
  }
  ServerDisplay* server = newServerDisplay(name, configuredName);
  if (!server) {
    statusError(status, kHeadStatusNoMemory);
    *error = PALVON_OOM();
    return nullptr;
  }
  server->connectTimeoutMs = request.connectTimeoutMs;
  // The offline time-out is copied only under Failsafe; otherwise the record keeps the value
  // newServerDisplay gave it.
  if (proxyConfig.options & kOptionFailsafe) server->offlineTimeoutMs = request.offlineTimeoutMs;
  server->probeOnly = request.probeOnly;
  server->inWindowOpened = request.inWindow;
  server->namedByClient = request.namedByClient;
  // If connecting fails, the record is freed here, before any priority is set on it.
  if ((*error = connectHeadDisplay(server, request.probeOnly, status))) {
    freeServerDisplay(server);
    return nullptr;
  }
  // The priorities must be set before contestServer, which compares server->priority with the
  // holder's priority.
  server->priority = request.priority;
  server->defencePriority = request.defencePriority;
  // Displays opened for a window do not contest the server.
  if (!request.inWindow) *error = contestServer(server, request.probeOnly, status);
  if (!*error) {
    struct Check {
      ServerDisplay* server;
      const HeadOpenRequest& request;
      u32* status;
      const char* error;
    } check{server, request, status, nullptr};
    // The checks run as one guarded call. Check carries the inputs in and the error out through
    // runWhileOpening's void* argument.
    runWhileOpening(server->display, [](void* argument) {
      auto* c = static_cast<Check*>(argument);
      c->error = checkServer(c->server, c->request, c->status);
    }, &check);
    *error = check.error;
  }
  if (!*error && isDisplayOffline(server->display)) {
    statusError(status, kHeadStatusOffline);
    *error = displayOfflineText(server->display);
  }
  if (*error) {
    freeServerDisplay(server);
    return nullptr;
  }
  // The first display opened becomes the image display; each later one only gets its
  // image-format-differs flag computed.
  if (!imageDisplay) setImageDisplay(server);
  else updateImageFormatFlag(server);
  if (inMetaScreen) {
    addServerDisplay(server);
    // Its clock and screen saver follow the others from the start.
    if (const char* problem = addServerDisplay(server, false)) LOGF(logChWarning, "%s", problem);
  }
  return server;
}

Head* initHead(const HeadOpenRequest& request, u32* status, const char** error) {
  *status = 0;
  *error = nullptr;
  // The name's look-ups count into the bound of opening while clients are
  // served.
  LookUpBound bound(servedOpeningDeadline());
  const char* resolved = nullptr;
  if (const char* lookup = lookupDisplayName(request.name, &resolved)) {
    statusError(status, kHeadStatusConfig);
    *error = lookup;
    return nullptr;
  }
  char* host = nullptr;
  u32 number = 0, family = 0;
  // With no resolved name the screen is -1, which the test below turns into an invalid-name error.
  i32 screenNumber = resolved ? screenOfName(resolved) : -1;
  if (!resolved || screenNumber < 0 || !parseDisplayName(resolved, &host, &number, &family)) {
    free(host);
    statusError(status, kHeadStatusConfig);
    *error = tmpPrintf("Invalid X display name '%s'", resolved ? resolved : "NULL");
    return nullptr;
  }
  // The proxy's own display number on the local host is refused, because the proxy would connect
  // to itself.
  if (number == getProxyDisplayNumber() && hostIsLocal(host)) {
    free(host);
    statusError(status, kHeadStatusOffline);
    *error = tmpPrintf("Can't connect to display '%s' (same port used by %s)", resolved, logProgramName());
    return nullptr;
  }
  // For example, "box:2.1" gives shortName "box:2", which names the server record, and fullName
  // "box:2.1", which names the screen.
  char shortName[kDisplayNameMax], fullName[kDisplayNameMax];
  snprintf(shortName, sizeof shortName, "%s:%u", host, number);
  snprintf(fullName, sizeof fullName, "%s:%u.%d", host, number, screenNumber);
  free(host);
  // With dynamic servers, our own heads on this screen whose server defends with a lower priority
  // are removed before the session check.
  if (!request.inWindow && (proxyConfig.options & kOptionDynamicServer)) {
    if ((*error = yieldSameHeads(fullName, request.priority, status))) return nullptr;
  }
  const char* existing = nullptr;
  if (!request.inWindow && screenInSession(fullName, &existing)) {
    statusError(status, kHeadStatusConfig);
    *error = tmpPrintf("Screen '%s' already configured - Make sure each screen is specified just once", existing);
    return nullptr;
  }
  ServerDisplay* server = request.display;
  // An existing record is reused. Its id bits are checked only when clients are connected and the
  // record is connected. With no heads yet, 0 screens need no bits.
  if (!server && (server = findDisplayByName(shortName)) && clientCount && server->display) {
    u32 heads = headsOnDisplay(server);
    if (bitsLeftFor(server, heads ? heads + 1 : 0) < idBits()) {
      statusError(status, kHeadStatusCannotServe);
      *error = tmpPrintf("Number of resource id bits too small on X server '%s' - Use the maximumNumberOfScreens "
                         "statement",
                         server->displayName);
      return nullptr;
    }
  }
  bool opened = false;
  // If a probe-only open fails, the error is logged as a warning and status and error are cleared.
  // The head is then made without a display.
  if (!server) {
    server = openHeadDisplay(shortName, resolved, request, request.screen != nullptr, status, error);
    if (!server) {
      if (!request.probeOnly) return nullptr;
      LOGF(logChWarning, "%s", *error);
      *error = nullptr;
      *status = 0;
    }
    opened = server != nullptr;
  }
  Display* display = server ? server->display : nullptr;
  // The record is freed only when this call opened it; a reused record keeps its other heads.
  if (display && (screenNumber >= ScreenCount(display))) {
    if (opened) freeServerDisplay(server);
    statusError(status, kHeadStatusConfig);
    *error = tmpPrintf("No screen #%d on %s", screenNumber, shortName);
    return nullptr;
  }
  // A reused record must leave room for one more head. Here the failure is reported as a
  // configuration error, because the limit is a configuration statement.
  if (display && clientCount && !opened) {
    u32 heads = headsOnDisplay(server);
    if (bitsLeftFor(server, heads + 1) < idBits()) {
      statusError(status, kHeadStatusConfig);
      *error = tmpPrintf("Too many screens at '%s' - Use the configuration statement 'maximumNumberOfScreens' or "
                         "'numberOfResourceIdBits' to raise this limit",
                         shortName);
      return nullptr;
    }
  }
  Head* head = nullptr;
  // The name is the head name if given, else the configured display name, else the resolved name.
  const char* name = request.headName ? request.headName : request.name ? request.name : resolved;
  if ((*error = createHead(name, fullName, display, u32(screenNumber),
                           request.visualFlags, &head))) {
    // A record opened here is freed only when no other head has been bound to it.
    if (opened && !server->firstHead) freeServerDisplay(server);
    statusError(status, kHeadStatusNoMemory);
    return nullptr;
  }
  if (!display) {
    // A head without a display gets a 1x1 size, so the clip below stays positive.
    head->width = head->height = 1;
  }
  computeHeadBorder(head, request.border);
  i32 b = head->borderWidth;
  // The clip is inset by the border on every side and is at least 1. For a 1920x1080 head with b =
  // 1, the clip is {1,1,1918,1078} and the logical area is {0,0,1918,1078}.
  head->clip = {b, b, std::max(i32(head->width) - 2 * b, 1), std::max(i32(head->height) - 2 * b, 1)};
  head->logical = {0, 0, head->clip.width, head->clip.height};
  if (request.inWindow) {
    head->inWindow = 1;
    // The in-window parent is the head's root window.
    head->inWindowParent = head->root;
  }
  if (server) bindHeadToServerDisplay(head, server);
  if (request.screen) addHeadToScreen(head, request.screen);
  head->id = nextHeadId();
  // An id of 0, or a failure to register the head as a resource, is treated as an unexpected
  // state.
  if (!head->id || !addResource(head->id, RT_HEAD, head)) PALVON_UNE();
  announceHeadChange(head, kHeadChangeCreated, 0);
  logStepf("Init head %s (screen=%d xid=0x%x border=%u)...", head->name,
           request.screen ? i32(request.screen->number) : -1, head->id, u32(head->borderWidth));
  return head;
}

// Counted up past every id in use: the default ids of visuals, roots and
// colormaps count up from 32 in the same slot, and a head that shared one
// (the 32nd head made, or an earlier one after resets) took that record
// with it when it left.
u32 nextHeadId() {
  // At most mask tries are made. The counter wraps from mask back to 1, so 0 is never returned
  // while a free id exists.
  u32 mask = proxyState.resourceIdMask;
  for (u32 tries = 0; tries < mask; tries++) {
    headIdCounter = headIdCounter >= mask ? 1 : headIdCounter + 1;
    if (!lookupResourceObject(headIdCounter)) return headIdCounter;
  }
  PALVON_UNE();
  return 0;
}

// --- Geometry ------------------------------------------------------------------------------

namespace {

// A configuration that is one row of screens of one server, left to right,
// without extra placement, shows no border between them.
bool needsAutomaticBorder() {
  u32 options = proxyConfig.options;
  // Dynamic servers always get a border, because further servers may arrive later.
  if (options & kOptionDynamicServer) return true;
  const HeadConfig* first = proxyConfig.heads;
  u32 heads = 0;
  for (const HeadConfig* h = first; h; h = h->next) {
    heads++;
    if (!isSameDisplay(h->serverDisplayName ? h->serverDisplayName : h->display,
                       first->serverDisplayName ? first->serverDisplayName : first->display))
      return true;
    if (h->settings.followPointerX > 0 || h->settings.followPointerY > 0) return true;
    u32 direction = h->settings.placement;
    // The first entry must have no placement; each later entry may have none or east.
    if (h == first ? direction != kPlaceNone : (direction != kPlaceNone && direction != kPlaceEast)) return true;
  }
  // The Tavel option with more than one head also needs a border.
  if ((options & kOptionTavel) && heads > 1) return true;
  for (const ScreenConfig* s = proxyConfig.metaScreens; s; s = s->next) {
    bool placed = s->placement != kPlaceNone;
    // The same first-none, then east-only rule applies to the meta screens.
    if (s == proxyConfig.metaScreens ? placed : (placed && s->placement != kPlaceEast)) return true;
  }
  return false;
}

}  // namespace

bool computeHeadBorder(Head* head, i32 configured) {
  // A configured value is taken as unsigned: anything but -1 is a width.
  u64 border = configured != -1 ? u32(configured) : (needsAutomaticBorder() ? 1 : 0);
  border = std::min<u64>(border, kBorderMax);
  if (head->width && head->height) {
    // For example, an 800x600 head configured with 500 gives half = max(300, 400) = 400, so the
    // border is 400. A head with zero size skips this cap.
    u64 half = std::max(head->height / 2, head->width / 2);
    if (half <= border) border = half;
  }
  bool changed = head->borderWidth != i32(border);
  head->borderWidth = i32(border);
  return changed;
}

void setHeadClipWidth(Head* head, i32 value) { head->clip.width = std::max(value, 1); }
void setHeadClipHeight(Head* head, i32 value) { head->clip.height = std::max(value, 1); }

namespace {

// This is the single pending pointer-return mark; a new mark replaces the old one.
struct PointerReturn {
  Head* head;
  ProxyClient* client;
  i32 x, y;
  bool warp;
} pointerReturn;

}  // namespace

void markPointerReturn(Head* head, ProxyClient* client, i32 x, i32 y, bool warp) {
  pointerReturn = {head, client, x, y, warp};
}

void announceHeadChange(Head* head, u32 kind, u32 mask) {
  // Negative logical sizes are shown as 0 in the log.
  Rect r{head->logical.x, head->logical.y, u32(std::max(head->logical.width, 0)),
         u32(std::max(head->logical.height, 0))};
  const char* geometry = rectGeometryText(r);
  const char* by = clientName(currentClient);
  if (kind == kHeadChangeCreated)
    logStepf("%s created by %s (%s, %ux%u mm) ...", head->name, by, geometry, head->widthMM, head->heightMM);
  else if (kind == kHeadChangeRemoved)
    logStepf("%s removed by %s (%s) ...", head->name, by, geometry);
  else
    logStepf("%s changed by %s (%s, mask 0x%x) ...", head->name, by, geometry, mask);
  MetaScreen* screen = head->metaScreen;
  if (!screen) return;
  // A RandR notification is sent only when the meta screen has a root window.
  if (screen->rootWindow) sendRandrHeadNotify(head);
  // Only a geometry change on a resizable meta screen recomputes its width and height.
  if (kind == kHeadChangeChanged && (mask & kHeadGeometryBits) && isMetaScreenResizable(screen)) {
    MetaScreenSettings settings{};
    settings.mask = kMetaWidth | kMetaHeight;
    if (const char* error = computeMetaScreenSize(screen, &settings)) logProblem(error, __FILE__, __LINE__);
  }
  if (kind == kHeadChangeChanged) restartPointerRotation(head);
  // Any announcement of the marked head consumes the mark. The pointer moves back only when the
  // head was removed or its geometry, clip or border changed.
  if (pointerReturn.head == head) {
    // The mark is copied before it is cleared, so the sync below works from the saved point.
    PointerReturn back = pointerReturn;
    pointerReturn = {};
    bool moved = kind == kHeadChangeRemoved || (mask & (kHeadGeometryBits | kHeadClipBorderBits));
    if (moved) {
      logStepf("Pointer repositioned to screen %d +%d+%d...", int(screen->number), back.x, back.y);
      syncInputAcrossHeads(kXrcMouse, back.client, screen, back.x, back.y, back.warp);
    }
  }
  recalcKeepWindowsVisible(screen);
  sendMetaScreenEvent(head, screen, kind, mask);
}

// --- Roles and waiting ---------------------------------------------------------------------

XImage imageDisplayFormat;

void updateImageFormatFlag(ServerDisplay* server) {
  Display* display = server->display;
  if (!display) return;
  // The four compared fields make up the image format; any difference sets the flag.
  bool same = ImageByteOrder(display) == imageDisplayFormat.byte_order &&
              BitmapBitOrder(display) == imageDisplayFormat.bitmap_bit_order &&
              BitmapUnit(display) == imageDisplayFormat.bitmap_unit &&
              BitmapPad(display) == imageDisplayFormat.bitmap_pad;
  server->imageFormatDiffers = same ? 0 : 1;
}

void setImageDisplay(ServerDisplay* server) {
  imageDisplay = server;
  // The format is copied before the flags are recomputed, since each flag is measured against it.
  // The new display is updated again in case it is not on the list.
  if (server) imageDisplayFormat = server->defaultImage;
  for (ServerDisplay* other = serverDisplayList; other; other = other->next) updateImageFormatFlag(other);
  if (server) updateImageFormatFlag(server);
}

void waitResetDelay() {
  if (clientCount) {
    logStepf("Not waiting %u seconds: clients are connected", kResetDelaySeconds);
    return;
  }
  logStepf("Sleeping %d seconds...", int(kResetDelaySeconds));
  timespec delay{kResetDelaySeconds, 0};
  // nanosleep writes the remaining time back into delay, so an interrupted sleep resumes for the
  // time still left.
  while (nanosleep(&delay, &delay) != 0) {
  }
}

void computeIdPartition(ServerDisplay* server, u32 proxyMask) {
  if (!server->display) return;
  u32 mask = u32(xDisplayResourceMask(server->display));
  // For example, a 21-bit server mask 0x1FFFFF with a 20-bit proxy mask gives spare 1, baseShift
  // 0, proxyIdShift 1, indexMask 0x1 and foreignMask 0x1FE00001.
  u32 shift = trailingZeros(mask);
  u32 m = bitCount(mask), p = bitCount(proxyMask);
  u32 spare = m > p ? m - p : 0;
  server->baseShift = shift;
  server->proxyIdShift = shift + spare;
  server->indexMask = spare ? u32(((u64(1) << spare) - 1) << shift) : 0;
  // The top three bits are left out of the foreign mask.
  server->foreignMask = server->indexMask | ~(mask | 0xE0000000u);
}

ServerDisplay* firstRootHeadDisplay() {
  for (MetaScreen* screen = proxyState.screens; screen; screen = screen->next) {
    for (Head* head = screen->heads; head; head = head->next) {
      // Meta screens are scanned in order and their heads in order; heads in windows and heads
      // without a server are skipped.
      if (!head->inWindow && head->serverDisplay) return head->serverDisplay;
    }
  }
  return nullptr;
}

}  // namespace palvon
