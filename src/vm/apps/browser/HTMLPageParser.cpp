#include "vm/apps/browser/HTMLPageParser.h"

#include "core/Text.h"

#include <algorithm>
#include <array>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

// A–Z to a–z; every other UTF-16 unit as it is.
constexpr char16_t asciiLower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

// Where `needle` (ASCII, not starting with a letter) next stands in `text`
// from `from` on, ignoring case as QString::indexOf with Qt::CaseInsensitive
// does. Every pass of a page full of "<" meets a candidate at each
// character, so candidates are sifted on their first two characters in one
// loop and only one with a character beyond ASCII is left to Qt's folding.
qsizetype indexOfCaseless(QStringView text, QLatin1StringView needle, qsizetype from)
{
    const qsizetype n = needle.size();
    if (n == 0 || QChar::isLetter(uint(uchar(needle.front().toLatin1()))))
        return text.indexOf(needle, from, Qt::CaseInsensitive);
    if (n == 1)
        return text.indexOf(needle.front(), from);
    const char16_t first = uchar(needle[0].toLatin1());
    const char16_t second = asciiLower(uchar(needle[1].toLatin1()));
    const char16_t* const data = reinterpret_cast<const char16_t*>(text.data());
    const qsizetype last = text.size() - n;
    for (qsizetype i = std::max<qsizetype>(from, 0); i <= last; ++i) {
        if (data[i] != first)
            continue;
        const char16_t next = data[i + 1];
        if (next < 128 && asciiLower(next) != second)
            continue;
        bool equal = true;
        for (qsizetype j = 1; j < n && equal; ++j) {
            const char16_t c = data[i + j];
            if (c >= 128) {
                equal = text.sliced(i, n).compare(needle, Qt::CaseInsensitive) == 0;
                break;
            }
            equal = asciiLower(c) == asciiLower(uchar(needle[j].toLatin1()));
        }
        if (equal)
            return i;
    }
    return -1;
}

// The next "<" from `from` on. The character at `from` is looked at first:
// a page dense with "<" would otherwise make a library call per character.
qsizetype nextOpen(QStringView text, qsizetype from)
{
    if (from >= 0 && from < text.size() && text[from] == u'<')
        return from;
    return text.indexOf(u'<', from);
}

// Finds a text again and again at growing positions without searching the
// same stretch twice: an answer (or "none from here on") stays good for
// every later position up to it. A markup pass whose start tags find no end
// tag asks once, not once per start tag.
class ForwardFinder {
public:
    ForwardFinder(QStringView text, QString needle) : m_text(text), m_needle(needle.toLatin1()) {}

    qsizetype find(qsizetype from)
    {
        if (m_searched && from >= m_searchedFrom && (m_found < 0 || m_found >= from))
            return m_found;
        m_searched = true;
        m_searchedFrom = from;
        m_found = indexOfCaseless(m_text, QLatin1StringView(m_needle), from);
        return m_found;
    }
    qsizetype size() const { return m_needle.size(); }

private:
    QStringView m_text;
    QByteArray m_needle;
    bool m_searched = false;
    qsizetype m_searchedFrom = 0;
    qsizetype m_found = -1;
};

// Removes every "<…>" with at least one character inside (the tag pattern
// <[^>]+>): a "<" with no ">" after it stays, as does "<>".
QString stripTags(QStringView text)
{
    QString out;
    out.reserve(text.size());
    ForwardFinder closing(text, u">"_s);
    qsizetype copied = 0;
    qsizetype pos = 0;
    while (pos < text.size()) {
        const qsizetype open = nextOpen(text, pos);
        if (open < 0)
            break;
        const qsizetype close = closing.find(open + 1);
        if (close < 0)
            break;
        if (close == open + 1) {
            pos = open + 1;
            continue;
        }
        out += text.mid(copied, open - copied);
        copied = pos = close + 1;
    }
    out += text.mid(copied);
    return out;
}

QString strippedAndTrimmed(QStringView text)
{
    return stripTags(text).trimmed();
}

