#pragma once

#include <QString>
#include <QStringList>

namespace SecretRedaction {

// The text with each of `values` (whatever its length) replaced by
// "[redacted]", found as `redacted` finds a remembered secret (in any letter
// case, one that reads as a short word only as written, wrapped or with
// unseen characters inside; one that reads as nothing once shown, as
// given), and nothing else changed: for a caller that knows the one value
// it sent.
QString withoutValues(const QString& text, const QStringList& values);

} // namespace SecretRedaction
