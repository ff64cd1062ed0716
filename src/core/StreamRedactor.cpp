#include "core/StreamRedactor.h"

#include "core/SecretRedaction.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

std::mutex& observerMutex()
{
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

std::shared_ptr<const std::function<void(qsizetype)>>& observer()
{
    static auto& held = *new std::shared_ptr<const std::function<void(qsizetype)>>;
    return held;
}

// What a secret may be written with inside it and still be found.
bool isInvisible(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x00AD || u == 0x180E || u == 0x200B || u == 0x200C || u == 0x200D || u == 0x2060 || u == 0xFEFF;
}

bool isSkipped(QChar c)
{
    return c.isSpace() || isInvisible(c);
}

// A line break, counting "\r\n" once.
bool breaksLine(QStringView text, qsizetype at)
{
    const QChar c = text.at(at);
    if (c == u'\r')
        return at + 1 >= text.size() || text.at(at + 1) != u'\n';
    return c == u'\n' || c == QChar(0x2028) || c == QChar(0x2029) || c == QChar(0x85);
}

// The units as the hold-back compares them, each with where it stands.
struct Compared {
    QString units;
    std::vector<qsizetype> from;
};

Compared compared(QStringView text, qsizetype offset = 0)
{
    Compared out;
    out.units.reserve(text.size());
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (isSkipped(text.at(at)))
            continue;
        out.units.append(text.at(at).toCaseFolded());
        out.from.push_back(offset + at);
    }
    return out;
}

// The length of the longest end of `text` that begins `key` and is not
// all of it (Knuth-Morris-Pratt).
qsizetype longestStartOf(const QString& key, const QString& text)
{
    const qsizetype n = key.size();
    std::vector<qsizetype> border(std::size_t(n), 0);
    for (qsizetype i = 1, k = 0; i < n; ++i) {
        while (k > 0 && key.at(i) != key.at(k))
            k = border[std::size_t(k - 1)];
        if (key.at(i) == key.at(k))
            ++k;
        border[std::size_t(i)] = k;
    }
    qsizetype matched = 0;
    for (const QChar c : text) {
        if (matched == n)
            matched = border[std::size_t(matched - 1)];
        while (matched > 0 && c != key.at(matched))
            matched = border[std::size_t(matched - 1)];
        if (c == key.at(matched))
            ++matched;
    }
    if (matched == n)
        matched = border[std::size_t(n - 1)];
    return matched;
}

// Pieces past this long may be cut at any line break, then at any blank,
// not only between paragraphs.
constexpr qsizetype kLongPiece = 8 * 1024;
constexpr qsizetype kLongestPiece = 32 * 1024;

} // namespace

void StreamRedactor::setReadObserver(std::function<void(qsizetype)> observed)
{
    std::lock_guard lock(observerMutex());
    observer() = observed ? std::make_shared<const std::function<void(qsizetype)>>(std::move(observed)) : nullptr;
}

QString StreamRedactor::redactedPiece(const QString& piece)
{
    std::shared_ptr<const std::function<void(qsizetype)>> observed;
    {
        std::lock_guard lock(observerMutex());
        observed = observer();
    }
    if (observed)
        (*observed)(piece.size());
    return SecretRedaction::redacted(piece);
}

qsizetype StreamRedactor::secretStartAt(QStringView text, const QStringList& secrets, qsizetype window)
{
    std::vector<QString> keys;
    qsizetype longest = 0;
    for (const QString& secret : secrets) {
        QString key = compared(secret).units;
        if (key.size() < 2)
            continue;
        longest = std::max(longest, key.size());
        keys.push_back(std::move(key));
    }
    if (keys.empty())
        return text.size();
    // Only an end shorter than the longest secret can begin one.
    const qsizetype lowest = std::max<qsizetype>(0, text.size() - window);
    qsizetype from = text.size();
    for (qsizetype units = 0; from > lowest && units < longest - 1;) {
        --from;
        if (!isSkipped(text.at(from)))
            ++units;
    }
    const Compared end = compared(text.sliced(from), from);
    qsizetype start = end.units.size();
    for (const QString& key : keys) {
        const qsizetype length = longestStartOf(key, end.units);
        if (length > 0)
            start = std::min(start, end.units.size() - length);
    }
    return start < end.units.size() ? end.from[std::size_t(start)] : text.size();
}

qsizetype StreamRedactor::rememberedSecretStartAt(QStringView text, qsizetype window)
{
    return secretStartAt(text, SecretRedaction::rememberedSecrets(), window);
}

void StreamRedactor::reset()
{
    m_raw.clear();
    m_wordStart = 0;
    m_decidedEnd = 0;
    m_decided.clear();
    m_nextTry = 0;
    m_shownEnd = -1;
    m_shown.clear();
}

