#pragma once

#include "vm/desktop/VMFileNode.h"

#include <QList>
#include <QString>

// Parses the output of GNU `ls -la --time-style=long-iso` (mode, links,
// owner, group, size, date, time, name) or of plain `ls -la` (month, day
// and time or year instead of date and time) for the folder `folder`.
// Skips "total", "." and ".."; a link keeps its own name; names keep their
// spaces; device entries ("1, 3" in place of a size) carry no size. Only
// the ISO form gives a date (the guest's clock is UTC). The result is
// sorted: folders first, then by name, case-insensitively, stable.
QList<VMFileNode> parseDirectoryListing(const QString& output, const QString& folder);

void sortListing(QList<VMFileNode>& nodes);
