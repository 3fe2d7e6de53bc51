/*
 * Implements RawClient: a socket, plus the byte order and the set-up reply that every later field
 * access depends on. setup must come first. It fixes order_ for the get/put helpers and stores the
 * reply that resourceIdBase, rootWindow and rootVisual parse; they give 0 until then. Every read
 * goes through readExact, which bounds each call by one deadline and sets closed_ on end of file
 * or a read error. setup, readMessage and queryExtension build on it.
 */
#include "support/peers/unixsocket.h"
#include "support/clients/rawclient.h"
#include "support/system/waitfor.h"

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/sockios.h>

namespace palvon::test {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

}  // namespace

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::connectUnixPath(const std::string& path) {
  fd_ = connectUnixSocket(path);
  return fd_ >= 0;
}

bool RawClient::connectUnix(int displayNumber) {
  return connectUnixPath("/tmp/.X11-unix/X" + std::to_string(displayNumber));
}

bool RawClient::connectTcp(int displayNumber) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(6000 + displayNumber));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the descriptor is closed and fd_ reset, so the destructor does not close it a
  // second time.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  int one = 1;
  // Without Nagle's delay, small requests leave at once; a failure here is ignored.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

uint16_t RawClient::get16(const Bytes& b, size_t o) const {
  // Any order other than 'B' is read as little-endian.
  return order_ == 'B' ? static_cast<uint16_t>(b[o] << 8 | b[o + 1])
                       : static_cast<uint16_t>(b[o] | b[o + 1] << 8);
}

uint32_t RawClient::get32(const Bytes& b, size_t o) const {
  if (order_ == 'B')
    return static_cast<uint32_t>(b[o]) << 24 | static_cast<uint32_t>(b[o + 1]) << 16 |
           static_cast<uint32_t>(b[o + 2]) << 8 | b[o + 3];
  return static_cast<uint32_t>(b[o + 3]) << 24 | static_cast<uint32_t>(b[o + 2]) << 16 |
         static_cast<uint32_t>(b[o + 1]) << 8 | b[o];
}

void RawClient::put16(Bytes& b, size_t o, uint16_t v) const {
  if (order_ == 'B') {
    b[o] = v >> 8;
    b[o + 1] = v & 0xff;
  } else {
    b[o] = v & 0xff;
    b[o + 1] = v >> 8;
  }
}

void RawClient::put32(Bytes& b, size_t o, uint32_t v) const {
  for (int i = 0; i < 4; ++i) {
    // In 'l' order, 0x01020304 is written as 04 03 02 01; in 'B' order as 01 02 03 04.
    int shift = order_ == 'B' ? 24 - 8 * i : 8 * i;
    b[o + i] = static_cast<uint8_t>(v >> shift);
  }
}

Bytes RawClient::request(uint8_t major, uint8_t data, const Bytes& body) const {
  Bytes r(4 + pad4(body.size()), 0);
  r[0] = major;
  r[1] = data;
  std::copy(body.begin(), body.end(), r.begin() + 4);
  // The length counts 4-byte units, header included: a 5-byte body pads to 8, so the request is 12
  // bytes and the length is 3.
  put16(r, 2, static_cast<uint16_t>(r.size() / 4));
  return r;
}

Bytes RawClient::createWindow(uint32_t id, int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t mask,
                              const std::vector<uint32_t>& values) const {
  constexpr uint8_t kCreateWindow = 1;
  constexpr uint16_t kInputOutput = 1;
  Bytes body(28 + 4 * values.size(), 0);
  put32(body, 0, id);
  put32(body, 4, rootWindow());
  put16(body, 8, uint16_t(x));
  put16(body, 10, uint16_t(y));
  put16(body, 12, width);
  put16(body, 14, height);
  // Border width (16) and visual (20) stay 0; data byte 0 asks for the parent's depth.
  put16(body, 18, kInputOutput);
  put32(body, 24, mask);
  for (size_t i = 0; i < values.size(); i++) put32(body, 28 + 4 * i, values[i]);
  return request(kCreateWindow, 0, body);
}

bool RawClient::send(const void* data, size_t size) { return sendAll(fd_, data, size); }

bool RawClient::send(const Bytes& bytes) { return send(bytes.data(), bytes.size()); }

