#pragma once

#include <QString>

#include <optional>

// A text file people may edit by hand (the profile's soul and memories,
// the lessons files) as far as it reads. One bad byte must not make the
// whole file read as empty: that empty text, written back, would be all
// that is left of it.
struct HandEditedText {
    // "" for a missing or unreadable file; U+FFFD for each bad byte.
    QString text;
    // Why the file did not read whole, for the log and the person; nothing
    // for a file that read whole or is absent. A store leaves a file with a
    // problem as it is.
    std::optional<QString> problem;
};

HandEditedText readHandEditedText(const QString& path);
