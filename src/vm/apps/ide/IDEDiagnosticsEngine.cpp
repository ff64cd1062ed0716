/*
 * Finds simple problems in a tab's text and turns the collected list into a report. lint() walks
 * the text line by line, then has bracketBalance() scan it as a whole, and appends what it finds
 * to the shared diagnostics list. report() reads that list through optional filters without
 * changing it. Since lint() removes nothing, linting the same path again needs clear() first, or
 * its findings appear twice. The language name of the tab decides which comment styles the bracket
 * scan skips.
 */
#include "vm/apps/ide/IDEDiagnosticsEngine.h"

#include "core/FileNames.h"
#include "core/Text.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

struct IDESeverityName {
    IDEDiagnosticSeverity severity;
    const char* name;
};

// Read in both directions, by toString() and ideDiagnosticSeverityFromString(), so a name written
// by one is understood by the other. A new severity needs a row here, or it prints as "warning"
// and can't be parsed.
constexpr std::array<IDESeverityName, 4> kIDESeverities = {{
    {IDEDiagnosticSeverity::error, "error"},
    {IDEDiagnosticSeverity::warning, "warning"},
    {IDEDiagnosticSeverity::info, "info"},
    {IDEDiagnosticSeverity::hint, "hint"},
}};

// Languages whose line comments begin with "#".
bool ideHashComments(const std::optional<QString>& language)
{
    // The names must be spelled as IDEEditorState::languageForPath() gives them, such as "bash"
    // for a .sh file.
    static const QSet<QString> languages{u"python"_s, u"ruby"_s,   u"bash"_s,    u"fish"_s,       u"perl"_s,
                                         u"yaml"_s,   u"toml"_s,   u"r"_s,       u"elixir"_s,     u"dockerfile"_s,
                                         u"makefile"_s, u"dotenv"_s, u"terraform"_s, u"nim"_s};
    return language && languages.contains(*language);
}

// Languages with C-style "//" and "/* */" comments; the others (markup,
// data, hash-comment languages) have none of those.
bool ideSlashComments(const std::optional<QString>& language)
{
    // Text of unknown language is scanned with slash comments and without hash comments. Terraform
    // and nim are in the hash set and missing from the set below, so both styles apply to them.
    if (!language)
        return true;
    static const QSet<QString> without{u"python"_s, u"ruby"_s,     u"bash"_s,   u"fish"_s,   u"perl"_s,
                                       u"yaml"_s,   u"toml"_s,     u"r"_s,      u"elixir"_s, u"dockerfile"_s,
                                       u"makefile"_s, u"dotenv"_s, u"markdown"_s, u"plaintext"_s, u"html"_s,
                                       u"xml"_s,    u"json"_s,     u"sql"_s,    u"haskell"_s, u"ocaml"_s, u"lua"_s};
    return !without.contains(*language);
}

}  // namespace

QString toString(IDEDiagnosticSeverity severity)
{
    for (const IDESeverityName& entry : kIDESeverities) {
        if (entry.severity == severity)
            return QLatin1String(entry.name);
    }
    return u"warning"_s;
}

// Compares the text as it stands, so "Error" gives none.
std::optional<IDEDiagnosticSeverity> ideDiagnosticSeverityFromString(QStringView text)
{
    for (const IDESeverityName& entry : kIDESeverities) {
        if (text == QLatin1String(entry.name))
            return entry.severity;
    }
    return std::nullopt;
}

// Checks the folders first, then the file name without its extension. Either is enough.
bool IDEDiagnosticsEngine::isTestPath(const QString& path)
{
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    static const QSet<QString> testFolders{u"test"_s, u"tests"_s, u"spec"_s, u"specs"_s, u"__tests__"_s};
    // Stops before the last part, which is the file itself.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (testFolders.contains(parts.at(i).toLower()))
            return true;
    }
    // The lower-case form serves the separator rules, while the original case is kept for the
    // capital rule at the end. That is why "latest" is no test but "FooTest" is.
    const QString stem = FileNames::split(parts.last()).stem;
    const QString lower = stem.toLower();
    if (lower == u"test"_s || lower == u"tests"_s || lower == u"spec"_s || lower == u"conftest"_s)
        return true;
    if (lower.startsWith(u"test_"_s) || lower.startsWith(u"test."_s) || lower.startsWith(u"test-"_s))
        return true;
    for (const QString& ending : {u"_test"_s, u"_spec"_s, u".test"_s, u".spec"_s, u"-test"_s, u"-spec"_s}) {
        if (lower.endsWith(ending))
            return true;
    }
    // FooTest, FooTests, FooSpec: a capital marks the word's start.
    return stem.endsWith(u"Test"_s) || stem.endsWith(u"Tests"_s) || stem.endsWith(u"Spec"_s);
}

