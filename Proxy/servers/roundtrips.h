// The proxy's own round trips to its servers, counted for tests.
//
// A round trip is a wait of the proxy for a server's answer: one of the X
// library's waits on the proxy's own connection, or a synchronous round
// trip on a client's link. Waits on one connection count once for all the
// requests sent before them: a batch asked together costs one, however
// many reads its answers take. Each is counted where it happens: before the
// proxy listens for clients (the start), while a client's request or the
// server's reply to it is handled (that request's kind, with the most one
// request of the kind waited), in a command of the test control, or
// elsewhere. A request whose reply comes from a server counts one more for
// that reply: a kind its server answers must wait for nothing else.
//
// Counting runs only in builds with the test control socket
// (Proxy/testcontrol.h) and once it listens; elsewhere these calls do
// nothing. Main thread only.
#pragma once

#include "base/strings.h"

namespace palvon {

struct ProxyClient;
struct RequestRow;

// Whether waits are being counted (the test control listens).
extern bool roundTripsCounted;

// Starts counting; the waits from the process's start until now were the
// start's.
void startCountingRoundTrips();
// A wait for the server behind `connection` (a Display, or a ServerLink
// with `link`), which has been sent `sent` requests so far.
void noteServerWait(const void* connection, u64 sent, bool link);
// A server's reply to the client's request of that row is handled between
// the two calls (its handler's waits are the request's).
void beginServerReplyToClient(const ProxyClient* client, const RequestRow* row);
void endServerReplyToClient();
// A message for the client's request of that sequence waits for round
// trips made for it now: while its reply is handled, one more.
void noteHeldForRoundTrips(const ProxyClient* client, u64 sequence);
// A command of the test control runs between the two calls.
void beginControlCommand();
void endControlCommand();
// The counts as one line: "start N control N links N other N" (links: the
// control's waits that were on clients' links) and for each request
// kind that waited "<name> <most in one request>/<allowed>", allowed 1 for
// a kind with a reply, else 0; `reset` clears all but the start's. A
// temporary string.
const char* roundTripCounts(bool reset);

}  // namespace palvon
