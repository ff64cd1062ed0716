#pragma once

#include <QString>

// The guest writes the CodeAct folders, so a part of a path there may be a
// link it planted toward a host file. True when `path` is `root` or lies
// below it with no component (from `root` down) being a link, and exists.
bool isPlainPathBelow(const QString& root, const QString& path);
