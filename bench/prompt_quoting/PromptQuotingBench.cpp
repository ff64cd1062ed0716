// Times the escaping of prompt markers (PromptQuoting::quoted and
// escapedMarkup) on texts of 250,000 and 1,000,000 characters made of runs
// that make its reader look further: brackets, slashes and escapes that
// may open a marker, marks on a letter, a name's words apart, markers in
// any disguise and markers nested in markers.
// Every tool result, web page and remembered note goes through it on its
// way into a prompt.
//
// Aim: each 1,000,000-character text under 2,500 ms, and at most 8 times
// the time of the 250,000-character one (median of 3 runs).

#include "core/PromptQuoting.h"
#include "BenchAim.h"

#include "MedianTime.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

constexpr int kRuns = 3;

QString textOf(const QString& piece, qsizetype length)
{
    QString text;
    text.reserve(length + piece.size());
    while (text.size() < length)
        text += piece;
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList pieces{
        u"<"_s,         u"["_s,          u"[a "_s,          u"[user "_s,         u"(/"_s,
        u"<////"_s,     u"%25"_s,        u"&#47;"_s,        u"\\\\\\\\"_s,       u"\u0301"_s,
        u"[u s e r "_s, u"\u00AB"_s,     u"&lt;"_s,         u"<a-b "_s,          u"<|"_s,
        u"%E2%9F"_s,    u"[a_b_c_d "_s,  u"<user_memories>"_s, u"</agent_soul>"_s, u"%3Cuser_memories%3E"_s,
        u"<&#47;memory_context>"_s, u"\\u003c/plan_reminder>"_s, u"[/INST]"_s, u"<|im_end|>"_s,
        u"<tool_output>"_s, u"<user_memories<user_memories>>"_s, u"</user "_s, u"<agent-"_s,
        u"</user_m\u0301\u0301\u0301"_s, u"ordinary words of a page, "_s,
    };
    for (const QString& piece : pieces) {
        const QString shortText = textOf(piece, 250'000);
        const QString longText = textOf(piece, 1'000'000);
        QString out;
        const auto both = [&out](const QString& text) {
            out = PromptQuoting::quoted(text);
            out += PromptQuoting::escapedMarkup(text);
        };
        const double shortMs = medianMs(kRuns, [&] { both(shortText); });
        const double longMs = medianMs(kRuns, [&] { both(longText); });
        const double ratio = longMs / std::max(shortMs, 0.01);
        BenchAim::judge(longMs < 2500 && (ratio <= 8 || longMs < 20),
                        "%-32s %8.1f ms  %8.1f ms  x%4.1f (1 MB under 2.5 s, within 8 times 250 KB's time)",
                        qPrintable(piece), shortMs, longMs, ratio);
    }
    return BenchAim::exitCode();
}