// Walks the text once with a small state machine and counts only in code mode: an opening bracket
// adds one, a closing one takes one away. "f(a[0]) {" gives {1, 0, 0}. The results are net totals,
// so a positive number means unclosed brackets and a negative one means surplus closers.
std::array<qint64, 3> IDEDiagnosticsEngine::bracketBalance(const QString& content,
                                                           const std::optional<QString>& language)
{
    std::array<qint64, 3> counts{0, 0, 0};
    const bool hash = ideHashComments(language);
    const bool slash = ideSlashComments(language);
    enum class Mode { code, lineComment, blockComment, quoted, triple, backtick };
    Mode mode = Mode::code;
    QChar quote;
    const qsizetype size = content.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = content.at(i);
        // A null character stands in after the end, so no two-character token can match on the
        // last character.
        const QChar next = i + 1 < size ? content.at(i + 1) : QChar();
        switch (mode) {
        case Mode::lineComment:
            if (c == u'\n')
                mode = Mode::code;
            continue;
        case Mode::blockComment:
            if (c == u'*' && next == u'/') {
                mode = Mode::code;
                ++i;
            }
            continue;
        // A backslash skips the character after it, so an escaped quote doesn't end the string and
        // an escaped line feed lets it run on to the next line.
        case Mode::quoted:
            // A quote left open ends with its line.
            if (c == u'\\')
                ++i;
            else if (c == quote || c == u'\n')
                mode = Mode::code;
            continue;
        // Runs over line ends until the same quote comes three times in a row.
        case Mode::triple:
            if (c == u'\\')
                ++i;
            else if (c == quote && content.mid(i, 3) == QString(3, quote)) {
                mode = Mode::code;
                i += 2;
            }
            continue;
        // Also runs over line ends. Brackets inside the backticks are not counted.
        case Mode::backtick:
            if (c == u'\\')
                ++i;
            else if (c == u'`')
                mode = Mode::code;
            continue;
        case Mode::code:
            break;
        }
        if (slash && c == u'/' && next == u'/') {
            mode = Mode::lineComment;
        } else if (slash && c == u'/' && next == u'*') {
            mode = Mode::blockComment;
            ++i;
        } else if (hash && c == u'#') {
            mode = Mode::lineComment;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
            // Three equal quotes must be tested before one, or they would read as an empty string
            // followed by a new opening quote. This applies whatever the language.
            if (content.mid(i, 3) == QString(3, c)) {
                mode = Mode::triple;
                i += 2;
            } else {
                mode = Mode::quoted;
            }
        } else if (c == u'`') {
            mode = Mode::backtick;
        } else if (c == u'{') {
            ++counts[0];
        } else if (c == u'}') {
            --counts[0];
        } else if (c == u'[') {
            ++counts[1];
        } else if (c == u']') {
            --counts[1];
        } else if (c == u'(') {
            ++counts[2];
        } else if (c == u')') {
            --counts[2];
        }
    }
    return counts;
}

