/*
 * Feeds small HTML strings to the page parser and compares the parsed page, field by field, with
 * exact expected values. Most tests go through one helper that turns two strings into a parse
 * call, while attribute lookup and entity decoding are also called directly. The expected values
 * pin how the passes differ: the same heading or link can appear in one result and be absent from
 * another. The last tests feed odd letter case and long runs of unclosed tags, where the parser
 * must still return what it could read.
 */
#include "TestRegistry.h"

#include "vm/apps/browser/HTMLPageParser.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The default page URL supplies both the base for relative links and the host name that some title
// checks expect. Passing an empty string for the URL gives a page without a host.
ParsedPage parse(const QString& html, const QString& url = u"https://example.org/dir/a.html"_s)
{
    return HTMLPageParser::parsePage(html, QUrl(url));
}

} // namespace

// HTML becomes title, readable text, links, outline and meta fields, each
// pass a forward scan.
class HTMLPageParserTest : public QObject {
    Q_OBJECT

private slots:
    // One page mixes the cases so that the passes are checked against each other. The h2 inside
    // nav reaches the outline and its link reaches the links, yet neither shows in the readable
    // text. "Bad", opened as h2 and closed as h3, is missing from the outline but keeps its words
    // in the text.
    void aWholePageReadsAsTextOutlineAndLinks()
    {
        const ParsedPage page = parse(uR"(<html><head><title> Tom &amp; <b>Jerry</b> </title>
<meta property="og:description" content="first"><meta name="description" content="second">
<meta name="author"><meta name="keywords" property="article:published_time" content="ignored">
<style>p { color: red }</style><script>var x = "<p>not text</p>";</script></head>
<body><nav><a href="/home">Home</a><h2>Menu</h2></nav>
<h1 class="big">Main <em>title</em></h1><!-- a comment <p>hidden</p> -->
<p>Caf&#233; &amp;lt; &#55357; &#x41; &#4294967296; &copy;&nbsp;2024</p>
<ul><li>a</li><li>b</li></ul><table><tr><td>a</td><td>b</td></tr></table>
<h2>Intro</h2><h2>Bad</h3><p>end</p></body></html>)"_s);

        // Tags are stripped and the ends trimmed, but the entity stays encoded here, unlike in the
        // readable text below.
        QCOMPARE(page.title, u"Tom &amp; Jerry"_s);
        // The og:description tag comes first in the page and wins over the later plain
        // description.
        QCOMPARE(page.metaDescription, u"first"_s);
        QCOMPARE(page.metaAuthor, QString());  // present without content
        QVERIFY(!page.metaDate);               // a "name" that is no key hides "property"
        QCOMPARE(page.headings, (QStringList{u"  ## Menu"_s, u"# Main title"_s, u"  ## Intro"_s}));
        QCOMPARE(page.links, (QList<PageLink>{{u"Home"_s, u"https://example.org/home"_s}}));
        // "&amp;lt;" is decoded twice, first to "&lt;" and then to "<". Numeric references that
        // give no valid character stay as written: 55357 is a lone surrogate and 4294967296 is
        // 2^32, one more than 32 bits hold. The hexadecimal form is also left alone.
        QCOMPARE(page.readableText,
                 u"Tom & Jerry\n\n"  // the title element's text is page text too
                 u"# Main title\n\n"
                 u"Caf\u00e9 < &#55357; &#x41; &#4294967296; \u00a9 2024\n\n"
                 u"- a\n\n- b\n\n"
                 u"| a | | b |\n\n"
                 u"## Intro\n\n"
                 u"Bad\nend"_s);
    }

    void linksResolveAgainstThePage_data()
    {
        // Each row gives a page address, an href and the address expected from the two. An empty
        // third column means that the link must not be listed at all.
        QTest::addColumn<QString>("pageURL");
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("resolved");  // empty: dropped
        const QString page = u"http://127.0.0.1:8123/dir/a.html"_s;
        QTest::newRow("absolute") << page << u"https://other.org/x"_s << u"https://other.org/x"_s;
        QTest::newRow("same directory") << page << u"b.html"_s << u"http://127.0.0.1:8123/dir/b.html"_s;
        // The page's own port stays: the link leads where the page came from.
        QTest::newRow("root relative keeps the port") << page << u"/top.html"_s << u"http://127.0.0.1:8123/top.html"_s;
        // The link names a host but no scheme, so it takes http from the page, and the page's port
        // does not carry over.
        QTest::newRow("scheme relative") << page << u"//cdn.example/x.js"_s << u"http://cdn.example/x.js"_s;
        // The page lies in /dir/, so one step up leads to the root, and the query string is kept.
        QTest::newRow("parent") << page << u"../up.html?q=1"_s << u"http://127.0.0.1:8123/up.html?q=1"_s;
        QTest::newRow("directory page") << u"https://example.org/docs/"_s << u"intro.html"_s
                                        << u"https://example.org/docs/intro.html"_s;
        QTest::newRow("fragment") << page << u"#top"_s << QString();
        QTest::newRow("script") << page << u"javascript:void(0)"_s << QString();
        QTest::newRow("mail") << page << u"mailto:x@example.org"_s << QString();
    }
    void linksResolveAgainstThePage()
    {
        QFETCH(QString, pageURL);
        QFETCH(QString, href);
        QFETCH(QString, resolved);
        // The unquoted class attribute ahead of a single-quoted href checks that the address is
        // found past other attributes. The label "go" must come out without its inner tags and
        // surrounding spaces.
        const ParsedPage page = parse(u"<a class=x href='"_s + href + u"'> <b>go</b> </a>"_s, pageURL);
        if (resolved.isEmpty()) {
            QVERIFY(page.links.isEmpty());
        } else {
            QCOMPARE(page.links, (QList<PageLink>{{u"go"_s, resolved}}));
        }
    }

