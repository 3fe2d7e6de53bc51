#include "Proxy/links/pace.h"

#include <algorithm>

#include "base/wordswap.h"

namespace palvon {

namespace {

// Core requests whose reply is small whatever they ask (32 to 52 bytes, or
// a name or extension answer of a few dozen): a window holds many of them
// at little cost to the server.
constexpr u64 kSmallReplyMajors[2] = {
    (1ull << 3) | (1ull << 14) | (1ull << 16) | (1ull << 17) | (1ull << 23) | (1ull << 26) | (1ull << 31) |
        (1ull << 38) | (1ull << 40) | (1ull << 43),
    (1ull << (84 - 64)) | (1ull << (85 - 64)) | (1ull << (92 - 64)) | (1ull << (97 - 64)) | (1ull << (98 - 64)) |
        (1ull << (103 - 64)) | (1ull << (106 - 64)) | (1ull << (108 - 64)) | (1ull << (116 - 64)) |
        (1ull << (118 - 64))};

// A GetProperty of at most this many 32-bit words asks for a small reply.
constexpr u32 kSmallPropertyWords = 1024;
constexpr u64 kSecondNs = 1000000000;

bool smallReply(const u8* request, u32 length, bool swapped) {
  constexpr u8 kGetProperty = 20;
  u8 major = request[0];
  if (major == kGetProperty) return length >= 24 && loadU32(request + 20, swapped) <= kSmallPropertyWords;
  return major < 128 && (kSmallReplyMajors[major / 64] >> (major % 64) & 1);
}

void shareLeast(const LinkPace* pace, ServerPace* server, u64 nowNs) {
  if (!server) return;
  if (!server->leastNs || pace->leastNs < server->leastNs || nowNs - server->leastAtNs > kPaceLeastLifeNs) {
    server->leastNs = pace->leastNs;
    server->leastAtNs = pace->leastAtNs;
  }
}

void beginRound(LinkPace* pace, u64 nowNs) {
  pace->roundStartNs = nowNs;
  pace->roundUntil = 0;
  pace->roundRate = 0;
  pace->roundQueueNs = ~u64{0};
  pace->roundTookNs = ~u64{0};
  pace->roundTrainRate = 0;
  pace->roundTrainNs = 0;
  pace->roundHeld = false;
  pace->roundRaised = false;
}

u64 perSecond(u64 units, u64 ns) { return static_cast<u64>(static_cast<unsigned __int128>(units) * kSecondNs / ns); }

u64 timesNs(u64 rate, u64 ns) { return static_cast<u64>(static_cast<unsigned __int128>(rate) * ns / kSecondNs); }

// The round is over. A round that found a queue beyond kPaceQueueNs in
// front of every mark takes the window down to the rate it delivered times
// the least round trip plus that queue (to an eighth at most at once): the
// server is behind. A round in which the window held the client raises it:
// while the link fills (from its start), it doubles as long as the rate
// grows with it (unless the server's pace raised it in the round already:
// fillToPace); once filled, to the product of the rate or the server's
// pace, or to twice the window while the marks came back near the least
// round trip. A round that neither
// found a queue nor was held leaves the window as it is: a late mark, a
// client with little to send say nothing of the server's pace.
void judgeRound(LinkPace* pace, ServerPace* server) {
  u64 before = pace->window, window = before, rate = pace->roundRate;
  u64 rated = timesNs(rate, pace->leastNs + kPaceQueueNs);
  u64 paced = timesNs(pace->roundTrainRate, pace->leastNs + kPaceQueueNs);
  bool behind = pace->roundQueueNs > kPaceQueueNs;
  if (behind) {
    pace->filling = false;
    window = std::max(rated, window / 8);
    // A queue stays as long as the window; a longer way does not shrink
    // with it: measured anew when the marks took no less than before.
    if (pace->behindTookNs && pace->roundTookNs + kPaceQueueNs / 4 >= pace->behindTookNs) pace->draining = true;
    pace->behindTookNs = pace->roundTookNs;
  } else if (pace->roundHeld && pace->filling && pace->roundQueueNs < kPaceQueueNs / 2) {
    if (pace->roundRaised) {
      // The marks of the round went out before the raise.
    } else if (rate >= pace->fillRate + pace->fillRate / 4) {
      pace->fillRate = rate;
      pace->fillStalls = 0;
      window *= 2;
    } else if (++pace->fillStalls >= 2) {
      pace->filling = false;
    }
  } else if (pace->roundHeld) {
    // The marks of the round after a doubling went out mostly before it:
    // they tell nothing of the doubled window yet.
    bool near = pace->roundQueueNs < kPaceQueueNs / 4 && pace->roundTookNs < pace->leastNs + kPaceQueueNs / 4;
    bool raised = pace->doubled || pace->roundRaised;
    window = std::max({near && !raised ? 2 * window : window, rated, std::min(paced, kPaceFillStepMax * window)});
  }
  pace->doubled = window >= 2 * before || pace->roundRaised;
  if (!behind) pace->behindTookNs = 0;
  pace->window = std::clamp(window, kPaceWindowMin, kPaceWindowMax);
  pace->rate = rate;
  // The server's record: where this link settled, or while it fills, a
  // window that held it with no queue.
  if (server && (behind || pace->roundHeld)) server->window = pace->filling ? before : pace->window;
}

// While the link fills, a train of answers that timed the server's pace
// raises the window to its product at once, without waiting for the round
// to end: the round's own marks went out before the first answers of the
// window it fills came, so its end would say nothing of them.
void fillToPace(LinkPace* pace) {
  u64 paced = timesNs(pace->roundTrainRate, pace->leastNs + kPaceQueueNs);
  if (paced < 2 * pace->window) return;
  pace->window = std::min({paced, kPaceFillStepMax * pace->window, kPaceWindowMax});
  pace->filling = pace->window < paced;
  pace->roundRaised = true;
}

void startWindow(LinkPace* pace, const ServerPace* server, u64 nowNs) {
  pace->window = server && server->window ? server->window : kPaceWindowFirst;
  pace->filling = true;
  pace->fillRate = 0;
  pace->fillStalls = 0;
  if (server && server->leastNs && (!pace->leastKnown || server->leastNs < pace->leastNs)) {
    pace->leastKnown = true;
    pace->leastNs = server->leastNs;
    pace->leastAtNs = server->leastAtNs;
  }
  beginRound(pace, nowNs);
}

struct ServerSlot {
  const void* server;
  ServerPace pace;
};
ServerSlot serverSlots[kPaceServers];

}  // namespace

ServerPace* serverPace(u32 serverIndex, const void* server) {
  if (serverIndex >= kPaceServers) return nullptr;
  ServerSlot& slot = serverSlots[serverIndex];
  if (slot.server != server) slot = {server, {}};
  return &slot.pace;
}

u32 paceWeight(const u8* request, u32 length, bool swapped, bool serverReplies, u64 pixels) {
  u64 units = 1 + pixels / kPaceUnitPixels;
  if (serverReplies && !smallReply(request, length, swapped)) units += kPaceReplyUnits;
  return static_cast<u32>(std::min<u64>(units, kPaceWeightMax));
}

void paceCount(LinkPace* pace, const ServerPace* server, u32 weight, u64 nowNs) {
  if (!pace->window) {
    startWindow(pace, server, nowNs);
  } else if (!pace->marksOut && nowNs - pace->lastCountNs > kPaceQuietNs) {
    // Quiet long enough that what went out unmarked is done: the link
    // begins again where its server's pace is now.
    pace->answered = pace->counted;
    pace->marked = pace->counted;
    startWindow(pace, server, nowNs);
  }
  pace->counted += weight;
  pace->lastCountNs = nowNs;
  if (paceInFlight(pace) >= pace->window) pace->roundHeld = true;
}

bool paceWantsMark(const LinkPace* pace) {
  if (pace->marksOut >= kPaceMarksMax) return false;
  u64 unmarked = pace->counted - pace->marked;
  // The first mark of a link whose way is not known yet, or is measured
  // anew, follows the first request sent with no other mark out: it
  // measures the way, with nothing queued in front of it.
  if (!pace->leastKnown || pace->draining) return !pace->marksOut && unmarked;
  u64 window = pace->window;
  // A part of a window, and no more than the server does in half the
  // queue while half the marks may cover the window: the work in front of
  // a mark is then mostly others', whatever the window.
  u64 part = window / kPaceMarksPerWindow;
  if (pace->rate)
    part = std::clamp(timesNs(pace->rate, kPaceQueueNs / 2), window / (kPaceMarksMax / 2), std::max<u64>(part, 1));
  return unmarked && (unmarked >= part || paceInFlight(pace) >= window);
}

void paceMarked(LinkPace* pace, u64 nowNs) {
  auto ago = [nowNs](u64 thenNs) {
    return thenNs ? static_cast<u32>(std::min<u64>((nowNs - thenNs) / 1000, ~u32{0})) : ~u32{0};
  };
  pace->marks[(pace->firstMark + pace->marksOut) % kPaceMarksMax] = {
      pace->counted, nowNs, pace->answered, ago(pace->lastAnswerNs), ago(pace->lastAnsweredSentNs)};
  pace->marksOut++;
  pace->marked = pace->counted;
  // The mark that measures the way begins no round.
  if (!pace->roundUntil && pace->leastKnown) pace->roundUntil = pace->counted;
}

void paceAnswered(LinkPace* pace, ServerPace* server, u64 nowNs) {
  if (!pace->marksOut) return;
  PaceMark mark = pace->marks[pace->firstMark];
  pace->firstMark = static_cast<u8>((pace->firstMark + 1) % kPaceMarksMax);
  pace->marksOut--;
  // What went out between the mark before it and the mark (its own part,
  // which the server did just before it: since the answer before it, if
  // not since it went), and whether any other mark was out when it went.
  u64 own = mark.units - pace->answered;
  u64 previousAnswerNs = pace->lastAnswerNs;
  u64 sinceAnswerNs = nowNs - std::max(previousAnswerNs, mark.sentNs);
  bool alone = mark.answered == pace->answered;
  pace->answered = mark.units;
  pace->lastAnswerNs = nowNs;
  pace->lastAnsweredSentNs = mark.sentNs;
  u64 took = std::max<u64>(nowNs - mark.sentNs, 1);
  if (!pace->leastKnown || took < pace->leastNs || (pace->draining && alone)) {
    // A new least, or the way measured anew by a mark with only its own
    // part ahead of it.
    bool measured = pace->draining;
    pace->leastKnown = true;
    pace->draining = false;
    pace->leastNs = took;
    pace->leastAtNs = nowNs;
    shareLeast(pace, server, nowNs);
    if (measured) return beginRound(pace, nowNs);
  }
  if (pace->draining) return;
  // What the link delivered from the answer before the mark went to its
  // own: over that time, or over the time between the two marks' going
  // where that was longer (answers read together after a hold-up say
  // nothing of the rate on their own).
  u64 ackNs = mark.answeredAgoUs != ~u32{0} ? took + u64{mark.answeredAgoUs} * 1000 : took;
  u64 sendNs = mark.answeredSentAgoUs != ~u32{0} ? u64{mark.answeredSentAgoUs} * 1000 : 0;
  pace->roundRate = std::max(pace->roundRate, perSecond(mark.units - mark.answered, std::max(ackNs, sendNs)));
  // The server's own pace: a mark that went out a round trip before the
  // answer ahead of it came carries on the train of answers; any other
  // begins one.
  if (previousAnswerNs && pace->trainNs && mark.sentNs + pace->leastNs <= previousAnswerNs) {
    u64 trainNs = nowNs - pace->trainNs;
    if (trainNs >= kPaceTrainNs && trainNs >= pace->roundTrainNs) {
      pace->roundTrainNs = trainNs;
      pace->roundTrainRate = perSecond(mark.units - pace->trainUnits, trainNs);
      if (pace->filling) fillToPace(pace);
    }
  } else {
    pace->trainNs = nowNs;
    pace->trainUnits = mark.units;
  }
  // What the mark waited beyond the way there and back and its own part:
  // the queue in front of it.
  u64 ownNs = std::min(own * kSecondNs / std::max<u64>(std::max(pace->roundRate, pace->rate), 1), sinceAnswerNs);
  u64 queued = took > pace->leastNs + ownNs ? took - pace->leastNs - ownNs : 0;
  pace->roundQueueNs = std::min(pace->roundQueueNs, queued);
  pace->roundTookNs = std::min(pace->roundTookNs, took);
  // A mark that found little queue shows the least round trip still
  // holds; after kPaceLeastLifeNs with none, it is measured anew.
  if (queued <= kPaceQueueNs / 2) {
    pace->leastAtNs = nowNs;
    shareLeast(pace, server, nowNs);
  } else if (nowNs - pace->leastAtNs > kPaceLeastLifeNs) {
    pace->draining = true;
    return beginRound(pace, nowNs);
  }
  // A round lasts a round trip of the link with its queue (or
  // kPaceRoundNs if that is longer, so that a late mark is one of several)
  // and ends with the answer of its first mark, or once it has lasted
  // twice that (a server far behind).
  u64 lasted = nowNs - pace->roundStartNs, least = std::max(pace->leastNs + kPaceQueueNs, kPaceRoundNs);
  bool answered = pace->roundUntil && mark.units >= pace->roundUntil;
  if ((answered && lasted >= least) || lasted >= 2 * least) {
    judgeRound(pace, server);
    beginRound(pace, nowNs);
  }
}

bool paceHolds(const LinkPace* pace) {
  return pace->marksOut && (pace->draining || paceInFlight(pace) >= pace->window);
}

}  // namespace palvon
