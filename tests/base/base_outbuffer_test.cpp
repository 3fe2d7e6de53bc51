// Segmented output buffers with placeholders, and the descriptor helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/fd.h"
#include "base/outbuffer.h"

namespace palvon {
namespace {

// Writes to a closed peer must come back as EPIPE, not end the test.
const bool kPipeIgnored = (signal(SIGPIPE, SIG_IGN), true);

// Counts calls to the callback given to outbufferInit; the tests show it firing when the first
// byte enters an empty buffer, once per such byte (1, then 2 after a flush).
int gNonEmpty;
void countNonEmpty(void*) { gNonEmpty++; }

// Counts the segments linked from head through next.
int segments(const OutBuffer& buffer) {
  int n = 0;
  for (OutSegment* s = buffer.head; s; s = s->next) n++;
  return n;
}

// Reads everything that arrives within ms of quiet.
std::string drain(int descriptor, int ms = 100) {
  std::string got;
  char chunk[65536];
  // Stops once ms pass with nothing to read, or at end of file or an error.
  while (fdWaitReadable(descriptor, ms)) {
    ssize_t n = read(descriptor, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

std::string pattern(size_t n, unsigned seed) {
  std::string text(n, 0);
  // A deterministic byte sequence per position and seed; the i / 977 term shifts the 256-byte
  // cycle so that a lost or reordered chunk changes the comparison.
  for (size_t i = 0; i < n; i++) text[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xff);
  return text;
}

class OutBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPipeIgnored);
    // pair[0] is the buffer's non-blocking side; the tests read what it sends from pair[1].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fdSetNonBlocking(pair[0]);
    gNonEmpty = 0;
    // Installs countNonEmpty as the callback, with a null argument.
    outbufferInit(&out, pair[0], countNonEmpty, nullptr);
  }
  void TearDown() override {
    outbufferFree(&out);
    close(pair[0]);
    // A test that closes pair[1] sets it to -1 so it is not closed twice.
    if (pair[1] >= 0) close(pair[1]);
  }
  // Shrinks the send buffer so that writes stay partial.
  void smallSendBuffer() {
    int size = 4096;
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  }
  // pair[0] is what the buffer writes to; pair[1] is the reading end.
  int pair[2];
  OutBuffer out;
};

// The capacity (what the backlog bounds read) follows the segments: none,
// one, several, and none again once flushed; a large message's block counts
// as its size.
TEST_F(OutBufferTest, ReservationsFillSegmentsAndSignalTheFirstByte) {
  // Extra capacity from a block larger than kOutSegmentData.
  size_t large = 0;
  auto capacityFits = [&] {
    // Expected capacity: one kOutSegmentData per segment plus the oversize part of any large
    // block.
    return outbufferCapacity(&out) == size_t(segments(out)) * kOutSegmentData + large;
  };
  EXPECT_EQ(outbufferCapacity(&out), 0u);
  // "abc" and 'd' fill 4 bytes of one segment, and the callback fires once.
  ASSERT_TRUE(outbufferPut("abc", 3, &out));
  ASSERT_TRUE(outbufferPutByte('d', &out));
  EXPECT_EQ(gNonEmpty, 1);
  EXPECT_EQ(segments(out), 1);
  EXPECT_TRUE(capacityFits());
  ASSERT_NE(outbufferReserve(&out, kOutSegmentData - 4), nullptr);  // fills the block exactly
  EXPECT_EQ(segments(out), 1);
  // One more byte does not fit, so a second segment starts.
  ASSERT_NE(outbufferReserve(&out, 1), nullptr);
  EXPECT_EQ(segments(out), 2);
  EXPECT_TRUE(capacityFits());
  ASSERT_NE(outbufferReserve(&out, 65505), nullptr);  // a block of its own
  // The byte after the large block gets a segment of its own, making 4; capacity becomes 4 ×
  // kOutSegmentData plus 65505 − kOutSegmentData.
  ASSERT_NE(outbufferReserve(&out, 1), nullptr);
  EXPECT_EQ(segments(out), 4);
  large = 65505 - kOutSegmentData;
  EXPECT_TRUE(capacityFits());

  u8* last = out.tail->end - 1;
  outbufferHold(&out, last);
  ASSERT_NE(outbufferReserve(&out, 1), nullptr);  // never behind a held tail
  EXPECT_EQ(segments(out), 5);
  // The buffer was not empty, so the callback does not fire again.
  EXPECT_EQ(gNonEmpty, 1);

  outbufferRelease(&out, last, 0);
  // 0 means everything was written and the buffer is empty.
  EXPECT_EQ(outbufferFlush(&out), 0);
  EXPECT_EQ(outbufferCapacity(&out), 0u);
  // Every reserved byte arrives: 4, kOutSegmentData − 4, 1, 65505 and the two single bytes,
  // including the one that was held and released.
  EXPECT_EQ(drain(pair[1]).size(), 4 + (kOutSegmentData - 4) + 1 + 65505 + 2u);
  large = 0;
  ASSERT_TRUE(outbufferPut("x", 1, &out));
  // The first byte after emptying fires the callback again.
  EXPECT_EQ(gNonEmpty, 2);
  EXPECT_TRUE(capacityFits());
  // One large message alone (the walk-free case) counts as its size too.
  EXPECT_EQ(outbufferFlush(&out), 0);
  drain(pair[1]);
  // A 1 MiB reservation in an empty buffer is one segment whose capacity equals its size.
  ASSERT_NE(outbufferReserve(&out, 1 << 20), nullptr);
  EXPECT_EQ(segments(out), 1);
  EXPECT_EQ(outbufferCapacity(&out), size_t(1) << 20);
}

TEST_F(OutBufferTest, PlaceholderInTheMiddleHoldsTheBytesBehindIt) {
  ASSERT_TRUE(outbufferPut("AAAABBBB", 8, &out));
  // Splitting "AAAABBBB" after four bytes gives three segments: "AAAA", the 3-byte hold and
  // "BBBB".
  u8* hold = outbufferInsertHold(&out, out.head->readPosition + 4, 3);
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(segments(out), 3);
  // 1 means bytes remain; only "AAAA" in front of the hold can go.
  EXPECT_EQ(outbufferFlush(&out), 1);
  EXPECT_EQ(drain(pair[1], 50), "AAAA");
  memcpy(hold, "xyz", 3);
  // Releasing with 2 keeps "xy" of the three held bytes; 'z' is dropped.
  outbufferRelease(&out, hold, 2);
  EXPECT_EQ(outbufferFlush(&out), 0);
  EXPECT_EQ(drain(pair[1], 50), "xyBBBB");
  // Once everything is sent, head and tail are both null.
  EXPECT_EQ(out.head, nullptr);
  EXPECT_EQ(out.tail, nullptr);
}

// More segments than one call gathers, one of them emptied: a single flush
// to a reader with room writes them all, in order.
TEST_F(OutBufferTest, OneFlushWritesEverySegmentInOrder) {
  std::string expected;
  for (unsigned i = 0; i < 40; i++) {
    std::string piece = pattern(1000, i);
    u8* at = outbufferReserveInNewSegment(&out, piece.size());
    ASSERT_NE(at, nullptr);
    memcpy(at, piece.data(), piece.size());
    if (i == 5) {
      // The emptied segment still counts among the 40 but adds no bytes.
      outbufferDelete(at, piece.size(), &out);
      continue;
    }
    expected += piece;
  }
  EXPECT_EQ(segments(out), 40);
  EXPECT_EQ(outbufferFlush(&out), 0);
  EXPECT_EQ(out.head, nullptr);
  EXPECT_TRUE(drain(pair[1], 50) == expected);
}

// Appends each run it is handed to the std::string given as argument and returns 0.
int collect(const u8* start, size_t length, void* argument) {
  static_cast<std::string*>(argument)->append(reinterpret_cast<const char*>(start), length);
  return 0;
}

TEST_F(OutBufferTest, DeleteCutAndWalkWorkOnQueuedBytes) {
  ASSERT_TRUE(outbufferPut("0123456789", 10, &out));
  u8* start = out.head->readPosition;
  // Addresses keep their places after deletes: removing 8–9, then 0, then 3–4 of "0123456789"
  // leaves "12567".
  outbufferDelete(start + 8, 2, &out);  // the end
  outbufferDelete(start, 1, &out);      // the front
  outbufferDelete(start + 3, 2, &out);  // the middle
  std::string walked;
  EXPECT_EQ(outbufferForEach(&out, out.head->readPosition, 5, collect, &walked), 0);
  EXPECT_EQ(walked, "12567");

  // Starting at the second queued byte, the two bytes taken skip the deleted gap: "2" and "5",
  // leaving "167" queued.
  OutSegment* cut = outbufferCutCopy(&out, out.head->readPosition + 1, 2);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(outbufferSegmentData(cut)), 2), "25");
  // Appending the cut copy gives "167" + "25".
  outbufferAppendSegment(&out, cut);
  walked.clear();
  outbufferForEach(&out, out.head->readPosition, 5, collect, &walked);
  EXPECT_EQ(walked, "16725");

