/*
 * Keeps queued output bytes for one descriptor as a singly linked list of segments, each a header
 * followed by its data, with unsent bytes between readPosition and end. Callers reserve, append or
 * splice bytes, and can insert a held placeholder that stops flushing at its segment until it is
 * released. outbufferFlush writes from the head in batches, frees or recycles finished segments
 * into a single spare, and reports done, stopped or failed. outbufferFlushBlocking repeats that
 * under a time-out that any progress restarts. The becameNonEmpty callback fires when reserving or
 * taking over segments turns an empty list non-empty.
 */
#include "base/outbuffer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/logging.h"

namespace palvon {

namespace {

// The per-write cap used when nothing raises it; outbufferFlushBlocking adds this much for its
// duration and takes it off again.
constexpr u32 kDefaultMaxPerWrite = 0x7fffffff;
// Milliseconds; used when outbufferFlushBlocking is given a time-out of 0.
constexpr u32 kDefaultBlockingTimeout = 120000;

// A segment's data lies directly behind its header in the same allocation.
u8* dataStart(OutSegment* segment) { return reinterpret_cast<u8*>(segment + 1); }
u8* blockEnd(OutSegment* segment) { return reinterpret_cast<u8*>(segment) + segment->blockSize; }

// The first segment in which the address lies; the end counts unless
// endExcluded.
OutSegment* findSegment(const OutBuffer* buffer, const u8* address, bool endExcluded) {
  // Segments whose unsent range starts after the address are skipped. When endExcluded is false,
  // an address equal to one segment's end matches that segment before any later one.
  for (OutSegment* s = buffer->head; s; s = s->next) {
    if (address < s->readPosition) continue;
    if (address < s->end || (!endExcluded && address == s->end)) return s;
  }
  return nullptr;
}

// The monotonic clock keeps deadlines steady when the wall clock is changed.
u64 monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<u64>(now.tv_sec) * 1000 + static_cast<u64>(now.tv_nsec) / 1000000;
}

// Removes n bytes at address from segment s, keeping the bytes behind them.
void deleteIn(OutSegment* s, u8* address, size_t n) {
  // Three cases: cutting the tail only moves end, cutting the front only moves readPosition, and
  // only a cut in the middle copies bytes down.
  if (address + n == s->end) {
    s->end = address;
    // The segment is now empty, so it no longer holds back flushing.
    if (s->readPosition == address) s->held = 0;
  } else if (address == s->readPosition) {
    s->readPosition = address + n;
  } else {
    std::memmove(address, address + n, static_cast<size_t>(s->end - (address + n)));
    s->end -= n;
  }
}

// Links segment directly behind s.
void linkBehind(OutBuffer* buffer, OutSegment* s, OutSegment* segment) {
  // Counts each linking of a segment or chain, here and in the other link operations.
  outbufferSegmentsLinked++;
  segment->next = s->next;
  s->next = segment;
  if (buffer->tail == s) buffer->tail = segment;
}

}  // namespace

u64 outbufferSegmentsLinked;

void outbufferInit(OutBuffer* buffer, int descriptor, OrderCallback becameNonEmpty, void* argument) {
  *buffer = OutBuffer{nullptr, nullptr, becameNonEmpty, argument, descriptor, kDefaultMaxPerWrite, nullptr};
}

size_t outbufferSize(const OutBuffer* buffer) {
  size_t total = 0;
  for (OutSegment* s = buffer->head; s; s = s->next) total += static_cast<size_t>(s->end - s->readPosition);
  return total;
}

size_t outbufferCountCapacity(const OutBuffer* buffer) {
  size_t total = 0;
  for (OutSegment* s = buffer->head; s; s = s->next) total += segmentRoom(s);
  return total;
}

