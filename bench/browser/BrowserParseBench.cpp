// Times the browser's page parsing on hostile pages of 512,000 characters
// (the most it reads): start tags of every kind the passes look for, none of
// them closed, so a pass that searched on for each one would take time in
// the square of the length. An ordinary long page is timed beside them.
//
// Aim: each under 200 ms (median of 7 runs).

#include "vm/apps/browser/HTMLPageParser.h"
#include "BenchAim.h"
#include "MedianTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kRuns = 7;
constexpr qsizetype kLength = 512'000;

QString repeated(const QStringList& pieces)
{
    QString page;
    page.reserve(kLength + 64);
    for (int i = 0; page.size() < kLength; ++i)
        page += pieces[i % pieces.size()];
    return page.left(kLength);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QUrl url(QStringLiteral("https://example.org/dir/page.html"));
    const struct {
        const char* name;
        QString page;
    } pages[] = {
        {"unclosed tags of every kind",
         repeated({QStringLiteral("<a href=\"x\">"), QStringLiteral("<h2>"), QStringLiteral("<script>"),
                   QStringLiteral("<!--"), QStringLiteral("<title>"), QStringLiteral("<meta "),
                   QStringLiteral("<p "), QStringLiteral("<div "), QStringLiteral("<"), QStringLiteral("word ")})},
        {"one start tag never ended", QStringLiteral("<a href=\"") + repeated({QStringLiteral("<a <h1 href= ")})},
        {"nothing but '<'", repeated({QStringLiteral("<")})},
        {"ordinary article",
         repeated({QStringLiteral("<h2>Section</h2><p>Some <b>bold</b> text &amp; a <a href=\"/x\">link</a>.</p>"),
                   QStringLiteral("<ul><li>one</li><li>two</li></ul><table><tr><td>a</td><td>b</td></tr></table>")})},
    };
    for (const auto& [name, page] : pages) {
        qsizetype links = 0;
        const double ms = medianMs(kRuns, [&] { links = HTMLPageParser::parsePage(page, url).links.size(); });
        BenchAim::judge(ms < 200, "%-30s %8.2f ms (aim < 200 ms), %lld links", name, ms, static_cast<long long>(links));
    }
    return BenchAim::exitCode();
}
