#include "core/RedactedPreview.h"

#include "core/SecretRedaction.h"
#include "core/Text.h"

#include <utility>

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

// How far past a head's end a long text is redacted.
constexpr qsizetype kReadPastCut = 64 * 1024;

// The text redacted as far as a head of it needs, and the head's end
// (`headEnd` of that redacted text). A long text is redacted only up to
// `rawEnd` and twice kReadPastCut past it, when the last kReadPastCut of
// that came out whole (no marker: nothing there was a secret, nor a word
// the window's end cut) and the head ends before them: no secret reaches
// across that much text, so the head is what the whole text's redaction
// gives. Otherwise the whole text is redacted.
template <typename HeadEnd>
std::pair<QString, qsizetype> redactedForHead(const QString& text, qsizetype rawEnd, HeadEnd headEnd)
{
    if (rawEnd < text.size() - 2 * kReadPastCut) {
        QString window = SecretRedaction::redacted(text.left(rawEnd + 2 * kReadPastCut));
        const qsizetype end = headEnd(window);
        const qsizetype wholeFrom = window.size() - kReadPastCut;
        if (end <= wholeFrom && !QStringView(window).mid(wholeFrom).contains(kMarker))
            return {std::move(window), end};
    }
    QString redacted = SecretRedaction::redacted(text);
    const qsizetype end = headEnd(redacted);
    return {std::move(redacted), end};
}

qsizetype leftEnd(const QString& redacted, qsizetype length)
{
    if (length >= redacted.size())
        return redacted.size();
    qsizetype end = qMax<qsizetype>(0, length);
    if (end > 0 && redacted.at(end - 1).isHighSurrogate())
        --end;
    return headEndOutsideMarker(redacted, end);
}

qsizetype prefixEnd(const QString& redacted, qsizetype count)
{
    const qsizetype end = prefixCharacters(redacted, count).size();
    return end >= redacted.size() ? redacted.size() : headEndOutsideMarker(redacted, end);
}

} // namespace

namespace RedactedPreview {

QString leftOfRedacted(const QString& redacted, qsizetype length)
{
    return redacted.left(leftEnd(redacted, length));
}

QString prefixOfRedacted(const QString& redacted, qsizetype count)
{
    return redacted.left(prefixEnd(redacted, count));
}

QString left(const QString& text, qsizetype length)
{
    const auto [redacted, end] =
        redactedForHead(text, qMax<qsizetype>(0, length), [length](const QString& r) { return leftEnd(r, length); });
    return redacted.left(end);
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
    const auto [redacted, end] = redactedForHead(text, prefixCharacters(text, count).size(),
                                                 [count](const QString& r) { return prefixEnd(r, count); });
    return redacted.left(end);
}

QString suffix(const QString& text, qsizetype count)
{
    const QString redacted = SecretRedaction::redacted(text);
    const qsizetype start = redacted.size() - suffixCharacters(redacted, count).size();
    return start <= 0 ? redacted : redacted.mid(tailStartOutsideMarker(redacted, start));
}

QString elided(const QString& text, qsizetype count, QStringView ellipsis)
{
    const auto [redacted, end] = redactedForHead(text, prefixCharacters(text, count).size(),
                                                 [count](const QString& r) { return prefixEnd(r, count); });
    return end < redacted.size() ? redacted.left(end) + ellipsis.toString() : redacted;
}

QString leftElided(const QString& text, qsizetype length, QStringView ellipsis)
{
    const auto [redacted, end] =
        redactedForHead(text, qMax<qsizetype>(0, length), [length](const QString& r) { return leftEnd(r, length); });
    return end < redacted.size() ? redacted.left(end) + ellipsis.toString() : redacted;
}

} // namespace RedactedPreview