OutSegment* outbufferNewSegment(size_t n) {
  // Rejects sizes whose block would not fit the u32 blockSize.
  if (n > 0xffffffffu - sizeof(OutSegment)) return nullptr;
  // A small request still gets a standard block, so later reservations can fill the leftover room
  // and the block can become the spare.
  size_t size = n + sizeof(OutSegment) > kOutSegmentBlock ? n + sizeof(OutSegment) : kOutSegmentBlock;
  OutSegment* segment = static_cast<OutSegment*>(memAlloc(size));
  if (!segment) return nullptr;
  segment->readPosition = dataStart(segment);
  segment->end = segment->readPosition + n;
  segment->next = nullptr;
  segment->held = 0;
  segment->blockSize = static_cast<u32>(size);
  return segment;
}

// A written-out segment of the standard size becomes the spare when there
// is none; any other is freed.
static void keepOrFree(OutBuffer* buffer, OutSegment* segment) {
  // Only one spare is kept, and only one of standard size, so it can serve any request of up to
  // kOutSegmentData bytes.
  if (!buffer->spare && segment->blockSize == kOutSegmentBlock) {
    buffer->spare = segment;
    return;
  }
  std::free(segment);
}

void outbufferDropSpare(OutBuffer* buffer) {
  std::free(buffer->spare);
  buffer->spare = nullptr;
}

// The spare, made ready to hold n bytes; null when there is none or n does
// not fit.
static OutSegment* takeSpare(OutBuffer* buffer, size_t n) {
  OutSegment* segment = buffer->spare;
  if (!segment || n > kOutSegmentData) return nullptr;
  buffer->spare = nullptr;
  segment->readPosition = dataStart(segment);
  segment->end = segment->readPosition + n;
  segment->next = nullptr;
  segment->held = 0;
  return segment;
}

u8* outbufferReserveInNewSegment(OutBuffer* buffer, size_t n) {
  OutSegment* tail = buffer->tail;
  OutSegment* segment = takeSpare(buffer, n);
  if (!segment) segment = outbufferNewSegment(n);
  if (!segment) return nullptr;
  outbufferSegmentsLinked++;
  // Appending to a non-empty list fires no callback; only the first segment does.
  if (tail) {
    tail->next = segment;
    buffer->tail = segment;
  } else {
    buffer->head = buffer->tail = segment;
    if (buffer->becameNonEmpty) buffer->becameNonEmpty(buffer->argument);
  }
  return segment->readPosition;
}

int outbufferPutByte(u8 byte, OutBuffer* buffer) {
  u8* at = outbufferReserve(buffer, 1);
  if (!at) return 0;
  *at = byte;
  return 1;
}

int outbufferPut(const void* data, size_t n, OutBuffer* buffer) {
  u8* at = outbufferReserve(buffer, n);
  if (!at) return 0;
  if (n) std::memcpy(at, data, n);
  return 1;
}

void outbufferHold(OutBuffer* buffer, const u8* address) {
  OutSegment* s = findSegment(buffer, address, false);
  // An address in no segment is reported through PALVON_UNE and changes nothing.
  if (!s) return PALVON_UNE();
  s->held = 1;
}

void outbufferRelease(OutBuffer* buffer, const u8* address, size_t n) {
  OutSegment* s = findSegment(buffer, address, false);
  if (!s) return PALVON_UNE();
  // Only a placeholder whose fill point is its end grows. n is the number of bytes written into
  // its room, bounded by the block's end.
  if (s->end == address) {
    if (n > static_cast<size_t>(blockEnd(s) - s->end)) return PALVON_UNE();
    s->end += n;
  }
  s->held = 0;
}

u8* outbufferInsertHold(OutBuffer* buffer, const u8* address, size_t n) {
  OutSegment* s = findSegment(buffer, address, false);
  if (!s) {
    PALVON_UNE();
    return nullptr;
  }
  // Splits s at address into s up to address, an empty held placeholder with room for n bytes, and
  // a new segment holding the bytes that followed. This keeps the order of output while the
  // placeholder waits.
  size_t behind = static_cast<size_t>(s->end - address);
  OutSegment* hold = outbufferNewSegment(n);
  OutSegment* back = behind ? outbufferNewSegment(behind) : nullptr;
  // On allocation failure nothing has been linked, so both partial results are freed and the
  // buffer is unchanged.
  if (!hold || (behind && !back)) {
    std::free(hold);
    std::free(back);
    return nullptr;
  }
  hold->end = hold->readPosition;
  hold->held = 1;
  linkBehind(buffer, s, hold);
  if (back) {
    std::memcpy(back->readPosition, address, behind);
    deleteIn(s, const_cast<u8*>(address), behind);
    linkBehind(buffer, hold, back);
  }
  return hold->readPosition;
}

