/*
 * Builds X extension requests directly in Xlib's output buffer and reads their replies under the
 * display lock, routing the calls that may block through the Xfs wrappers. A caller flushes with
 * rawBegin, takes a zeroed request from rawRequest and fills it, then reads with rawReply, which
 * allocates the data part that rawReplyFree releases. rawAsk chains these steps or copies a reply
 * already kept by askKeptReply. The flushing, request and reply steps return early once
 * isDisplayOffline reports the display gone.
 */
#include "Proxy/servers/raw.h"

#include <cstdlib>
#include <cstring>

#include "Proxy/servers/asks.h"
#include "Proxy/servers/failsafe.h"

// Request building needs Xlib's internals; their min/max macros would clash
// with the standard library.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace palvon {

// memcpy reads the field at any offset without alignment or aliasing trouble; offset must leave 4
// bytes inside the 32-byte header (offset 4 gives the reply length).
u32 RawReply::word(u32 offset) const {
  u32 value;
  memcpy(&value, header + offset, 4);
  return value;
}

u8 rawExtensionOpcode(Display* display, const char* name) {
  int major = 0, event = 0, error = 0;
  // A failed query yields 0, which callers take to mean the extension is absent.
  if (!XfsQueryExtension(display, name, &major, &event, &error)) return 0;
  return static_cast<u8>(major);
}

bool rawBegin(Display* display) {
  if (isDisplayOffline(display)) return false;
  XfsFlush(display);
  // The flush itself may find the server gone, so the state is checked again after it.
  return !isDisplayOffline(display);
}

u8* rawRequest(Display* display, u8 major, u8 minor, u32 bytes) {
  if (isDisplayOffline(display)) return nullptr;
  // A full output buffer makes this write to the server: through the
  // failsafe layer, so a server that stopped reading cannot hold the proxy.
  LockDisplay(display);
  auto* request = static_cast<u8*>(XfsGetRequest(display, major, bytes));
  UnlockDisplay(display);
  if (!request) return nullptr;
  // Bytes 0 to 3 already hold the major opcode and length set by XfsGetRequest, so only the body
  // is cleared; bytes must be at least 4.
  memset(request + 4, 0, bytes - 4);
  request[1] = minor;
  return request;
}

bool rawReply(Display* display, RawReply* reply) {
  memset(reply, 0, sizeof(*reply));
  if (isDisplayOffline(display)) return false;
  LockDisplay(display);
  // A discard argument of 0 leaves the data beyond the 32-byte header in Xlib's buffer for the
  // copy below.
  Status status = XfsReply(display, reinterpret_cast<xReply*>(reply->header), 0, xFalse);
  if (!status || isDisplayOffline(display)) {
    UnlockDisplay(display);
    return false;
  }
  // The header word at offset 4 counts 4-byte units; widening before multiplying keeps a large
  // count from wrapping, e.g. 3 gives 12 bytes.
  u64 size = static_cast<u64>(reply->word(4)) * 4;
  if (size) {
    reply->data = static_cast<u8*>(memAlloc(size));
    if (reply->data) {
      // The reply is already in memory: this copies, it does not read.
      _XRead(display, reinterpret_cast<char*>(reply->data), static_cast<long>(size));
      reply->size = size;
    } else {
      // Without memory the data is still consumed so that the next reply lines up, and the call
      // then reports failure.
      XfsEatData(display, static_cast<unsigned long>(size));
    }
  }
  UnlockDisplay(display);
  return reply->data || !size;
}

void rawReplyFree(RawReply* reply) {
  free(reply->data);
  reply->data = nullptr;
  reply->size = 0;
}

bool rawAsk(Display* display, const u8* request, u32 bytes, RawReply* reply) {
  memset(reply, 0, sizeof(*reply));
  const u8* kept = nullptr;
  u32 length = 0;
  if (askKeptReply(display, request, bytes, &kept, &length)) {
    // A kept reply shorter than the 32-byte header counts as a failure.
    if (!kept || length < 32) return false;
    memcpy(reply->header, kept, 32);
    // A kept reply of 40 bytes leaves 8 bytes of data.
    u64 size = length - 32;
    if (!size) return true;
    reply->data = static_cast<u8*>(memAlloc(size));
    if (!reply->data) return false;
    memcpy(reply->data, kept + 32, size);
    reply->size = size;
    return true;
  }
  if (!rawBegin(display)) return false;
  // The caller's first two bytes are the major and minor opcodes; rawRequest writes the length
  // itself, so only the body from byte 4 on is copied.
  u8* out = rawRequest(display, request[0], request[1], bytes);
  if (!out) return false;
  memcpy(out + 4, request + 4, bytes - 4);
  return rawReply(display, reply);
}

void rawFlush(Display* display) { XfsFlush(display); }

}  // namespace palvon
