// The pace of a client's requests on one link to a real server: how much of
// its work may be on the way to the server or waiting there, and when the
// proxy puts a round trip of its own (a mark) behind it.
//
// A mark answered means the server has done everything before it, so the
// work counted on the link since the last answered mark is what the client
// has in flight: in the sockets, on the way, queued at the server. The
// client is read while that stays below the link's window (and is held only
// behind a mark, which ends the wait). A mark follows each part of a window
// (a quarter, or what the server does in half of kPaceQueueNs if that is
// less), and the request that fills the window.
//
// The window covers the link's bandwidth-delay product plus a small queue:
// what may be in flight is the rate the marks show the link delivering
// times the link's least round trip plus kPaceQueueNs, the queue that
// another client's round trip and every wait of the proxy on the link may
// find in front of it. The marks are judged a round at a time (a round
// trip of the link, kPaceRoundNs at least): a round whose every mark waited
// behind more than that queue (beyond the way there and back and the
// mark's own part of the window) takes the window down to that product; a
// round in which the window held the client takes it up to the product,
// and doubles it while the marks found next to no queue. A round is judged
// by its least mark, so a mark the machine read late, or a jittery link,
// moves nothing while others of the round came back in time; and a round
// that neither found a queue nor held the client leaves the window as it
// is.
//
// A new link begins at its server's pace (ServerPace, shared by that
// server's links: the window one of them last settled at, the least round
// trip any saw), and so does a link after a quiet time; only the first link
// to a server, which knows nothing yet, starts at kPaceWindowFirst. From
// there the link fills: its window doubles each round that it held the
// client while the rate grows with it, or goes at once (kPaceFillStepMax
// times at most) to the product of the server's own pace and the round
// trip as soon as a train of answers has timed that pace.
//
// The rate the marks show delivered is bounded by the window: while the
// window holds the client, it is the window over the round trip, however
// fast the server. The server's own pace shows in a train of answers to
// marks that each went out a least round trip before the answer ahead of
// them came: the server had the work of each before it was done with the
// one ahead, so it did the train's units in the time between its first
// answer and its last, whatever the window (timed over kPaceTrainNs at
// least, so that an answer read late says little).
//
// The least round trip is the way to the server, measured by the first
// mark of a link, which follows its first request with nothing ahead. Marks
// that find little queue keep it; after kPaceLeastLifeNs with none, or
// when the queue does not shrink with the window (the way grew longer),
// the link drains (its client waits until no mark is out) and a mark sent
// with no other out measures the way anew.
//
// The work is counted in units of the server's time, guessed from the
// request before the server does it (paceWeight): a request is a unit, a
// drawing or an image a unit more per kPaceUnitPixels pixels of its
// drawables it covers, a request whose reply the request does not bound
// kPaceReplyUnits more. Main thread only; every function takes the time
// (monotonic nanoseconds) from its caller, so tests step their own clock.
#pragma once

#include "base/strings.h"

