#pragma once

#include <QString>

// The one place that decides where Tovimble keeps its files.
// Returns the absolute folder "<GenericDataLocation>/Tovimble/<subpath>"
// (normally ~/.local/share/Tovimble/…) and creates it with any missing
// parents. Never throws; when the folder cannot be created the path is
// returned all the same and the caller's own reads and writes report it.
// Current data lives below "v2"; crash logs in "crash_logs" beside it.
QString appSupportDirectory(const QString& subpath);

// "<GenericDataLocation>/Tovimble" without creating anything.
QString appSupportRoot();
