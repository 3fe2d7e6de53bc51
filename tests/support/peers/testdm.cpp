/*
 * Plays the display-manager side of XDMCP for tests over a UDP socket bound to a kernel-chosen
 * port on 127.0.0.1. receive polls for one datagram, has libXdmcp read its header, checks version
 * and length, then decode reads the opcode's fields into a DmPacket. Each datagram's sender
 * becomes peer_, and every answer method sends there, so a test receives before it answers.
 * Answers are built by hand from big-endian pieces and frame, which also lets a test send
 * malformed bytes.
 */
#include "support/peers/testdm.h"

#include <X11/Xdmcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace palvon::test {

namespace {

// ARRAY8 data is not NUL-terminated, so the copy uses the length and keeps any embedded zero
// bytes.
std::string text(const ARRAY8& a) { return std::string(reinterpret_cast<const char*>(a.data), a.length); }

// Reads the fields a client's packet carries; false when they do not decode.
bool decode(XdmcpBuffer* buffer, int opcode, DmPacket* out) {
  // Everything starts zeroed so the disposes at the end run the same way on every path, including
  // opcodes that never read a given array.
  ARRAY8 a{}, b{}, c{}, d{};
  ARRAY16 types{};
  ARRAYofARRAY8 list{}, names{};
  CARD16 number = 0;
  CARD32 id = 0;
  bool ok = false;
  switch (opcode) {
    case BROADCAST_QUERY:
    case QUERY:
    case INDIRECT_QUERY:
      ok = XdmcpReadARRAYofARRAY8(buffer, &list);
      // ok in the loop condition means a failed read adds no names.
      for (int i = 0; ok && i < list.length; i++) out->authenticationNames.push_back(text(list.data[i]));
      break;
    case REQUEST:
      ok = XdmcpReadCARD16(buffer, &number) && XdmcpReadARRAY16(buffer, &types) &&
           XdmcpReadARRAYofARRAY8(buffer, &list) && XdmcpReadARRAY8(buffer, &a) && XdmcpReadARRAY8(buffer, &b) &&
           XdmcpReadARRAYofARRAY8(buffer, &names) && XdmcpReadARRAY8(buffer, &c);
      // Nothing is copied into the packet unless all seven Request fields read.
      if (!ok) break;
      out->displayNumber = number;
      for (int i = 0; i < types.length; i++) out->connectionTypes.push_back(types.data[i]);
      for (int i = 0; i < list.length; i++) out->connectionAddresses.push_back(text(list.data[i]));
      out->authenticationName = text(a);
      out->authenticationData = text(b);
      for (int i = 0; i < names.length; i++) out->authorizationNames.push_back(text(names.data[i]));
      out->manufacturerDisplayId = text(c);
      break;
    case MANAGE:
      ok = XdmcpReadCARD32(buffer, &id) && XdmcpReadCARD16(buffer, &number) && XdmcpReadARRAY8(buffer, &d);
      // The fields are assigned even when a read failed; receive then sets the packet's error, so
      // a test checks error before these values.
      out->sessionId = id, out->displayNumber = number, out->displayClass = text(d);
      break;
    case KEEPALIVE:
      ok = XdmcpReadCARD16(buffer, &number) && XdmcpReadCARD32(buffer, &id);
      out->displayNumber = number, out->sessionId = id;
      break;
    // Any other opcode, including those a manager itself sends, counts as undecodable.
    default:
      break;
  }
  XdmcpDisposeARRAY8(&a), XdmcpDisposeARRAY8(&b), XdmcpDisposeARRAY8(&c), XdmcpDisposeARRAY8(&d);
  XdmcpDisposeARRAY16(&types);
  XdmcpDisposeARRAYofARRAY8(&list), XdmcpDisposeARRAYofARRAY8(&names);
  return ok;
}

}  // namespace

TestDisplayManager::TestDisplayManager() {
  // Binding port 0 lets the kernel pick the port; getsockname reads the choice back.
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // fd_ stays -1 on failure, which is what ok() reports.
  if (fd_ < 0) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof self;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(self.sin_port);
}

TestDisplayManager::~TestDisplayManager() {
  if (fd_ >= 0) close(fd_);
}

DmPacket TestDisplayManager::receive(int timeoutMs) {
  DmPacket packet;
  pollfd p{fd_, POLLIN, 0};
  // A time-out or poll failure returns opcode 0 with an empty error, which drain and
  // receiveSkipping read as "nothing arrived".
  if (poll(&p, 1, timeoutMs) <= 0) return packet;
  static unsigned char bytes[XDM_MAX_MSGLEN];
  XdmcpBuffer buffer{bytes, int(sizeof bytes), 0, 0};
  int length = int(sizeof packet.from);
  if (!XdmcpFill(fd_, &buffer, reinterpret_cast<XdmcpNetaddr>(&packet.from), &length)) {
    packet.error = "no datagram";
    return packet;
  }
  // peer_ changes before any check, so even a malformed datagram redirects later answers to its
  // sender.
  peer_ = packet.from;
  XdmcpHeader header{};
  if (!XdmcpReadHeader(&buffer, &header)) {
    packet.error = "short header";
    return packet;
  }
  // The opcode is kept before the checks so a malformed packet still shows its kind.
  packet.opcode = header.opcode;
  // The first failing check wins: version, then header length against the bytes left, then the
  // fields, then trailing bytes. A Query whose header says 5 but carries 6 body bytes fails the
  // length check.
  if (header.version != XDM_PROTOCOL_VERSION) packet.error = "version " + std::to_string(header.version);
  else if (XdmcpReadRemaining(&buffer) != header.length) packet.error = "length field differs from the datagram";
  else if (!decode(&buffer, header.opcode, &packet)) packet.error = "fields do not decode";
  else if (XdmcpReadRemaining(&buffer) != 0) packet.error = "bytes after the fields";
  return packet;
}

