#pragma once

#include <QString>

// The one place that decides where Tovimble keeps its files.
// Returns the absolute folder "<GenericDataLocation>/Tovimble/<subpath>"
// (normally ~/.local/share/Tovimble/…) and creates it with any missing
// parents. The folders from "Tovimble" down are its owner's alone (0700);
// one an older build made wider is narrowed here. Never throws; when the folder cannot be created the path is
// returned all the same and the caller's own reads and writes report it.
// Current data lives below "v2"; crash logs in "crash_logs" beside it.
QString appSupportDirectory(const QString& subpath);

// "<GenericDataLocation>/Tovimble" without creating anything.
QString appSupportRoot();

// Narrows an existing file or folder to its owner's permission bits, for
// one an older build left readable to others. Does nothing when there is
// none.
void restrictToOwner(const QString& path);