void StreamRedactor::append(QStringView more)
{
    const qsizetype at = m_raw.size();
    m_raw.append(more);
    for (qsizetype i = m_raw.size(); i > at; --i) {
        if (m_raw.at(i - 1).isSpace()) {
            m_wordStart = i;
            break;
        }
    }
}

QString StreamRedactor::update(const QString& textSoFar, bool final)
{
    if (textSoFar.size() < m_raw.size() || QStringView(textSoFar).first(m_raw.size()) != QStringView(m_raw))
        reset();
    append(QStringView(textSoFar).sliced(m_raw.size()));
    if (final) {
        QString whole = m_decided + redactedPiece(m_raw.sliced(m_decidedEnd));
        reset();
        return whole;
    }
    tryToDecide();
    const qsizetype secretAt = m_decidedEnd + rememberedSecretStartAt(QStringView(m_raw).sliced(m_decidedEnd));
    qsizetype end = std::min(m_raw.size(), secretAt);
    if (end <= m_decidedEnd)
        return m_decided;
    // Past the window the undecided text is read again only once it has
    // doubled; what was shown of it meanwhile stays.
    const qsizetype length = end - m_decidedEnd;
    const bool fresh = m_shownEnd < 0 || length <= kWindow || length >= 2 * (m_shownEnd - m_decidedEnd);
    if (!fresh && m_shownEnd <= end)
        return m_decided + m_shown;
    QString shown = redactedPiece(m_raw.sliced(m_decidedEnd, length));
    // The word still being written shows once the redaction takes it to
    // its end (a key already whole), or while it is too short to give
    // away a secret's start.
    const bool wordHeld = m_raw.size() - m_wordStart >= kHeldWord;
    if (wordHeld && end > m_wordStart && !shown.endsWith(QLatin1String(SecretRedaction::kRedacted))) {
        end = m_wordStart;
        shown = end > m_decidedEnd ? redactedPiece(m_raw.sliced(m_decidedEnd, end - m_decidedEnd)) : QString();
    }
    m_shown = shown;
    m_shownEnd = end;
    return m_decided + m_shown;
}

// A piece of the undecided text is decided where no rule's match can
// reach across its end: the text read with and without the cut redacts
// the same, enough has come after it for a match that began before it to
// show, and no secret begun before it is still unfinished. A cut that
// fails is tried again only once the undecided text has doubled, so a
// match that never closes costs no more than its length.
void StreamRedactor::tryToDecide()
{
    const qsizetype undecided = m_wordStart - m_decidedEnd;
    if (undecided < kLeastPiece + kLookAhead || undecided < m_nextTry)
        return;
    m_nextTry = 2 * undecided;
    const qsizetype cut = cutBefore(m_wordStart - kLookAhead);
    if (cut < 0)
        return;
    if (m_decidedEnd + rememberedSecretStartAt(QStringView(m_raw).sliced(m_decidedEnd)) < cut)
        return;
    const QString before = redactedPiece(m_raw.sliced(m_decidedEnd, cut - m_decidedEnd));
    const QString after = redactedPiece(m_raw.sliced(cut, m_wordStart - cut));
    const QString whole = redactedPiece(m_raw.sliced(m_decidedEnd, undecided));
    if (QStringView(whole).first(std::min(whole.size(), before.size())) != before
        || QStringView(whole).sliced(std::min(whole.size(), before.size())) != after)
        return;
    m_decided += before;
    m_decidedEnd = cut;
    m_nextTry = 0;
    m_shownEnd = -1;
}

// The last place, after the least piece and before `limit`, where a run
// of blanks begins: one between paragraphs, else in a long piece one at a
// line break, else in a very long one any.
qsizetype StreamRedactor::cutBefore(qsizetype limit) const
{
    const qsizetype least = m_decidedEnd + kLeastPiece;
    const qsizetype length = limit - m_decidedEnd;
    qsizetype atLineBreak = -1;
    qsizetype atBlank = -1;
    for (qsizetype at = limit - 1; at >= least; --at) {
        if (!m_raw.at(at).isSpace())
            continue;
        qsizetype start = at;
        while (start > m_decidedEnd && m_raw.at(start - 1).isSpace())
            --start;
        qsizetype breaks = 0;
        for (qsizetype i = start; i <= at; ++i)
            breaks += breaksLine(m_raw, i) ? 1 : 0;
        if (start < least)
            break;
        if (breaks >= 2)
            return start;
        if (breaks == 1 && atLineBreak < 0)
            atLineBreak = start;
        if (atBlank < 0)
            atBlank = start;
        at = start;
    }
    if (atLineBreak >= 0 && length > kLongPiece)
        return atLineBreak;
    if (atBlank >= 0 && length > kLongestPiece)
        return atBlank;
    return -1;
}
