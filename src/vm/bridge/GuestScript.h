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

} // namespace GuestScript
