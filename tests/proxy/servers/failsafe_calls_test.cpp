// The proxy's code reaches its own connections to the servers only through
// the failsafe layer: a call of the X library, or of a function of the
// support libraries below the proxy that takes a Display, made directly
// from the proxy's code, is listed here as a failure until it goes through
// a wrapper (Proxy/servers/failsafe.h) or is named below as one that never
// touches the connection. A stopped server can then only be dropped: a wait
// outside every wrapper has no call to return from, and ends the proxy.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/system/tempdir.h"

namespace palvon::test {
namespace {

namespace fs = std::filesystem;

// Calls that never write to a server nor wait for one, with why.
const std::set<std::string> kLocalCalls = {
    // Memory, images and structures of the client side only.
    "XFree", "XFreeModifiermap", "XFreeFontPath", "XFreeFontInfo", "XFreeExtensionList", "XDestroyImage",
    "XCreateImage", "XNewModifiermap", "XGetPixel", "XPutPixel", "XAllocSizeHints", "XAllocWMHints", "XAllocClassHint",
    "XParseGeometry", "XTextWidth", "XTextWidth16", "XGetErrorText",
    // What the library learnt at the connection's set-up, or counts itself.
    "XVisualIDFromVisual", "XGetVisualInfo", "XListPixmapFormats", "XGContextFromGC", "XQLength",
    "XNextRequest", "XLastKnownRequestProcessed", "XMaxRequestSize", "XExtendedMaxRequestSize",
    "XDisplayMotionBufferSize", "XAllocID",
    // The process's handlers, installed by the layer itself.
    "XSetIOErrorHandler", "XSetIOErrorExitHandler",
    // A reply the layer's XfsReply has read whole, and a reply handler the
    // library runs inside such a read.
    "_XRead", "_XGetAsyncReply",
    // Opening a connection (bounded by its own time-out, before the layer
    // knows it) and closing one without any traffic.
    "xtargetOpenDisplay", "xtargetCloseDisplay",
    // The support libraries: names, the X error trap, formats and the
    // input-control library's own records.
    "xShortDisplayName", "xFullDisplayName", "xDisplayResourceMask", "xDisplayResourceBase",
    "xErrorTrapBegin", "xErrorTrapEnd", "xtargetFormatErrorPlain", "ximageFormatForDisplay",
    "ximageMatchesDisplay", "ximageSameFormat", "ximageDefaultFormat", "xfontTextInkBox", "xrcMinKeycode", "xrcMaxKeycode",
    "xrcCapabilities", "xrcForgetKeyState", "xrcForgetModifierMap", "xrcDeviceName", "xrcUndoScreenCrossing", "xScreenOfRoot",
};

// The layer itself, and the wrappers' own list.
bool isLayer(const fs::path& file) {
  std::string name = file.generic_string();
  return name.find("Proxy/servers/failsafe.") != std::string::npos;
}

// The text with comments, string and character literals blanked (lines
// kept, so that a finding names its line).
std::string codeOnly(const std::string& text) {
  std::string out = text;
  enum { kCode, kLine, kBlock, kString, kChar } state = kCode;
  for (size_t i = 0; i < out.size(); i++) {
    char c = out[i], next = i + 1 < out.size() ? out[i + 1] : '\0';
    switch (state) {
      case kCode:
        if (c == '/' && next == '/') state = kLine, out[i] = ' ';
        else if (c == '/' && next == '*') state = kBlock, out[i] = ' ', out[++i] = ' ';
        else if (c == '"') state = kString;
        else if (c == '\'') state = kChar;
        break;
      case kLine:
        if (c == '\n') state = kCode;
        else out[i] = ' ';
        break;
      case kBlock:
        if (c == '*' && next == '/') state = kCode, out[i] = ' ', out[++i] = ' ';
        else if (c != '\n') out[i] = ' ';
        break;
      case kString:
      case kChar:
        if (c == '\\') {
          out[i] = ' ';
          if (i + 1 < out.size() && out[i + 1] != '\n') out[++i] = ' ';
        } else if (c == (state == kString ? '"' : '\'')) {
          state = kCode;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
  }
  return out;
}

bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the parenthesis at `open` closes into a body: the name before it
// is defined there (a library call the layer answers itself), not called.
bool definition(const std::string& code, size_t open) {
  int depth = 0;
  size_t at = open;
  for (; at < code.size(); at++) {
    if (code[at] == '(') depth++;
    if (code[at] == ')' && --depth == 0) break;
  }
  for (at++; at < code.size() && std::isspace(static_cast<unsigned char>(code[at]));) at++;
  return at < code.size() && code[at] == '{';
}

// Every identifier directly followed by "(" (blanks between allowed),
// with its line; member calls ("a.f(", "a->f(") are left out.
struct Call {
  std::string name;
  size_t line;
};
std::vector<Call> callsIn(const std::string& code) {
  std::vector<Call> calls;
  size_t line = 1;
  for (size_t i = 0; i < code.size();) {
    if (code[i] == '\n') line++;
    if (!identifierChar(code[i]) || (i > 0 && identifierChar(code[i - 1]))) {
      i++;
      continue;
    }
    size_t end = i;
    while (end < code.size() && identifierChar(code[end])) end++;
    size_t after = end;
    while (after < code.size() && (code[after] == ' ' || code[after] == '\t')) after++;
    bool member = (i >= 1 && code[i - 1] == '.') || (i >= 2 && code[i - 2] == '-' && code[i - 1] == '>');
    if (after < code.size() && code[after] == '(' && !member && !std::isdigit(static_cast<unsigned char>(code[i])) &&
        !definition(code, after))
      calls.push_back({code.substr(i, end - i), line});
    i = end;
  }
  return calls;
}

// The functions the support libraries declare with a Display among their
// parameters: the ones that may talk to its server.
std::set<std::string> displayFunctionsOf(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() != ".h") continue;
    std::string code = codeOnly(readFile(entry.path().string()));
    for (const Call& call : callsIn(code)) {
      size_t at = code.find(call.name + "(");
      // The parameter list of each declaration of the name.
      for (; at != std::string::npos; at = code.find(call.name + "(", at + 1)) {
        if (at > 0 && identifierChar(code[at - 1])) continue;
        size_t close = code.find(')', at);
        std::string parameters = code.substr(at, close == std::string::npos ? 0 : close - at);
        if (parameters.find("Display*") != std::string::npos || parameters.find("Display *") != std::string::npos)
          names.insert(call.name);
      }
    }
  }
  return names;
}

// The X libraries' functions are named in mixed case (XGetImage, DPMSInfo),
// macros in capitals.
bool xLibraryName(const std::string& name) {
  bool mixed = false;
  for (char c : name) mixed |= std::islower(static_cast<unsigned char>(c)) != 0;
  if (!mixed) return false;
  auto prefixed = [&](const char* prefix) {
    size_t n = std::char_traits<char>::length(prefix);
    return name.size() > n && name.compare(0, n, prefix) == 0 && std::isupper(static_cast<unsigned char>(name[n]));
  };
  return prefixed("X") || prefixed("_X") || prefixed("DPMS") || name.compare(0, 4, "xcb_") == 0;
}

TEST(FailsafeCalls, TheProxyTalksToItsServersOnlyThroughTheLayer) {
  const fs::path top = PALVON_SOURCE_DIR;
  std::set<std::string> helpers = displayFunctionsOf(top / "xsupport");
  ASSERT_TRUE(helpers.count("xrcQueryKeymap") && helpers.count("getDepthGC")) << "the headers were not read";
  std::vector<std::string> found;
  for (const char* folder : {"Proxy", "Xext", "gl", "media"}) {
    for (const auto& entry : fs::recursive_directory_iterator(top / folder)) {
      const fs::path& file = entry.path();
      if ((file.extension() != ".cpp" && file.extension() != ".h") || isLayer(file)) continue;
      for (const Call& call : callsIn(codeOnly(readFile(file.string())))) {
        if (kLocalCalls.count(call.name) || (!xLibraryName(call.name) && !helpers.count(call.name))) continue;
        found.push_back(fs::relative(file, top).generic_string() + ":" + std::to_string(call.line) + " " +
                        call.name);
      }
    }
  }
  std::string list;
  for (const std::string& line : found) list += line + "\n";
  EXPECT_TRUE(found.empty()) << "calls on the proxy's own connections outside the failsafe layer:\n" << list;
}

}  // namespace
}  // namespace palvon::test
