// Clock synchronisation rounds over the server displays.
#include "Proxy/sync/clocks.h"

#include <ctime>

#include "Proxy/heads/screen.h"
#include "Proxy/servers/asks.h"
#include "Proxy/servers/display.h"
#include "Proxy/servers/failsafe.h"
#include "base/logging.h"
#include "base/orders.h"

namespace palvon {

namespace {

// Seconds and nanoseconds of the monotonic clock folded into microseconds: tv_sec 3 and tv_nsec
// 2,500,000 give 3,002,500. It does not jump when the wall clock is set, so round trips measured
// with it stay true.
u64 monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return u64(now.tv_sec) * 1000000 + u64(now.tv_nsec) / 1000;
}

// Every round, answer and sample reads local time through this pointer. openingPingTime trusts the
// opening ping's times only while the pointer still holds monotonicMicroseconds.
TimeSyncClock clockNow = monotonicMicroseconds;
// A sample this recent stands for the server's time counted on from it:
// the two clocks drift apart by far less than a millisecond in that time.
constexpr u64 kRecentSampleUs = 10'000'000;
// Taken once per round, before the first ping is written, so every answer's elapsed time runs from
// the same local instant.
u64 roundStartUs;

// The server's time from the ping its opening carried, with when it was
// sent and answered (the opening's wait read its answer); CurrentTime
// when there is none or the clock is not the monotonic one it was timed by.
Time openingPingTime(Display* display, u64* sentUs, u64* answeredUs) {
  Window ping = 0;
  u64 roundTripUs = 0;
  if (clockNow != monotonicMicroseconds || !askOpeningPing(display, &ping, sentUs, &roundTripUs)) return CurrentTime;
  XEvent event;
  if (!XfsCheckTypedWindowEvent(display, ping, PropertyNotify, &event)) return CurrentTime;
  *answeredUs = *sentUs + roundTripUs;
  return event.xproperty.time;
}
// Pings written this round and not yet answered; the answer that brings it to zero ends the round.
u32 awaited;
// Rejected rounds in a row; reset by a good round and when the warning is logged.
u32 badRounds;
Order* repeatTimer;

void onRepeat(void*) {
  // The one-shot order is spent: it must not be cancelled again.
  repeatTimer = nullptr;
  // Each round schedules the next through startTimeSync, so its out-of-memory text is logged here.
  logProblem(startTimeSync(), __FILE__, __LINE__);
}

ServerDisplay* clockDisplay() { return timeDisplay ? timeDisplay : serverDisplayList; }


// Whether any display answered slower than before, or too slowly at all.
bool isBadRound() {
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    // A longer half trip than last round rejects the round: 4 ms now after 3 ms before is bad.
    if (server->halfRoundTripMs > server->previousHalfRoundTripMs) return true;
    if (server->halfRoundTripMs >= kTimeSyncSlowHalfTripMs) return true;
  }
  return false;
}

}  // namespace

void finishTimeSyncRound() {
  const ServerDisplay* reference = clockDisplay();
  i64 referenceNew = reference ? reference->newStartMs : 0;
  i64 referenceAdopted = reference ? reference->clockOffsetMs : 0;
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    if (server == reference) continue;
    // How far this server moved against the reference since the adopted starts: new starts 5,000
    // and 1,000 against adopted 4,990 and 1,000 give 4,000 − 3,990 = 10 ms. The reference's own
    // driftMs is left as it was.
    server->driftMs = (server->newStartMs - referenceNew) - (server->clockOffsetMs - referenceAdopted);
  }
  bool good = !isBadRound();
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    if (good) server->clockOffsetMs = server->newStartMs;
    // These are kept even in a bad round, so the next round is compared with this one and not with
    // the last good one.
    server->previousHalfRoundTripMs = server->halfRoundTripMs;
    server->previousDriftMs = server->driftMs;
  }
  if (good) {
    badRounds = 0;
    return;
  }
  // The counter starts anew after the warning, so the warning repeats once per
  // kTimeSyncBadRoundLimit bad rounds in a row.
  if (++badRounds >= kTimeSyncBadRoundLimit) {
    LOGF(logChWarning, "Can't sync time of X servers for %u times", kTimeSyncBadRoundLimit - 1);
    badRounds = 0;
  }
}