// With repeated = QUERY and 1000 ms, every Query inside that second is dropped; the result is the
// first other packet, an error packet, or whatever the last receive gave once the deadline passed.
DmPacket TestDisplayManager::receiveSkipping(int repeated, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    DmPacket packet = receive(int(std::max<long long>(left.count(), 0)));
    if (packet.opcode != repeated || !packet.error.empty() || left.count() <= 0) return packet;
  }
}

std::vector<DmPacket> TestDisplayManager::drain() {
  std::vector<DmPacket> packets;
  // receive(0) polls without waiting; the loop stops at the first empty result and keeps packets
  // that carry an error.
  for (DmPacket p = receive(0); p.opcode || !p.error.empty(); p = receive(0)) packets.push_back(p);
  return packets;
}

void TestDisplayManager::card8(std::vector<uint8_t>* out, unsigned value) { out->push_back(uint8_t(value)); }
void TestDisplayManager::card16(std::vector<uint8_t>* out, unsigned value) {
  // Network byte order: 0x1234 becomes 0x12, 0x34; bits above 16 are dropped.
  out->push_back(uint8_t(value >> 8)), out->push_back(uint8_t(value));
}
void TestDisplayManager::card32(std::vector<uint8_t>* out, uint32_t value) {
  card16(out, value >> 16), card16(out, value & 0xffff);
}
void TestDisplayManager::array8(std::vector<uint8_t>* out, const std::string& value) {
  card16(out, unsigned(value.size()));
  out->insert(out->end(), value.begin(), value.end());
}

// The header's length is the body size; version and opcode are taken as given, so a test can frame
// a wrong version.
std::vector<uint8_t> TestDisplayManager::frame(int version, int opcode, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> bytes;
  card16(&bytes, unsigned(version));
  card16(&bytes, unsigned(opcode));
  card16(&bytes, unsigned(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// The (void)! discards sendto's result without a warn_unused_result warning.
void TestDisplayManager::sendRawTo(const std::vector<uint8_t>& bytes, const sockaddr_in& to) {
  // Only ever back to the loopback address a packet came from.
  if (to.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return;
  (void)!sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Before any receive peer_ is all zero, which is not the loopback address, so sendRawTo sends
// nothing.
void TestDisplayManager::sendRaw(const std::vector<uint8_t>& bytes) { sendRawTo(bytes, peer_); }

void TestDisplayManager::willing(const std::string& authenticationName, const std::string& host,
                                 const std::string& status) {
  std::vector<uint8_t> body;
  array8(&body, authenticationName), array8(&body, host), array8(&body, status);
  // Answers are framed with version 1; the body is authentication name, host, then status.
  sendRaw(frame(1, WILLING, body));
}

void TestDisplayManager::unwilling(const std::string& host, const std::string& status) {
  std::vector<uint8_t> body;
  array8(&body, host), array8(&body, status);
  sendRaw(frame(1, UNWILLING, body));
}

void TestDisplayManager::accept(uint32_t sessionId, const std::string& authenticationName,
                                const std::string& authenticationData, const std::string& authorizationName,
                                const std::string& authorizationData) {
  std::vector<uint8_t> body;
  card32(&body, sessionId);
  array8(&body, authenticationName), array8(&body, authenticationData);
  array8(&body, authorizationName), array8(&body, authorizationData);
  sendRaw(frame(1, ACCEPT, body));
}

void TestDisplayManager::decline(const std::string& status, const std::string& authenticationName,
                                 const std::string& authenticationData) {
  std::vector<uint8_t> body;
  array8(&body, status), array8(&body, authenticationName), array8(&body, authenticationData);
  sendRaw(frame(1, DECLINE, body));
}

void TestDisplayManager::refuse(uint32_t sessionId) {
  std::vector<uint8_t> body;
  card32(&body, sessionId);
  sendRaw(frame(1, REFUSE, body));
}

void TestDisplayManager::failed(uint32_t sessionId, const std::string& status) {
  std::vector<uint8_t> body;
  card32(&body, sessionId);
  array8(&body, status);
  sendRaw(frame(1, FAILED, body));
}

// running goes out as one byte, 1 or 0, before the session id.
void TestDisplayManager::alive(bool running, uint32_t sessionId) {
  std::vector<uint8_t> body;
  card8(&body, running ? 1 : 0);
  card32(&body, sessionId);
  sendRaw(frame(1, ALIVE, body));
}

}  // namespace palvon::test