    void theTitleFallsBackToOutlineHostOrUntitled()
    {
        // An empty title element counts as no title, so the heading is used, with its tags and its
        // "#" removed.
        QCOMPARE(parse(u"<title></title><h2>C# <i>notes</i></h2>"_s).title, u"C notes"_s);
        // With neither title nor heading, the host of the default URL is the title.
        QCOMPARE(parse(u"<p>text</p>"_s).title, u"example.org"_s);
        // Both arguments are empty, so no host is left to fall back on.
        const ParsedPage empty = parse(QString(), QString());
        QCOMPARE(empty.title, u"Untitled"_s);
        QVERIFY(empty.readableText.isEmpty() && empty.links.isEmpty() && empty.headings.isEmpty());
        // The closing tag past the length cap is never seen.
        const QString longPage = u"<title>x"_s + QString(600'000, u'a') + u"</title>"_s;
        QCOMPARE(parse(longPage).title, u"example.org"_s);
    }

    void attributesAndEntities()
    {
        // A value ends at the first quote of either kind, so the apostrophe cuts "it's" to "it".
        QCOMPARE(HTMLPageParser::attributeValue(u"<meta content=\"it's\">"_s, u"content"_s), u"it"_s);
        // The name is also found at the end of a longer attribute name, so data-name, which comes
        // first, answers for name.
        QCOMPARE(HTMLPageParser::attributeValue(u"<meta data-name='x' name=\"y\">"_s, u"name"_s), u"x"_s);
        // Spaces around the equals sign mean that no value is found.
        QVERIFY(!HTMLPageParser::attributeValue(u"<meta name = \"y\">"_s, u"name"_s));
        // 1114111 is U+10FFFF, the last Unicode code point, and is decoded; one higher stays as
        // text. "&#66" lacks its semicolon and stays too.
        QCOMPARE(HTMLPageParser::decodeEntities(u"&amp;lt; &#65;&#66 &#1114111; &#1114112;"_s),
                 u"< A&#66 \U0010FFFF &#1114112;"_s);
    }

    // Tag names match in any case, including letters beyond ASCII that fold
    // to the name's ("ſ" is a long s), as QString's case-insensitive search has it.
    void tagNamesMatchInAnyCase()
    {
        // The script spelled with a long s must vanish with its content "y", just like the plain
        // one, and the section spelled that way must still break the line after "K".
        const ParsedPage page = parse(u"<TITLE>T</Title><SCRIPT>x</sCrIpT><\u017Fcript>y</\u017Fcript>kept<H2>Up</h2>"
                                      "<A HREF='/k'>K</a><\u017Fection>s<DIV>a</Div><P>b<Td>c<!-- gone -->"_s);
        QCOMPARE(page.title, u"T"_s);
        QCOMPARE(page.readableText, u"Tkept\n\n## Up\n\nK\ns\na\n\nb | c"_s);
        QCOMPARE(page.headings, QStringList{u"  ## Up"_s});
        QCOMPARE(page.links, (QList<PageLink>{{u"K"_s, u"https://example.org/k"_s}}));
    }

    // Start tags that never close, in every kind a pass looks for: the
    // parse ends with what it could read, and each pass scans once.
    void unclosedMarkupYieldsPartialResults()
    {
        // The openers repeat in a cycle of eight, each followed by a word, until the text reaches
        // 600,000 characters.
        QString hostile;
        const QStringList openers = {u"<a href=\"x\">"_s, u"<h2>"_s, u"<script>"_s, u"<!--"_s,
                                     u"<title>"_s,        u"<meta "_s, u"<p "_s,     u"<"_s};
        for (int i = 0; hostile.size() < 600'000; ++i)
            hostile += openers[i % openers.size()] + u"word "_s;
        // The complete heading and link stand before the unclosed tags, so they must come first in
        // their lists whatever is made of the rest.
        const ParsedPage page = parse(u"<h1>Kept</h1><a href=\"/k\">k</a>"_s + hostile);
        QCOMPARE(page.headings.first(), u"# Kept"_s);
        QCOMPARE(page.links.first().url, u"https://example.org/k"_s);
        QVERIFY(page.readableText.startsWith(u"# Kept"_s));
    }
};

TOVIMBLE_TEST(HTMLPageParserTest)
#include "HTMLPageParserTest.moc"