const char* startTimeSync() {
  // Cancelling first keeps only one repeat order scheduled, even when a round starts before the
  // timer fires.
  orderCancel(repeatTimer);
  repeatTimer = nullptr;
  if (serverDisplayCount < 2) return nullptr;
  awaited = 0;
  roundStartUs = clockNow();
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    // Cleared for every server, so answers to an older round, and displays skipped below, match
    // nothing in isTimeSyncWindow.
    server->pingWindow = 0;
    if (!server->display || isDisplayOffline(server->display)) continue;
    server->pingWindow = pingDisplay(server->display);
    if (server->pingWindow) awaited++;
  }
  // The repeat fires whether or not every answer came; a round still waiting is then dropped,
  // because the next start resets awaited and every pingWindow.
  repeatTimer = orderAddTimer(kTimeSyncRepeatMs, onRepeat, nullptr);
  return repeatTimer ? nullptr : PALVON_OOM();
}

void stopTimeSync() {
  orderCancel(repeatTimer);
  repeatTimer = nullptr;
  awaited = 0;
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) server->pingWindow = 0;
}

bool isTimeSyncWindow(const ServerDisplay* server, Window window) {
  return window && server && server->pingWindow == window;
}

void timeSyncAnswer(ServerDisplay* server, Time time) {
  // A cleared ping means the answer was already taken or the round was stopped, so a second answer
  // is ignored.
  if (!server->pingWindow) return;
  server->pingWindow = 0;
  u64 elapsedUs = clockNow() - roundStartUs;
  server->halfRoundTripMs = u32(elapsedUs / 1000 / 2);
  // Taking off half the round trip estimates the server's clock at roundStartUs: 8,000 µs elapsed
  // give 4 ms, so a time of 100,000 gives a new start of 99,996.
  server->newStartMs = i64(u32(time)) - i64(server->halfRoundTripMs);
  if (awaited) awaited--;
  if (awaited) return;
  finishTimeSyncRound();
}

u32 metaToServerTimestamp(u32 time, const Head* head) {
  if (!time || !head || !head->serverDisplay) return time;
  i64 meta = timeDisplay ? timeDisplay->clockOffsetMs : 0;
  // Meta time 50,000, with a time-display start of 1,000 and a head start of 3,500, gives 52,500.
  // The u32 cast wraps the result as a 32-bit time stamp.
  return u32(i64(time) - meta + head->serverDisplay->clockOffsetMs);
}

void sampleServerTimes() {
  u64 firstUs = clockNow();
  for (ServerDisplay* server = serverDisplayList; server; server = server->next) {
    if (!server->display || isDisplayOffline(server->display)) continue;
    u64 beforeUs = 0, afterUs = 0;
    Time time = openingPingTime(server->display, &beforeUs, &afterUs);
    if (time == CurrentTime) {
      beforeUs = clockNow();
      time = getServerTime(server->display);
      afterUs = clockNow();
    }
    if (time == CurrentTime) continue;
    server->sampledTime = u32(time);
    server->sampledAtUs = afterUs;
    i64 halfTripMs = i64((afterUs - beforeUs) / 1000 / 2);
    // Referring each start to firstUs puts all displays on one instant, though they are asked in
    // turn. With firstUs 0, before 2,000 µs, after 6,000 µs and time 80,000, the half trip is 2
    // ms, since-first is 2 ms and the start is 79,996.
    i64 sinceFirstMs = (i64(beforeUs) - i64(firstUs)) / 1000;
    // Setting both starts alike gives this display no drift until a round measures one.
    server->clockOffsetMs = server->newStartMs = i64(u32(time)) - halfTripMs - sinceFirstMs;
  }
}

Time recentServerTime(ServerDisplay* server) {
  u64 now = clockNow();
  // A sampledAtUs of zero means no sample yet. A sample of 1,000 taken 2,500,000 µs ago gives
  // 3,500.
  if (server->sampledAtUs && now - server->sampledAtUs < kRecentSampleUs)
    return u32(server->sampledTime + u32((now - server->sampledAtUs) / 1000));
  return getServerTime(server->display);
}

u32 timeSyncBadRounds() { return badRounds; }
u32 timeSyncAwaited() { return awaited; }

void setTimeSyncClock(TimeSyncClock clock) { clockNow = clock ? clock : monotonicMicroseconds; }

}  // namespace palvon
