// The pace of a link on a stepped clock: a server modelled by its rate and
// its distance takes the client's work; the window grows to the link's
// bandwidth-delay product with a bounded queue, keeps it through late
// marks, follows a server that slows down or moves away, and a new link
// begins at its server's pace.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "Proxy/links/pace.h"

namespace palvon {
namespace {

constexpr u64 kMs = 1000000;
constexpr u64 kSecond = 1000 * kMs;

// A client that always has work, a link of `oneWayNs` each way and a server
// that does `rate` units a second, on a clock stepped from answer to answer.
struct ModelLink {
  // Every `lateEvery`th mark comes back `lateNs` later (a busy machine that
  // reads it late).
  ModelLink(u64 rate, u64 oneWayNs, ServerPace* server, u64 lateNs = 0, u32 lateEvery = 0)
      : rate(rate), oneWayNs(oneWayNs), server(server), lateNs(lateNs), lateEvery(lateEvery) {}
  u64 rate;
  u64 oneWayNs;
  ServerPace* server;
  u64 lateNs;
  u32 lateEvery;
  // Answers are read together every that long (0: each as it comes), as a
  // loop reads what a far link brought in one go.
  u64 readEveryNs = 0;

  LinkPace pace{};
  u64 now = kSecond;
  u64 serverFreeAt = 0;  // when the server has done all it was sent
  struct Out {
    u64 sentAt, answerAt;
  };
  std::deque<Out> marks;
  u64 marksSent = 0;
  // Over the last run: units the server did, the longest a mark waited
  // beyond the way there and back (what another client may find queued).
  u64 done = 0;
  u64 longestQueueNs = 0;

  void send(u32 weight) {
    paceCount(&pace, server, weight, now);
    u64 arrives = now + oneWayNs;
    serverFreeAt = std::max(arrives, serverFreeAt) + weight * kSecond / rate;
    if (!paceWantsMark(&pace)) return;
    paceMarked(&pace, now);
    u64 answer = serverFreeAt + oneWayNs;
    if (lateEvery && ++marksSent % lateEvery == 0) answer += lateNs;
    if (readEveryNs) answer = (answer + readEveryNs - 1) / readEveryNs * readEveryNs;
    if (!marks.empty()) answer = std::max(answer, marks.back().answerAt);
    marks.push_back({now, answer});
  }

  // The client sends `weight` units at a time whenever the pace lets it,
  // for `duration`.
  void run(u64 duration, u32 weight) {
    u64 end = now + duration, start = now, answeredAtStart = pace.answered;
    longestQueueNs = 0;
    while (now < end) {
      while (!paceHolds(&pace)) send(weight);
      Out out = marks.front();
      marks.pop_front();
      now = out.answerAt;
      u64 queued = out.answerAt - out.sentAt - 2 * oneWayNs;
      if (now - start > duration / 2) longestQueueNs = std::max(longestQueueNs, queued);
      paceAnswered(&pace, server, now);
    }
    done = pace.answered - answeredAtStart;
  }

