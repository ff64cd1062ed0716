/*
 * Builds one grep script per query, runs it in the guest and turns its output into hits, file
 * names or a symbol list. search, matchingFiles and searchSymbol go the same way: grepCommand
 * makes the script and its arguments, runGrep executes them and sorts the exit status into output,
 * an empty string or an IDESearchError, and the caller parses what comes back. The parsers depend
 * on the flags grepCommand picks, above all the NUL after a file name, so both sides must change
 * together. formatResults and replaceAll work on values in memory and do not touch the guest.
 */
#include "vm/apps/ide/IDESearchEngine.h"

#include "core/RedactedPreview.h"
#include "vm/bridge/GuestScript.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

#include <QMap>
#include <QRegularExpression>

#include <algorithm>
#include <array>

using namespace Qt::StringLiterals;

namespace {

// Ties a keyword in source text to the kind reported for it. Several keywords may share one kind,
// so a search by kind can keep more than one row.
struct IDESymbolRow {
    const char* keyword;
    IDESymbolKind kind;
};

// Definitions the symbol search looks for, in this order.
constexpr std::array<IDESymbolRow, 10> kIDESymbolRows = {{
    {"func", IDESymbolKind::function},
    {"def", IDESymbolKind::function},
    {"function", IDESymbolKind::function},
    {"class", IDESymbolKind::classType},
    {"struct", IDESymbolKind::structType},
    {"enum", IDESymbolKind::enumType},
    {"protocol", IDESymbolKind::protocolType},
    {"const", IDESymbolKind::variable},
    {"let", IDESymbolKind::constant},
    {"var", IDESymbolKind::variable},
}};

// At most 300 lines come back from the guest and at most 30 symbols are printed; the heading of
// the symbol list still counts all hits found in those lines.
constexpr int kIDESymbolHitLimit = 300;
constexpr int kIDESymbolsShown = 30;
constexpr int kIDEHitsShownPerFile = 10;

// A pattern that grep -E and QRegularExpression read the same way: the
// keyword as a word, blanks, then a word that begins with the name.
QString ideSymbolPattern(const char* keyword, const QString& name)
{
    // The name is taken literally: each regular expression sign gets a backslash, so "a.b" becomes
    // "a\.b" and does not match "axb".
    QString literal;
    for (const QChar c : name) {
        if (QStringView(u".[]()*+?{}|^$\\").contains(c))
            literal += u'\\';
        literal += c;
    }
    // The group in front stands in for a word boundary, and the blank after the keyword keeps
    // "func" from matching "function load". Nothing closes the name, so "load" with "func" also
    // finds "func loadAll".
    return u"(^|[^A-Za-z0-9_])"_s + QLatin1String(keyword) + u" +"_s + literal;
}

// Text that is not a number gives 0, which formatResults takes as "no line number" and leaves out.
int ideLeadingNumber(QStringView text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? value : 0;
}

} // namespace

IDESearchEngine::IDESearchEngine(LinuxBridge* bridge) : m_bridge(bridge) {}

QString IDESearchEngine::root(const std::optional<QString>& path) const
{
    // A path of blanks counts as not given. Any other path is returned as it came, without
    // trimming.
    if (path && !path->trimmed().isEmpty())
        return *path;
    // The fixed folder only fills the argument when the bridge is gone; runGrep then throws before
    // it is used.
    return m_bridge ? m_bridge->homeDir() : u"/root"_s;
}

