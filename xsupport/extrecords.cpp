// The libraries find their records through libXext's XextFindDisplay and
// make them through XextAddDisplay; both are wrapped here, as is the X
// library's _XReply for the Generic Event layer's version question (the
// program's definitions come first for every library), and pass on to
// the libraries' own.
#include "xsupport/extrecords.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include <X11/Xlibint.h>
// The header declares libXext's functions without C linkage.
extern "C" {
#include <X11/extensions/extutil.h>
}
#undef min
#undef max

#include "base/strings.h"

namespace palvon {

namespace {

struct Followed {
  Display* display;
  XExtensionInfo* list;     // of the record found last on it
  XExtDisplayInfo* record;
  XPointer data;            // what the record held then
  XExtensionInfo* halfList;  // the record a given-up call left half made
  XExtDisplayInfo* halfRecord;
};

// The close hook each library gave with its list.
struct ListHook {
  XExtensionInfo* list;
  LibraryCloseHook hook;
};

// The Generic Event layer's version question about to be asked: its
// connection and sequence number (asked on the thread that made the record).
struct GenericEventAsk {
  Display* display;
  unsigned long sequence;
};
thread_local GenericEventAsk genericEventAsk;

constexpr const char* kGenericEventName = "Generic Event Extension";

std::mutex mutex;
Followed followed[64];
u32 followedCount = 0;
ListHook listHooks[64];
u32 listHookCount = 0;

Followed* findFollowed(const Display* display) {
  for (u32 i = 0; i < followedCount; i++)
    if (followed[i].display == display) return &followed[i];
  return nullptr;
}

void noteFound(XExtensionInfo* list, Display* display, XExtDisplayInfo* record) {
  if (!record) return;
  std::lock_guard<std::mutex> held(mutex);
  if (Followed* f = findFollowed(display)) f->list = list, f->record = record, f->data = record->data;
}

void noteHook(XExtensionInfo* list, LibraryCloseHook hook) {
  std::lock_guard<std::mutex> held(mutex);
  for (u32 i = 0; i < listHookCount; i++) {
    if (listHooks[i].list != list) continue;
    listHooks[i].hook = hook;
    return;
  }
  if (listHookCount < sizeof listHooks / sizeof listHooks[0]) listHooks[listHookCount++] = {list, hook};
}

LibraryCloseHook hookOf(const XExtensionInfo* list) {
  for (u32 i = 0; i < listHookCount; i++)
    if (listHooks[i].list == list) return listHooks[i].hook;
  return nullptr;
}

template <class Function>
Function libraryDefinition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void xextFollowDisplay(Display* display) {
  std::lock_guard<std::mutex> held(mutex);
  // An entry left at this address by a connection closed elsewhere is stale.
  Followed* f = findFollowed(display);
  if (!f && followedCount < sizeof followed / sizeof followed[0]) f = &followed[followedCount++];
  if (f) *f = {display, nullptr, nullptr, nullptr, nullptr, nullptr};
}

void xextNoteCallGivenUp(Display* display) {
  std::lock_guard<std::mutex> held(mutex);
  Followed* f = findFollowed(display);
  // Records of a followed connection leave their lists only at its close.
  if (f && f->record && f->record->data != f->data) f->halfList = f->list, f->halfRecord = f->record;
}

LibraryCloseHook xextTakeOutHalfMadeRecord(Display* display) {
  std::lock_guard<std::mutex> held(mutex);
  if (genericEventAsk.display == display) genericEventAsk = {};
  Followed* f = findFollowed(display);
  if (!f) return nullptr;
  LibraryCloseHook hook = nullptr;
  if (f->halfRecord) {
    XextRemoveDisplay(f->halfList, display);
    hook = hookOf(f->halfList);
  }
  *f = followed[--followedCount];
  return hook;
}

}  // namespace palvon

extern "C" XExtDisplayInfo* XextFindDisplay(XExtensionInfo* list, Display* display) {
  using Find = XExtDisplayInfo* (*)(XExtensionInfo*, Display*);
  static const Find find = palvon::libraryDefinition<Find>("XextFindDisplay");
  XExtDisplayInfo* record = find(list, display);
  palvon::noteFound(list, display, record);
  return record;
}

extern "C" XExtDisplayInfo* XextAddDisplay(XExtensionInfo* list, Display* display, _Xconst char* name,
                                           XExtensionHooks* hooks, int events, XPointer data) {
  using Add = XExtDisplayInfo* (*)(XExtensionInfo*, Display*, _Xconst char*, XExtensionHooks*, int, XPointer);
  static const Add add = palvon::libraryDefinition<Add>("XextAddDisplay");
  if (hooks) palvon::noteHook(list, hooks->close_display);
  XExtDisplayInfo* record = add(list, display, name, hooks, events, data);
  palvon::noteFound(list, display, record);
  // A fresh record of the Generic Event layer on a server that has it:
  // its version question is the connection's next request.
  if (record && record->codes && !record->data && name && std::strcmp(name, palvon::kGenericEventName) == 0)
    palvon::genericEventAsk = {display, X_DPY_GET_REQUEST(display) + 1};
  return record;
}

extern "C" Status _XReply(Display* display, xReply* reply, int extra, Bool discard) {
  using Reply = Status (*)(Display*, xReply*, int, Bool);
  static const Reply next = palvon::libraryDefinition<Reply>("_XReply");
  Status status = next(display, reply, extra, discard);
  palvon::GenericEventAsk& ask = palvon::genericEventAsk;
  if (ask.display != display) return status;
  bool answered = X_DPY_GET_REQUEST(display) == ask.sequence;
  ask = {};
  if (!answered || status) return status;
  // An error came in the reply's place (the library copied it there).
  std::memset(reply, 0, sizeof(xGenericReply));
  reply->generic.type = X_Reply;
  reply->generic.sequenceNumber = static_cast<CARD16>(X_DPY_GET_REQUEST(display));
  const CARD16 version[2] = {1, 0};
  std::memcpy(reinterpret_cast<char*>(reply) + 8, version, sizeof version);
  return 1;
}
