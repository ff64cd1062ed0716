#pragma once

#include <QString>

// What may be written into the user memories file from a conversation:
// one line, bounded, with credentials taken out. A fact or an event line
// comes from whatever the user (or a stranger on a chat platform) typed,
// and the file is read into every prompt and kept in the clear.
namespace MemoryTextSanitizer {

inline constexpr qsizetype kEntryLimit = 300;  // characters

// The text on one line (line breaks and tabs as spaces, runs of spaces
// folded), credential-shaped words and the values after "password",
// "token", "secret" or "api key" replaced by "[redacted]" both in its
// lines and in that one line, cut to kEntryLimit characters with "…".
// Empty when nothing readable is left.
QString sanitizedEntry(const QString& text);

// Whether the text holds something credential-shaped.
bool containsCredential(const QString& text);

} // namespace MemoryTextSanitizer