void outbufferDelete(const u8* address, size_t n, OutBuffer* buffer) {
  OutSegment* s = findSegment(buffer, address, false);
  // The range must lie within one segment.
  if (!s || n > static_cast<size_t>(s->end - address)) return PALVON_UNE();
  deleteIn(s, const_cast<u8*>(address), n);
}

OutSegment* outbufferCutCopy(OutBuffer* buffer, const u8* address, size_t n) {
  // The end is excluded here, so an address at a segment's end moves on to a later segment whose
  // data starts there.
  OutSegment* s = findSegment(buffer, address, true);
  OutSegment* cut = s && n <= static_cast<size_t>(s->end - address) ? outbufferNewSegment(n) : nullptr;
  if (!cut) {
    PALVON_UNE();
    return nullptr;
  }
  std::memcpy(cut->readPosition, address, n);
  deleteIn(s, const_cast<u8*>(address), n);
  return cut;
}

u8* outbufferSegmentData(OutSegment* segment) { return segment->readPosition; }

// Unlike outbufferReserveInNewSegment, this never calls becameNonEmpty.
u8* outbufferAppendSegment(OutBuffer* buffer, OutSegment* segment) {
  outbufferSegmentsLinked++;
  segment->next = nullptr;
  if (buffer->tail) buffer->tail->next = segment;
  else buffer->head = segment;
  buffer->tail = segment;
  return segment->readPosition;
}

// The whole chain moves and from is left empty; from's spare stays with from.
void outbufferTakeAll(OutBuffer* to, OutBuffer* from) {
  if (!from->head) return;
  bool wasEmpty = !to->head;
  outbufferSegmentsLinked++;
  if (to->tail)
    to->tail->next = from->head;
  else
    to->head = from->head;
  to->tail = from->tail;
  from->head = from->tail = nullptr;
  // The callback fires only when to went from empty to non-empty.
  if (wasEmpty && to->becameNonEmpty) to->becameNonEmpty(to->argument);
}

// Calls function on each contiguous piece of the n bytes starting at address, across segment
// boundaries. The first non-zero result stops the walk and is returned.
int outbufferForEach(OutBuffer* buffer, const u8* address, size_t n, OutbufferPieceFunction function,
                     void* argument) {
  OutSegment* s = findSegment(buffer, address, false);
  if (!s) {
    PALVON_UNE();
    return 0;
  }
  size_t piece = static_cast<size_t>(s->end - address);
  if (piece > n) piece = n;
  if (piece) {
    if (int result = function(address, piece, argument)) return result;
  }
  size_t remaining = n - piece;
  for (s = s->next; remaining && s; s = s->next) {
    piece = static_cast<size_t>(s->end - s->readPosition);
    if (piece > remaining) piece = remaining;
    // Empty segments in the range are passed over without a call.
    if (!piece) continue;
    if (int result = function(s->readPosition, piece, argument)) return result;
    remaining -= piece;
  }
  // Bytes past the last segment are reported, and 0 is still returned.
  if (remaining) PALVON_UNE();
  return 0;
}

// Up to this many segments go out in one writev: a batch of requests
// forwarded from one read spans a few segments and leaves in one call.
constexpr int kFlushPieces = 16;