// Replaces every element that opens with `openPrefix` and any attributes up
// to ">" and runs to the nearest `close` after that; `write` writes what
// stands in its place, given the inner text. Without a ">" `inner` starts
// right after the prefix (comments).
QString replaceElements(const QString& text, const QString& openPrefix, const QString& close, bool hasTagEnd,
                        const std::function<void(QString&, QStringView)>& write)
{
    ForwardFinder opens(text, openPrefix);
    ForwardFinder tagEnds(text, u">"_s);
    ForwardFinder closes(text, close);
    QString out;
    qsizetype copied = 0;
    qsizetype pos = 0;
    while (true) {
        const qsizetype start = opens.find(pos);
        if (start < 0)
            break;
        qsizetype innerStart = start + openPrefix.size();
        if (hasTagEnd) {
            const qsizetype tagEnd = tagEnds.find(innerStart);
            if (tagEnd < 0)
                break;
            innerStart = tagEnd + 1;
        }
        // No end after this start tag: none after any later one either.
        const qsizetype end = closes.find(innerStart);
        if (end < 0)
            break;
        if (out.isNull())
            out.reserve(text.size());
        out += QStringView(text).mid(copied, start - copied);
        write(out, QStringView(text).mid(innerStart, end - innerStart));
        copied = pos = end + close.size();
    }
    if (out.isNull())
        return text;
    out += QStringView(text).mid(copied);
    return out;
}

// Tag names a start tag (and, if asked, an end tag) may begin with, matched
// as QString::startsWith with Qt::CaseInsensitive does. Every "<" of a page
// is asked, so an ASCII letter that begins no name is refused without
// asking Qt, whose folding is only needed beyond ASCII.
class TagNames {
public:
    TagNames(std::initializer_list<QLatin1StringView> names, bool endTagToo) : m_names(names), m_endTagToo(endTagToo)
    {
        for (const QLatin1StringView name : m_names)
            m_firsts[asciiLower(uchar(name.front().toLatin1()))] = true;
    }

    bool opens(QStringView rest) const
    {
        if (m_endTagToo && rest.startsWith(u'/'))
            rest = rest.mid(1);
        if (rest.isEmpty())
            return false;
        const char16_t first = rest.front().unicode();
        if (first < 128 && !m_firsts[asciiLower(first)])
            return false;
        for (const QLatin1StringView name : m_names) {
            if (rest.startsWith(name, Qt::CaseInsensitive))
                return true;
        }
        return false;
    }

private:
    QList<QLatin1StringView> m_names;
    bool m_endTagToo;
    std::array<bool, 128> m_firsts{};
};

// Replaces every tag "<" + a name of `names` + anything up to the next ">"
// with `replacement`.
QString replaceTags(const QString& text, const TagNames& names, QStringView replacement)
{
    ForwardFinder tagEnds(text, u">"_s);
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    qsizetype pos = 0;
    while (pos < text.size()) {
        const qsizetype open = nextOpen(text, pos);
        if (open < 0)
            break;
        if (!names.opens(QStringView(text).mid(open + 1))) {
            pos = open + 1;
            continue;
        }
        const qsizetype close = tagEnds.find(open + 1);
        if (close < 0)
            break;
        out += QStringView(text).mid(copied, open - copied);
        out += replacement;
        copied = pos = close + 1;
    }
    out += QStringView(text).mid(copied);
    return out;
}

// Runs of spaces and tabs become one space, spaces next to a line break go,
// and more than two line breaks in a row become two.
QString collapseWhiteSpace(QStringView text)
{
    QString spaced;
    spaced.reserve(text.size());
    bool pendingSpace = false;
    for (const QChar c : text) {
        if (c == u' ' || c == u'\t') {
            if (!spaced.endsWith(u'\n'))
                pendingSpace = true;
            continue;
        }
        if (pendingSpace && c != u'\n')
            spaced += u' ';
        pendingSpace = false;
        spaced += c;
    }
    if (pendingSpace)
        spaced += u' ';

    QString out;
    out.reserve(spaced.size());
    int newlines = 0;
    for (const QChar c : std::as_const(spaced)) {
        if (c == u'\n') {
            if (++newlines > 2)
                continue;
        } else {
            newlines = 0;
        }
        out += c;
    }
    return out;
}