namespace palvon {

constexpr u32 kPaceUnitPixels = 1024;
constexpr u32 kPaceReplyUnits = 16;
constexpr u64 kPaceWindowMin = 256;
constexpr u64 kPaceWindowFirst = 65536;
constexpr u64 kPaceWindowMax = u64{1} << 24;
// No request weighs more than a small part of the largest window.
constexpr u32 kPaceWeightMax = kPaceWindowMax / 64;
// Marks out at most, and how many go out per window.
constexpr u8 kPaceMarksMax = 32;
constexpr u64 kPaceMarksPerWindow = 4;
constexpr u64 kPaceQueueNs = 10000000;
constexpr u64 kPaceRoundNs = 40000000;
constexpr u64 kPaceLeastLifeNs = 10000000000;
constexpr u64 kPaceQuietNs = 500000000;
constexpr u64 kPaceTrainNs = kPaceQueueNs / 2;
constexpr u64 kPaceFillStepMax = 8;

// What the links of one server learnt of it.
struct ServerPace {
  u64 window;     // the window a link last settled at (0: none yet)
  u64 leastNs;    // the least round trip of a mark (0: none yet)
  u64 leastAtNs;  // when a mark last came back near it
};

// A mark out, and what the link had had answered when it went: the units,
// and how long before it the last answer had come and that answered mark
// had gone out (microseconds; ~0: none, or longer ago).
struct PaceMark {
  u64 units;  // the link's count when it went out
  u64 sentNs;
  u64 answered;
  u32 answeredAgoUs;
  u32 answeredSentAgoUs;
};

// Zeroed: nothing counted yet.
struct LinkPace {
  u64 window;    // units (0: the link has counted nothing yet)
  u64 counted;   // units counted in all
  u64 marked;    // `counted` when the last mark went out
  u64 answered;  // `counted` when the last answered mark went out
  u64 lastCountNs;
  u64 lastAnswerNs;        // when the last mark came back
  u64 lastAnsweredSentNs;  // when it went out
  PaceMark marks[kPaceMarksMax];  // the marks out, oldest first from `firstMark`
  u8 firstMark;
  u8 marksOut;
  bool leastKnown;
  bool draining;  // the least round trip is measured anew
  u64 leastNs;
  u64 leastAtNs;
  u64 rate;  // units a second the last round delivered (0: none yet)
  // The link fills: its window doubles while the rate grows with it; the
  // most a round delivered meanwhile.
  bool filling;
  u8 fillStalls;  // rounds in a row in which the rate did not grow
  u64 fillRate;
  // The round being judged: it ends with the answer of the mark that went
  // out at `roundUntil` units (0: the next mark out). What it delivered at
  // most (units a second), the least a mark of it waited behind others'
  // work (~0: none yet), and whether the window held the client in it.
  u64 roundStartNs;
  u64 roundUntil;
  u64 roundRate;
  u64 roundQueueNs;
  u64 roundTookNs;  // the least round trip of a mark in it (~0: none yet)
  // The server's own pace in the round: units a second over the longest
  // train of answers in it (0: none yet), and that train's length.
  u64 roundTrainRate;
  u64 roundTrainNs;
  bool roundHeld;
  bool roundRaised;  // the server's pace raised the window in it while the link filled
  bool doubled;  // the last round doubled the window
  u64 behindTookNs;  // the least round trip of the last round, when it found a queue (0: it did not)
  // The train of answers being timed: when its first came and the units
  // answered then (0: none).
  u64 trainNs;
  u64 trainUnits;
  // The link's sequence when its requests were last counted (the links'
  // side: a request that did not reach the link is not counted there).
  u64 seenSequence;
};

// The record of the server of that index (below kPaceServers), begun anew
// when another server took the index (`server` tells servers apart: its
// display; null for a link without one).
constexpr u32 kPaceServers = 32;
ServerPace* serverPace(u32 serverIndex, const void* server);

// The units of a request (see above): `pixels` is what it covers of its
// drawables (drawnArea), `serverReplies` whether the server answers it.
u32 paceWeight(const u8* request, u32 length, bool swapped, bool serverReplies, u64 pixels);

// Counts a request of `weight` units that reached the link. `server` may
// be null (a link without a server record).
void paceCount(LinkPace* pace, const ServerPace* server, u32 weight, u64 nowNs);
// Whether a mark is to follow what was counted: a part of a window went
// out unmarked, or the window is full and its last units unmarked.
bool paceWantsMark(const LinkPace* pace);
// A mark went out behind everything counted.
void paceMarked(LinkPace* pace, u64 nowNs);
// The oldest mark out came back.
void paceAnswered(LinkPace* pace, ServerPace* server, u64 nowNs);
// Whether the link's client waits: its work in flight fills the window and
// a mark will end the wait.
bool paceHolds(const LinkPace* pace);
inline u64 paceInFlight(const LinkPace* pace) { return pace->counted - pace->answered; }

}  // namespace palvon
