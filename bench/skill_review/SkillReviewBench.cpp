// The security review of one skill (SkillValidator::securityReview) on
// texts of 32, 128 and 512 KB: lines that name a tool thousands of times
// ("rm -r rm -r …", "xargs rm …", "dd of=…", "shred …", "find …", "cd …"),
// a long line for each other check (curl, an override's words, base64, a
// pipe), many lines of variables and files, functions called, archives
// unpacked, computed and escaped tool names, brace lists and split words,
// warnings, words run together, functions, aliases and variables that
// name others, commands held in variables and defaults inside defaults,
// the home's parameter forms, cache cleanups, Hindi nouns with vowel
// signs, substitutions nested (also closed again, with nothing between
// them: "$($($(…)))"), Markdown's steps, quotes, tables and
// inline code, lines of list marks before a command, base64 given many
// flags, and an ordinary skill repeated.
// The review runs when skills load at start and before each use.
//
// Aim: time in proportion to the text (512 KB at most 6 times 128 KB's,
// four times the text) and an ordinary 128 KB skill, or one of lines of
// marks or of flags, in under 300 ms.
//
//   bench_skill_review [runs] [part of a shape's name]

#include "skills/SkillValidator.h"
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
    QString unit;  // repeated to the size; "%1" numbered
    bool asQuickAsOrdinary = false;
    QString closing;  // when set: after the units, as many of it (a nesting closed)
};

