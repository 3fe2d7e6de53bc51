// Questions asked together on the proxy's own connection to a server.
//
// Opening a server, the proxy asks it about dozens of extensions and atom
// names, from its own code and through the X library and the extension
// libraries (which ask once per extension and connection). Asked one after
// another, each costs a round trip: over a far link, seconds. So right
// after the connection is made every extension name and atom name the
// proxy is known to ask about are asked at once, their answers taken as
// the X library reads them (an async handler of the library) within one
// round trip, and kept with the display: XQueryExtension and XInternAtom
// on that display (interposed for the whole process, the libraries' own
// calls included) answer from them and ask the server only what was not
// asked. Answers of an extension's codes and of atoms never change for a
// connection; a name the server did not know as an atom is not kept (a
// later client may make it).
//
// Main thread only; other threads' calls go to the server as they are.
#pragma once

#include <X11/Xlib.h>

#include "base/strings.h"

namespace palvon {

// Asks the display the known questions together (one round trip) and keeps
// the answers; with `state`, also the server's state a head's preparation
// reads (its keyboard and pointer mappings and controls, screen saver,
// font path, extension list, the pointer's place on the first root),
// each answer kept for its first reading (the pointer mapping, font path
// and pointer's place for every reading until the proxy changes them, the
// extension list for good) until forgetOpeningState, and then the
// extensions' questions below with the lock selection's owner and the
// first root's property list (a second round trip; those two kept for
// their first reading past forgetOpeningState, until the loop turns).
// False when the display broke meanwhile.
bool askOpeningQuestions(Display* display, bool state);
// The state's answers go; with `keepHeld` those that stand for every
// reading (the pointer mapping and the font path) stay, for a start-up
// that reads them again before it serves anyone.
void forgetOpeningState(Display* display, bool keepHeld);
// The lock selection's owner and the first root's property list, asked
// together unless the opening's answers still stand, each answering its
// first reading until the loop turns. False when the display broke.
bool askLockOwnerAndRootProperties(Display* display);
// The display's answers go (before it is closed).
void forgetOpeningAnswers(Display* display);

// A head's opening asks, in a second batch once the first named the
// extensions, the questions about them whose answers never change for a
// connection: the versions of GLX, RENDER, RANDR, DOUBLE-BUFFER and SHAPE,
// RENDER's formats, and per screen GLX's visual and frame-buffer
// configurations, DOUBLE-BUFFER's visuals and XVideo's adaptors. True when
// the display's opening asked exactly `request` (its bytes but for the
// length field): *reply is then the server's reply (header and data,
// valid until the display's answers go), null for an error. rawAsk
// (raw.h) answers from it.
bool askKeptReply(Display* display, const u8* request, u32 bytes, const u8** reply, u32* length);

// The ping (pingDisplay, display.h) the opening's second batch carried,
// whose PropertyNotify that batch's wait read: its window, when it was sent
// and the batch's round trip (CLOCK_MONOTONIC microseconds). Taken once;
// false when there is none.
bool askOpeningPing(Display* display, Window* window, u64* sentUs, u64* roundTripUs);

// Interns the names together (one round trip, none for those known from
// the opening); out[i] 0 where the display broke.
void askInternAtoms(Display* display, const char* const* names, u32 count, Atom* out);

// Requests of the proxy's own written on the display one after another,
// whose replies are taken as the X library reads them: begin, write each
// (rawRequest, raw.h) and note it (askNoteReply), then wait once for all.
// The replies stay until the batch ends. Batches may overlap (each takes
// only the replies it noted): a question whose answer is needed later is
// answered by the wait of a batch begun after it.
struct AskedReplies;
AskedReplies* askBegin(Display* display);
// The request just written has a reply to keep, under `slot` (its index
// among the noted ones, counted from 0).
u32 askNoteReply(AskedReplies* batch);
// Flushes and waits for the last reply (one round trip). False when the
// display broke.
bool askWait(AskedReplies* batch);
// A reply as the server sent it (header and data), null for an error or
// none; valid until askEnd.
const u8* askReply(const AskedReplies* batch, u32 slot, u32* length);
void askEnd(AskedReplies* batch);

}  // namespace palvon
