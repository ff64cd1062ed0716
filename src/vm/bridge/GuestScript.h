#pragma once

#include <QString>

// The bridge's guest scripts are fixed text: every path, name or other
// value reaches them as "$1"... (LinuxVM::runCommand's arguments), never
// spliced into the script. They call tools by absolute path from the folder
// the image keeps them in, mounted read-only at boot, so a tool the agent
// put earlier in PATH (or over /usr/bin) is never what runs.
namespace GuestScript {

inline constexpr char kToolsDirectory[] = "/usr/lib/tovimble/bin";

// `body` behind a line setting $t to the tools folder.
QString withTools(const char* body);

// `script` behind the one free-name rule of the guest, a shell function:
// `claim DIR STEM EXT` creates the first free name of "DIR/STEMEXT",
// "DIR/STEM 1EXT", "DIR/STEM 2EXT"… as an empty file, exclusively
// (noclobber opens with O_EXCL), and prints it; status 2 when none of the
// first 9999 is free. Two stagings of one name at once never take the
// same file: the name is picked and created in one step.
QString withClaim(const QString& script);

// `script` behind the guest's two ways of copying a file, shell functions
// (they need $t, so behind withTools):
// `put SOURCE TARGET [CLAIMED]` puts a copy of SOURCE at TARGET whole or
// not at all: written and synced beside it as ".tovimble-write" and
// SOURCE's name, then renamed over it, keeping a regular file's mode (and
// its owner where the guest may). A kill before the rename leaves TARGET as it was; the
// temporary file goes at once on a time-out's TERM, and whatever a harder
// kill (the app's end) left in that folder goes with the next put there.
// CLAIMED, a file made for this copy alone (TARGET's claimed name), goes
// with the temporary file when the copy fails or is ended. A device, a
// FIFO or a file of the kernel's (under /proc or /sys), which takes no name
// beside it, is written into instead.
// `copyAtMost SOURCE COPY BYTES` copies at most BYTES + 1 bytes, so a file
// without end (a device, a FIFO, one still growing) fills nothing; one
// byte past BYTES tells the reader the source held more.
QString withFileCopies(const QString& script);

} // namespace GuestScript