  u64 product() const { return rate * 2 * oneWayNs / kSecond; }
  // The share of the server's rate the client got over the last run.
  double share(u64 duration) const { return double(done) * kSecond / double(duration) / double(rate); }
};

struct Far {
  const char* name;
  u64 oneWayNs;
  u64 rate;
  u32 weight;
  u64 readEveryNs = 0;
};

void PrintTo(const Far& far, std::ostream* out) { *out << far.name; }

class PaceOfAFarLink : public testing::TestWithParam<Far> {};

// Small requests and large ones, next door and far away, at a fast and a
// slow server: the client gets nearly all the server's rate, the window
// holds the round trip's worth and what waits at the server stays near the
// queue the pace allows.
TEST_P(PaceOfAFarLink, TheWindowGrowsToTheBandwidthDelayProductWithABoundedQueue) {
  const Far& far = GetParam();
  ServerPace server{};
  ModelLink link(far.rate, far.oneWayNs, &server);
  link.readEveryNs = far.readEveryNs;
  // Long enough for what the first window left at a slow server.
  link.run(15 * kSecond, far.weight);
  constexpr u64 kRun = 3 * kSecond;
  link.run(kRun, far.weight);
  EXPECT_GE(link.share(kRun), 0.9) << far.name << ": window " << link.pace.window;
  EXPECT_GE(link.pace.window, link.product()) << far.name;
  EXPECT_LE(link.longestQueueNs, 3 * kPaceQueueNs + far.weight * kSecond / far.rate) << far.name;
  // The server's record now says where its links settle.
  EXPECT_EQ(server.window, link.pace.window) << far.name;
  EXPECT_LE(server.leastNs, 2 * far.oneWayNs + far.readEveryNs + 2 * kMs) << far.name;
}

INSTANTIATE_TEST_SUITE_P(
    Links, PaceOfAFarLink,
    testing::Values(Far{"next door, small requests", kMs / 20, 4000000, 1},
                    Far{"next door, copies of 1000x700", kMs / 20, 4000000, 685},
                    Far{"1 ms each way", kMs, 4000000, 1}, Far{"20 ms each way", 20 * kMs, 4000000, 1},
                    Far{"60 ms each way", 60 * kMs, 4000000, 1},
                    Far{"60 ms each way, copies", 60 * kMs, 4000000, 685},
                    Far{"60 ms each way, answers read together", 60 * kMs, 4000000, 1, 5 * kMs},
                    Far{"60 ms each way, a slow server", 60 * kMs, 20000, 1}),
    [](const testing::TestParamInfo<Far>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// A far link fills within a few of its round trips, though the window
// bounds what its first rounds deliver, and delivers most of what the
// server could have done meanwhile: a link whose server's way is known but
// not its pace (the proxy's own requests measured the way), with small
// requests and with copies of 500x500; the first link to a server, which
// knows nothing of it; a link whose server's record is far below what the
// link can carry (the server was busy with others).
TEST(PaceOfALink, AFarLinkFillsWithinAFewRoundTrips) {
  struct Row {
    const char* name;
    ServerPace record;
    u32 weight;
    u32 roundTrips;    // by the end of which the window holds the product
    double delivered;  // and the link delivered that many products at least
  };
  const Row rows[] = {
      {"the way known, small requests", {0, 120 * kMs, kSecond}, 1, 4, 1.5},
      {"the way known, copies of 500x500", {0, 120 * kMs, kSecond}, 245, 4, 1.5},
      {"the first link", {}, 1, 5, 1.0},
      {"a record far below", {8192, 0, 0}, 1, 8, 1.0},
  };
  for (const Row& row : rows) {
    ServerPace server = row.record;
    ModelLink link(4000000, 60 * kMs, &server);
    link.readEveryNs = 5 * kMs;
    link.run(row.roundTrips * 120 * kMs, row.weight);
    EXPECT_GE(link.pace.window, link.product()) << row.name;
    EXPECT_GE(double(link.done), row.delivered * double(link.product())) << row.name;
    link.run(kSecond, row.weight);
    EXPECT_GE(link.share(kSecond), 0.9) << row.name;
  }
}

// A mark the machine reads late now and then (and the answers behind it
// with it) moves nothing: a round is judged by its least round trip, and
// others of the round came back in time.
TEST(PaceOfALink, LateMarksNowAndThenKeepTheWindow) {
  for (u64 oneWay : {kMs / 20, 20 * kMs}) {
    ServerPace server{};
    ModelLink steady(4000000, oneWay, &server);
    steady.run(5 * kSecond, 1);
    ModelLink link(4000000, oneWay, &server, 20 * kMs, 10);
    link.run(5 * kSecond, 1);
    constexpr u64 kRun = 3 * kSecond;
    link.run(kRun, 1);
    EXPECT_GE(link.share(kRun), 0.6) << oneWay << " ns each way";
    EXPECT_GE(link.pace.window, steady.pace.window) << oneWay << " ns each way";
  }
}

// A server that slows to a tenth (others keep it busy) soon holds little of
// the client's work: the window follows its rate down.
TEST(PaceOfALink, AServerThatSlowsDownHoldsLittleOfTheClientsWork) {
  ServerPace server{};
  ModelLink link(4000000, 20 * kMs, &server);
  link.run(3 * kSecond, 1);
  link.rate /= 10;
  link.run(kSecond, 1);
  link.run(kSecond, 1);
  EXPECT_LE(link.longestQueueNs, 3 * kPaceQueueNs);
  EXPECT_GE(link.share(kSecond), 0.9);
}

// A server that moves further away (a longer route): once the least round
// trip has aged without a mark near it, the link measures the way anew and
// grows to the new product.
TEST(PaceOfALink, ALinkThatGrowsLongerIsMeasuredAnew) {
  ServerPace server{};
  ModelLink link(4000000, 5 * kMs, &server);
  link.run(3 * kSecond, 1);
  link.oneWayNs = 40 * kMs;
  link.run(kPaceLeastLifeNs + 2 * kSecond, 1);
  constexpr u64 kRun = 2 * kSecond;
  link.run(kRun, 1);
  EXPECT_GE(link.pace.leastNs, 80 * kMs);
  EXPECT_GE(link.pace.window, link.product());
  EXPECT_GE(link.share(kRun), 0.85);
}

// A new link, and a link that was quiet, begin where the server's pace
// says; only the first link to a server begins at the first window.
TEST(PaceOfALink, ANewLinkBeginsAtItsServersPace) {
  ServerPace server{};
  LinkPace first{};
  paceCount(&first, &server, 1, kSecond);
  EXPECT_EQ(first.window, kPaceWindowFirst);
  EXPECT_FALSE(first.leastKnown);

  ModelLink busy(4000000, 60 * kMs, &server);
  busy.run(5 * kSecond, 1);
  ASSERT_GT(server.window, 2 * kPaceWindowFirst);

  LinkPace next{};
  paceCount(&next, &server, 1, busy.now);
  EXPECT_EQ(next.window, server.window);
  EXPECT_TRUE(next.leastKnown);
  EXPECT_EQ(next.leastNs, server.leastNs);

  // The first link, quiet since its one request, begins again there too,
  // with what it had sent unmarked taken as done.
  paceCount(&first, &server, 1, busy.now);
  EXPECT_EQ(first.window, server.window);
  EXPECT_EQ(paceInFlight(&first), 1u);
}

// Without a mark out the client is never held (nothing would end the
// wait); with the window full a mark follows what was counted.
TEST(PaceOfALink, AFullWindowIsHeldOnlyBehindAMark) {
  ServerPace server{};
  LinkPace pace{};
  paceCount(&pace, &server, kPaceWeightMax, kSecond);
  paceCount(&pace, &server, kPaceWeightMax, kSecond);
  ASSERT_GE(paceInFlight(&pace), pace.window);
  EXPECT_FALSE(paceHolds(&pace));
  ASSERT_TRUE(paceWantsMark(&pace));
  paceMarked(&pace, kSecond);
  EXPECT_TRUE(paceHolds(&pace));
  EXPECT_FALSE(paceWantsMark(&pace));
  paceAnswered(&pace, &server, kSecond + kMs);
  EXPECT_FALSE(paceHolds(&pace));
  EXPECT_EQ(paceInFlight(&pace), 0u);
}

// The units of requests: drawing by its pixels, replies by whether the
// request bounds them.
TEST(PaceOfALink, RequestsWeighWhatTheServerDoes) {
  auto request = [](u8 major, u32 words, u32 at = 0, u32 value = 0) {
    std::vector<u8> bytes(4 * words);
    bytes[0] = major;
    for (int k = 0; k < 4 && at; k++) bytes[at + k] = u8(value >> (8 * k));
    return bytes;
  };
  struct Row {
    const char* name;
    std::vector<u8> request;
    bool replies;
    u64 pixels;
    u32 weight;
  };
  const Row rows[] = {
      {"no reply", request(127, 1), false, 0, 1},
      {"a fill of 10x10", request(70, 5), false, 100, 1},
      {"a fill of a 100x100 window", request(70, 5), false, 10000, 1 + 10000 / kPaceUnitPixels},
      {"pixels beyond any window", request(70, 5), false, u64{1} << 40, kPaceWeightMax},
      {"InternAtom", request(16, 2), true, 0, 1},
      {"QueryExtension", request(98, 2), true, 0, 1},
      {"GetAtomName", request(17, 2), true, 0, 1},
      {"GetProperty of 64 bytes", request(20, 6, 20, 16), true, 0, 1},
      {"GetProperty of all there is", request(20, 6, 20, 0x7fffffff), true, 0, 1 + kPaceReplyUnits},
      {"ListFonts", request(49, 2), true, 0, 1 + kPaceReplyUnits},
      {"GetImage of 100x100", request(73, 5), true, 10000, 1 + 10000 / kPaceUnitPixels + kPaceReplyUnits},
  };
  for (const Row& row : rows)
    EXPECT_EQ(paceWeight(row.request.data(), u32(row.request.size()), false, row.replies, row.pixels), row.weight)
        << row.name;
}

}  // namespace
}  // namespace palvon
