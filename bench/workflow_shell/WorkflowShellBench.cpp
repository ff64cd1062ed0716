// The reading of a workflow step's shell command before an earlier step's
// output fills it (WorkflowOrchestrator::shellCommandRefusal, then
// renderShellCommand), on commands of 64 and 256 KB made of what the
// reader follows far: "$(" nested and left open, quotes and braces,
// commands that run the next (nice, env, xargs, find -exec), shells whose
// options name shells, code inside code, variables bash reads at start,
// functions and aliases, here-documents, many placeholders, and an
// ordinary command repeated. Each step's command is read before it runs.
//
// Aim: time in proportion to the command (256 KB at most 8 times 64 KB's,
// four times the text) and every 256 KB command under 500 ms.
//
//   bench_workflow_shell [runs]

#include "automation/workflows/WorkflowOrchestrator.h"
#include "BenchAim.h"

#include "LoadAverage.h"
#include "MedianTime.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

struct Shape {
    const char* name;
    QString head;  // once, before the repeated unit
    QString unit;  // repeated to the size
    QString tail;  // once, after it
};

QString textOf(const Shape& shape, qsizetype bytes)
{
    const qsizetype count = std::max<qsizetype>(1, (bytes - shape.head.size() - shape.tail.size()) / shape.unit.size());
    return shape.head + shape.unit.repeated(count) + shape.tail;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const QString value = u"{{page}}"_s;
    const QList<Shape> shapes{
        {"nested $(", u"echo "_s, u"$(echo "_s, u"{{page}}"_s},
        {"$( left open", u"printf %s {{page}} "_s, u"$( "_s, {}},
        {"$( closed in turn", u"printf %s {{page}} "_s, u"$(echo a) "_s, {}},
        {"backquotes in turn", u"printf %s {{page}} "_s, u"`echo a` "_s, {}},
        {"quotes in turn", u"printf %s {{page}} "_s, u"\"a\"'b' "_s, {}},
        {"braces and subshells", {}, u"{ ( "_s, u"printf %s {{page}}"_s},
        {"${ nested", u"echo "_s, u"${x:-"_s, u"{{page}}"_s},
        {"nice chain", {}, u"nice "_s, u"printf %s {{page}}"_s},
        {"env chain", {}, u"env A=1 "_s, u"printf %s {{page}}"_s},
        {"xargs chain", u"printf %s {{page}} | "_s, u"xargs "_s, u"echo"_s},
        {"find -exec chain", {}, u"find . -exec "_s, u"printf %s {{page}} \\;"_s},
        {"shells naming shells", u"printf %s {{page}}; "_s, u"sh -o "_s, u"x -c true"_s},
        {"code in code", u"printf %s {{page}}; "_s, u"sh -c 'eval x'; "_s, {}},
        {"startup variables", {}, u"ENV=staging PS1='$ ' PROMPT_COMMAND=date "_s, u"make {{page}}"_s},
        {"prompts in prompts", {}, u"PS1="_s, u"x printf %s {{page}}"_s},
        {"functions", {}, u"f() { printf %s \"$1\"; }; "_s, u"f {{page}}"_s},
        {"aliases", {}, u"alias a='ls -l'; "_s, u"a {{page}}"_s},
        {"here-document lines", u"cat <<EOF\n"_s, u"{{page}} $(x) `y`\n"_s, u"EOF"_s},
        {"placeholders", u"printf '%s' "_s, u"{{page}} "_s, {}},
        {"placeholders left open", u"printf %s {{page}} "_s, u"{{x"_s, {}},
        {"arithmetic words", u"printf %s {{page}} "_s, u"a[1] ${b:1} "_s, {}},
        {"ordinary command", {}, u"grep -n \"$(date +%F)\" /var/log/app.log | tail -n 5 > out.txt; "_s,
         u"printf '%s' {{page}}"_s},
    };
    const QHash<QString, QString> outputs{{u"page"_s, u"a b"_s}};
    std::printf("workflow shell reader: median of %d runs (load %s)\n", runs, qPrintable(loadAverage()));
    for (const Shape& shape : shapes) {
        double times[2] = {0, 0};
        const qsizetype sizes[2] = {64 * 1024, 256 * 1024};
        QString verdict;
        for (int i = 0; i < 2; ++i) {
            const QString command = textOf(shape, sizes[i]);
            times[i] = medianMs(runs, [&] {
                const std::optional<QString> refusal = WorkflowOrchestrator::shellCommandRefusal(command, outputs);
                if (!refusal)
                    WorkflowOrchestrator::renderShellCommand(command, outputs);
                verdict = refusal ? *refusal : u"filled"_s;
            });
        }
        const double growth = times[1] / std::max(times[0], 0.05);
        const bool linear = growth <= 8 || times[1] < 20;
        const bool quick = times[1] < 500;
        BenchAim::judge(linear && quick, "%-22s 64 KB %8.1f ms   256 KB %8.1f ms   x%.1f   (%s)", shape.name, times[0],
                        times[1], growth, qPrintable(verdict.left(60)));
    }
    std::printf("aims: 256 KB within 8 times 64 KB's time, each under 500 ms\n");
    return BenchAim::exitCode();
}
