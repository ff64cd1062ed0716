#include "core/StreamRedactor.h"

#include "core/SecretRedaction.h"
#include "core/ShownText.h"

#include <algorithm>
#include <optional>
#include <memory>
#include <mutex>
#include <unordered_map>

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

void tellRead(qsizetype length)
{
    std::shared_ptr<const std::function<void(qsizetype)>> observed;
    {
        std::lock_guard lock(observerMutex());
        observed = observer();
    }
    if (observed)
        (*observed)(length);
}

// A blank or a line break as the text shows (ShownText): where a word ends.
bool isBlank(QChar c)
{
    const ShownText::Reading reading = ShownText::readingOf(c.isSurrogate() ? char32_t(0xFFFD) : char32_t(c.unicode()));
    return reading == ShownText::Reading::blank || reading == ShownText::Reading::lineBreak;
}

// A line break, counting "\r\n" once.
bool breaksLine(QStringView text, qsizetype at)
{
    if (text.at(at) == u'\r' && at + 1 < text.size() && text.at(at + 1) == u'\n')
        return false;
    return !text.at(at).isSurrogate() && ShownText::readingOf(text.at(at).unicode()) == ShownText::Reading::lineBreak;
}

// The units as the hold-back compares them: the text as the known-secret
// search reads it shown, in one letter case, without what rendering drops
// and without blanks and breaks (a secret's blank may be written as either,
// a break inside a word as nothing), each unit with where its character
// stands.
struct Compared {
    QString units;
    std::vector<qsizetype> from;
};

Compared compared(QStringView text, qsizetype offset = 0)
{
    const ShownText::FoldedText folded(text);
    const QString& units = folded.text();
    Compared out;
    out.units.reserve(units.size());
    for (qsizetype at = 0; at < units.size();) {
        const auto [point, length] = ShownText::pointAt(units, at);
        if (ShownText::readingOf(point) == ShownText::Reading::content) {
            const qsizetype from = offset + folded.original(at, at + length).first;
            if (length == 1)
                out.units.append(QChar(char16_t(point)));
            else
                out.units.append(QStringView(units).sliced(at, length));
            out.from.insert(out.from.end(), std::size_t(length), from);
        }
        at += length;
    }
    return out;
}

// How many units of `text` before `end` the character that ends there takes.
qsizetype unitsBefore(QStringView text, qsizetype end)
{
    return end >= 2 && text.at(end - 1).isLowSurrogate() && text.at(end - 2).isHighSurrogate() ? 2 : 1;
}

// The secrets' starts as one automaton (Aho-Corasick), so a text is read
// once whatever the number of secrets: fed a text, it tells the length of
// the longest end of it that begins one of them and is not all of it.
class SecretStarts {
public:
    explicit SecretStarts(const std::vector<QString>& keys)
    {
        m_nodes.emplace_back();
        for (const QString& key : keys) {
            int node = 0;
            for (const QChar c : key) {
                int next = child(node, c.unicode());
                if (next < 0) {
                    next = int(m_nodes.size());
                    m_nodes[std::size_t(node)].next.emplace_back(c.unicode(), next);
                    m_nodes.emplace_back();
                    m_nodes.back().depth = m_nodes[std::size_t(node)].depth + 1;
                }
                node = next;
            }
        }
        // Breadth first, so a node's fallback is done before it.
        std::vector<int> queue{0};
        for (std::size_t at = 0; at < queue.size(); ++at) {
            const int node = queue[at];
            for (const auto& [c, next] : m_nodes[std::size_t(node)].next) {
                int fallback = m_nodes[std::size_t(node)].fallback;
                while (node != 0 && fallback != 0 && child(fallback, c) < 0)
                    fallback = m_nodes[std::size_t(fallback)].fallback;
                const int target = node == 0 ? -1 : child(fallback, c);
                Node& into = m_nodes[std::size_t(next)];
                into.fallback = target < 0 ? 0 : target;
                // A whole secret that none goes on from begins none.
                into.held = into.next.empty() ? m_nodes[std::size_t(into.fallback)].held : into.depth;
                queue.push_back(next);
            }
        }
    }

    qsizetype longestStartAtEnd(const QString& text) const
    {
        int node = 0;
        for (const QChar c : text) {
            int next = child(node, c.unicode());
            while (next < 0 && node != 0) {
                node = m_nodes[std::size_t(node)].fallback;
                next = child(node, c.unicode());
            }
            node = next < 0 ? 0 : next;
        }
        return m_nodes[std::size_t(node)].held;
    }

private:
    struct Node {
        std::vector<std::pair<char16_t, int>> next;
        int fallback = 0;  // the longest end of it that begins a secret too
        int depth = 0;
        int held = 0;      // the longest end of it that begins a secret, not all of one
    };