// The line rules run first, in text order, and the bracket rule last. Each finding gets a fresh id
// and column 1.
void IDEDiagnosticsEngine::lint(const IDETab& tab)
{
    auto add = [&](qint64 line, IDEDiagnosticSeverity severity, const QString& message, const QString& source) {
        diagnostics.append(IDEDiagnostic{QUuid::createUuid(), tab.path, line, 1, severity, message, source});
    };
    const bool testFile = isTestPath(tab.path);
    const bool printIsLogging = tab.language == u"javascript"_s || tab.language == u"typescript"_s;
    // Splitting gives at least one line even for empty text, so the bracket finding below has a
    // valid line number.
    const QStringList lines = tab.content.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        // A carriage return before the line feed is part of the line end.
        if (line.endsWith(u'\r'))
            line.chop(1);
        const qint64 number = i + 1;
        const QString trimmed = trimmedBlanks(line).toString();
        // The limit itself is allowed: a length of 120 passes and 121 is reported.
        const qsizetype length = characterCount(line);
        if (length > kMaxLineLength)
            add(number, IDEDiagnosticSeverity::warning, u"Line exceeds 120 characters (%1)"_s.arg(length),
                u"line-length"_s);
        if (!line.isEmpty() && line.back().isSpace() && !trimmed.isEmpty())
            add(number, IDEDiagnosticSeverity::hint, u"Trailing whitespace"_s, u"whitespace"_s);
        const QString upper = trimmed.toUpper();
        for (const QString& marker : {u"TODO:"_s, u"FIXME:"_s, u"HACK:"_s, u"XXX:"_s}) {
            if (upper.contains(marker)) {
                add(number, IDEDiagnosticSeverity::info, marker + u" marker found"_s, u"todo-scanner"_s);
                break;
            }
        }
        if (!testFile && (trimmed.startsWith(u"console.log("_s) || (printIsLogging && trimmed.startsWith(u"print("_s))))
            add(number, IDEDiagnosticSeverity::warning, u"Debug logging left in code"_s, u"no-debug-logs"_s);
    }
    const std::array<qint64, 3> counts = bracketBalance(tab.content, tab.language);
    const std::array<std::array<const char*, 3>, 3> words{{
        {"braces", "{", "}"},
        {"brackets", "[", "]"},
        {"parens", "(", ")"},
    }};
    // Counts of {2, 0, -1} give "Unmatched braces: 2 unclosed {" and "Unmatched parens: 1 extra
    // )".
    for (size_t k = 0; k < counts.size(); ++k) {
        if (counts[k] == 0)
            continue;
        const qint64 n = counts[k] < 0 ? -counts[k] : counts[k];
        const QString message = counts[k] > 0
            ? u"Unmatched %1: %2 unclosed %3"_s.arg(QLatin1String(words[k][0])).arg(n).arg(QLatin1String(words[k][1]))
            : u"Unmatched %1: %2 extra %3"_s.arg(QLatin1String(words[k][0])).arg(n).arg(QLatin1String(words[k][2]));
        // The totals don't tell where the imbalance arose, so it is reported on the last line.
        add(lines.size(), IDEDiagnosticSeverity::error, message, u"bracket-match"_s);
    }
}

QString IDEDiagnosticsEngine::report(const std::optional<QString>& path, const std::optional<QString>& severity) const
{
    const std::optional<IDEDiagnosticSeverity> only = severity ? ideDiagnosticSeverityFromString(*severity)
                                                               : std::nullopt;
    QHash<QString, QList<IDEDiagnostic>> groups;
    int errors = 0;
    int warnings = 0;
    int infos = 0;
    for (const IDEDiagnostic& diagnostic : diagnostics) {
        if ((path && diagnostic.path != *path) || (only && diagnostic.severity != *only))
            continue;
        groups[diagnostic.path].append(diagnostic);
        // The totals cover what passed the filters. Hints are listed below but have no total of
        // their own.
        errors += diagnostic.severity == IDEDiagnosticSeverity::error;
        warnings += diagnostic.severity == IDEDiagnosticSeverity::warning;
        infos += diagnostic.severity == IDEDiagnosticSeverity::info;
    }
    if (groups.isEmpty())
        return u"No diagnostics."_s;
    QStringList lines{u"%1 error(s), %2 warning(s), %3 info\n"_s.arg(errors).arg(warnings).arg(infos)};
    // A hash yields its keys in no fixed order; sorting keeps the report the same from run to run.
    QStringList paths = groups.keys();
    std::sort(paths.begin(), paths.end(), codePointLess);
    for (const QString& path : paths) {
        QList<IDEDiagnostic>& group = groups[path];
        // Stable, so findings on the same line stay in the order they were added.
        std::stable_sort(group.begin(), group.end(),
                         [](const IDEDiagnostic& a, const IDEDiagnostic& b) { return a.line < b.line; });
        lines.append(u"  "_s + path + u':');
        for (const IDEDiagnostic& diagnostic : group) {
            // The three texts go into one arg() call, which fills them in together. Chained calls
            // would treat a "%1" inside a message as a placeholder.
            lines.append(u"    %1:%2 %3 [%4]: %5"_s.arg(diagnostic.line)
                             .arg(diagnostic.col)
                             .arg(toString(diagnostic.severity), diagnostic.source, diagnostic.message));
        }
    }
    return lines.join(u'\n');
}

void IDEDiagnosticsEngine::clear(const QString& path)
{
    diagnostics.removeIf([&](const IDEDiagnostic& diagnostic) { return diagnostic.path == path; });
}