QString title(const QString& text)
{
    const qsizetype open = text.indexOf(u"<title"_s, 0, Qt::CaseInsensitive);
    if (open < 0)
        return {};
    const qsizetype tagEnd = text.indexOf(u'>', open + 6);
    if (tagEnd < 0)
        return {};
    const qsizetype close = text.indexOf(u"</title>"_s, tagEnd + 1, Qt::CaseInsensitive);
    if (close < 0)
        return {};
    return strippedAndTrimmed(QStringView(text).mid(tagEnd + 1, close - tagEnd - 1));
}

void readMeta(const QString& text, ParsedPage& page)
{
    ForwardFinder opens(text, u"<meta"_s);
    ForwardFinder tagEnds(text, u">"_s);
    qsizetype pos = 0;
    while (true) {
        const qsizetype start = opens.find(pos);
        if (start < 0)
            return;
        const qsizetype end = tagEnds.find(start + 5);
        if (end < 0)
            return;
        const QString tag = text.mid(start, end - start + 1);
        pos = end + 1;
        std::optional<QString> key = HTMLPageParser::attributeValue(tag, u"name"_s);
        if (!key)
            key = HTMLPageParser::attributeValue(tag, u"property"_s);
        const QString name = key.value_or(QString()).toLower();
        const QString value = HTMLPageParser::attributeValue(tag, u"content"_s).value_or(QString());
        std::optional<QString>* field = nullptr;
        if (name == u"description"_s || name == u"og:description"_s)
            field = &page.metaDescription;
        else if (name == u"author"_s || name == u"article:author"_s)
            field = &page.metaAuthor;
        else if (name == u"date"_s || name == u"article:published_time"_s || name == u"og:published_time"_s)
            field = &page.metaDate;
        if (field && !*field)
            *field = value;
    }
}

qsizetype nextQuote(QStringView text, qsizetype from)
{
    for (qsizetype i = from; i < text.size(); ++i) {
        if (text[i] == u'"' || text[i] == u'\'')
            return i;
    }
    return -1;
}

void readLinks(const QString& text, const QUrl& pageURL, ParsedPage& page)
{
    ForwardFinder opens(text, u"<a"_s);
    ForwardFinder tagEnds(text, u">"_s);
    ForwardFinder closes(text, u"</a>"_s);
    // Start tags that share one ">" share their last href too: found once.
    qsizetype hrefTagEnd = -1;
    qsizetype hrefAt = -1;
    qsizetype pos = 0;
    while (true) {
        const qsizetype start = opens.find(pos);
        if (start < 0)
            return;
        pos = start + 2;
        const qsizetype firstTagEnd = tagEnds.find(start + 2);
        if (firstTagEnd < 0)
            return;
        if (hrefTagEnd != firstTagEnd) {
            hrefTagEnd = firstTagEnd;
            hrefAt = -1;
            // The last href of the tag (the pattern's greedy reading),
            // searched only inside the tag.
            const QStringView tag = QStringView(text).mid(start + 2, firstTagEnd - start - 2);
            for (qsizetype at = tag.size(); at > 0;) {
                at = tag.left(at).lastIndexOf(u"href=", -1, Qt::CaseInsensitive);
                if (at < 0)
                    break;
                const QChar quote = start + 2 + at + 5 < text.size() ? text[start + 2 + at + 5] : QChar();
                if (quote == u'"' || quote == u'\'') {
                    hrefAt = start + 2 + at;
                    break;
                }
            }
        }
        // The href must lie inside this start tag.
        if (hrefAt < start + 2)
            continue;
        const qsizetype valueStart = hrefAt + 6;
        const qsizetype valueEnd = nextQuote(text, valueStart);
        if (valueEnd < 0)
            continue;
        const qsizetype tagEnd = tagEnds.find(valueEnd + 1);
        if (tagEnd < 0)
            return;
        const qsizetype close = closes.find(tagEnd + 1);
        if (close < 0)
            continue;
        pos = close + 4;
        const QString href = text.mid(valueStart, valueEnd - valueStart);
        if (const std::optional<QString> url = HTMLPageParser::resolveLink(href, pageURL); url && !url->isEmpty())
            page.links.append(PageLink{strippedAndTrimmed(QStringView(text).mid(tagEnd + 1, close - tagEnd - 1)), *url});
    }
}