    int child(int node, char16_t c) const
    {
        for (const auto& [unit, next] : m_nodes[std::size_t(node)].next) {
            if (unit == c)
                return next;
        }
        return -1;
    }

    std::vector<Node> m_nodes;
};

// The secrets as the hold-back compares them, and the longest of them.
struct SecretKeys {
    std::vector<QString> keys;
    qsizetype longest = 0;
    std::shared_ptr<const SecretStarts> starts;
};

SecretKeys keysOf(const QStringList& secrets)
{
    SecretKeys out;
    for (const QString& secret : secrets) {
        QString key = compared(secret).units;
        if (key.size() < 2)
            continue;
        out.longest = std::max(out.longest, key.size());
        out.keys.push_back(std::move(key));
    }
    out.starts = std::make_shared<const SecretStarts>(out.keys);
    return out;
}

qsizetype startAt(QStringView whole, const SecretKeys& secrets, qsizetype window)
{
    if (secrets.keys.empty())
        return whole.size();
    // An escape still being written (a wrap may stand inside it) may yet
    // spell any character: it is read once it is whole.
    const qsizetype read = std::max<qsizetype>(0, whole.size() - window);
    const QStringView text = whole.first(read + ShownText::unfinishedEscapeAt(whole.sliced(read)));
    // Only an end shorter than the longest secret can begin one; written
    // with escapes, a character takes up to four of three units each.
    const qsizetype lowest = std::max<qsizetype>(0, text.size() - window);
    const qsizetype plain = secrets.longest - 1;
    const qsizetype escaped = 12 * plain;
    const bool escapes = text.sliced(std::max(lowest, text.size() - escaped)).contains(u'%');
    const qsizetype reach = escapes ? escaped : plain;
    qsizetype from = text.size();
    for (qsizetype units = 0; from > lowest && units < reach;) {
        const qsizetype length = std::min(unitsBefore(text, from), from - lowest);
        from -= length;
        if (ShownText::readingOf(ShownText::pointAt(text, from).first) == ShownText::Reading::content)
            units += length;
    }
    const QStringView tail = text.sliced(from);
    tellRead(whole.size() - from);
    qsizetype start = text.size();
    // The tail as shown, and as the search reads it with escapes decoded.
    const auto earliest = [&](const Compared& end, const std::vector<qsizetype>* decodedFrom) {
        const qsizetype length = secrets.starts->longestStartAtEnd(end.units);
        if (length <= 0)
            return;
        const qsizetype at = end.from[std::size_t(end.units.size() - length)];
        start = std::min(start, from + (decodedFrom ? (*decodedFrom)[std::size_t(at)] : at));
    };
    earliest(compared(tail), nullptr);
    for (const bool plusIsBlank : {true, false}) {
        if (const std::optional<ShownText::DecodedText> decoded = ShownText::percentDecoded(tail, plusIsBlank))
            earliest(compared(decoded->text), &decoded->from);
    }
    return start;
}

// Where, at or before `end`, `text` may be cut to show: no secret begun
// before the cut goes on after it. A cut before a secret's last letters
// (one that begins another, or the word still being written) would show
// the rest of it, so each cut is read again, as far back as the window
// reaches: starts of secrets one after another past that hold all of the
// text. A high surrogate at the end is half of a character still coming,
// perhaps one that rendering drops. `led` keeps, for each end read so
// far, a place the reading back from it leads to (itself where none
// begins before it), so the text behind an end is read once, not at every
// update that holds it back.
qsizetype showableEnd(QStringView text, qsizetype end, const SecretKeys& secrets, std::unordered_map<qsizetype, qsizetype>& led)
{
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    const qsizetype lowest = std::max<qsizetype>(0, end - StreamRedactor::kWindow);
    std::vector<qsizetype> passed;
    qsizetype at = end;
    for (;;) {
        auto known = led.find(at);
        if (known == led.end())
            known = led.emplace(at, startAt(text.first(at), secrets, StreamRedactor::kWindow)).first;
        const qsizetype start = known->second;
        if (start >= at)
            break;
        passed.push_back(at);
        at = start;
        if (at <= lowest)
            break;
    }
    // Each end passed leads where this reading ended, as a path is
    // shortened in a union-find.
    for (const qsizetype from : passed)
        led[from] = at;
    return at < end && at <= lowest ? 0 : at;
}

