/*
 * Fixture for tests that run the proxy's main loop in process. SetUp claims a free display number
 * with the X lock file and opens listening ports for it. Tests then step the order loop while
 * RawClient sockets connect and talk, and TearDown stops every client and releases the number.
 * Helpers build set-up and request bytes in either byte order and read answers while stepping the
 * loop, so the proxy runs between reads.
 */
#include "support/inproc/proxyloop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>

#include "Proxy/clients/auth.h"
#include "Proxy/proxystate.h"
#include "base/orders.h"
#include "support/inproc/testrows.h"
#include "support/servers/xvfb.h"

namespace palvon::test {

void ProxyLoopTest::SetUp() {
  signal(SIGPIPE, SIG_IGN);  // as the proxy does: a vanished peer is a write error
  ordersInit();
  registerCoreRowsForTest();
  proxyState.resourceIdShift = 20;
  proxyState.maxBigRequestBytes = 1 << 20;
  resetAuthorizationProtocols();  // as a reset does: the local host comes back with the next check
  // Display numbers are claimed with the lock file X servers use, so that
  // tests running side by side never share one.
  for (display = 150 + getpid() % 100; display < 600; display++) {
    std::string lock;
    if (!claimDisplayNumber(display, &lock)) continue;
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on literal + string at -O3.
    if (!openListeningPorts(std::string(":").append(std::to_string(display)).c_str(), 1)) {
      lockFile = lock;
      return;
    }
    unlink(lock.c_str());
  }
  FAIL() << "no free display number";
}

void ProxyLoopTest::TearDown() {
  while (clientList) stopClient(clientList, "test end", 0);
  closeListeningPorts();
  // Five rounds of ordersRun(0) give the work queued by the stopping clients its turn before
  // freeStoppedClients.
  for (int i = 0; i < 5; i++) ordersRun(0);
  freeStoppedClients();
  clientHooks = ClientHooks{};
  if (!lockFile.empty()) unlink(lockFile.c_str());
}

void ProxyLoopTest::step(int times) {
  for (int i = 0; i < times; i++) ordersRun(1);
}

bool ProxyLoopTest::stepUntil(const std::function<bool()>& condition) {
  // Runs at most 3000 rounds, then checks once more, so a condition that turns true on the last
  // round still counts.
  for (int i = 0; i < 3000; i++) {
    if (condition()) return true;
    ordersRun(1);
  }
  return condition();
}

bool ProxyLoopTest::listed(const ProxyClient* client) {
  for (const ProxyClient* c = clientList; c; c = c->next)
    if (c == client) return true;
  return false;
}

// The head's previous link is taken as the newest client.
ProxyClient* ProxyLoopTest::newestClient() { return clientList ? clientList->previous : nullptr; }

ProxyClient* ProxyLoopTest::connect(RawClient& raw, char order) {
  u32 before = clientCount;
  if (!raw.connectUnix(display)) return nullptr;
  // A new client shows up as a rise in clientCount.
  if (!stepUntil([&] { return clientCount > before; })) return nullptr;
  ProxyClient* client = newestClient();
  raw.setByteOrder(order);
  raw.send(setupBytes(order));
  // Waits until the parser expects requests, meaning the set-up was accepted, or until the client
  // is gone after a refusal; the refused case returns null.
  stepUntil([&] { return !listed(client) || client->parser.bytesNeeded == kParserRequests; });
  return listed(client) ? client : nullptr;
}

Bytes ProxyLoopTest::setupBytes(char order, u16 major, u16 minor, u8 marker, u16 word, const std::string& name,
                                const std::string& data) {
  Bytes s(12, 0);
  s[0] = static_cast<u8>(order);
  s[1] = marker;
  auto put = [&](size_t at, u16 v) {
    // 'B' puts the most significant byte first, anything else the least: 11 in 'B' is 00 0B.
    s[at] = static_cast<u8>(order == 'B' ? v >> 8 : v);
    s[at + 1] = static_cast<u8>(order == 'B' ? v : v >> 8);
  };
  put(2, major);
  put(4, minor);
  put(6, static_cast<u16>(name.size()));
  put(8, static_cast<u16>(data.size()));
  put(10, word);
  for (const std::string* part : {&name, &data}) {
    s.insert(s.end(), part->begin(), part->end());
    // Name and data are each zero-padded to 4, so an 18-byte name takes 20 bytes.
    s.resize((s.size() + 3) & ~size_t{3}, 0);
  }
  return s;
}

Bytes ProxyLoopTest::readBytes(RawClient& raw, size_t n) {
  Bytes out;
  stepUntil([&] {
    u8 buffer[65536];
    ssize_t got = recv(raw.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) out.insert(out.end(), buffer, buffer + got);
    // Stops at n bytes or when the peer has closed (0). A read that would block (-1) just steps
    // again, and more than n bytes may come back.
    return out.size() >= n || got == 0;
  });
  return out;
}

bool ProxyLoopTest::peerClosed(RawClient& raw) {
  return stepUntil([&] {
    u8 byte;
    // Only end of file counts as closed; pending bytes are read one at a time and dropped.
    return recv(raw.fd(), &byte, 1, MSG_DONTWAIT) == 0;
  });
}

std::string ProxyLoopTest::refusalText(RawClient& raw) {
  Bytes answer = readBytes(raw, 8);
  // A first byte of 0 is a refused set-up, byte 1 is the reason's length, and the reason follows
  // the 8-byte header; any other answer gives "".
  if (answer.size() < 8 || answer[0] != 0) return "";
  size_t n = answer[1];
  if (answer.size() < 8 + n) {
    Bytes rest = readBytes(raw, 8 + n - answer.size());
    answer.insert(answer.end(), rest.begin(), rest.end());
  }
  if (answer.size() < 8 + n) return "";
  return std::string(answer.begin() + 8, answer.begin() + 8 + static_cast<long>(n));
}

size_t RequestFeeder::feed(int fd) {
  size_t total = 0;
  for (;;) {
    // Sends from at_ to the end of the pattern without SIGPIPE, and stops once the socket is full
    // or the send fails.
    ssize_t n = ::send(fd, pattern_.data() + at_, pattern_.size() - at_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
    // Wraps to the pattern's start: with a 12-byte pattern, at_ 8 and 4 bytes sent, at_ becomes 0.
    at_ = (at_ + static_cast<size_t>(n)) % pattern_.size();
  }
}

Bytes rawRequest(char order, u8 major, u8 data, u32 words, u32 bigWords) {
  // A big request gets an 8-byte header whose bytes 4 to 7 hold the 32-bit length. Otherwise the
  // request is words times 4 bytes, at least 4, so words 0 still yields a header.
  Bytes r(bigWords ? 8 : 4 * std::max<u32>(words, 1), 0);
  r[0] = major;
  r[1] = data;
  r[2] = static_cast<u8>(order == 'B' ? words >> 8 : words);
  r[3] = static_cast<u8>(order == 'B' ? words : words >> 8);
  for (int i = 0; bigWords && i < 4; i++) r[4 + i] = static_cast<u8>(bigWords >> (order == 'B' ? 24 - 8 * i : 8 * i));
  // Each filler byte holds its offset modulo 256, so a test can tell where a byte came from.
  for (size_t i = 4 + (bigWords ? 4 : 0); i < r.size(); i++) r[i] = static_cast<u8>(i);
  return r;
}

}  // namespace palvon::test
