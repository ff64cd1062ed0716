#pragma once

#include "vm/desktop/VMFileNode.h"

#include <QList>
#include <QString>

// The guest script that lists the folder given as "$1" for
// parseDirectoryListing: one entry per seven NUL-terminated fields (type,
// mode, owner, size, date, time, name), so no name, whatever it holds,
// can forge an entry. A symlinked folder given as "$1" is followed.
QString directoryListingScript();

// Parses directoryListingScript's output for the folder `folder`. A link
// keeps its own name and is no folder; devices carry no size; the date is
// the guest's UTC time to the minute. An incomplete last entry is dropped.
// The result is sorted: folders first, then by name, case-insensitively,
// stable.
QList<VMFileNode> parseDirectoryListing(const QString& output, const QString& folder);

void sortListing(QList<VMFileNode>& nodes);
