#pragma once

#include <QString>

// Small per-user view preferences (a font size, a pane's width), kept in
// "v2/user-defaults.json" of the data folder. A missing or unreadable file
// reads as no values. Main thread.
namespace UserDefaults {

// 0 when the key is absent or not a number.
int integer(const QString& key);
// Logs and keeps the old file when the write fails.
void setInteger(const QString& key, int value);

}  // namespace UserDefaults