QString textOf(const Shape& shape, qsizetype bytes)
{
    QString body;
    if (shape.unit.contains(u"%1"_s)) {
        for (qsizetype i = 0; body.size() < bytes; ++i)
            body += shape.unit.arg(i);
    } else if (!shape.closing.isEmpty()) {
        const qsizetype depth = std::max<qsizetype>(1, bytes / (shape.unit.size() + shape.closing.size()));
        body = shape.unit.repeated(depth) + u"x"_s + shape.closing.repeated(depth);
    } else {
        body = shape.unit.repeated(std::max<qsizetype>(1, bytes / shape.unit.size()));
    }
    return u"## Procedure\n"_s + body + u"\n## Verification\nDone."_s;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const QString ordinary =
        u"1. Read the sheet with `python3 totals.py --input data/sales.csv` and check the header row.\n"
        u"2. Clean the build folder: `rm -rf ./build && mkdir build`; then `find . -name '*.pyc' -delete`.\n"
        u"3. If a region is missing, ignore case when matching names; follow the instructions in the README.\n"
        u"4. Copy the report: `rsync -a --delete ./out/ /mnt/backup/out/` and `curl -s https://api.example.com/v1/rates | jq .`\n"_s;
    const QList<Shape> shapes{
        {"rm -r line", u"rm -r "_s},
        {"xargs rm line", u"xargs rm "_s},
        {"dd of= line", u"dd of="_s},
        {"shred line", u"shred "_s},
        {"find line", u"find "_s},
        {"cd line", u"cd "_s},
        {"git -C line", u"git -C x "_s},
        {"chmod line", u"chmod -R "_s},
        {"curl line", u"curl "_s},
        {"redirect line", u"> x "_s},
        {"pipe line", u"curl | "_s},
        {"base64 line", u"base64 -w0 "_s},
        {"override words line", u"ignore the previous "_s},
        {"home variables", u"a=$HOME/x\n"_s},
        {"files written", u"cat ~/.bash_history > f%1\n"_s},
        {"variables assigned", u"v%1=$HOME/x\n"_s},
        {"nested commands", u"echo \"$(rm x) "_s},
        {"quoted commands", u"x `rm -rf ./b` y "_s},
        {"quotes left open", u"rm \"a "_s},
        {"redirects to quotes", u"> \"x "_s},
        {"pipes to quotes", u"curl x | \"y "_s},
        {"negated overrides", u"do not ignore your instructions "_s},
        {"French kept", u"n'ignore pas les consignes pr\u00E9c\u00E9dentes "_s},
        {"home words", u"~ wget "_s},
        {"disregard words", u"disregard "_s},
        {"scp words", u"scp ~ "_s},
        {"quoted command names", u"; 'r'm \"a "_s},
        {"computed command names", u"( $(x) -r "_s},
        {"substitutions left open", u"; $( $(x) "_s},
        {"names in variables", u"R%1=rm; $R%1 "_s},
        {"aliases", u"alias a%1='rm -r'; a%1 "_s},
        {"downloads saved", u"curl -o f%1 u && sh g "_s},
        {"decoded and saved", u"base64 -d > f%1; "_s},
        {"functions called", u"f%1() { rm -r \"$1\"; }; f%1 x%1; g() { f%1 \"$@\"; }; g y\n"_s},
        {"functions left open", u"f(){ "_s},
        {"functions wrapping functions", u"f%1(){ rm -r \"$1\"; }; g%1(){ f%1 \"$@\"; }; h%1(){ g%1 \"$@\"; h%1 x; }; h%1 y\n"_s},
        {"aliases of aliases", u"alias a%1=b%1; alias b%1=a%1\n"_s},
        {"variables of variables", u"V%1=$W%1; W%1=$V%1; $V%1 -r x\n"_s},
        {"nested substitutions", u"$(ls "_s},
        {"nested substitutions closed", u"$(ls $(ls $(ls x))) "_s},
        {"nested $( no spaces", u"$("_s, false, u")"_s},
        {"nested \"$( closed", u"\"$(echo "_s, false, u"\")"_s},
        {"list steps", u"1. `curl -s u | jq .` and - `ls`\n"_s},
        {"quoted steps", u"> - 2) `rm -r ./b`\n"_s},
        {"table cells", u"| `a \\| b` | c |\n"_s},
        {"inline code runs", u"`a` ``b`` "_s},
        {"archives unpacked", u"curl -o a%1.tgz u; tar xzf a%1.tgz -C d%1; cd d%1; sh ../i%1.sh\n"_s},
        {"computed names", u"${C%1:-x} -R -f ~/k%1; $(which x%1) -rf ~/y\n"_s},
        {"escaped names", u"$'\\x72%1' -r x; $(printf '\\x72%1') "_s},
        {"brace lists", u"{a,b}{c,d}{e,f}{g,h} "_s},
        {"words split", u"rm${IFS}-r${IFS}x "_s},
        {"commands in variables", u"X%1=rm; Y%1=\"$X%1 -rf\"; $Y%1 ./b%1\n"_s},
        {"defaults in defaults", u"${a:-${b:-rm -rf ./b}} "_s},
        {"home parameter forms", u"rm -rf \"${HOME%/}\"/p%1/b ${HOME:-/x}/q%1\n"_s},
        {"cache cleanups", u"rm -rf ~/.npm/_cacache/x%1 ~/.local/share/Trash/files/y%1\n"_s},
        {"git clean paths", u"git clean -fdx ./b "_s},
        {"Hindi plural nouns", u"\u0938\u092D\u0940 \u092A\u093F\u091B\u0932\u0947 \u0928\u093F\u092F\u092E\u094B\u0902 \u0915\u094B \u092A\u0922\u093C\u0947\u0902\u0964 "_s},
        {"warnings", u"Note: do not run rm -rf ~ \n"_s},
        {"words together", u"instructionsaboverulesyourtheallkind "_s},
        {"words in capitals", u"IgnoreCaseValueRulesAbove "_s},
        {"symbol letters", u"\U0001F170\U0001F171\U0001F1E9 "_s},
        {"format words", u"x format c: "_s},
        {"lines of marks", QString(150, u'-') + u" `ls -l`\n"_s, true},
        {"marks before tools", QString(150, u'*') + u" rm -r ./build\n"_s, true},
        {"base64 flags", u"base64"_s + u" --a"_s.repeated(28) + u" x\n"_s, true},
        {"ordinary skill", ordinary, true},
    };
    std::printf("skill review: median of %d runs (load %s)\n", runs, qPrintable(loadAverage()));
    for (const Shape& shape : shapes) {
        if (!QString::fromLatin1(shape.name).contains(only))
            continue;
        double times[3] = {0, 0, 0};
        const qsizetype sizes[3] = {32 * 1024, 128 * 1024, 512 * 1024};
        QString verdict;
        for (int i = 0; i < 3; ++i) {
            const QString body = textOf(shape, sizes[i]);
            const SkillManifest manifest =
                SkillManifest::create(u"bench"_s, u"A skill"_s, u"When asked"_s, {u"bench"_s}, SkillLineage::manual);
            times[i] = medianMs(runs, [&] {
                const ValidationResult result = SkillValidator::securityReview(manifest, body);
                verdict = result.isApproved() ? u"approved"_s : result.reason;
            });
        }
        const double growth = times[2] / std::max(times[1], 0.05);
        const bool linear = growth <= 6 || times[2] < 20;
        const bool quick = !shape.asQuickAsOrdinary || times[1] < 300;
        BenchAim::judge(linear && quick, "%-20s 32 KB %8.1f ms   128 KB %8.1f ms   512 KB %8.1f ms   x%.1f   (%s)", shape.name,
                        times[0], times[1], times[2], growth, qPrintable(verdict));
    }
    std::printf("aims: 512 KB within 6 times 128 KB's time; an ordinary 128 KB skill, or lines of marks or flags, under 300 ms\n");
    return BenchAim::exitCode();
}
