#include "core/RedactedPreview.h"

#include "core/SecretRedaction.h"
#include "core/Text.h"

namespace {

constexpr QStringView kMarker = QStringView(u"[redacted]");

// The end `end` of a head moved before a marker it would cut in two.
qsizetype headEndOutsideMarker(const QString& text, qsizetype end)
{
    for (qsizetype start = qMax<qsizetype>(0, end - kMarker.size() + 1); start < end; ++start) {
        if (start + kMarker.size() > end && QStringView(text).mid(start).startsWith(kMarker))
            return start;
    }
    return end;
}

// The start `start` of a tail moved past a marker it would cut in two.
qsizetype tailStartOutsideMarker(const QString& text, qsizetype start)
{
    for (qsizetype s = qMax<qsizetype>(0, start - kMarker.size() + 1); s < start; ++s) {
        if (QStringView(text).mid(s).startsWith(kMarker))
            return s + kMarker.size();
    }
    return start;
}

} // namespace

namespace RedactedPreview {

QString leftOfRedacted(const QString& redacted, qsizetype length)
{
    if (length >= redacted.size())
        return redacted;
    qsizetype end = qMax<qsizetype>(0, length);
    if (end > 0 && redacted.at(end - 1).isHighSurrogate())
        --end;
    return redacted.left(headEndOutsideMarker(redacted, end));
}

QString prefixOfRedacted(const QString& redacted, qsizetype count)
{
    const qsizetype end = prefixCharacters(redacted, count).size();
    return end >= redacted.size() ? redacted : redacted.left(headEndOutsideMarker(redacted, end));
}

QString left(const QString& text, qsizetype length)
{
    return leftOfRedacted(SecretRedaction::redacted(text), length);
}

QString right(const QString& text, qsizetype length)
{
    const QString redacted = SecretRedaction::redacted(text);
    if (length >= redacted.size())
        return redacted;
    qsizetype start = redacted.size() - qMax<qsizetype>(0, length);
    if (start < redacted.size() && redacted.at(start).isLowSurrogate())
        ++start;
    return redacted.mid(tailStartOutsideMarker(redacted, start));
}

QString prefix(const QString& text, qsizetype count)
{
    return prefixOfRedacted(SecretRedaction::redacted(text), count);
}

QString suffix(const QString& text, qsizetype count)
{
    const QString redacted = SecretRedaction::redacted(text);
    const qsizetype start = redacted.size() - suffixCharacters(redacted, count).size();
    return start <= 0 ? redacted : redacted.mid(tailStartOutsideMarker(redacted, start));
}

QString elided(const QString& text, qsizetype count, QStringView ellipsis)
{
    const QString redacted = SecretRedaction::redacted(text);
    const QString cut = prefixOfRedacted(redacted, count);
    return cut.size() < redacted.size() ? cut + ellipsis.toString() : cut;
}

QString leftElided(const QString& text, qsizetype length, QStringView ellipsis)
{
    const QString redacted = SecretRedaction::redacted(text);
    const QString cut = leftOfRedacted(redacted, length);
    return cut.size() < redacted.size() ? cut + ellipsis.toString() : cut;
}

} // namespace RedactedPreview