std::pair<QString, QStringList> IDESearchEngine::grepCommand(const QString& pattern, const QString& root,
                                                              const IDESearchOptions& options, GrepMode mode,
                                                              int lineLimit)
{
    // The first three places are fixed because the script names them as $1, $2 and $3. The limit
    // is raised to at least 1.
    QStringList arguments{pattern, root, QString::number(std::max(lineLimit, 1))};
    QString selection;
    // Appends a value and refers to it by its new position, so the first glob becomes
    // --include="${4}". The braces matter from the tenth argument on: the shell reads "$10" as $1
    // followed by a 0.
    auto add = [&](const QString& option, const QString& value) {
        arguments.append(value);
        selection += u' ' + option + u"=\"${"_s + QString::number(arguments.size()) + u"}\""_s;
    };
    for (const QString& glob : options.include)
        add(u"--include"_s, glob);
    for (const QString& glob : options.exclude)
        add(u"--exclude"_s, glob);
    for (const QString& folder : options.excludeDirs)
        add(u"--exclude-dir"_s, folder);
    // Stays after the caller's globs: GNU grep lets the last matching --include or --exclude
    // decide, so an include of "*" placed later would bring the key file back in.
    add(u"--exclude"_s, QLatin1String(kProviderKeyFileName));
    // Binary files are skipped; -Z ends each file name with a NUL, so no
    // character of a name can move where its line starts.
    QString flags = mode == GrepMode::files ? u"rlIZ"_s : u"rnIZ"_s;
    if (!options.caseSensitive)
        flags += u'i';
    // Exactly one pattern dialect is chosen. Symbol mode needs E for its alternation and ignores
    // options.regex; the other modes use P for a regular expression and F for literal text.
    if (mode == GrepMode::symbols)
        flags += u'E';
    else
        flags += options.regex ? u'P' : u'F';
    // -m stops grep early within one file, while head in the script limits the lines over all
    // files. With a limit of 50, one file gives at most 50 lines, and so does the whole search.
    if (mode == GrepMode::lines)
        flags += u" -m \"$3\""_s;
    // The hits go to a file so that grep's own exit status survives the
    // line limit: 0 hits, 1 none, 2 an error (whose text is then the output).
    const QString script = u"t="_s + QLatin1String(GuestScript::kToolsDirectory) + u"\n"_s
        + u"f=/tmp/.tovimble-ide-grep.$$\n"_s + u"\"$t/grep\" -"_s + flags + selection
        + u" -e \"$1\" -- \"$2\" >\"$f\" 2>\"$f.err\"\n"_s
        + u"s=$?\n"_s
          u"if [ \"$s\" -eq 0 ] || [ -s \"$f\" ]; then \"$t/head\" -n \"$3\" \"$f\"; s=0\n"_s
          u"elif [ \"$s\" -ne 1 ]; then \"$t/head\" -c 400 \"$f.err\"; fi\n"_s
          u"\"$t/rm\" -f \"$f\" \"$f.err\"\n"_s
          u"exit \"$s\"\n"_s;
    return {script, arguments};
}

// Takes its script and arguments by value because the coroutine outlives the call that started it.
// The same three outcomes hold for every grep mode, so callers only have to parse a hit list or an
// empty string.
QCoro::Task<QString> IDESearchEngine::runGrep(QString script, QStringList arguments, int timeoutSeconds)
{
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        throw IDESearchError(IDESearchErrorCode::workspaceUnavailable, u"The workspace is not available."_s);
    // A described command is no hit list.
    if (bridge->vmState() && bridge->vmState()->shadowMode())
        throw IDESearchError(IDESearchErrorCode::shadowMode, u"Shadow mode runs no search in the workspace."_s);
    // The script ends with the status it worked out, not with that of rm. Hits found before grep
    // met an error, such as an unreadable folder, still arrive here as 0; an error without hits
    // brings the start of grep's error text.
    QCoro::Task<GuestCommandResult> running = bridge->exec(script, arguments, timeoutSeconds);
    const GuestCommandResult result = co_await running;
    if (result.exitCode == 0)
        co_return result.output;
    if (result.exitCode == 1)
        co_return QString();
    // A negative status is read as the guest not having run the script, which keeps it apart from
    // an error grep itself reported.
    if (result.exitCode < 0)
        throw IDESearchError(IDESearchErrorCode::workspaceUnavailable,
                             u"The workspace did not run the search: "_s + result.output.trimmed());
    const QString said = result.output.trimmed();
    throw IDESearchError(IDESearchErrorCode::searchFailed,
                         u"The search failed"_s + (said.isEmpty() ? u"."_s : u": "_s + said));
}