  // A placeholder whose bytes are all deleted is no longer held.
  memcpy(outbufferAppendSegment(&out, outbufferNewSegment(4)), "tail", 4);
  outbufferHold(&out, out.tail->readPosition);
  outbufferDelete(out.tail->readPosition, 4, &out);
  EXPECT_EQ(out.tail->held, 0u);

  // Addresses outside the queued bytes are refused, not followed.
  u8 elsewhere[4];
  EXPECT_EQ(outbufferInsertHold(&out, elsewhere, 1), nullptr);
  EXPECT_EQ(outbufferCutCopy(&out, elsewhere, 1), nullptr);
  // A length running past the queued bytes is refused as well; the drain still shows all five
  // bytes.
  outbufferDelete(out.head->readPosition, 100, &out);
  EXPECT_EQ(outbufferFlush(&out), 0);
  EXPECT_EQ(drain(pair[1], 50), "16725");
}

TEST_F(OutBufferTest, FlushReportsEmptiedRemainingAndBroken) {
  EXPECT_EQ(outbufferFlush(&out), 0);
  smallSendBuffer();
  std::string big = pattern(1 << 20, 1);
  ASSERT_TRUE(outbufferPut(big.data(), big.size(), &out));
  // 1 MiB cannot pass a 4096-byte send buffer in one call, so bytes remain.
  EXPECT_EQ(outbufferFlush(&out), 1);
  size_t left = outbufferSize(&out);
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, big.size());
  close(pair[1]);
  pair[1] = -1;
  // 2 reports a broken peer; because SIGPIPE is ignored the write fails with EPIPE instead of
  // ending the process.
  EXPECT_EQ(outbufferFlush(&out), 2);
  const char* why = nullptr;
  // The blocking flush returns 0 and sets why to a message containing "Can't write".
  EXPECT_EQ(outbufferFlushBlocking(&out, 1000, &why), 0);
  ASSERT_NE(why, nullptr);
  EXPECT_NE(std::string(why).find("Can't write"), std::string::npos);
  EXPECT_EQ(out.maxPerWrite, 0x7fffffffu);
}

