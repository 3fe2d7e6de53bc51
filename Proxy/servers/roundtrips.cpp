// Counting the proxy's own round trips (roundtrips.h).
#include "Proxy/servers/roundtrips.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Proxy/clients/client.h"
#include "Proxy/dispatch/dispatch.h"
#include "Proxy/links/serverlink.h"

namespace palvon {

// Set by startCountingRoundTrips and never cleared here; until then, each new wait goes to the
// start's count.
bool roundTripsCounted = false;

#ifdef PALVON_TEST_CONTROL

namespace {

// The requests each connection had been sent at its last counted wait:
// a wait after no new request is part of the round trip counted before.
struct LastWait {
  const void* connection;
  u64 sent;
};
constexpr u32 kConnections = 64;
// A ring of 64 slots: an unknown connection overwrites the oldest slot, so a connection pushed out
// counts its next wait again.
LastWait lastWaits[kConnections];
u32 nextSlot;

struct KindCount {
  const RequestRow* row;
  u32 most;  // round trips of one request of the kind
};
constexpr u32 kKinds = 256;
// Kinds beyond 256 are dropped by record.
KindCount kinds[kKinds];
u32 kindCount;

u64 startWaits, controlWaits, controlLinkWaits, otherWaits;
bool controlRunning;

// The request whose round trips are being added up.
struct Current {
  const ProxyClient* client;
  u16 sequence;
  const RequestRow* row;
  u32 waits;
  bool replied;  // its server's reply came (one round trip more)
} current;
bool inReply;

// A wait counts only when the connection's sent count changed since its last counted wait: waits
// at sent 7 and 7 count once, and a later one at 8 counts again.
bool newRoundTrip(const void* connection, u64 sent) {
  for (LastWait& last : lastWaits) {
    if (last.connection != connection) continue;
    if (last.sent == sent) return false;
    last.sent = sent;
    return true;
  }
  lastWaits[nextSlot] = {connection, sent};
  nextSlot = (nextSlot + 1) % kConnections;
  return true;
}

// Keeps the highest count seen for one request of the kind, not a sum.
void record(const RequestRow* row, u32 roundTrips) {
  if (!row) return;
  for (u32 i = 0; i < kindCount; i++) {
    if (kinds[i].row != row) continue;
    kinds[i].most = std::max(kinds[i].most, roundTrips);
    return;
  }
  if (kindCount < kKinds) kinds[kindCount++] = {row, roundTrips};
}

bool hasReply(const RequestRow* row) {
  // An empty replyLayout string does not give the kind a reply.
  return row->reply || row->replyLayoutOf || (row->replyLayout && row->replyLayout[0]);
}

void follow(const ProxyClient* client, u16 sequence, const RequestRow* row) {
  // A repeated call for the same request keeps its running waits; any other request starts again
  // from zero.
  if (current.client == client && current.sequence == sequence && current.row == row) return;
  current = {client, sequence, row, 0, false};
}

}  // namespace

void startCountingRoundTrips() { roundTripsCounted = true; }

void noteServerWait(const void* connection, u64 sent, bool link) {
  if (!newRoundTrip(connection, sent)) return;
  if (!roundTripsCounted) {
    startWaits++;
    return;
  }
  if (controlRunning) {
    controlWaits++;
    controlLinkWaits += link;
    return;
  }
  ProxyClient* client = currentClient;
  // In a reply handler, the waits go to the request that beginServerReplyToClient followed; waits
  // while a link is current, or with no client, go to the other count.
  if (inReply) {
    // The reply handler's waits: follow() was called by the reply's begin.
  } else if (client && !currentLink) {
    follow(client, u16(client->requestCounter), currentRequest.row);
  } else {
    otherWaits++;
    return;
  }
  current.waits++;
  // A request whose reply already came counts one more: 2 waits after its reply record 3.
  record(current.row, current.waits + (current.replied ? 1 : 0));
}

void beginServerReplyToClient(const ProxyClient* client, const RequestRow* row) {
  if (!client) return;
  follow(client, client->sequenceAnswered, row);
  current.replied = true;
  // Waits counted before the reply are recorded again with the reply's extra trip.
  if (current.waits) record(row, current.waits + 1);
  inReply = true;
}

void endServerReplyToClient() { inReply = false; }

void noteHeldForRoundTrips(const ProxyClient* client, u64 sequence) {
  // Counts only for the request whose reply is being handled right now.
  if (!inReply || current.client != client || current.sequence != u16(sequence)) return;
  current.waits++;
  record(current.row, current.waits + 1);
}

void beginControlCommand() { controlRunning = true; }
void endControlCommand() { controlRunning = false; }

const char* roundTripCounts(bool reset) {
  char* text = tmpAlloc(kTmpStrndupMax);
  if (!text) return "";
  int used = snprintf(text, kTmpStrndupMax, "start %llu control %llu links %llu other %llu",
                      static_cast<unsigned long long>(startWaits), static_cast<unsigned long long>(controlWaits),
                      static_cast<unsigned long long>(controlLinkWaits), static_cast<unsigned long long>(otherWaits));
  // Stops once snprintf fails or the text is full, since used then no longer points inside the
  // buffer.
  for (u32 i = 0; i < kindCount && used > 0 && u32(used) < kTmpStrndupMax; i++)
    used += snprintf(text + used, kTmpStrndupMax - u32(used), " %s %u/%u", kinds[i].row->name, kinds[i].most,
                     hasReply(kinds[i].row) ? 1u : 0u);
  if (reset) {
    // startWaits and lastWaits survive a reset, so waits already seen are not counted again.
    controlWaits = controlLinkWaits = otherWaits = 0;
    kindCount = 0;
    current = {};
  }
  return text;
}

#else

// Without the test control these calls do nothing and the counts read as an empty string.
void startCountingRoundTrips() {}
void noteServerWait(const void*, u64, bool) {}
void beginServerReplyToClient(const ProxyClient*, const RequestRow*) {}
void endServerReplyToClient() {}
void noteHeldForRoundTrips(const ProxyClient*, u64) {}
void beginControlCommand() {}
void endControlCommand() {}
const char* roundTripCounts(bool) { return ""; }

#endif

}  // namespace palvon