bool RawClient::readExact(uint8_t* out, size_t n, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout, error or interrupt loops back so that the deadline is checked again.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t r = recv(fd_, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // End of file or a hard error marks the connection closed for closed() and waitClosed.
    if (r <= 0) {
      closed_ = true;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

int RawClient::setup(char byteOrder, const std::string& authName, const Bytes& authData, int timeoutMs,
                     uint16_t major, uint16_t minor) {
  // Set before put16 so the set-up's own fields go out in the order it names.
  order_ = byteOrder;
  Bytes s(12 + pad4(authName.size()) + pad4(authData.size()), 0);
  s[0] = static_cast<uint8_t>(byteOrder);
  put16(s, 2, major);
  put16(s, 4, minor);
  put16(s, 6, static_cast<uint16_t>(authName.size()));
  put16(s, 8, static_cast<uint16_t>(authData.size()));
  std::copy(authName.begin(), authName.end(), s.begin() + 12);
  std::copy(authData.begin(), authData.end(), s.begin() + 12 + pad4(authName.size()));
  if (!send(s)) return -1;
  setupReply_.assign(8, 0);
  if (!readExact(setupReply_.data(), 8, timeoutMs)) return -1;
  // Success, failure and authenticate answers all carry their extra length, in 4-byte units, at
  // bytes 6-7.
  size_t extra = 4 * static_cast<size_t>(get16(setupReply_, 6));
  setupReply_.resize(8 + extra);
  if (!readExact(setupReply_.data() + 8, extra, timeoutMs)) return -1;
  return setupReply_[0];
}

uint32_t RawClient::resourceIdBase() const { return setupReply_.size() >= 16 ? get32(setupReply_, 12) : 0; }

// The field at `offset` of the first screen's record, 0 when there is none.
uint32_t RawClient::firstScreenField(size_t offset) const {
  if (setupReply_.size() < 40) return 0;
  size_t vendorLength = get16(setupReply_, 24);
  size_t formats = setupReply_[29];
  // The fixed part is 40 bytes, then the padded vendor string, then 8 bytes per pixmap format: a
  // vendor length of 20 with 7 formats puts the screen at 40 + 20 + 56 = 116.
  size_t screen = 40 + pad4(vendorLength) + 8 * formats;
  return screen + offset + 4 <= setupReply_.size() ? get32(setupReply_, screen + offset) : 0;
}

uint32_t RawClient::rootWindow() const { return firstScreenField(0); }
uint32_t RawClient::rootVisual() const { return firstScreenField(32); }

Bytes RawClient::readMessage(int timeoutMs) {
  Bytes m(32, 0);
  if (!readExact(m.data(), 32, timeoutMs)) return {};
  // Replies (1) and GenericEvents (35, with the sent-event bit masked off) carry a length word at
  // byte 4; errors and other events are exactly 32 bytes.
  if (m[0] == 1 || (m[0] & 0x7f) == 35) {
    size_t extra = 4 * static_cast<size_t>(get32(m, 4));
    m.resize(32 + extra);
    if (!readExact(m.data() + 32, extra, timeoutMs)) return {};
  }
  return m;
}

bool RawClient::waitClosed(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t sink[4096];
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    // Incoming data is read and thrown away only to reach the end of file.
    ssize_t r = recv(fd_, sink, sizeof sink, 0);
    if (r <= 0 && !(r < 0 && errno == EINTR)) closed_ = true;
  }
  return true;
}

long RawClient::unreadSent() const {
  int unread = 0;
  // SIOCOUTQ reports the bytes still queued on this socket; it gives -1 when there is no socket or
  // the ioctl fails.
  return fd_ >= 0 && ioctl(fd_, SIOCOUTQ, &unread) == 0 ? unread : -1;
}

bool RawClient::waitSentRead(int timeoutMs) {
  return waitFor([this] { return unreadSent() == 0; }, timeoutMs, 5);
}

RawClient::Codes RawClient::queryExtension(const std::string& name, int timeoutMs) {
  Bytes body(4 + name.size(), 0);
  put16(body, 0, static_cast<uint16_t>(name.size()));
  std::copy(name.begin(), name.end(), body.begin() + 4);
  // The body is the name length at offset 0 and the name from offset 4; request pads it.
  if (!send(request(98, 0, body))) return {};  // QueryExtension
  Bytes reply = readMessage(timeoutMs);
  // Byte 8 is "present", and bytes 9 to 11 are the major opcode, first event and first error. An
  // event that arrives first is taken as an absent extension.
  if (reply.size() < 32 || reply[0] != 1 || !reply[8]) return {};
  return {reply[9], reply[10], reply[11]};
}

}  // namespace palvon::test