// Pieces past this long may be cut at any line break, then at any blank,
// not only between paragraphs.
constexpr qsizetype kLongPiece = 8 * 1024;
constexpr qsizetype kLongestPiece = 32 * 1024;

} // namespace

struct StreamRedactor::HoldBack {
    QStringList remembered;
    SecretKeys secrets;
    std::unordered_map<qsizetype, qsizetype> led;  // of showableEnd, from m_decidedEnd
};

StreamRedactor::StreamRedactor() : m_holdBack(std::make_unique<HoldBack>()) {}
StreamRedactor::~StreamRedactor() = default;

void StreamRedactor::setReadObserver(std::function<void(qsizetype)> observed)
{
    std::lock_guard lock(observerMutex());
    observer() = observed ? std::make_shared<const std::function<void(qsizetype)>>(std::move(observed)) : nullptr;
}

QString StreamRedactor::redactedPiece(const QString& piece)
{
    tellRead(piece.size());
    return SecretRedaction::redacted(piece);
}

qsizetype StreamRedactor::secretStartAt(QStringView text, const QStringList& secrets, qsizetype window)
{
    return startAt(text, keysOf(secrets), window);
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
    m_holdBack->led.clear();
}

qsizetype StreamRedactor::showableUpTo(qsizetype end)
{
    return m_decidedEnd + showableEnd(QStringView(m_raw).sliced(m_decidedEnd), end - m_decidedEnd, m_holdBack->secrets,
                                      m_holdBack->led);
}

void StreamRedactor::append(QStringView more)
{
    const qsizetype at = m_raw.size();
    m_raw.append(more);
    for (qsizetype i = m_raw.size(); i > at; --i) {
        if (isBlank(m_raw.at(i - 1))) {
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
    // What was read with other secrets is read again.
    const QStringList remembered = SecretRedaction::rememberedSecrets();
    if (!m_holdBack->secrets.starts || remembered != m_holdBack->remembered) {
        m_holdBack->remembered = remembered;
        m_holdBack->secrets = keysOf(remembered);
        m_holdBack->led.clear();
    }
    tryToDecide();
    qsizetype end = showableUpTo(m_raw.size());
    if (end <= m_decidedEnd)
        return m_decided;
    // Past the window the undecided text is read again only once it has
    // doubled since it was read, or since what was shown of it once the
    // word held back then has ended (while it goes on, a long word shows
    // little of what is read); what was shown meanwhile stays.
    const qsizetype length = end - m_decidedEnd;
    const bool fresh = m_shownEnd < 0 || length <= kWindow || length >= 2 * m_readLength
                       || (m_wordStart != m_readWordStart && length >= 2 * (m_shownEnd - m_decidedEnd));
    if (!fresh && m_shownEnd <= end)
        return m_decided + m_shown;
    QString shown = redactedPiece(m_raw.sliced(m_decidedEnd, length));
    // The word still being written shows once the redaction takes it to
    // its end (a key already whole), or while it is too short to give
    // away a secret's start.
    const bool wordHeld = m_raw.size() - m_wordStart >= kHeldWord;
    if (wordHeld && end > m_wordStart && !shown.endsWith(QLatin1String(SecretRedaction::kRedacted))) {
        // What stands before the word may begin a secret that goes on in it
        // (a key wrapped at a line's end).
        end = showableUpTo(m_wordStart);
        shown = end > m_decidedEnd ? redactedPiece(m_raw.sliced(m_decidedEnd, end - m_decidedEnd)) : QString();
    }
    m_shown = shown;
    m_shownEnd = end;
    m_readLength = length;
    m_readWordStart = m_wordStart;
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
    if (showableUpTo(cut) < cut)
        return;
    const QString before = redactedPiece(m_raw.sliced(m_decidedEnd, cut - m_decidedEnd));
    const QString after = redactedPiece(m_raw.sliced(cut, m_wordStart - cut));
    const QString whole = redactedPiece(m_raw.sliced(m_decidedEnd, undecided));
    if (QStringView(whole).first(std::min(whole.size(), before.size())) != before
        || QStringView(whole).sliced(std::min(whole.size(), before.size())) != after)
        return;
    m_decided += before;
    m_decidedEnd = cut;
    m_holdBack->led.clear();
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
        if (!isBlank(m_raw.at(at)))
            continue;
        qsizetype start = at;
        while (start > m_decidedEnd && isBlank(m_raw.at(start - 1)))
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
