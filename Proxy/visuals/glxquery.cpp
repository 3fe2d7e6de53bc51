// Asking a real server's GLX: the GLX attributes of its visuals, and the GL
// capabilities of a head through a short-lived indirect context.
#include <X11/Xproto.h>
#include <GL/gl.h>
#include <GL/glxproto.h>
#include <GL/glxtokens.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Proxy/servers/failsafe.h"
#include "Proxy/servers/raw.h"
#include "Proxy/visuals/visual.h"
#include "base/logging.h"
#include "gl/glcaps.h"
#include "xsupport/xtarget.h"

namespace palvon {

namespace {

// What the proxy tells a server's GLX it can render with.
constexpr char kProxyGLExtensions[] =
    "GL_ARB_depth_texture GL_ARB_draw_buffers GL_ARB_fragment_program GL_ARB_fragment_program_shadow "
    "GL_ARB_imaging GL_ARB_map_buffer_range GL_ARB_multisample GL_ARB_multitexture GL_ARB_occlusion_query "
    "GL_ARB_point_parameters GL_ARB_point_sprite GL_ARB_shader_objects GL_ARB_shading_language_100 "
    "GL_ARB_shadow GL_ARB_texture_border_clamp GL_ARB_texture_compression GL_ARB_texture_cube_map "
    "GL_ARB_texture_env_add GL_ARB_texture_env_combine GL_ARB_texture_env_dot3 GL_ARB_texture_mirrored_repeat "
    "GL_ARB_texture_non_power_of_two GL_ARB_vertex_buffer_object GL_ARB_vertex_program GL_ARB_vertex_shader "
    "GL_ARB_window_pos GL_EXT_texture_env_add GL_EXT_abgr GL_EXT_bgra GL_EXT_blend_color "
    "GL_EXT_blend_func_separate GL_EXT_blend_minmax GL_EXT_blend_subtract GL_EXT_draw_range_elements "
    "GL_EXT_fog_coord GL_EXT_framebuffer_object GL_EXT_multi_draw_arrays GL_EXT_packed_pixels "
    "GL_EXT_rescale_normal GL_EXT_secondary_color GL_EXT_separate_specular_color GL_EXT_shadow_funcs "
    "GL_EXT_stencil_wrap GL_EXT_texture3D GL_EXT_texture_compression_s3tc GL_EXT_texture_edge_clamp "
    "GL_EXT_texture_env_combine GL_EXT_texture_env_dot3 GL_EXT_texture_lod_bias GL_EXT_texture_mirror_clamp "
    "GL_EXT_texture_object GL_EXT_vertex_array GL_NV_blend_square GL_NV_texgen_reflection "
    "GL_SGIS_generate_mipmap GL_SGIS_texture_lod";

constexpr GLenum kMaxDrawBuffers = 0x8824;
constexpr GLenum kMaxColorAttachments = 0x8CDF;
constexpr GLenum kShadingLanguageVersion = 0x8B8C;
constexpr GLenum kMaxTextureUnits = 0x84E2;

// One GLX request with 32-bit fields after its 4-byte header, and its reply.
bool glxCall(Display* display, u8 opcode, u8 minor, std::initializer_list<u32> fields, RawReply* reply) {
  // Room for the 4-byte header and at most eight fields; the opcode and minor fill the first two
  // header bytes, and each field is stored from byte 4 on.
  u8 request[4 + 4 * 8] = {opcode, minor};
  u32 offset = 4;
  for (u32 field : fields) rawPut32(request, offset, field), offset += 4;
  // With a reply wanted, the whole buffer goes through rawAsk; otherwise the request is only
  // queued, with no reply to wait for.
  if (reply) return rawAsk(display, request, offset, reply);
  if (!rawBegin(display)) return false;
  u8* out = rawRequest(display, opcode, minor, offset);
  if (!out) return false;
  // rawRequest has already written the header, so only the fields after it are copied.
  memcpy(out + 4, request + 4, offset - 4);
  return true;
}

// The GLX version code (major x 64 + minor); 0 without a reply.
u16 queryGLXVersion(Display* display, u8 opcode) {
  RawReply reply;
  // The fields send 1 and 4 as the client's own GLX version.
  if (!glxCall(display, opcode, X_GLXQueryVersion, {1, 4}, &reply)) return 0;
  // Major and minor come from reply words 8 and 12; GLX 1.4 gives 1 * 64 + 4 = 68, and any code
  // above 0xffff is clamped to 0xffff.
  u32 code = reply.word(8) * 64 + reply.word(12);
  rawReplyFree(&reply);
  return static_cast<u16>(code > 0xffff ? 0xffff : code);
}

// Copies a string reply's bytes (at most size - 1 and the reply's length).
void copyString(const RawReply& reply, u32 length, char* out, size_t size) {
  // Takes the smaller of the claimed length and the bytes received, then leaves room for the NUL;
  // length 40 with a 36-byte reply and size 16 copies 15 bytes. size must be at least 1.
  size_t n = length < reply.size ? length : reply.size;
  if (n >= size) n = size - 1;
  if (n) memcpy(out, reply.data, n);
  out[n] = 0;
}

bool glxString(Display* display, u8 opcode, u8 minor, std::initializer_list<u32> fields, char* out, size_t size) {
  RawReply reply;
  if (!glxCall(display, opcode, minor, fields, &reply)) return false;
  // The string's length is taken from reply word 12, and its bytes from the reply data.
  copyString(reply, reply.word(12), out, size);
  rawReplyFree(&reply);
  return true;
}

void announceClient(Display* display, u8 opcode) {
  // Counting the NUL makes the server receive a terminated string.
  u32 length = sizeof(kProxyGLExtensions);  // with its NUL
  // 16 bytes of header and fields, then the string padded to a multiple of 4; a length of 5 gives
  // 16 + 8 = 24 bytes.
  u32 bytes = 16 + ((length + 3) & ~3u);
  if (!rawBegin(display)) return;
  u8* request = rawRequest(display, opcode, X_GLXClientInfo, bytes);
  if (!request) return;
  // The three fields are the client version 1.4 and the string length; the request is only queued
  // and gets no reply.
  rawPut32(request, 4, 1);
  rawPut32(request, 8, 4);
  rawPut32(request, 12, length);
  memcpy(request + 16, kProxyGLExtensions, length);
}

// The GL state queries made through a current context.
struct GLSession {
  Display* display;
  u8 opcode;
  // The context tag returned by MakeCurrent, which every query carries.
  u32 tag;

