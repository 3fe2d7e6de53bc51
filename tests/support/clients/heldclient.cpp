/*
 * Drives one held client and one other client over raw connections, and turns what the other
 * client sees into lines of text so that a plain Xvfb and the proxy can be compared line by line.
 * endHeldClient builds the scene, lets the HoldRequest stall the held client, and ends it by
 * KillClient or by dropping its socket. It then probes with GetGeometry and a root property
 * change. expectHeldEndAsOnAPlainServer runs it first on a bare server to get the expected lines,
 * then through the proxy.
 */
#include "support/clients/heldclient.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>

#include "support/servers/proxyprocess.h"
#include "support/servers/xvfb.h"

namespace palvon::test {

namespace {

// Core request opcodes, as written in byte 0 of a request.
constexpr uint8_t kCreateWindow = 1, kChangeWindowAttributes = 2, kGetGeometry = 14, kChangeProperty = 18,
                  kGetInputFocus = 43, kKillClient = 113;
// The CWEventMask bit of a window attribute value mask, and the PropertyChange event mask selected
// with it.
constexpr uint32_t kEventMaskBit = 0x800, kPropertyChangeMask = 0x400000;
// Predefined atoms WM_NAME and STRING, so no InternAtom round trip is needed.
constexpr uint32_t kWmName = 39, kString = 31;
constexpr uint8_t kBadDrawable = 9;

// The next reply or error, past the events; empty when none came in time.
Bytes answer(RawClient& client, int timeoutMs = 5000) {
  for (;;) {
    Bytes message = client.readMessage(timeoutMs);
    // Byte 0 is 0 for an error and 1 for a reply; events (2 and up) are dropped. The timeout
    // starts again for each message, so a steady stream of events can stretch the whole wait.
    if (message.empty() || message[0] <= 1) return message;
  }
}

bool roundTrip(RawClient& client) {
  if (!client.send(client.request(kGetInputFocus, 0))) return false;
  Bytes reply = answer(client);
  // An error to GetInputFocus counts as a failed trip, as does silence.
  return !reply.empty() && reply[0] == 1;
}

const char* windowState(RawClient& asker, uint32_t window) {
  Bytes body(4);
  asker.put32(body, 0, window);
  if (!asker.send(asker.request(kGetGeometry, 0, body))) return "no answer";
  Bytes reply = answer(asker);
  if (reply.empty()) return "no answer";
  // A reply means the id still names a window, and BadDrawable (byte 1 of the error) means it is
  // gone; this is how the end of the held client is seen from outside.
  return reply[0] == 1 ? "window there" : reply[1] == kBadDrawable ? "window gone" : "unexpected error";
}

}  // namespace

bool awaitNobodysCounter(RawClient& held) {
  // A major code of 0 means the server has no SYNC, so no hold is made.
  uint8_t sync = held.queryExtension("SYNC").major;
  if (!sync) return false;
  // Low bits 2 keep the counter apart from the window (base | 1) that endHeldClient makes.
  uint32_t counter = held.resourceIdBase() | 2;
  Bytes create(12, 0), condition(28, 0);
  held.put32(create, 0, counter);  // value 0
  held.put32(condition, 0, counter);
  held.put32(condition, 12, 1);  // absolute, until it is 1 or more
  // One write: a server reads no more of a client held in an Await, and the
  // GetInputFocus behind it shows the Await was read only if it came along.
  Bytes all = held.request(sync, 2, create), await = held.request(sync, 7, condition),
        focus = held.request(kGetInputFocus, 0);
  all.insert(all.end(), await.begin(), await.end());
  all.insert(all.end(), focus.begin(), focus.end());
  return held.send(all);
}

std::string heldEndName(HeldEnd end) {
  return end == HeldEnd::kKilledByAnother ? "KilledByAnother" : "SocketClosed";
}

void PrintTo(HeldEnd end, std::ostream* out) { *out << heldEndName(end); }

std::vector<std::string> endHeldClient(int number, const HoldRequest& hold, HeldEnd end, int withinMs) {
  // Kept on the heap so that kSocketClosed can close its socket by destroying it midway while
  // `other` stays up.
  auto held = std::make_unique<RawClient>();
  RawClient other;
  if (!held->connectUnix(number) || held->setup() != 1 || !other.connectUnix(number) || other.setup() != 1)
    return {"cannot connect"};
  std::vector<std::string> seen;
  uint32_t window = held->resourceIdBase() | 1;
  Bytes create(28, 0);
  held->put32(create, 0, window);
  held->put32(create, 4, held->rootWindow());
  // A 10x10 window at 0,0 with border 0; depth and visual stay 0 (CopyFromParent).
  held->put16(create, 12, 10);
  held->put16(create, 14, 10);
  held->put16(create, 18, 1);  // InputOutput
  Bytes select(12, 0);
  held->put32(select, 0, held->rootWindow());
  held->put32(select, 4, kEventMaskBit);
  held->put32(select, 8, kPropertyChangeMask);
  // The round trip makes sure the window and the root selection are in place before the hold is
  // sent.
  if (!held->send(held->request(kCreateWindow, 0, create)) ||
      !held->send(held->request(kChangeWindowAttributes, 0, select)) || !roundTrip(*held))
    return {"no window"};
  if (!hold(*held)) return {"hold not sent"};
  // The other client is served while the held one waits for its answer.
  if (!roundTrip(other)) return {"other client not served while the client is held"};
  // When the hold works, no reply comes within 300 ms; otherwise byte 0 is recorded (1 for a
  // reply, 0 for an error).
  Bytes early = answer(*held, 300);
  seen.push_back(early.empty() ? "held" : "not held: message " + std::to_string(early[0]));
  seen.push_back(windowState(other, window));

  if (end == HeldEnd::kKilledByAnother) {
    Bytes kill(4);
    other.put32(kill, 0, window);
    // KillClient on a resource id ends the client that owns it, here the held one.
    other.send(other.request(kKillClient, 0, kill));
  } else {
    held.reset();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
  std::string state = windowState(other, window);
  // Polls every 20 ms until GetGeometry stops finding the window or withinMs passes.
  while (state == "window there" && std::chrono::steady_clock::now() < deadline) {
    poll(nullptr, 0, 20);
    state = windowState(other, window);
  }
  seen.push_back(state == "window there" ? "window still there after " + std::to_string(withinMs) + " ms" : state);
  // An event the held client selected: to nobody, it is gone. A proxy
  // that missed its end meets it here.
  Bytes property(24, 0);
  other.put32(property, 0, other.rootWindow());
  other.put32(property, 4, kWmName);
  other.put32(property, 8, kString);
  // Format 8 with one byte of data; data byte 0 of the request makes the mode Replace.
  property[12] = 8;
  other.put32(property, 16, 1);
  property[20] = 'x';
  other.send(other.request(kChangeProperty, 0, property));

  // Only after a kill is `held` still alive, so the kSocketClosed list has one line fewer.
  if (held) seen.push_back(held->waitClosed(withinMs) ? "killed client's connection closed" : "killed client connected");
  seen.push_back(roundTrip(other) ? "other client served" : "other client not served");
  return seen;
}

void expectHeldEndAsOnAPlainServer(const HoldRequest& hold, HeldEnd end) {
  constexpr int kWithinMs = 5000;
  std::vector<std::string> expected;
  {
    Xvfb plain({"-screen", "0", "640x480x24"});
    ASSERT_TRUE(plain.ok()) << plain.error();
    expected = endHeldClient(plain.number(), hold, end, kWithinMs);
  }
  ASSERT_FALSE(expected.empty());
  // The plain server must really hold the client, or matching its lines would prove nothing.
  EXPECT_EQ(expected[0], "held");
  Xvfb server({"-screen", "0", "640x480x24"});
  ASSERT_TRUE(server.ok()) << server.error();
  ProxyProcess proxy({"noReset", "on", "screen", server.display() + ".0"});
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  EXPECT_EQ(endHeldClient(proxy.number(), hold, end, kWithinMs), expected) << proxy.log();
  EXPECT_EQ(proxy.wait(0), -1) << proxy.log();
}

}  // namespace palvon::test
