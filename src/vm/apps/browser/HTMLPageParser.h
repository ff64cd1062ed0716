#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// One link of a page: its text without tags (may be empty) and its
// absolute address (never empty).
struct PageLink {
    QString text;
    QString url;

    bool operator==(const PageLink&) const = default;
};

// What the browser keeps of a page: a title, the readable text (headings
// marked with "#"), the links in document order, the heading outline and
// three meta fields (absent without a matching meta tag).
struct ParsedPage {
    QString title;
    QString readableText;
    QList<PageLink> links;
    QStringList headings;
    std::optional<QString> metaDescription;
    std::optional<QString> metaAuthor;
    std::optional<QString> metaDate;

    bool operator==(const ParsedPage&) const = default;
};

// Turns HTML into a ParsedPage without building a tree or running anything.
// Every pass is one forward scan: a tag left open never sends a pass back
// over the rest of the text, so a hostile page costs time in proportion to
// its length (which is capped), never to its square. Pure and thread-safe;
// the browser runs it off the GUI thread.
namespace HTMLPageParser {

// The most characters (grapheme clusters) of a page that are read.
constexpr qsizetype kMaxPageCharacters = 512'000;

ParsedPage parsePage(const QString& html, const QUrl& pageURL);

// The value of `name` in one tag's text (name="…" or name='…', no blanks
// around "="), undecoded; nothing when the tag has no such attribute.
std::optional<QString> attributeValue(const QString& tag, const QString& name);

// The common named entities and decimal references decoded; a reference
// to a surrogate, past U+10FFFF or beyond 32 bits, hexadecimal references
// and other names stay as written.
QString decodeEntities(const QString& text);

// Where a link's href leads from the page: nothing for in-page, script and
// mail links. Absolute http(s) addresses stay as written; everything else
// is resolved against the page's address as browsers do.
std::optional<QString> resolveLink(const QString& href, const QUrl& pageURL);

} // namespace HTMLPageParser