void readHeadings(const QString& text, ParsedPage& page)
{
    ForwardFinder opens(text, u"<h"_s);
    ForwardFinder tagEnds(text, u">"_s);
    std::array<ForwardFinder, 6> closes{
        ForwardFinder(text, u"</h1>"_s), ForwardFinder(text, u"</h2>"_s), ForwardFinder(text, u"</h3>"_s),
        ForwardFinder(text, u"</h4>"_s), ForwardFinder(text, u"</h5>"_s), ForwardFinder(text, u"</h6>"_s),
    };
    qsizetype pos = 0;
    while (true) {
        const qsizetype start = opens.find(pos);
        if (start < 0)
            return;
        pos = start + 2;
        const QChar digit = start + 2 < text.size() ? text[start + 2] : QChar();
        if (digit < u'1' || digit > u'6')
            continue;
        const int level = digit.unicode() - u'0';
        const qsizetype tagEnd = tagEnds.find(start + 3);
        if (tagEnd < 0)
            return;
        const qsizetype close = closes[level - 1].find(tagEnd + 1);
        if (close < 0)
            continue;
        pos = close + 5;
        const QString heading = strippedAndTrimmed(QStringView(text).mid(tagEnd + 1, close - tagEnd - 1));
        if (!heading.isEmpty())
            page.headings.append(QString(u"  "_s).repeated(level - 1) + QString(u'#').repeated(level) + u' ' + heading);
    }
}

QString readableText(const QString& input)
{
    QString text = input;
    const auto drop = [](QString&, QStringView) {};
    for (const char* tag : {"script", "style", "nav", "header", "footer", "aside", "form", "iframe", "svg", "noscript"}) {
        const QString name = QString::fromLatin1(tag);
        text = replaceElements(text, u'<' + name, u"</"_s + name + u'>', true, drop);
    }
    text = replaceElements(text, u"<!--"_s, u"-->"_s, false, drop);
    for (int level = 1; level <= 6; ++level) {
        const QString marker = QString(u'#').repeated(level);
        text = replaceElements(text, u"<h"_s + QString::number(level), u"</h"_s + QString::number(level) + u'>', true,
                               [&marker](QString& out, QStringView inner) {
                                   out += u"\n\n"_s;
                                   out += marker;
                                   out += u' ';
                                   out += inner;
                                   out += u"\n\n"_s;
                               });
    }
    text.replace(u"</p>"_s, u"\n\n"_s, Qt::CaseInsensitive);
    text = replaceTags(text, TagNames({"p"_L1}, false), u"\n");
    text = replaceTags(text, TagNames({"br"_L1}, false), u"\n");
    text = replaceTags(text, TagNames({"li"_L1}, false), u"\n- ");
    text.replace(u"</li>"_s, u"\n"_s, Qt::CaseInsensitive);
    text = replaceTags(text, TagNames({"div"_L1, "section"_L1, "article"_L1, "main"_L1, "blockquote"_L1}, true),
                       u"\n");
    text = replaceTags(text, TagNames({"table"_L1, "tr"_L1}, true), u"\n");
    text = replaceTags(text, TagNames({"td"_L1, "th"_L1}, true), u" | ");
    text = stripTags(text);
    text = HTMLPageParser::decodeEntities(text);
    return collapseWhiteSpace(text).trimmed();
}

} // namespace

