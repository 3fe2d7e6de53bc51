// The XDMCP client: options, the state machine, its packets and time-outs.
#include "Proxy/clients/xdmcp.h"

#include <X11/Xdmcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Proxy/clients/access.h"
#include "Proxy/clients/auth.h"
#include "Proxy/clients/client.h"
#include "base/logging.h"
#include "base/orders.h"

namespace palvon {

// The outcome hooks of the machine: fail, requestReset and requestExit. Each call site checks for
// null, so an unset hook turns that outcome into nothing at all.
XdmcpLifeHooks xdmcpLifeHooks;

namespace {

// Packet opcodes.
constexpr u16 kOpBroadcastQuery = 1, kOpQuery = 2, kOpIndirectQuery = 3, kOpWilling = 5, kOpUnwilling = 6,
              kOpRequest = 7, kOpAccept = 8, kOpDecline = 9, kOpManage = 10, kOpRefuse = 11, kOpFailed = 12,
              kOpKeepAlive = 13, kOpAlive = 14;
// registerAuthentication keeps at most this many entries. A further new name is dropped without
// notice, while a name already known only has its data replaced.
constexpr u32 kMaxAuthentications = 4;
// xdmcpTimeout counts the expiry before it compares, and the test is "greater than". The seventh
// unanswered expiry (count 7 > 6) gives up and moves to AwaitUserInput, so six resends follow the
// first send.
constexpr u32 kRetransmitLimit = 6;       // resends before the machine gives up
// The test in AwaitAlive is ">=", so the expiry that brings the count to 4 declares the session
// dead instead of resending. The count is the same one the resends use, and only a received packet
// sets it back to zero.
constexpr u32 kKeepAliveLimit = 4;        // unanswered keep-alives before the session counts as dead
// onIdle never arms the timer for less than this. A time-out that has already passed (remaining 0)
// still fires 10 ms later, not at once.
constexpr u64 kMinTimerMs = 10;
// Both static buffers have this size: one incoming and one outgoing datagram at a time.
constexpr u32 kMaxPacket = XDM_MAX_MSGLEN;

// The authorization protocols the proxy offers, in the order it checks them.
constexpr const char* kAuthorizationNames[] = {"MIT-MAGIC-COOKIE-1", "XDM-AUTHORIZATION-1", "SUN-DES-1"};

// Each member may be null. With validate null the data passes unchecked, with generate null the
// Request carries empty data, and with addAuthorization null onAccept uses the global
// addAuthorization.
struct AuthenticationOps {
  bool (*validate)(const ARRAY8& packetData, int packetType);
  // Fills out (at most 256 bytes); the number of bytes.
  int (*generate)(u8* out, int packetType);
  bool (*addAuthorization)(u16 nameLength, const char* name, u16 dataLength, const u8* data);
};

// The entry owns name and data; disposeAll frees them.
struct Authentication {
  ARRAY8 name;
  ARRAY8 data;
  AuthenticationOps ops;
};

// Adapts the ARRAY8 to the pointer-and-length form of xdmAuthenticationValidate.
bool validateXdm(const ARRAY8& data, int type) { return xdmAuthenticationValidate(data.data, data.length, type); }

// registerAuthentication gives these ops to every entry it adds, whatever its name.
constexpr AuthenticationOps kXdmAuthenticationOps = {validateXdm, xdmAuthenticationGenerate,
                                                     xdmAuthenticationAddAuth};

// The whole state of the single XDMCP machine. xdmcpShutdown frees the owned arrays and then
// assigns a default Client, which also sets initial back to Off.
struct Client {
  // The state restart and xdmCloseDisplay return to, set by -query, -indirect or -broadcast. While
  // it is Off, xdmcpInit sends nothing and xdmcpReset does nothing.
  XdmcpState initial = kXdmcpOff;
  XdmcpState state = kXdmcpOff;
  // Expiries since the last accepted packet. sendPacket doubles the resend interval with each one,
  // with the shift capped at 8.
  u32 retransmissions = 0;
  u64 timeoutAt = 0;          // loop clock (ms); 0 none
  // The single one-shot timer. onIdle re-arms it only when timeoutAt differs from timerFor, the
  // value it was armed for.
  Order* timer = nullptr;
  u64 timerFor = 0;           // the time-out the timer was armed for
  Order* idle = nullptr;
  Order* readOrder = nullptr;
  int fd = -1;
  // Seconds between keep-alives in a running session. afterPacket sets it back to the default.
  u32 dormancy = kXdmcpDormancySeconds;
  u32 port = kXdmcpDefaultPort;
  bool once = false;
  bool hooksInstalled = false;
  sockaddr_in manager{};
  bool haveManager = false;
  sockaddr_in broadcasts[kXdmcpMaxBroadcasts]{};
  u32 broadcastCount = 0;
  // Request, Manage and KeepAlive go to this address. A chosenLength of 0 means no manager is
  // chosen yet, and sameSender then accepts any sender.
  sockaddr_storage chosen{};  // the manager that answered Willing
  socklen_t chosenLength = 0;
  u16 displayNumber = 0;
  u32 sessionId = 0;
  ARRAY8 displayClass{};
  ARRAY8 displayId{};
  // A malloc'd copy of the -cookie value. A repeated option frees the old copy, and disposeAll
  // frees the last.
  char* cookie = nullptr;
  // Parallel arrays: entry i of connectionTypes is the family of entry i of connectionAddresses.
  // registerConnection grows and shrinks them together.
  ARRAY16 connectionTypes{};
  ARRAYofARRAY8 connectionAddresses{};
  Authentication authentications[kMaxAuthentications]{};
  u32 authenticationCount = 0;
  ARRAYofARRAY8 authenticationNames{};
  // An index into authentications, or -1 when the manager named none.
  int chosenAuthentication = -1;
  ARRAYofARRAY8 authorizationNames{};
  // The descriptor given to xdmcpSessionStarted. xdmcpCloseDisplay ends the session only for this
  // one.
  int sessionDescriptor = -1;
};

Client xdm;
u8 inputBytes[kMaxPacket];
u8 outputBytes[kMaxPacket];

// --- Small helpers ----------------------------------------------------------------------------

bool setArray8(ARRAY8* array, const void* data, size_t length) {
  // Disposing first makes repeated calls replace the content; the old content is gone even when
  // allocation fails. The 0xffff limit is the largest length a CARD16 can hold. A length of 0
  // allocates an empty array and copies nothing.
  XdmcpDisposeARRAY8(array);
  if (length > 0xffff || !XdmcpAllocARRAY8(array, int(length))) return false;
  if (length) memcpy(array->data, data, length);
  return true;
}

bool setArray8Text(ARRAY8* array, const char* text) { return setArray8(array, text, strlen(text)); }

// The entry count is a CARD8, so a list holds at most 255 entries.
bool appendArray8(ARRAYofARRAY8* list, const void* data, size_t length) {
  if (list->length == 0xff) return false;
  if (!XdmcpReallocARRAYofARRAY8(list, list->length + 1)) return false;
  ARRAY8& entry = list->data[list->length - 1];
  // The new slot is cleared because setArray8 disposes it first, and disposing needs an empty
  // array, not whatever the slot held.
  entry = ARRAY8{};
  return setArray8(&entry, data, length);
}

// Frees everything xdm owns; only xdmcpShutdown calls it, just before xdm is reset. free on a null
// cookie does nothing.
void disposeAll() {
  XdmcpDisposeARRAY8(&xdm.displayClass);
  XdmcpDisposeARRAY8(&xdm.displayId);
  XdmcpDisposeARRAY16(&xdm.connectionTypes);
  XdmcpDisposeARRAYofARRAY8(&xdm.connectionAddresses);
  XdmcpDisposeARRAYofARRAY8(&xdm.authenticationNames);
  XdmcpDisposeARRAYofARRAY8(&xdm.authorizationNames);
  for (u32 i = 0; i < xdm.authenticationCount; i++) {
    XdmcpDisposeARRAY8(&xdm.authentications[i].name);
    XdmcpDisposeARRAY8(&xdm.authentications[i].data);
  }
  free(xdm.cookie);
}

// Wire sizes: an ARRAY8 is a 2-byte length plus its bytes, an ARRAY16 is a 1-byte count plus 2
// bytes per entry, and an ARRAYofARRAY8 is a 1-byte count plus each ARRAY8. For example, one name
// of 18 bytes gives 1 + 2 + 18 = 21.
u32 array8Size(const ARRAY8& a) { return 2 + a.length; }
u32 array16Size(const ARRAY16& a) { return 1 + 2u * a.length; }
u32 arrayOfArray8Size(const ARRAYofARRAY8& a) {
  u32 size = 1;
  for (u32 i = 0; i < a.length; i++) size += array8Size(a.data[i]);
  return size;
}

// Compares only IPv4 addresses, by port and address. After a manager is chosen, a sender of
// another family or address length never passes.
bool sameSender(const sockaddr_storage& from, socklen_t length) {
  if (!xdm.chosenLength) return true;
  if (length != xdm.chosenLength || from.ss_family != AF_INET) return false;
  const auto& a = reinterpret_cast<const sockaddr_in&>(from);
  const auto& b = reinterpret_cast<const sockaddr_in&>(xdm.chosen);
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The manager's text is untrusted: it reaches the log only printable, so
// that it cannot forge lines or send escape sequences to a terminal.
const char* statusText(const char* what, const ARRAY8& status) {
  // tmpStrndup bounds the ARRAY8 by its length, because its data carries no terminator.
  return tmpPrintf("XDMCP: %s %s", what, tmpPrintable(tmpStrndup(status.data, status.length)));
}

void fail(const char* reason) {
  if (xdmcpLifeHooks.fail) xdmcpLifeHooks.fail(reason);
}

// --- Registration from the other layers -------------------------------------------------------

void registerConnection(int family, const u8* address, int length) {
  for (u32 i = 0; i < xdm.connectionAddresses.length; i++) {
    const ARRAY8& known = xdm.connectionAddresses.data[i];
    if (xdm.connectionTypes.data[i] == family && known.length == length && !memcmp(known.data, address, length))
      return;
  }
  if (xdm.connectionTypes.length == 0xff || !XdmcpReallocARRAY16(&xdm.connectionTypes, xdm.connectionTypes.length + 1))
    return;
  xdm.connectionTypes.data[xdm.connectionTypes.length - 1] = CARD16(family);
  if (!appendArray8(&xdm.connectionAddresses, address, size_t(length))) {
    PALVON_OOM();
    XdmcpReallocARRAY16(&xdm.connectionTypes, xdm.connectionTypes.length - 1);
  }
}

// Keeps IPv4 addresses only, up to kXdmcpMaxBroadcasts. sendBroadcasts overwrites the port on each
// send.
void registerBroadcast(const sockaddr* address, socklen_t length) {
  if (xdm.broadcastCount >= kXdmcpMaxBroadcasts || length < socklen_t(sizeof(sockaddr_in)) ||
      address->sa_family != AF_INET)
    return;
  xdm.broadcasts[xdm.broadcastCount++] = *reinterpret_cast<const sockaddr_in*>(address);
}

// A known name only gets new data; the name list sent in queries stays as it is. A new name is
// added both to authentications and to authenticationNames. The count grows only after every copy
// succeeded, so after a failure the same slot is reused next time.
void registerAuthentication(const char* name, int nameLength, const u8* data, int dataLength) {
  for (u32 i = 0; i < xdm.authenticationCount; i++) {
    Authentication& known = xdm.authentications[i];
    if (known.name.length == nameLength && !memcmp(known.name.data, name, size_t(nameLength))) {
      setArray8(&known.data, data, size_t(dataLength));
      return;
    }
  }
  if (xdm.authenticationCount == kMaxAuthentications) return;
  Authentication& entry = xdm.authentications[xdm.authenticationCount];
  if (!setArray8(&entry.name, name, size_t(nameLength)) || !setArray8(&entry.data, data, size_t(dataLength)) ||
      !appendArray8(&xdm.authenticationNames, name, size_t(nameLength))) {
    PALVON_OOM();
    return;
  }
  entry.ops = kXdmAuthenticationOps;
  xdm.authenticationCount++;
}

// Host access learns the listening addresses while XDMCP runs.
void installAccessHooks() {
  // The flag makes repeated installs harmless, and tells xdmcpShutdown whether there are hooks to
  // clear.
  if (xdm.hooksInstalled) return;
  xdm.hooksInstalled = true;
  accessXdmcpHooks.connectionAddress = registerConnection;
  accessXdmcpHooks.broadcastAddress = registerBroadcast;
  xdmAuthenticationHooks.registerAuthentication = registerAuthentication;
}

// --- Sending ------------------------------------------------------------------------------------

struct Writer {
  // ok is sticky: after the first failure every later write is skipped and flush returns false, so
  // senders check flush alone.
  XdmcpBuffer buffer{outputBytes, int(sizeof outputBytes), 0, 0};
  bool ok = true;

  // length counts the bytes after the header. A value above 0xffff cannot fit the CARD16 field, so
  // it fails the writer instead of being truncated.
  void header(u16 opcode, u32 length) {
    XdmcpHeader h{XDM_PROTOCOL_VERSION, opcode, CARD16(length)};
    ok = ok && length <= 0xffff && XdmcpWriteHeader(&buffer, &h);
  }
  void card8(u32 v) { ok = ok && XdmcpWriteCARD8(&buffer, v); }
  void card16(u32 v) { ok = ok && XdmcpWriteCARD16(&buffer, v); }
  void card32(u32 v) { ok = ok && XdmcpWriteCARD32(&buffer, v); }
  void array8(const ARRAY8& a) { ok = ok && XdmcpWriteARRAY8(&buffer, const_cast<ARRAY8*>(&a)); }
  void array16(const ARRAY16& a) { ok = ok && XdmcpWriteARRAY16(&buffer, const_cast<ARRAY16*>(&a)); }
  void arrayOf8(const ARRAYofARRAY8& a) {
    ok = ok && XdmcpWriteARRAYofARRAY8(&buffer, const_cast<ARRAYofARRAY8*>(&a));
  }
  // Fails without a socket, e.g. when socket creation in xdmcpInit failed and fd stayed -1.
  bool flush(const void* to, socklen_t length) {
    return ok && xdm.fd >= 0 &&
           XdmcpFlush(xdm.fd, &buffer, reinterpret_cast<XdmcpNetaddr>(const_cast<void*>(to)), int(length));
  }
};

// Query, BroadcastQuery and IndirectQuery share this body: the list of authentication names. With
// no names registered the body is 1 byte, the zero count.
bool sendQuery(u16 opcode, const sockaddr_in& to) {
  Writer w;
  w.header(opcode, arrayOfArray8Size(xdm.authenticationNames));
  w.arrayOf8(xdm.authenticationNames);
  return w.flush(&to, sizeof to);
}

bool sendToManager(u16 opcode) {
  if (!xdm.haveManager) return false;
  sockaddr_in to = xdm.manager;
  // The port is set again from xdm.port, so a -port given after -query or -indirect still applies.
  to.sin_port = htons(u16(xdm.port));
  return sendQuery(opcode, to);
}

bool sendBroadcasts() {
  bool sent = false;
  for (u32 i = 0; i < xdm.broadcastCount; i++) {
    sockaddr_in to = xdm.broadcasts[i];
    to.sin_port = htons(u16(xdm.port));
    // The send comes before "|| sent" so that short-circuiting never skips an address once one has
    // succeeded.
    sent = sendQuery(kOpBroadcastQuery, to) || sent;
  }
  return sent;
}

// The name is a shallow view of the chosen entry and is not disposed here. The data is generated
// afresh for each send. The clamp keeps a negative or oversized result from generate inside the
// 256-byte buffer. Without a chosen authentication, both arrays go out empty, 2 bytes each.
bool sendRequest() {
  ARRAY8 authenticationName{}, authenticationData{};
  u8 generated[256];
  if (xdm.chosenAuthentication >= 0) {
    Authentication& chosen = xdm.authentications[xdm.chosenAuthentication];
    authenticationName = chosen.name;
    int length = chosen.ops.generate ? chosen.ops.generate(generated, kOpRequest) : 0;
    authenticationData = ARRAY8{CARD16(std::clamp(length, 0, 256)), generated};
  }
  Writer w;
  // The 2 counts the display number field.
  w.header(kOpRequest, 2 + array16Size(xdm.connectionTypes) + arrayOfArray8Size(xdm.connectionAddresses) +
                           array8Size(authenticationName) + array8Size(authenticationData) +
                           arrayOfArray8Size(xdm.authorizationNames) + array8Size(xdm.displayId));
  w.card16(xdm.displayNumber);
  w.array16(xdm.connectionTypes);
  w.arrayOf8(xdm.connectionAddresses);
  w.array8(authenticationName);
  w.array8(authenticationData);
  w.arrayOf8(xdm.authorizationNames);
  w.array8(xdm.displayId);
  return w.flush(&xdm.chosen, xdm.chosenLength);
}

bool sendManage() {
  Writer w;
  // 4 bytes of session id, 2 of display number, then the class.
  w.header(kOpManage, 4 + 2 + array8Size(xdm.displayClass));
  w.card32(xdm.sessionId);
  w.card16(xdm.displayNumber);
  w.array8(xdm.displayClass);
  return w.flush(&xdm.chosen, xdm.chosenLength);
}

bool sendKeepAlive() {
  Writer w;
  w.header(kOpKeepAlive, 2 + 4);
  w.card16(xdm.displayNumber);
  w.card32(xdm.sessionId);
  return w.flush(&xdm.chosen, xdm.chosenLength);
}

// What each state sends on entry, and the state it waits in afterwards.
struct SendRow {
  XdmcpState state;
  bool (*send)();
  XdmcpState next;
  bool onlyWhenSent;
};
bool sendQueryRow() { return sendToManager(kOpQuery); }
bool sendIndirectRow() { return sendToManager(kOpIndirectQuery); }
constexpr SendRow kSendRows[] = {
    {kXdmcpQuery, sendQueryRow, kXdmcpCollectQuery, false},
    {kXdmcpBroadcast, sendBroadcasts, kXdmcpCollectBroadcast, false},
    {kXdmcpIndirect, sendIndirectRow, kXdmcpCollectIndirect, false},
    {kXdmcpStartConnection, sendRequest, kXdmcpAwaitRequestResponse, true},
    {kXdmcpManage, sendManage, kXdmcpAwaitManageResponse, false},
    {kXdmcpKeepAlive, sendKeepAlive, kXdmcpAwaitAlive, false},
};

// States without a row (waiting, RunSession, Off, AwaitUserInput) send nothing and keep their
// time-out. With 3 retransmissions the interval is 8 × XDM_MIN_RTX seconds, unless that exceeds
// XDM_MAX_RTX.
void sendPacket() {
  for (const SendRow& row : kSendRows) {
    if (row.state != xdm.state) continue;
    bool sent = row.send();
    if (sent || !row.onlyWhenSent) xdm.state = row.next;
    u64 seconds = std::min<u64>(u64(XDM_MIN_RTX) << std::min<u32>(xdm.retransmissions, 8), XDM_MAX_RTX);
    // Timed from now, not from the loop's clock: that was read before the
    // wait in which the answer came, and a resend timed from it comes as
    // much too early as the manager was slow to answer.
    xdm.timeoutAt = ordersClockNow() + seconds * 1000;
    return;
  }
}

// The machine starts over from its first state.
void restart() {
  // Forgetting the chosen manager lets any sender's Willing count again. When initial is Off,
  // sendPacket sends nothing.
  xdm.state = xdm.initial;
  xdm.chosenLength = 0;
  xdm.chosenAuthentication = -1;
  xdm.timeoutAt = 0;
  xdm.retransmissions = 0;
  sendPacket();
}

// Asks for a proxy reset through the hook, if one is set, and restarts the machine at once,
// without waiting for that reset.
void declareSessionDead(const char* reason) {
  LOGF(logChWarning, "XDMCP: %s, declaring session dead", reason);
  xdm.sessionDescriptor = -1;
  if (xdmcpLifeHooks.requestReset) xdmcpLifeHooks.requestReset("XDMCP session dead");
  restart();
}

// --- Timer ----------------------------------------------------------------------------------------

// Idle work: the one timer follows the current time-out.
void onIdle(void*) {
  if (xdm.state == kXdmcpOff || !xdm.timeoutAt) {
    orderCancel(xdm.timer);
    xdm.timer = nullptr;
    return;
  }
  if (xdm.timer && xdm.timerFor == xdm.timeoutAt) return;
  orderCancel(xdm.timer);
  u64 now = ordersClockNow();
  u64 remaining = xdm.timeoutAt > now ? xdm.timeoutAt - now : 0;
  xdm.timer = orderAddTimer(std::max(remaining, kMinTimerMs), xdmcpTimeout, nullptr);
  xdm.timerFor = xdm.timeoutAt;
}

// --- Receiving -------------------------------------------------------------------------------------

// The fields of one packet, read by a layout: 'A' ARRAY8, 'L' CARD32, 'B' CARD8.
struct Fields {
  ARRAY8 arrays[5]{};
  CARD32 cards[2]{};
  CARD8 byte = 0;
  ~Fields() {
    for (ARRAY8& a : arrays) XdmcpDisposeARRAY8(&a);
  }
};

// Fills fields in layout order. For example, "LAAAA" fills cards[0], then arrays[0] to arrays[3].
// An unknown letter fails the read.
bool readFields(XdmcpBuffer* buffer, const char* layout, Fields* out) {
  u32 a = 0, c = 0;
  for (const char* f = layout; *f; f++) {
    bool ok = false;
    if (*f == 'A') ok = XdmcpReadARRAY8(buffer, &out->arrays[a++]);
    else if (*f == 'L') ok = XdmcpReadCARD32(buffer, &out->cards[c++]);
    else if (*f == 'B') ok = XdmcpReadCARD8(buffer, &out->byte);
    if (!ok) return false;
  }
  return true;
}

// Holds references into the caller's fields and address, so it is valid only during the handler
// call.
struct Packet {
  const Fields& fields;
  const sockaddr_storage& from;
  socklen_t fromLength;
};

// arrays[0] is the authentication name, and an empty name leaves chosen at -1. Recording the
// sender here makes sameSender drop every later packet from other managers.
void onWilling(const Packet& p) {
  const ARRAY8& name = p.fields.arrays[0];
  int chosen = -1;
  if (name.length) {
    for (u32 i = 0; i < xdm.authenticationCount && chosen < 0; i++)
      if (XdmcpARRAY8Equal(const_cast<ARRAY8*>(&name), &xdm.authentications[i].name)) chosen = int(i);
    // A manager that wants an authentication the proxy lacks cannot be served.
    if (chosen < 0) return;
  }
  xdm.chosen = p.from;
  xdm.chosenLength = p.fromLength;
  xdm.chosenAuthentication = chosen;
  xdm.state = kXdmcpStartConnection;
  sendPacket();
}

void onUnwilling(const Packet&) { fail(tmpPrintf("XDMCP: %s %*.*s", "Manager unwilling", 14, 14, "Host unwilling")); }

// Null when the manager named no authentication.
Authentication* chosenAuthentication() {
  return xdm.chosenAuthentication >= 0 ? &xdm.authentications[xdm.chosenAuthentication] : nullptr;
}

// The packet names the chosen authentication (none: an empty name) and its
// data passes that authentication's check for the packet type.
bool authenticationChecks(const ARRAY8& name, const ARRAY8& data, int packetType) {
  // With none chosen, the packet's name must be empty and its data goes unchecked.
  Authentication* chosen = chosenAuthentication();
  ARRAY8 none{};
  ARRAY8* chosenName = chosen ? &chosen->name : &none;
  return XdmcpARRAY8Equal(const_cast<ARRAY8*>(&name), chosenName) &&
         (!chosen || !chosen->ops.validate || chosen->ops.validate(data, packetType));
}

// Layout LAAAA: cards[0] is the session id, arrays[0] and [1] are the authentication name and
// data, and arrays[2] and [3] are the authorization name and data. On success the manager joins
// the self hosts, the authorization is added, and Manage is sent with the new session id.
void onAccept(const Packet& p) {
  const ARRAY8& name = p.fields.arrays[0];
  const ARRAY8& authorizationName = p.fields.arrays[2];
  const ARRAY8& authorizationData = p.fields.arrays[3];
  Authentication* chosen = chosenAuthentication();
  if (!authenticationChecks(name, p.fields.arrays[1], kOpAccept)) {
    fail(statusText("Authentication Failure", name));
    return;
  }
  augmentSelfHosts(reinterpret_cast<const sockaddr*>(&p.from), p.fromLength);
  u16 nameLength = authorizationName.length, dataLength = authorizationData.length;
  const char* nameText = reinterpret_cast<const char*>(authorizationName.data);
  bool added = chosen && chosen->ops.addAuthorization
                   ? chosen->ops.addAuthorization(nameLength, nameText, dataLength, authorizationData.data)
                   : addAuthorization(nameLength, nameText, dataLength, authorizationData.data);
  // When no authorization could be added, the local hosts are given access through addLocalHosts
  // instead.
  if (!added) addLocalHosts();
  xdm.sessionId = p.fields.cards[0];
  xdm.state = kXdmcpManage;
  sendPacket();
}

// A Decline that does not check is ignored: the Request is sent again when
// its time-out runs out.
void onDecline(const Packet& p) {
  // Layout AAA: arrays[0] is the status text, and arrays[1] and [2] are the authentication name
  // and data.
  if (!authenticationChecks(p.fields.arrays[1], p.fields.arrays[2], kOpDecline)) return;
  fail(statusText("Session declined", p.fields.arrays[0]));
}

// A Refuse for another session id is ignored. A matching one sends a new Request, with freshly
// generated authentication data.
void onRefuse(const Packet& p) {
  if (p.fields.cards[0] != xdm.sessionId) return;
  xdm.state = kXdmcpStartConnection;
  sendPacket();
}

void onFailed(const Packet& p) {
  if (p.fields.cards[0] != xdm.sessionId) return;
  fail(statusText("Session failed", p.fields.arrays[0]));
}

void onAlive(const Packet& p) {
  // The session-running byte is not consulted: the session id decides.
  if (p.fields.cards[0] != xdm.sessionId) {
    declareSessionDead("Alive response indicates session dead");
    return;
  }
  xdm.state = kXdmcpRunSession;
  xdm.timeoutAt = ordersClockNow() + u64(xdm.dormancy) * 1000;
}

// States are bits of a u32 mask, so every state value must be below 32.
constexpr u32 stateBit(XdmcpState s) { return 1u << s; }
constexpr u32 kCollecting = stateBit(kXdmcpCollectQuery) | stateBit(kXdmcpCollectBroadcast) |
                            stateBit(kXdmcpCollectIndirect);

// One row per packet a manager sends: its fields (which also fix the length
// of Refuse and Alive) and the states that take it; others ignore it.
struct ReceiveRow {
  u16 opcode;
  const char* name;
  const char* layout;
  u32 states;
  void (*handle)(const Packet& packet);
};
// A packet's state mask decides acceptance. A Willing that comes after a manager was chosen finds
// the machine out of the collecting states and is dropped.
constexpr ReceiveRow kReceiveRows[] = {
    {kOpWilling, "Willing", "AAA", kCollecting, onWilling},
    {kOpUnwilling, "Unwilling", "AA", kCollecting, onUnwilling},
    {kOpAccept, "Accept", "LAAAA", stateBit(kXdmcpAwaitRequestResponse), onAccept},
    {kOpDecline, "Decline", "AAA", stateBit(kXdmcpAwaitRequestResponse), onDecline},
    {kOpRefuse, "Refuse", "L", stateBit(kXdmcpAwaitManageResponse), onRefuse},
    {kOpFailed, "Failed", "LA", stateBit(kXdmcpAwaitManageResponse), onFailed},
    {kOpAlive, "Alive", "BL", stateBit(kXdmcpAwaitAlive), onAlive},
};

// Opcodes without a row, such as the queries other displays broadcast, give null and the packet is
// dropped.
const ReceiveRow* findRow(u16 opcode) {
  for (const ReceiveRow& row : kReceiveRows)
    if (row.opcode == opcode) return &row;
  return nullptr;
}

// The bookkeeping after a packet the machine took.
void afterPacket() {
  // Any taken packet ends the give-up state and starts the machine over.
  if (xdm.state == kXdmcpAwaitUserInput) {
    restart();
    return;
  }
  if (xdm.state != kXdmcpRunSession) return;
  xdm.dormancy = kXdmcpDormancySeconds;
  // Only while clients are connected does traffic push the next keep-alive a full dormancy period
  // ahead.
  if (clientCount) xdm.timeoutAt = ordersClockNow() + u64(xdm.dormancy) * 1000;
}

}  // namespace

// --- Options ----------------------------------------------------------------------------------------

int xdmcpParseOption(int argc, char** argv, int index) {
  // Returns the index of the first unused argument; an unchanged index means the word is not an
  // XDMCP option. An option at the end without its value consumes only itself. For example, "-port
  // 70000" stores 70000 & 0xffff = 4464 and returns index + 2.
  if (index < 0 || index >= argc || !argv[index]) return index;
  const char* word = argv[index];
  auto text = [&](auto apply) {
    if (index + 1 >= argc) return index + 1;
    apply(argv[index + 1]);
    return index + 2;
  };
  if (!strcmp(word, "-query") || !strcmp(word, "-indirect")) {
    // word[1] tells -query from -indirect. The host is resolved at once, and the value is counted
    // as consumed even when it is missing.
    xdm.initial = word[1] == 'q' ? kXdmcpQuery : kXdmcpIndirect;
    installAccessHooks();
    xdmcpSetManagerHost(argc, argv, index + 1);
    return index + 2;
  }
  if (!strcmp(word, "-broadcast")) {
    xdm.initial = kXdmcpBroadcast;
    installAccessHooks();
    return index + 1;
  }
  if (!strcmp(word, "-port"))
    return text([](const char* value) { xdm.port = u32(strtoul(value, nullptr, 10)) & 0xffff; });
  if (!strcmp(word, "-once")) {
    xdm.once = true;
    return index + 1;
  }
  if (!strcmp(word, "-class"))
    return text([](const char* value) {
      if (!setArray8Text(&xdm.displayClass, value)) PALVON_OOM();
    });
  if (!strcmp(word, "-displayID"))
    return text([](const char* value) {
      if (!setArray8Text(&xdm.displayId, value)) PALVON_OOM();
    });
  if (!strcmp(word, "-cookie"))
    return text([](const char* value) {
      free(xdm.cookie);
      xdm.cookie = memStrdup(value);
    });
  return index;
}

void xdmcpSetManagerHost(int argc, char** argv, int index) {
  // Looks up IPv4 only and keeps the first result. The port comes from xdm.port as it is at this
  // point; sendToManager applies it again on each send.
  if (index < 0 || index >= argc || !argv[index]) {
    fail("Xserver: missing host name in command line");
    return;
  }
  const char* host = argv[index];
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
    fail(tmpPrintf("Xserver: unknown host: %s", host));
    return;
  }
  if (found->ai_family != AF_INET || found->ai_addrlen != sizeof(sockaddr_in)) {
    freeaddrinfo(found);
    fail(tmpPrintf("Xserver: host on strange network %s", host));
    return;
  }
  xdm.manager = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  xdm.manager.sin_port = htons(u16(xdm.port));
  xdm.haveManager = true;
  freeaddrinfo(found);
}

// --- Start, reset, stop --------------------------------------------------------------------------------

void xdmcpInit() {
  // The cookie sets up XDM authentication even when the machine stays Off. The authorization names
  // are offered in kAuthorizationNames order. Without a socket every send fails, so the machine
  // advances only through its time-outs.
  xdm.state = xdm.initial;
  if (xdm.cookie) {
    installAccessHooks();
    xdmAuthenticationInit(xdm.cookie, int(strlen(xdm.cookie)));
  }
  if (xdm.state == kXdmcpOff) return;
  // From now on only the display manager's authorization lets clients in.
  accessUsingXdmcp(true);
  XdmcpDisposeARRAYofARRAY8(&xdm.authorizationNames);
  for (const char* name : kAuthorizationNames)
    if (!appendArray8(&xdm.authorizationNames, name, strlen(name))) PALVON_OOM();
  xdm.idle = orderAddIdle(onIdle, nullptr);
  clientHooks.sessionStarted = xdmcpSessionStarted;
  clientHooks.sessionClosing = xdmcpCloseDisplay;
  xdm.retransmissions = 0;
  // A display number of zero or less is sent as 0.
  xdm.displayNumber = u16(proxyDisplayNumber > 0 ? proxyDisplayNumber : 0);
  xdm.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (xdm.fd < 0) {
    LOGF(logChError, "XDMCP: %s", "UDP socket creation failed");
  } else {
    int on = 1;
    if (setsockopt(xdm.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0)
      LOGF(logChError, "XDMCP: %s", "UDP set broadcast socket-option failed");
    // The listeners were opened before XDMCP started: learn their
    // addresses now, or the manager is told of none.
    if (!xdm.connectionTypes.length) registerXdmcpInterfaces(xdm.fd);
    xdm.readOrder = orderAddFd(xdm.fd, handleXdmcpPacket, nullptr);
  }
  sendPacket();
}

void xdmcpReset() {
  // Does nothing unless the machine is running. Otherwise it re-arms the idle work if needed,
  // forgets the session descriptor and starts over from the initial state.
  if (xdm.initial == kXdmcpOff || xdm.state == kXdmcpOff) return;
  orderCancel(xdm.timer);
  xdm.timer = nullptr;
  if (!xdm.idle) xdm.idle = orderAddIdle(onIdle, nullptr);
  xdm.sessionDescriptor = -1;
  restart();
}

void xdmcpShutdown() {
  orderCancel(xdm.timer);
  orderCancel(xdm.idle);
  orderCancel(xdm.readOrder);
  if (xdm.fd >= 0) close(xdm.fd);
  // A hook is cleared only while it still points here, so a hook set elsewhere survives.
  if (clientHooks.sessionStarted == xdmcpSessionStarted) clientHooks.sessionStarted = nullptr;
  if (clientHooks.sessionClosing == xdmcpCloseDisplay) clientHooks.sessionClosing = nullptr;
  accessUsingXdmcp(false);
  if (xdm.hooksInstalled) {
    accessXdmcpHooks = AccessXdmcpHooks{};
    xdmAuthenticationHooks = XdmAuthenticationHooks{};
  }
  disposeAll();
  xdm = Client{};
}

// --- Sessions ------------------------------------------------------------------------------------------

void xdmcpSessionStarted(int descriptor) {
  // Ignored unless a Manage is awaiting its answer.
  if (xdm.state != kXdmcpAwaitManageResponse) return;
  xdm.state = kXdmcpRunSession;
  xdm.sessionDescriptor = descriptor;
  // The first keep-alive comes after a dormancy period, not after the
  // Manage packet's retransmission time.
  xdm.timeoutAt = ordersClockNow() + u64(xdm.dormancy) * 1000;
}

void xdmcpCloseDisplay(int descriptor) {
  // Acts only for the running session's descriptor. The machine returns to its initial state
  // without sending anything; with -once the exit hook runs, otherwise the reset hook.
  if (xdm.state != kXdmcpRunSession && xdm.state != kXdmcpAwaitAlive) return;
  if (descriptor != xdm.sessionDescriptor) return;
  xdm.state = xdm.initial;
  xdm.sessionDescriptor = -1;
  xdm.timeoutAt = 0;
  if (xdm.once) {
    if (xdmcpLifeHooks.requestExit) xdmcpLifeHooks.requestExit("XDMCP close display");
  } else if (xdmcpLifeHooks.requestReset) {
    xdmcpLifeHooks.requestReset("XDMCP close display");
  }
}

// --- The loop's callbacks -----------------------------------------------------------------------------

void handleXdmcpPacket(void*) {
  // Checks in order: the version, a known opcode, the header length against the remaining bytes,
  // and fields that use up the datagram exactly. Any mismatch drops the packet silently.
  XdmcpBuffer buffer{inputBytes, int(sizeof inputBytes), 0, 0};
  sockaddr_storage from{};
  int fromLength = int(sizeof from);
  if (!XdmcpFill(xdm.fd, &buffer, reinterpret_cast<XdmcpNetaddr>(&from), &fromLength)) return;
  XdmcpHeader header{};
  if (!XdmcpReadHeader(&buffer, &header) || header.version != XDM_PROTOCOL_VERSION) return;
  const ReceiveRow* row = findRow(header.opcode);
  if (!row || XdmcpReadRemaining(&buffer) != header.length) return;
  Fields fields;
  if (!readFields(&buffer, row->layout, &fields) || XdmcpReadRemaining(&buffer) != 0) return;
  // Once a manager answered, nobody else speaks for it; and a packet the
  // current state does not expect is noise, not a sign of life.
  if (!sameSender(from, socklen_t(fromLength)) || !(row->states & stateBit(xdm.state))) {
    // In AwaitUserInput no row takes the packet, yet one from the chosen sender still restarts the
    // machine.
    if (xdm.state == kXdmcpAwaitUserInput && sameSender(from, socklen_t(fromLength))) afterPacket();
    return;
  }
  // Only a packet the current state takes resets the retransmission count.
  xdm.retransmissions = 0;
  row->handle(Packet{fields, from, socklen_t(fromLength)});
  afterPacket();
}

void xdmcpTimeout(void*) {
  // The timer is one-shot and has fired, so onIdle must arm a new one. The check below drops an
  // expiry for a time-out that was moved later or cleared.
  xdm.timer = nullptr;  // spent
  if (!xdm.timeoutAt || ordersClockNow() < xdm.timeoutAt) return;
  if (xdm.state == kXdmcpRunSession) {
    // The expiry of a running session starts a keep-alive and does not count as a retransmission.
    xdm.state = kXdmcpKeepAlive;
  } else {
    xdm.retransmissions++;
    if (xdm.state == kXdmcpAwaitAlive && xdm.retransmissions >= kKeepAliveLimit) {
      declareSessionDead("too many keepalive retransmissions");
      return;
    }
    if (xdm.retransmissions > kRetransmitLimit) {
      LOGF(logChWarning, "XDMCP: %s", "too many retransmissions");
      xdm.state = kXdmcpAwaitUserInput;
      xdm.timeoutAt = 0;
      xdm.retransmissions = 0;
      return;
    }
    // Maps each waiting state back to the state that sends its packet again; sendPacket then
    // resends it and sets the longer time-out.
    static constexpr XdmcpState kResend[][2] = {
        {kXdmcpCollectQuery, kXdmcpQuery},         {kXdmcpCollectBroadcast, kXdmcpBroadcast},
        {kXdmcpCollectIndirect, kXdmcpIndirect},   {kXdmcpAwaitRequestResponse, kXdmcpStartConnection},
        {kXdmcpAwaitManageResponse, kXdmcpManage}, {kXdmcpAwaitAlive, kXdmcpKeepAlive},
    };
    for (const auto& pair : kResend) {
      if (pair[0] != xdm.state) continue;
      xdm.state = pair[1];
      break;
    }
  }
  sendPacket();
}

XdmcpState xdmcpState() { return xdm.state; }
u32 xdmcpRetransmissions() { return xdm.retransmissions; }
u32 xdmcpSessionId() { return xdm.sessionId; }
int xdmcpSocket() { return xdm.fd; }

}  // namespace palvon