QList<IDESearchResult> IDESearchEngine::parseHits(const QString& output, const QString& query, int maxResults)
{
    QList<IDESearchResult> results;
    for (const QString& line : output.split(u'\n', Qt::SkipEmptyParts)) {
        if (results.size() >= maxResults)
            break;
        // "path\0line:text": the NUL ends the path, whatever it holds.
        const qsizetype nul = line.indexOf(QChar(0));
        // A line without a NUL or without a colon after it is not a hit and is skipped, so it does
        // not count towards maxResults.
        if (nul < 0)
            continue;
        const QString rest = line.mid(nul + 1);
        const qsizetype colon = rest.indexOf(u':');
        if (colon < 0)
            continue;
        results.append(IDESearchResult{line.left(nul), ideLeadingNumber(QStringView(rest).left(colon)), 1, query,
                                       rest.mid(colon + 1)});
    }
    return results;
}

QCoro::Task<QList<IDESearchResult>> IDESearchEngine::search(QString query, std::optional<QString> path,
                                                            IDESearchOptions options, int maxResults)
{
    // Returns before grepCommand, which would raise a limit of 0 to 1 and run a search whose
    // result nobody wants.
    if (maxResults <= 0)
        co_return QList<IDESearchResult>();
    const auto [script, arguments] = grepCommand(query, root(path), options, GrepMode::lines, maxResults);
    QCoro::Task<QString> running = runGrep(script, arguments, kSearchTimeoutSeconds);
    const QString output = co_await running;
    co_return parseHits(output, query, maxResults);
}

QCoro::Task<QStringList> IDESearchEngine::matchingFiles(QString query, std::optional<QString> path,
                                                        IDESearchOptions options)
{
    const auto [script, arguments] = grepCommand(query, root(path), options, GrepMode::files, kMaxListedFiles);
    QCoro::Task<QString> running = runGrep(script, arguments, kSearchTimeoutSeconds);
    const QString output = co_await running;
    QStringList files;
    // With -l and -Z the names are separated by NULs and not by newlines, so head -n in the script
    // does not cut the list per file; the limit is applied in this loop.
    for (const QString& file : output.split(QChar(0), Qt::SkipEmptyParts)) {
        if (files.size() >= kMaxListedFiles)
            break;
        files.append(file);
    }
    co_return files;
}

QString IDESearchEngine::formatResults(const QList<IDESearchResult>& results)
{
    // QMap sorts its keys, so files appear in path order and not in grep's order. Within a file
    // the hits keep the order they came in.
    QMap<QString, QList<IDESearchResult>> groups;
    for (const IDESearchResult& result : results)
        groups[result.path].append(result);
    QStringList lines{u"%1 result(s) in %2 file(s)\n"_s.arg(results.size()).arg(groups.size())};
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        lines.append(u"  "_s + it.key() + u':');
        for (const IDESearchResult& result : it.value().mid(0, kIDEHitsShownPerFile)) {
            const QString number = result.line >= 1 ? QString::number(result.line) + u": "_s : QString();
            lines.append(u"    "_s + number + RedactedPreview::left(result.contextLine, 120));
        }
        // A file with 14 hits shows ten of them and then "... and 4 more".
        if (it.value().size() > kIDEHitsShownPerFile)
            lines.append(u"    ... and %1 more"_s.arg(it.value().size() - kIDEHitsShownPerFile));
    }
    return lines.join(u'\n');
}