// Returns 0 when the list is empty, 1 when bytes remain (socket full, interrupted, or stopped at a
// held segment) and 2 on any other write error.
int outbufferFlush(OutBuffer* buffer) {
  for (;;) {
    iovec pieces[kFlushPieces];
    int count = 0;
    size_t total = 0;
    bool capped = false;
    // A batch stops at the first held segment, so nothing queued behind a placeholder goes out
    // before it.
    for (OutSegment* s = buffer->head; s && !s->held && count < kFlushPieces; s = s->next) {
      size_t unsent = static_cast<size_t>(s->end - s->readPosition);
      if (!unsent) continue;
      // Example: maxPerWrite 100, total 80, next segment 30 unsent: only 20 go and the batch ends
      // there.
      if (unsent >= buffer->maxPerWrite - total) {
        unsent = buffer->maxPerWrite - total;
        capped = true;
      }
      pieces[count++] = {s->readPosition, unsent};
      total += unsent;
      if (capped) break;
    }
    size_t written = 0;
    if (count) {
      ssize_t n = count == 1 ? write(buffer->descriptor, pieces[0].iov_base, pieces[0].iov_len)
                             : writev(buffer->descriptor, pieces, count);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 1 : 2;
      written = static_cast<size_t>(n);
    }
    // Example: segments of 10, 0 and 5 unsent bytes and a write of 12: the first two are dropped
    // and the third advances by 2.
    bool whole = written == total && !capped;
    // Written segments go (empty ones too); the first one with bytes left
    // keeps its place.
    for (;;) {
      OutSegment* s = buffer->head;
      if (!s) {
        buffer->tail = nullptr;
        return 0;
      }
      if (s->held) return 1;
      size_t unsent = static_cast<size_t>(s->end - s->readPosition);
      if (written < unsent) {
        s->readPosition += written;
        // The socket took all it was given: what lay beyond the pieces of
        // one call goes next.
        if (whole && written == 0) break;
        return 1;
      }
      written -= unsent;
      buffer->head = s->next;
      keepOrFree(buffer, s);
    }
  }
}

int outbufferFlushBlocking(OutBuffer* buffer, u32 timeoutMs, const char** whyFailed) {
  if (timeoutMs == 0) timeoutMs = kDefaultBlockingTimeout;
  // The cap is raised so one call can pass larger batches; it is restored before returning.
  buffer->maxPerWrite += kDefaultMaxPerWrite;
  const char* failure = nullptr;
  u64 deadline = monotonicMs() + timeoutMs;
  for (;;) {
    const OutSegment* headBefore = buffer->head;
    const u8* positionBefore = headBefore ? headBefore->readPosition : nullptr;
    int result = outbufferFlush(buffer);
    if (result == 0) break;
    if (result == 2) {
      failure = tmpPrintf("Can't write %zu bytes to fd %d: %s", outbufferSize(buffer), buffer->descriptor,
                          errnoText(errno));
      break;
    }
    // Any byte written restarts the time-out: a slow reader is fine, a
    // stalled one (or a placeholder nobody can release) is not.
    u64 now = monotonicMs();
    if (buffer->head != headBefore || (headBefore && headBefore->readPosition != positionBefore))
      deadline = now + timeoutMs;
    // A time-out past INT_MAX ms must not turn negative (no time at all).
    int left = now < deadline ? static_cast<int>(std::min<u64>(deadline - now, INT_MAX)) : 0;
    bool ready = false;
    // With a held head there is nothing to wait on: it sleeps the time left, ready stays false and
    // the call fails as held.
    if (left > 0 && buffer->head->held) poll(nullptr, 0, left);
    else if (left > 0) ready = fdWaitWritable(buffer->descriptor, left);
    if (!ready) {
      failure = tmpPrintf("Can't write %zu bytes to fd %d: %s after %u ms", outbufferSize(buffer),
                          buffer->descriptor, buffer->head->held ? "output held" : "timed out", timeoutMs);
      break;
    }
  }
  buffer->maxPerWrite -= kDefaultMaxPerWrite;
  if (whyFailed) *whyFailed = failure;
  return failure ? 0 : 1;
}

// Frees every segment and the spare, but leaves head and tail as they were.
void outbufferFree(OutBuffer* buffer) {
  for (OutSegment* s = buffer->head; s;) {
    OutSegment* next = s->next;
    std::free(s);
    s = next;
  }
  std::free(buffer->spare);
  buffer->spare = nullptr;
}

}  // namespace palvon