  bool string(GLenum name, char* out, size_t size) {
    return glxString(display, opcode, X_GLsop_GetString, {tag, name}, out, size);
  }
  // The first one or two values of GetIntegerv.
  bool integers(GLenum name, u32* values, u32 count) {
    RawReply reply;
    if (!glxCall(display, opcode, X_GLsop_GetIntegerv, {tag, name}, &reply)) return false;
    // Reply word 12 holds how many values the server returned.
    u32 size = reply.word(12);
    for (u32 i = 0; i < count; i++) {
      // A value the reply does not cover is left untouched, so callers preload values with their
      // defaults.
      if (size == 1 && i == 0) {
        values[0] = reply.word(16);  // a single value travels in the header
      } else if (i < size && (i + 1) * 4 <= reply.size) {
        memcpy(&values[i], reply.data + 4 * i, 4);
      }
    }
    rawReplyFree(&reply);
    return true;
  }
};

bool queryCapabilities(GLSession& gl, GLCapabilities* caps) {
  // The current values are preloaded so that a reply without them leaves the earlier values in
  // caps.
  u32 viewport[2] = {caps->maxViewportWidth, caps->maxViewportHeight};
  u32 texture = caps->maxTextureWidth;
  if (!gl.string(GL_VERSION, caps->glVersion, sizeof(caps->glVersion)) ||
      !gl.string(GL_EXTENSIONS, caps->glExtensions, sizeof(caps->glExtensions)) ||
      !gl.integers(GL_MAX_VIEWPORT_DIMS, viewport, 2) || !gl.integers(GL_MAX_CLIP_PLANES, &caps->clipPlanes, 1) ||
      !gl.integers(GL_MAX_LIGHTS, &caps->lights, 1) || !gl.integers(GL_MAX_TEXTURE_SIZE, &texture, 1))
    return false;
  caps->maxViewportWidth = viewport[0];
  caps->maxViewportHeight = viewport[1];
  caps->maxTextureWidth = caps->maxTextureHeight = texture;
  u32 units = 0;
  // A count of 128 or more is ignored and caps keeps its earlier value; a failed query is not an
  // error here.
  if (gl.integers(kMaxTextureUnits, &units, 1) && units < 128) caps->textureUnits = units;
  if (!gl.string(GL_VENDOR, caps->glVendor, sizeof(caps->glVendor)) ||
      !gl.string(GL_RENDERER, caps->glRenderer, sizeof(caps->glRenderer)))
    return false;
  // atof reads the leading number of the version string, so "2.1 vendor text" passes as 2.1; a
  // failure of these three queries is reported but does not fail the call.
  if (atof(caps->glVersion) >= 2.0) {
    if (!gl.integers(kMaxDrawBuffers, &caps->drawBuffers, 1)) PALVON_UNE();
    if (!gl.integers(kMaxColorAttachments, &caps->colorAttachments, 1)) PALVON_UNE();
    if (!gl.string(kShadingLanguageVersion, caps->shadingLanguageVersion, sizeof(caps->shadingLanguageVersion)))
      PALVON_UNE();
  }
  return true;
}

// Steps 6 to 8: a context on a 1x1 window of the GL visual, the queries,
// and everything made for them destroyed again.
bool queryThroughContext(Display* display, u8 opcode, int screen, const VisualRecord* visual, GLCapabilities* caps) {
  // The trap is kept for the whole sequence, including the final sync, so errors from the requests
  // below are caught by it.
  Window root = RootWindow(display, screen);
  XErrorTrap trap(display);
  // The context ID is allocated on the client side, since CreateContext names the new context
  // itself and gets no reply.
  XID context = XAllocID(display);
  Colormap colormap = XfsCreateColormap(display, root, staticVisualWithId(visual->visualId), AllocNone);
  XSetWindowAttributes attributes{};
  attributes.colormap = colormap;
  // override_redirect keeps window managers from acting on the 1x1 window.
  attributes.override_redirect = True;
  Window window = XfsCreateWindow(display, root, 0, 0, 1, 1, 0, visual->depth, InputOutput,
                                  staticVisualWithId(visual->visualId),
                                  CWBackPixel | CWBorderPixel | CWColormap | CWOverrideRedirect, &attributes);
  // The context is asked for only when both the colormap and the window were made; the two last
  // fields give no share list and an indirect context.
  bool ok = colormap && window &&
            glxCall(display, opcode, X_GLXCreateContext,
                    {static_cast<u32>(context), visual->visualId, static_cast<u32>(screen), 0, 0}, nullptr);
  RawReply reply;
  ok = ok && glxCall(display, opcode, X_GLXMakeCurrent, {static_cast<u32>(window), static_cast<u32>(context), 0},
                     &reply);
  if (ok) {
    // Reply word 8 is the context tag that later queries and the release use.
    GLSession gl{display, opcode, reply.word(8)};
    rawReplyFree(&reply);
    ok = queryCapabilities(gl, caps);
    // The release runs even after a failed query, and its result is combined with the query result
    // instead of replacing it.
    ok = glxCall(display, opcode, X_GLXMakeCurrent, {0, 0, gl.tag}, &reply) && ok;
    rawReplyFree(&reply);
  }
  // Destroying the context and freeing what was made run whatever happened above.
  glxCall(display, opcode, X_GLXDestroyContext, {static_cast<u32>(context)}, nullptr);
  if (window) XfsDestroyWindow(display, window);
  if (colormap) XfsFreeColormap(display, colormap);
  // The sync waits until the server has handled every request, so any errors arrive while the trap
  // is still in place.
  XfsSync(display, False);
  return ok && !isDisplayOffline(display);
}

}  // namespace

bool queryGLXVisualConfigs(Display* display, int screen, VisualRecord* records, i32 count) {
  u8 opcode = rawExtensionOpcode(display, "GLX");
  if (!opcode) return false;
  u16 version = queryGLXVersion(display, opcode);
  if (!version) return false;
  RawReply reply;
  // The two header words passed along are the reply's counts, which applyGLXVisualConfigs reads
  // together with the reply words.
  if (glxCall(display, opcode, X_GLXGetVisualConfigs, {static_cast<u32>(screen)}, &reply)) {
    applyGLXVisualConfigs(records, count, version, reinterpret_cast<const u32*>(reply.data), reply.size / 4,
                          reply.word(8), reply.word(12));
    rawReplyFree(&reply);
  }
  // Frame-buffer configurations exist from GLX 1.3 on.
  if (version > 66 && glxCall(display, opcode, X_GLXGetFBConfigs, {static_cast<u32>(screen)}, &reply)) {
    applyGLXFbConfigs(records, count, reinterpret_cast<const u32*>(reply.data), reply.size / 4, reply.word(8),
                      reply.word(12));
    rawReplyFree(&reply);
  }
  return true;
}

bool queryHeadGLX(Display* display, int screen, GLCapabilities* caps) {
  u8 opcode = rawExtensionOpcode(display, "GLX");
  if (!opcode) return false;
  u16 version = queryGLXVersion(display, opcode);
  if (!version) return false;
  // caps is reset before anything is stored, so a GLX 1.0 server leaves only the version set.
  glCapsInit(caps);
  caps->glxVersion = version;
  if (version < 65) return true;  // GLX 1.0: nothing more to ask
  announceClient(display, opcode);
  // The extension string of the server query is used when it arrives and is not empty; otherwise
  // the older extensions-string request fills it.
  if (!glxString(display, opcode, X_GLXQueryServerString, {static_cast<u32>(screen), GLX_EXTENSIONS},
                 caps->glxExtensions, sizeof(caps->glxExtensions)) ||
      !caps->glxExtensions[0])
    glxString(display, opcode, X_GLXQueryExtensionsString, {static_cast<u32>(screen)}, caps->glxExtensions,
              sizeof(caps->glxExtensions));
  VisualRecord* visuals = nullptr;
  i32 count = 0;
  if (const char* error = getHeadVisuals(display, screen, &visuals, &count)) {
    logProblem(error, __FILE__, __LINE__);
    // Without a visual list only the context queries are skipped; what was learned so far still
    // counts as success.
    return true;
  }
  const VisualRecord* glVisual = nullptr;
  for (i32 i = 0; i < count; i++) {
    // The last visual with a GLX version is the one used.
    if (visuals[i].glxVersion) glVisual = &visuals[i];
  }
  // Without any GL visual the call succeeds without making a context.
  bool ok = !glVisual || queryThroughContext(display, opcode, screen, glVisual, caps);
  freeHeadVisuals(visuals, count);
  if (ok) glCapsSetTextureLevels(caps);
  return ok;
}

}  // namespace palvon