IDEReplaceCount IDESearchEngine::replaceAll(const QString& text, const QString& query, const QString& replacement,
                                            const IDESearchOptions& options)
{
    IDEReplaceCount outcome;
    const Qt::CaseSensitivity sensitivity = options.caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    QRegularExpression expression;
    if (options.regex) {
        expression = QRegularExpression(query, options.caseSensitive ? QRegularExpression::NoPatternOption
                                                                     : QRegularExpression::CaseInsensitiveOption);
        // A pattern that does not compile leaves the text unchanged with 0 matches, so the caller
        // has to look at error before it uses the result.
        if (!expression.isValid()) {
            outcome.error = u"Invalid regular expression: "_s + expression.errorString();
            outcome.text = text;
            return outcome;
        }
    }
    const QStringList lines = text.split(u'\n');
    // Gathers a preview from the text before replacement, line by line and numbered from 1. The
    // loop ends at the third matching line; the count and the replacement below still cover the
    // whole text.
    for (int i = 0; i < lines.size() && outcome.firstLines.size() < 3; ++i) {
        const bool hit = options.regex ? expression.match(lines.at(i)).hasMatch()
                                       : lines.at(i).contains(query, sensitivity);
        if (hit)
            outcome.firstLines.append(QString::number(i + 1) + u':' + lines.at(i));
    }
    outcome.text = text;
    if (options.regex) {
        // Matches are counted the way replace finds them; an empty match
        // (a pattern like "x*") counts too.
        QRegularExpressionMatchIterator it = expression.globalMatch(text);
        // For example, "x*" on "ab" matches the empty string at positions 0, 1 and 2 and counts 3.
        while (it.hasNext()) {
            it.next();
            ++outcome.matches;
        }
        outcome.text.replace(expression, replacement);
    } else if (!query.isEmpty()) {
        outcome.matches = int(text.count(query, sensitivity));
        outcome.text.replace(query, replacement, sensitivity);
    }
    return outcome;
}

QCoro::Task<QString> IDESearchEngine::searchSymbol(QString name, std::optional<QString> kind,
                                                   std::optional<QString> path)
{
    // A kind the symbols know keeps only its rows ("method" keeps none);
    // any other text keeps all.
    const std::optional<IDESymbolKind> wanted = kind ? ideSymbolKindFromString(*kind) : std::nullopt;
    QList<std::pair<QRegularExpression, IDESymbolKind>> rows;
    QStringList patterns;
    for (const IDESymbolRow& row : kIDESymbolRows) {
        if (wanted && row.kind != *wanted)
            continue;
        // The same pattern text goes to grep and into the row's own expression, so a line grep
        // returns can be traced back to the keyword that matched.
        const QString pattern = ideSymbolPattern(row.keyword, name);
        patterns.append(pattern);
        rows.append({QRegularExpression(pattern), row.kind});
    }
    // No rows left for the wanted kind, or no name to look for, ends the search without a command
    // in the guest.
    if (patterns.isEmpty() || name.isEmpty())
        co_return QString();

    // One grep for every pattern (a command costs a process under
    // emulation); each hit line is then matched to its rows on this side.
    IDESearchOptions options;
    // Matches the row expressions, which are case-sensitive by default; grep would otherwise
    // return lines that no row accepts and that use up the limit.
    options.caseSensitive = true;
    const auto [script, arguments] =
        grepCommand(patterns.join(u'|'), root(path), options, GrepMode::symbols, kIDESymbolHitLimit);
    QCoro::Task<QString> running = runGrep(script, arguments, kSymbolTimeoutSeconds);
    const QString output = co_await running;

    struct Hit {
        QString file;
        int line;
        IDESymbolKind kind;
    };
    QList<Hit> hits;
    const QList<IDESearchResult> lines = parseHits(output, name, kIDESymbolHitLimit);
    // Hits are ordered by keyword row first and by grep's order second. A line can count more than
    // once: "const load = function load()" is a hit for both the "function" and the "const" row.
    for (const auto& [expression, rowKind] : rows) {
        for (const IDESearchResult& line : lines) {
            if (expression.match(line.contextLine).hasMatch())
                hits.append(Hit{line.path, line.line, rowKind});
        }
    }
    if (hits.isEmpty())
        co_return QString();
    QStringList text{u"Found %1 symbol(s) matching '%2':\n"_s.arg(hits.size()).arg(name)};
    // Prints the name that was asked for, not the one in the source, so a hit on "loadAll" is
    // listed as "load" with its file and line.
    for (const Hit& hit : hits.mid(0, kIDESymbolsShown))
        text.append(u"  "_s + ideSymbolKindLabel(hit.kind) + u' ' + name + u"  "_s + hit.file + u':'
                    + QString::number(hit.line));
    co_return text.join(u'\n');
}
