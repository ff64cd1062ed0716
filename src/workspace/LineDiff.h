#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// A unified diff of two texts by lines: the shortest edit script (Myers),
// hunks with `context` lines around each change, merged when their context
// meets, and standard headers ("@@ -l,s +l,s @@", a count of 0 starting at
// the line before). An absent text has no lines; a text whose last line has
// no line break marks it with "\ No newline at end of file".
namespace LineDiff {

// The lines of a text: split after each "\n", none for an empty text.
QStringList splitLines(const QString& text);

// "--- a/<name>", "+++ b/<name>" and the hunks, joined by "\n" without a
// final one; "(no changes)" when both sides have the same lines.
QString unified(const std::optional<QString>& before, const std::optional<QString>& after, const QString& fileName,
                int context = 3);

} // namespace LineDiff
