/*
 * Keeps test rows in process-wide deques and points the live dispatch tables at them, on top of
 * the core rows. A request row covers all 256 minors of its major. An error row copies the core
 * row's name and value and changes only the handler.
 */
#include "support/inproc/testrows.h"

#include <gtest/gtest.h>

#include <deque>

#include "Proxy/proxystate.h"

namespace palvon::test {

namespace {

// Rows must not move once the tables point at them.
std::deque<RequestRow>& requestRows() {
  static std::deque<RequestRow> rows;
  return rows;
}
std::deque<ErrorRow>& errorRows() {
  static std::deque<ErrorRow> rows;
  return rows;
}

}  // namespace

void registerCoreRowsForTest() {
  const char* problem = initCoreDispatchTables();
  if (problem) ADD_FAILURE() << problem;
}

void setTestRequestRow(u8 major, RequestHandler handler, LayoutString layout, SizeRule size, ReplyHandler reply,
                       LayoutString replyLayout, Route route) {
  // The row is appended before its address is taken, and a deque never moves earlier rows on
  // push_back, so table entries set by previous calls stay valid.
  requestRows().push_back({major, "TestRequest", handler, reply, layout, replyLayout, size, route});
  for (u32 minor = 0; minor < 256; minor++)
    proxyState.dispatch.requests[requestKey(major, static_cast<u8>(minor))] = &requestRows().back();
}

void setTestErrorRow(u8 code, ErrorHandler handler) {
  const ErrorRow* core = errorRowOf(code);
  // core is used without a check, so the core rows must already hold this code, which means
  // registerCoreRowsForTest runs first.
  errorRows().push_back({code, core->name, handler, core->value});
  proxyState.dispatch.errors[code] = &errorRows().back();
}

}  // namespace palvon::test