// A reader that takes small bites with pauses, as a slow client does.
std::string slowRead(int descriptor, size_t expected) {
  std::string got;
  char chunk[3000];
  // Stops at the expected size, at end of file, or after 5 s without data.
  while (got.size() < expected && fdWaitReadable(descriptor, 5000)) {
    ssize_t n = read(descriptor, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return got;
}

TEST_F(OutBufferTest, PartialWritesToASlowReaderKeepEveryByteInOrder) {
  smallSendBuffer();
  // Caps each write call at 10000 bytes.
  out.maxPerWrite = 10000;
  // A placeholder at the very front keeps everything behind it queued.
  ASSERT_TRUE(outbufferPut("head", 4, &out));
  // An 8-byte hold in front of "head" blocks everything behind it.
  u8* front = outbufferInsertHold(&out, out.head->readPosition, 8);
  ASSERT_NE(front, nullptr);
  std::string expected;
  for (unsigned i = 0; i < 40; i++) {
    // The pieces grow from 1000 to 92923 bytes, 1878460 bytes in all.
    std::string piece = pattern(1000 + i * 2357, i);
    ASSERT_TRUE(outbufferPut(piece.data(), piece.size(), &out));
    expected += piece;
  }
  EXPECT_EQ(outbufferFlush(&out), 1);
  // The front hold keeps every byte back, so nothing reaches the reader.
  EXPECT_FALSE(fdWaitReadable(pair[1], 100));

  memcpy(front, "PLACE", 5);
  // Releasing with 5 keeps "PLACE", which goes out ahead of "head".
  outbufferRelease(&out, front, 5);
  expected = "PLACE" + std::string("head") + expected;
  std::string got;
  std::thread reader([&] { got = slowRead(pair[1], expected.size()); });
  while (outbufferFlush(&out) == 1) ASSERT_TRUE(fdWaitWritable(pair[0], 5000));
  reader.join();
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
}

TEST_F(OutBufferTest, BlockingFlushWaitsForAReaderAndGivesUpBehindAHeldHead) {
  smallSendBuffer();
  std::string big = pattern(300000, 3);
  ASSERT_TRUE(outbufferPut(big.data(), big.size(), &out));
  std::string got;
  std::thread reader([&] { got = slowRead(pair[1], big.size()); });
  // 1 means everything was written before the time-out.
  EXPECT_EQ(outbufferFlushBlocking(&out, 5000), 1);
  reader.join();
  EXPECT_TRUE(got == big);

  ASSERT_TRUE(outbufferPut("x", 1, &out));
  outbufferHold(&out, out.head->readPosition);
  const char* why = nullptr;
  auto start = std::chrono::steady_clock::now();
  // With the head held, the flush waits out the whole 200 ms and returns 0 with "output held" in
  // why.
  EXPECT_EQ(outbufferFlushBlocking(&out, 200, &why), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_NE(why, nullptr);
  EXPECT_NE(std::string(why).find("output held"), std::string::npos) << why;
  EXPECT_EQ(out.maxPerWrite, 0x7fffffffu);
}

TEST_F(OutBufferTest, DescriptorHelpers) {
  auto start = std::chrono::steady_clock::now();
  // With nothing sent, the wait returns 0 after the time-out.
  EXPECT_EQ(fdWaitReadable(pair[1], 60), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));

  smallSendBuffer();
  std::string big = pattern(500000, 9);
  std::string got;
  std::thread reader([&] { got = slowRead(pair[1], big.size()); });
  // nullptr means all 500000 bytes went through the non-blocking socket.
  EXPECT_EQ(fdWriteAll(pair[0], big.data(), big.size()), nullptr);
  reader.join();
  EXPECT_TRUE(got == big);
  close(pair[1]);
  pair[1] = -1;
  const char* why = fdWriteAll(pair[0], "abc", 3);
  ASSERT_NE(why, nullptr);
  // The error names the byte count, the descriptor and errnoText(EPIPE).
  EXPECT_EQ(std::string(why), "Can't write 3 bytes to fd " + std::to_string(pair[0]) + ": " + errnoText(EPIPE));
}

}  // namespace
}  // namespace palvon