namespace HTMLPageParser {

std::optional<QString> attributeValue(const QString& tag, const QString& name)
{
    const QString needle = name + u'=';
    for (qsizetype at = tag.indexOf(needle, 0, Qt::CaseInsensitive); at >= 0;
         at = tag.indexOf(needle, at + 1, Qt::CaseInsensitive)) {
        const qsizetype open = at + needle.size();
        if (open >= tag.size() || (tag[open] != u'"' && tag[open] != u'\''))
            continue;
        const qsizetype close = nextQuote(tag, open + 1);
        if (close < 0)
            return std::nullopt;
        return tag.mid(open + 1, close - open - 1);
    }
    return std::nullopt;
}

QString decodeEntities(const QString& input)
{
    static const std::array<std::pair<QLatin1StringView, QString>, 18> named{{
        {"&amp;"_L1, u"&"_s},       {"&lt;"_L1, u"<"_s},        {"&gt;"_L1, u">"_s},
        {"&quot;"_L1, u"\""_s},     {"&#39;"_L1, u"'"_s},       {"&apos;"_L1, u"'"_s},
        {"&nbsp;"_L1, u" "_s},      {"&mdash;"_L1, u"\u2014"_s}, {"&ndash;"_L1, u"\u2013"_s},
        {"&laquo;"_L1, u"\u00AB"_s}, {"&raquo;"_L1, u"\u00BB"_s}, {"&bull;"_L1, u"\u2022"_s},
        {"&hellip;"_L1, u"\u2026"_s}, {"&copy;"_L1, u"\u00A9"_s}, {"&reg;"_L1, u"\u00AE"_s},
        {"&trade;"_L1, u"\u2122"_s}, {"&rarr;"_L1, u"\u2192"_s}, {"&larr;"_L1, u"\u2190"_s},
    }};
    QString text = input;
    if (!text.contains(u'&'))
        return text;
    for (const auto& [entity, replacement] : named)
        text.replace(entity, replacement);

    // Decimal references, all read from the text as it stands now.
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    qsizetype pos = 0;
    while (true) {
        const qsizetype at = text.indexOf(u"&#"_s, pos);
        if (at < 0)
            break;
        qsizetype end = at + 2;
        quint64 value = 0;
        bool fits = true;
        while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') {
            value = value * 10 + quint64(text[end].unicode() - u'0');
            if (value > 0xffffffffu) {
                fits = false;
                value = 0x100000000u;
            }
            ++end;
        }
        if (end == at + 2 || end >= text.size() || text[end] != u';') {
            pos = end > at + 2 ? end : at + 2;
            continue;
        }
        pos = end + 1;
        if (!fits || value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF))
            continue;
        out += QStringView(text).mid(copied, at - copied);
        const char32_t codePoint = char32_t(value);
        out += QString::fromUcs4(&codePoint, 1);
        copied = pos;
    }
    if (copied == 0)
        return text;
    out += QStringView(text).mid(copied);
    return out;
}

std::optional<QString> resolveLink(const QString& href, const QUrl& pageURL)
{
    if (href.startsWith(u"http://"_s) || href.startsWith(u"https://"_s))
        return href;
    if (href.startsWith(u'#') || href.startsWith(u"javascript:"_s) || href.startsWith(u"mailto:"_s))
        return std::nullopt;
    const QUrl relative(href, QUrl::TolerantMode);
    if (!relative.isValid())
        return std::nullopt;
    return pageURL.resolved(relative).toString();
}

ParsedPage parsePage(const QString& input, const QUrl& pageURL)
{
    const QString html = input.size() > kMaxPageCharacters ? prefixCharacters(input, kMaxPageCharacters) : input;
    ParsedPage page;
    page.title = title(html);
    readMeta(html, page);
    readLinks(html, pageURL, page);
    readHeadings(html, page);
    page.readableText = readableText(html);
    if (page.title.isEmpty()) {
        if (!page.headings.isEmpty()) {
            QString first = page.headings.first();
            first.remove(u'#');
            page.title = trimmedSpacesAndTabs(first).toString();
        } else if (!pageURL.host().isEmpty()) {
            page.title = pageURL.host();
        } else {
            page.title = u"Untitled"_s;
        }
    }
    return page;
}

} // namespace HTMLPageParser
