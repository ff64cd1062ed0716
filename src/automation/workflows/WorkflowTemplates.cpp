// The templates, value paths and conditions of workflow steps.
#include "automation/workflows/WorkflowOrchestrator.h"

#include "core/Saturating.h"
#include "core/ShellQuote.h"
#include "core/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// Splits at the first `separator`; empty pieces are dropped, so the result
// holds zero, one or two pieces.
QStringList splitAtFirst(const QString& text, QChar separator)
{
    const qsizetype at = text.indexOf(separator);
    QStringList pieces = at < 0 ? QStringList{text} : QStringList{text.left(at), text.mid(at + 1)};
    pieces.removeAll(QString());
    return pieces;
}

struct Placeholder {
    QString stepID;
    std::optional<QString> rest;
    std::optional<QString> filter;
};

std::optional<Placeholder> parsePlaceholder(const QString& expression)
{
    const QStringList parts = splitAtFirst(expression, u'|');
    if (parts.isEmpty())
        return std::nullopt;
    const QStringList path = splitAtFirst(parts[0], u'.');
    if (path.isEmpty())
        return std::nullopt;
    Placeholder placeholder{path[0], std::nullopt, std::nullopt};
    if (path.size() == 2)
        placeholder.rest = path[1];
    if (parts.size() == 2)
        placeholder.filter = parts[1];
    return placeholder;
}

// An optional sign and decimal digits that fit in 64 bits.
std::optional<qint64> indexNumber(QStringView text)
{
    const qsizetype start = (text.startsWith(u'+') || text.startsWith(u'-')) ? 1 : 0;
    if (text.size() == start)
        return std::nullopt;
    for (qsizetype i = start; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<QString> valueText(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        // Whole numbers in digits as far as a double keeps them all.
        const double number = value.toDouble();
        if (const std::optional<qint64> whole = exactInteger<qint64>(number); whole && std::abs(number) < 9.0e15)
            return QString::number(*whole);
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default:
        return std::nullopt;
    }
}

// The step's output, or the value its path names when that resolves.
QString outputAt(const QString& output, const std::optional<QString>& rest)
{
    if (rest) {
        if (std::optional<QString> resolved = WorkflowOrchestrator::resolveValue(output, *rest))
            return *resolved;
    }
    return output;
}

const QRegularExpression& placeholderPattern()
{
    static const QRegularExpression pattern(QStringLiteral("\\{\\{([^}]+)\\}\\}"));
    return pattern;
}

}  // namespace

QString WorkflowOrchestrator::renderTemplate(const QString& text, const QHash<QString, QString>& outputs)
{
    return renderTemplate(text, outputs, {}, nullptr);
}

QString WorkflowOrchestrator::renderTemplate(const QString& text, const QHash<QString, QString>& outputs,
                                             const std::function<QString(const QString&)>& transform,
                                             int* replacements)
{
    if (replacements)
        *replacements = 0;
    if (outputs.isEmpty())
        return text;
    // Built from the front, each piece copied once.
    QString result;
    qsizetype copied = 0;
    for (QRegularExpressionMatchIterator it = placeholderPattern().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const std::optional<Placeholder> placeholder = parsePlaceholder(match.captured(1));
        if (!placeholder || !outputs.contains(placeholder->stepID))
            continue;
        QString value = outputAt(outputs.value(placeholder->stepID), placeholder->rest);
        if (placeholder->filter)
            value = applyFilter(*placeholder->filter, value);
        if (transform)
            value = transform(value);
        result += QStringView(text).sliced(copied, match.capturedStart(0) - copied);
        result += value;
        copied = match.capturedEnd(0);
        if (replacements)
            ++*replacements;
    }
    result += QStringView(text).sliced(copied);
    return result;
}

std::optional<QString> WorkflowOrchestrator::resolveValue(const QString& output, const QString& rest)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(output.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || (!document.isObject() && !document.isArray()))
        return std::nullopt;
    QJsonValue current = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    for (const QString& segment : rest.split(u'.', Qt::SkipEmptyParts)) {
        const qsizetype open = segment.indexOf(u'[');
        const qsizetype close = segment.indexOf(u']');
        if (open < 0 || close < 0) {
            if (!current.isObject() || !current.toObject().contains(segment))
                return std::nullopt;
            current = current.toObject().value(segment);
            continue;
        }
        if (close < open)
            return std::nullopt;
        const std::optional<qint64> index = indexNumber(QStringView(segment).mid(open + 1, close - open - 1));
        if (!index)
            return std::nullopt;
        const QString name = segment.left(open);
        if (!name.isEmpty()) {
            if (!current.isObject() || !current.toObject().contains(name))
                return std::nullopt;
            current = current.toObject().value(name);
        }
        if (!current.isArray() || *index < 0 || *index >= current.toArray().size())
            return std::nullopt;
        current = current.toArray().at(*index);
    }
    return valueText(current);
}

QString WorkflowOrchestrator::applyFilter(const QString& filter, const QString& value)
{
    const QString name = filter.toLower();
    if (name == u"toplaintext") {
        static const QRegularExpression tags(QStringLiteral("<[^>]+>"));
        return QString(value).remove(tags);
    }
    if (name == u"uppercase")
        return value.toUpper();
    if (name == u"lowercase")
        return value.toLower();
    if (name == u"trim")
        return value.trimmed();
    if (name == u"jsonencode") {
        QString encoded = value;
        encoded.replace(u'\\', QStringLiteral("\\\\"));
        encoded.replace(u'"', QStringLiteral("\\\""));
        encoded.replace(u'\n', QStringLiteral("\\n"));
        return encoded;
    }
    return value;
}

bool WorkflowOrchestrator::evaluateCondition(const WorkflowCondition& condition,
                                             const QHash<QString, QString>& outputs)
{
    const QStringList path = splitAtFirst(condition.field, u'.');
    if (path.isEmpty() || !outputs.contains(path[0]))
        return false;
    const QString actual =
        outputAt(outputs.value(path[0]), path.size() == 2 ? std::optional<QString>(path[1]) : std::nullopt);
    const QString expected = condition.value.value_or(QString());
    const QString& op = condition.op;
    if (op == u"contains")
        return actual.contains(expected);
    if (op == u"notContains")
        return !actual.contains(expected);
    if (op == u"equals")
        return actual == expected;
    if (op == u"exists")
        return !actual.isEmpty();
    if (op == u"isEmpty")
        return actual.trimmed().isEmpty();
    if (op == u"startsWith")
        return actual.startsWith(expected);
    if (op == u"greaterThan" || op == u"lessThan") {
        const std::optional<double> a = strictDecimalNumber(actual);
        const std::optional<double> b = strictDecimalNumber(expected);
        if (!a || !b)
            return false;
        return op == u"greaterThan" ? *a > *b : *a < *b;
    }
    if (op == u"matches") {
        if (!condition.value)
            return false;
        const QRegularExpression expression(*condition.value);
        return expression.isValid() && expression.match(actual).hasMatch();
    }
    return false;
}

namespace {

// A placeholder of a command that an earlier output fills.
struct Fill {
    qsizetype start;
    qsizetype length;
    QString stepID;
    QString value;
};

QList<Fill> fillsOf(const QString& command, const QHash<QString, QString>& outputs)
{
    QList<Fill> fills;
    if (outputs.isEmpty())
        return fills;
    for (QRegularExpressionMatchIterator it = placeholderPattern().globalMatch(command); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const std::optional<Placeholder> placeholder = parsePlaceholder(match.captured(1));
        if (!placeholder || !outputs.contains(placeholder->stepID))
            continue;
        QString value = outputAt(outputs.value(placeholder->stepID), placeholder->rest);
        if (placeholder->filter)
            value = WorkflowOrchestrator::applyFilter(*placeholder->filter, value);
        fills.append({match.capturedStart(0), match.capturedLength(0), placeholder->stepID, value});
    }
    return fills;
}

bool isAsciiNameCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

enum class ShellQuoting { none, single, double_ };

// Where a placeholder stands in a shell command: the quoting in force
// there, and whether the word it is in has nothing before it, so that the
// value begins the word a command reads (an option, when it begins with
// "-").
struct FillContext {
    ShellQuoting quoting = ShellQuoting::none;
    bool startsWord = true;
    // In an assignment's value ("o={{a}}"): the variable may later be used
    // unquoted, split into words.
    bool assigned = false;
    // In the body of a here-document with a quoted delimiter, where nothing
    // expands: the delimiter, and whether "<<-" strips the lines' tabs.
    std::optional<QString> literalBody;
    bool literalBodyStripsTabs = false;
};

// Builtins and reserved words after which the next word still stands where
// an assignment may ("export X=…", "then X=…").
bool keepsAssignmentPlace(const QString& word)
{
    static const QSet<QString> words{u"export"_s, u"readonly"_s, u"local"_s, u"declare"_s, u"typeset"_s,
                                     u"if"_s,     u"then"_s,     u"else"_s,  u"elif"_s,    u"do"_s,
                                     u"while"_s,  u"until"_s,    u"!"_s,     u"{"_s,       u"time"_s};
    return words.contains(word);
}

bool isShellName(QStringView text)
{
    if (text.isEmpty() || (text[0] >= u'0' && text[0] <= u'9'))
        return false;
    return std::all_of(text.begin(), text.end(), isAsciiNameCharacter);
}

// A word of a simple command: its characters, quoted ones too, with
// kUnknown for each value or expansion in it, and the values it holds
// (also through a "$(…)" inside it).
constexpr QChar kUnknown = QChar(0xFFFC);

struct CommandWord {
    QString text;
    bool assignment = false;  // "name=…" where a command's first word stands
    QList<qsizetype> fills;

    bool known() const { return !text.contains(kUnknown); }
};

// How a command takes a word: as data, as code another shell or
// interpreter runs ("eval …", "sh -c …", an awk program, a sed script), or
// as the name of the code that runs (the command itself, a script, a
// module).
enum class WordUse { data, codeText, codeName };

enum class InputUse {
    none,
    code,       // runs what comes in on its input ("… | sh", "python3 <<< …")
    elsewhere,  // runs a file it names by an expansion ("source <(…)")
};

struct CommandUse {
    QList<WordUse> words;
    InputUse input = InputUse::none;
    bool unknownProgram = false;  // an expansion names what runs ("$cmd", "${x:-eval}")
    bool tooComplex = false;      // the reading stopped at its budget
};

// Options of a command: letters (after "-") and long names (with "--")
// that take an argument, and those whose argument is code or names code.
// `codeFlags` are letters that make the first operand code ("sh -c").
struct CommandOptions {
    QString argLetters;
    QString codeLetters;
    QString nameLetters;
    QString codeFlags;
    QStringList argLong;
    QStringList codeLong;
    QStringList nameLong;
};

// Variables whose value bash expands again or runs: prompts, the command
// run before each prompt, the file a new shell reads first.
bool isCodeVariableAssignment(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("\\A(PS[0-4]|PROMPT_COMMAND|BASH_ENV|ENV)\\+?="));
    return pattern.match(text).hasMatch();
}

// The code a word gives: the value of a variable bash runs, else the word.
QString codeTextOf(const QString& word)
{
    return isCodeVariableAssignment(word) ? word.section(u'=', 1) : word;
}

// How far the reader follows what a command hands on: code inside code
// ("sh -c 'bash -c …'"), "$(" inside "$(", and the words it looks at per
// word of a command. Past these it says so rather than reading on.
constexpr int kMaxCodeDepth = 8;
constexpr qsizetype kMaxNesting = 256;
constexpr qsizetype kWorkPerWord = 16;

// Reads which words of a simple command are code, through the programs
// that run code they are given: shells and eval, interpreters, awk, sed,
// sqlite3, ssh, and the commands that run another (env, xargs, find
// -exec, timeout, sudo, …).
class CommandReader {
public:
    explicit CommandReader(const QList<CommandWord>& words)
        : m_words(words), m_started(words.size(), false), m_budget(kWorkPerWord * words.size() + 256)
    {
        m_use.words = QList<WordUse>(words.size(), WordUse::data);
    }

    CommandUse read()
    {
        qsizetype i = 0;
        for (; i < m_words.size() && m_words[i].assignment; ++i) {
            if (isCodeVariableAssignment(m_words[i].text))
                mark(i, WordUse::codeText);
        }
        // As arguments too: "export PS4=…", "env BASH_ENV=… bash".
        for (qsizetype j = i; j < m_words.size(); ++j) {
            if (isCodeVariableAssignment(m_words[j].text))
                mark(j, WordUse::codeText);
        }
        command(i);
        // A shell or an interpreter given code further on, behind a
        // program this reader does not know ("docker exec c sh -c …").
        for (qsizetype j = i + 1; j + 1 < size() && !m_use.tooComplex; ++j) {
            if (m_words[j].known() && isOption(j + 1) && (isShell(m_words[j].text) || isInterpreter(m_words[j].text)))
                command(j);
        }
        // xargs puts what it reads into the command's words: into its
        // code, where the command has some.
        if (!m_xargsCommands.isEmpty()) {
            const qsizetype first = *std::min_element(m_xargsCommands.begin(), m_xargsCommands.end());
            for (qsizetype j = first; j < size() && m_use.input == InputUse::none; ++j) {
                if (m_use.words[j] == WordUse::codeText)
                    m_use.input = InputUse::code;
            }
            if (m_use.input != InputUse::none)
                m_use.input = InputUse::code;
        }
        return m_use;
    }

    // A file that is a process's input or another's output.
    static bool isInputPath(const QString& path) { return matches(path, "\\A/(dev/(stdin|fd/)|proc/)"); }

    static bool isShell(const QString& word)
    {
        return matches(word.section(u'/', -1),
                       "\\A(sh|bash|rbash|dash|ash|zsh|ksh|ksh93|mksh|pdksh|yash|posh|fish|csh|tcsh)\\z");
    }

    static bool isInterpreter(const QString& word)
    {
        const QString name = word.section(u'/', -1);
        return std::any_of(interpreters().begin(), interpreters().end(),
                           [&](const auto& entry) { return matches(name, entry.first); });
    }

    // Interpreters: the options that give code or name it.
    static const QList<std::pair<const char*, CommandOptions>>& interpreters()
    {
        static const QList<std::pair<const char*, CommandOptions>> list{
            {"\\A(python|pypy)[0-9.]*\\z", {u"WX"_s, u"c"_s, u"m"_s}},
            {"\\Aperl[0-9.]*\\z", {{}, u"eE"_s, u"Mm"_s}},
            {"\\Aruby[0-9.]*\\z", {u"IC"_s, u"e"_s, u"r"_s}},
            {"\\A(node|nodejs)\\z",
             {{}, u"ep"_s, u"r"_s, {}, {}, {u"--eval"_s, u"--print"_s}, {u"--require"_s, u"--import"_s, u"--loader"_s}}},
            {"\\Aphp[0-9.]*\\z", {u"cdz"_s, u"rBRE"_s, u"F"_s}},
            {"\\A(lua[0-9.]*|luajit)\\z", {{}, u"e"_s, u"l"_s}},
            {"\\A(Rscript|osascript)\\z", {{}, u"e"_s}},
            {"\\A(tclsh|wish)[0-9.]*\\z", {}},
        };
        return list;
    }

private:
    qsizetype size() const { return m_words.size(); }

    void mark(qsizetype i, WordUse use)
    {
        if (i < size() && use != WordUse::data && m_use.words[i] != WordUse::codeText)
            m_use.words[i] = use;
    }

    // "-x", "--name", and the "+o" of shells.
    bool isOption(qsizetype i) const
    {
        return i < size() && m_words[i].text.size() > 1 && (m_words[i].text[0] == u'-' || m_words[i].text[0] == u'+');
    }

    // Reads options from `i` up to the first operand (or past "--"), marking
    // their arguments; returns the operand's index. `code` is set when an
    // option gave code or named it.
    qsizetype options(qsizetype i, const CommandOptions& o, bool& code)
    {
        while (isOption(i) && spend()) {
            const QString& t = m_words[i].text;
            if (t == u"--")
                return i + 1;
            if (t.startsWith(u"--")) {
                const QString name = t.section(u'=', 0, 0);
                const WordUse use = o.codeLong.contains(name)   ? WordUse::codeText
                    : o.nameLong.contains(name)                 ? WordUse::codeName
                                                                : WordUse::data;
                code = code || use != WordUse::data;
                if (t.contains(u'=')) {
                    mark(i, use);
                    ++i;
                } else if (use != WordUse::data || o.argLong.contains(name)) {
                    mark(i + 1, use);
                    i += 2;
                } else {
                    ++i;
                }
                continue;
            }
            qsizetype next = i + 1;
            for (qsizetype k = 1; k < t.size(); ++k) {
                const QChar c = t[k];
                if (o.codeFlags.contains(c))
                    m_codeFlag = true;
                const WordUse use = o.codeLetters.contains(c) ? WordUse::codeText
                    : o.nameLetters.contains(c)               ? WordUse::codeName
                                                              : WordUse::data;
                if (use == WordUse::data && !o.argLetters.contains(c))
                    continue;
                code = code || use != WordUse::data;
                // The argument is the rest of the word, or the next word.
                if (k + 1 < t.size()) {
                    mark(i, use);
                } else {
                    mark(i + 1, use);
                    next = i + 2;
                }
                break;
            }
            i = next;
        }
        return i;
    }

    // Options anywhere among the operands ("tar -cf a.tar --to-command=…").
    void optionsAnywhere(qsizetype i, const CommandOptions& o)
    {
        bool code = false;
        while (i < size() && spend()) {
            i = options(i, o, code);
            if (i < size() && !isOption(i))
                ++i;
        }
    }

    void markRest(qsizetype from, WordUse use)
    {
        for (qsizetype j = from; j < size() && spend(); ++j)
            mark(j, use);
    }

    // Where the command -exec runs from `i` ends: at ";" or "{} +".
    qsizetype execEnd(qsizetype i)
    {
        if (m_execEnds.isEmpty()) {
            m_execEnds = QList<qsizetype>(size() + 1, size());
            for (qsizetype j = size() - 1; j >= 0; --j) {
                const QString& t = m_words[j].text;
                const bool end = t == u";" || (t == u"+" && j > 0 && m_words[j - 1].text == u"{}");
                m_execEnds[j] = end ? j : m_execEnds[j + 1];
            }
        }
        return m_execEnds[std::min(i, size())];
    }

    // One step of the reading; false once its budget is spent.
    bool spend()
    {
        if (--m_budget >= 0)
            return true;
        m_use.tooComplex = true;
        return false;
    }

    static bool matches(const QString& name, const char* pattern)
    {
        static thread_local QHash<const char*, QRegularExpression> compiled;
        auto found = compiled.constFind(pattern);
        if (found == compiled.constEnd())
            found = compiled.insert(pattern, QRegularExpression(QString::fromLatin1(pattern)));
        return found->match(name).hasMatch();
    }

    // Reads the command at `start` and the commands it runs in turn, one
    // after the other rather than one inside the other; each start is read
    // once, and all of them within the reader's budget.
    void command(qsizetype start)
    {
        QList<qsizetype> pending{start};
        while (!pending.isEmpty() && !m_use.tooComplex) {
            for (qsizetype i = pending.takeLast(); i < size() && !m_started[i] && spend();) {
                m_started[i] = true;
                i = commandAt(i, pending);
            }
        }
    }

    // The command at `i`: marks its words, and gives the start of the
    // command it runs in turn (size() for none); those it runs besides
    // (find's -exec) go to `pending`.
    qsizetype commandAt(qsizetype i, QList<qsizetype>& pending)
    {
        mark(i, WordUse::codeName);
        const QString name = m_words[i].text.section(u'/', -1);
        if (name.contains(kUnknown)) {
            // A program an expansion names ("$SHELL", "${x:-eval}") may be
            // any, eval or a shell among them: its words may be code.
            m_use.unknownProgram = true;
            markRest(i + 1, WordUse::codeText);
            return size();
        }
        bool code = false;
        m_codeFlag = false;

        // Commands that run the command after their own options.
        static const QHash<QString, std::pair<CommandOptions, int>> runners{
            {u"exec"_s, {{u"a"_s}, 0}},
            {u"builtin"_s, {{}, 0}},
            {u"nohup"_s, {{}, 0}},
            {u"setsid"_s, {{}, 0}},
            {u"time"_s, {{}, 0}},
            {u"busybox"_s, {{}, 0}},
            {u"unbuffer"_s, {{}, 0}},
            {u"nice"_s, {{u"n"_s, {}, {}, {}, {u"--adjustment"_s}}, 0}},
            {u"ionice"_s, {{u"cnp"_s, {}, {}, {}, {u"--class"_s, u"--classdata"_s}}, 0}},
            {u"stdbuf"_s, {{u"ioe"_s, {}, {}, {}, {u"--input"_s, u"--output"_s, u"--error"_s}}, 0}},
            {u"sudo"_s, {{u"ugUCDhprT"_s, {}, {}, {}, {u"--user"_s, u"--group"_s, u"--chdir"_s, u"--prompt"_s}}, 0}},
            {u"doas"_s, {{u"uC"_s}, 0}},
            {u"timeout"_s, {{u"sk"_s, {}, {}, {}, {u"--signal"_s, u"--kill-after"_s}}, 1}},
            {u"chroot"_s, {{}, 1}},
            {u"taskset"_s, {{}, 1}},
            {u"chrt"_s, {{}, 1}},
            {u"xargs"_s,
             {{u"IdnLPsEa"_s, {}, {}, {},
               {u"--delimiter"_s, u"--max-args"_s, u"--max-lines"_s, u"--max-procs"_s, u"--max-chars"_s,
                u"--arg-file"_s, u"--replace"_s}},
              0}},
            {u"strace"_s, {{u"eopsuIEbPS"_s}, 0}},
        };
        if (const auto runner = runners.constFind(name); runner != runners.constEnd()) {
            qsizetype j = options(i + 1, runner->first, code);
            j += runner->second;
            if (name == u"xargs")
                m_xargsCommands.append(j);
            return j;
        }
        if (name == u"command") {
            // "command -v x" only looks x up.
            for (qsizetype j = i + 1; isOption(j) && spend(); ++j) {
                if (m_words[j].text.contains(u'v') || m_words[j].text.contains(u'V'))
                    return size();
            }
            return options(i + 1, {}, code);
        }
        if (name == u"env") {
            qsizetype j = options(i + 1, {u"uC"_s, u"S"_s, {}, {}, {u"--unset"_s, u"--chdir"_s}, {u"--split-string"_s}}, code);
            while (j < size() && m_words[j].text.contains(u'=') && !m_words[j].text.startsWith(u'=') && spend())
                ++j;
            return j;
        }
        if (name == u"flock") {
            const CommandOptions o{u"wE"_s, u"c"_s, {}, {}, {u"--timeout"_s, u"--conflict-exit-code"_s}, {u"--command"_s}};
            qsizetype j = options(i + 1, o, code) + 1;  // the lock's file
            j = options(j, o, code);
            return code ? size() : j;
        }
        if (name == u"find") {
            for (qsizetype j = i + 1; j < size() && spend(); ++j) {
                const QString& t = m_words[j].text;
                if (t == u"-exec" || t == u"-execdir" || t == u"-ok" || t == u"-okdir") {
                    pending.append(j + 1);
                    // The command's words end at ";" or "{} +".
                    j = execEnd(j + 1);
                }
            }
            return size();
        }
        if (name == u"alias") {
            // An alias's text is read as code where it is used.
            markRest(i + 1, WordUse::codeText);
            return size();
        }
        if (name == u"enable") {
            optionsAnywhere(i + 1, {{}, {}, u"f"_s});
            return size();
        }
        if (name == u"eval") {
            markRest(i + 1, WordUse::codeText);
            return size();
        }
        if (name == u"trap") {
            mark(options(i + 1, {}, code), WordUse::codeText);
            return size();
        }
        if (name == u"source" || name == u".") {
            const qsizetype j = options(i + 1, {}, code);
            if (j >= size() || isInputPath(m_words[j].text))
                m_use.input = InputUse::elsewhere;
            mark(j, WordUse::codeName);
            return size();
        }
        if (isShell(name)) {
            const qsizetype j =
                options(i + 1, {u"oO"_s, {}, {}, u"c"_s, {}, {}, {u"--rcfile"_s, u"--init-file"_s}}, code);
            if (m_codeFlag) {
                mark(j, WordUse::codeText);
                if (j >= size())
                    m_use.input = InputUse::code;  // the code comes from elsewhere ("xargs sh -c")
            } else if (j >= size() || m_words[j].text == u"-") {
                m_use.input = InputUse::code;
            } else if (isInputPath(m_words[j].text)) {
                m_use.input = InputUse::elsewhere;
            } else {
                bool readsInput = false;
                for (qsizetype k = i + 1; k < j; ++k) {
                    const QString& t = m_words[k].text;
                    readsInput = readsInput || (t.startsWith(u'-') && !t.startsWith(u"--") && t.contains(u's'));
                }
                if (readsInput)
                    m_use.input = InputUse::code;
                else
                    mark(j, WordUse::codeName);
            }
            return size();
        }
        if (name == u"su" || name == u"runuser") {
            optionsAnywhere(i + 1, {u"sgGw"_s, u"c"_s, {}, {},
                                    {u"--shell"_s, u"--group"_s, u"--supp-group"_s, u"--whitelist-environment"_s},
                                    {u"--command"_s, u"--session-command"_s}});
            return size();
        }
        // Interpreters: code in an option, else a script (or their input).
        for (const auto& [pattern, o] : interpreters()) {
            if (!matches(name, pattern))
                continue;
            const qsizetype j = options(i + 1, o, code);
            if (code)
                return size();
            if (j >= size() || m_words[j].text == u"-")
                m_use.input = InputUse::code;
            else if (isInputPath(m_words[j].text))
                m_use.input = InputUse::elsewhere;
            else
                mark(j, WordUse::codeName);
            return size();
        }
        if (matches(name, "\\A(awk|gawk|mawk|nawk|original-awk)\\z")) {
            const qsizetype j = options(i + 1, {u"vF"_s, u"e"_s, u"fil"_s, {}, {u"--assign"_s, u"--field-separator"_s},
                                                 {u"--source"_s}, {u"--file"_s, u"--include"_s, u"--load"_s}},
                                        code);
            if (!code)
                mark(j, WordUse::codeText);
            if (!code && j >= size())
                m_use.input = InputUse::code;  // "xargs awk"
            return size();
        }
        if (name == u"sed") {
            const CommandOptions o{u"l"_s, u"e"_s, u"f"_s, {}, {u"--line-length"_s}, {u"--expression"_s}, {u"--file"_s}};
            qsizetype j = options(i + 1, o, code);
            if (!code)
                mark(j++, WordUse::codeText);
            // GNU sed reads options among the files too.
            optionsAnywhere(j, o);
            return size();
        }
        if (matches(name, "\\Asqlite3?\\z")) {
            static const QStringList withArgument{u"-separator"_s, u"-newline"_s, u"-nullvalue"_s, u"-vfs"_s,
                                                  u"-mmap"_s,      u"-maxsize"_s, u"-pagecache"_s, u"-lookaside"_s,
                                                  u"-heap"_s,      u"-escape"_s};
            qsizetype operands = 0;
            for (qsizetype j = i + 1; j < size() && spend(); ++j) {
                const QString& t = m_words[j].text;
                if (t == u"-cmd" || t == u"--cmd") {
                    mark(++j, WordUse::codeText);
                } else if (t == u"-init" || t == u"--init") {
                    mark(++j, WordUse::codeName);
                } else if (withArgument.contains(t) || withArgument.contains(t.mid(1))) {
                    ++j;
                } else if (!isOption(j) && operands++ > 0) {
                    mark(j, WordUse::codeText);
                }
            }
            if (operands < 2)
                m_use.input = InputUse::code;
            return size();
        }
        if (name == u"ssh") {
            const qsizetype host =
                options(i + 1, {u"BbcDEeFIiJLlmOpQRSWw"_s, u"o"_s}, code);
            markRest(host + 1, WordUse::codeText);
            return size();
        }
        if (name == u"watch") {
            qsizetype j = options(i + 1, {u"n"_s, {}, {}, u"x"_s, {u"--interval"_s}}, code);
            if (m_codeFlag)
                return j;
            markRest(j, WordUse::codeText);
            return size();
        }
        if (name == u"compgen" || name == u"complete") {
            optionsAnywhere(i + 1, {u"AGPSXo"_s, u"W"_s, u"CF"_s});
            return size();
        }
        if (name == u"git") {
            options(i + 1, {u"C"_s, u"c"_s, {}, {}, {u"--git-dir"_s, u"--work-tree"_s, u"--namespace"_s},
                            {u"--config-env"_s}},
                    code);
            return size();
        }
        if (name == u"tar") {
            optionsAnywhere(i + 1, {u"fCbgHKLNTVX"_s, u"I"_s, u"F"_s, {},
                                    {u"--file"_s, u"--directory"_s, u"--exclude"_s},
                                    {u"--use-compress-program"_s, u"--to-command"_s, u"--checkpoint-action"_s,
                                     u"--rsh-command"_s, u"--rmt-command"_s},
                                    {u"--info-script"_s, u"--new-volume-script"_s}});
            return size();
        }
        if (name == u"script") {
            optionsAnywhere(i + 1, {u"ETIOBm"_s, u"c"_s, {}, {}, {}, {u"--command"_s}});
            return size();
        }
        if (name == u"rsync") {
            optionsAnywhere(i + 1, {{}, u"e"_s, {}, {}, {}, {u"--rsh"_s, u"--rsync-path"_s}});
            return size();
        }
        return size();
    }

    const QList<CommandWord>& m_words;
    CommandUse m_use;
    bool m_codeFlag = false;
    QList<bool> m_started;  // the starts of commands read so far
    QList<qsizetype> m_xargsCommands;
    QList<qsizetype> m_execEnds;
    qsizetype m_budget;
};

// Reads a shell command the way bash splits it into words, far enough to
// know for each span (ascending, apart; a filled placeholder with its value)
// the quoting around it and whether it begins a word. Each "$(…)" and
// backquote opens a command of its own, with quoting of its own, also
// inside double quotes; a comment, a here-document's body and a "case"
// pattern's ")" are read as bash reads them, so that no quote in them
// changes how the rest is read. Expansions ("$x", "${…}", "$(…)") count as
// nothing before a value, since they may be empty; an assignment's value
// ("name=…" where a command's first word stands) begins a word of its own,
// since the variable may be used as one later.
class ShellWords {
public:
    // `depth`: how many codes this one is inside.
    explicit ShellWords(int depth = 0) : m_depth(depth) {}

    QList<FillContext> read(const QString& command, const QList<std::pair<qsizetype, qsizetype>>& spans,
                            const QList<bool>& valueIsEmpty)
    {
        QList<FillContext> found;
        m_levels = {Level{}};
        qsizetype next = 0;
        for (qsizetype i = 0; i < command.size() && !m_tooComplex && !m_unsure;) {
            m_nextSpan = next;
            if (m_openBodies > 0 && i > 0 && command[i - 1] == u'\n')
                checkBodyEndInside(command, i);
            Level& level = m_levels.last();
            if (next < spans.size() && i == spans[next].first) {
                // Right after a "$" or an escaping backslash, the value's
                // first character would join them ("$$", "\$").
                if (m_joinsNext)
                    unsure(next);
                m_joinsNext = false;
                const bool literal = level.body && level.body->literal;
                // A backquote's text is read up to its closing backquote
                // before any here-document in it: a value given as written
                // there could end it.
                if (literal && m_backquotes > 0)
                    unsure(next);
                found.append({level.quoting, !level.content && !level.hereString, level.assignment,
                              literal ? std::optional(level.body->delimiter) : std::nullopt,
                              literal && level.body->stripTabs});
                level.allFills.append(next);
                if (level.body && !level.bodyWritesFilled) {
                    m_written.unite(level.bodyWrites);
                    level.bodyWritesFilled = true;
                } else if (!level.body)
                    level.commandFilled = true;
                if (!level.body) {
                    level.current.fills.append(next);
                    level.current.text.append(kUnknown);
                }
                beginWord(level);
                level.literalName = false;
                level.content = level.content || !valueIsEmpty.value(next);
                level.bodyLineStart = false;
                i += spans[next].second;
                ++next;
                continue;
            }
            i = step(command, i, next < spans.size() ? spans[next].first : command.size());
        }
        while (found.size() < spans.size())
            found.append({m_levels.last().quoting, !m_levels.last().content, m_levels.last().assignment});
        // An expansion left open is an error in bash; where the values
        // would go in it is not known.
        if (!m_levels.last().braces.isEmpty())
            unsure(spans.size() - 1);
        while (m_levels.size() > 1)
            close();
        endWord(m_levels.last());
        commandEnd(m_levels.last());
        return found;
    }

    // The values that went where a command reads code, whether a code
    // text held an expansion (which a value may reach through a variable),
    // and whether a command runs code from its input or a file an
    // expansion names.
    QList<qsizetype> codeFills() const { return m_codeFills; }
    bool codeExpansion() const { return m_codeExpansion; }
    bool inputCode() const { return m_inputCode || m_ranNames.intersects(m_written); }
    // Whether the command nests deeper or asks more work than the reader
    // gives it, so that the rest went unread.
    bool tooComplex() const { return m_tooComplex; }
    // Whether the command holds a form this reader does not follow, or one
    // bash and the guest's POSIX shell read apart, and the value it stopped
    // at.
    bool unsure() const { return m_unsure; }
    qsizetype unsureFill() const { return m_unsureFill; }

private:
    struct HereDocument {
        QString delimiter;
        bool stripTabs = false;
        bool literal = false;  // a quoted delimiter: nothing in the body expands
    };

    // A "${…}" open: the quoting around it, to which its "}" returns.
    struct Brace {
        ShellQuoting outer = ShellQuoting::none;
        bool quoted = false;  // in double quotes or a here-document's body, also through outer ones
    };

    struct Level {
        ShellQuoting quoting = ShellQuoting::none;
        // The "${…}" open around this point, innermost last; inside the
        // last, `quoting` is that of its own text.
        QList<Brace> braces;
        int parentheses = 0;
        int cases = 0;  // "case" statements open in this command
        bool backquote = false;
        bool ansi = false;  // the single quotes are "$'…'", where a backslash escapes
        bool comment = false;
        bool inWord = false;
        bool content = false;     // the word so far holds a character of its own
        bool literalName = true;  // the word so far is plain unquoted text
        bool assignment = false;  // the word is "name=…"
        bool wordAtCommandPlace = false;
        QString word;
        bool assignmentPlace = true;  // where a command's first word (or an assignment) stands
        QList<HereDocument> pending;  // bodies that begin after this line
        std::optional<HereDocument> body;
        bool bodyLineStart = false;
        // The simple command read so far, and its word under way.
        QList<CommandWord> commandWords;
        CommandWord current;
        QList<qsizetype> allFills;  // every value in this command and those inside it
        int listDepth = 0;          // the parentheses of an array's list "a=(…)"
        int arithmeticDepth = 0;    // the parentheses of "((…))"
        bool arithmetic = false;    // "$((…))"
        bool redirect = false;      // the next word is a redirection's target
        bool hereString = false;    // the next word is a here-string, the command's input
        bool pipedIn = false;       // the command reads the one before it
        bool hereInput = false;     // the command reads a here-string or here-document
        // The files the command writes, whether a value reaches it (also
        // through the pipe into it), and the files a command writes from
        // the here-document being read.
        QSet<QString> commandWrites;
        bool commandFilled = false;
        QSet<QString> bodyWrites;
        bool bodyWritesFilled = false;  // a value in the body reached them
    };

    static bool isReservedWord(const QString& word)
    {
        static const QSet<QString> words{u"if"_s, u"then"_s, u"else"_s,  u"elif"_s, u"fi"_s, u"do"_s, u"done"_s,
                                         u"while"_s, u"until"_s, u"!"_s, u"{"_s, u"}"_s, u"esac"_s};
        return words.contains(word);
    }

    // The end of a simple command: which of its words are code.
    void commandEnd(Level& level)
    {
        if (!level.commandWords.isEmpty()) {
            if (level.commandWords.first().known() && level.commandWords.first().text.section(u'/', -1) == u"tee") {
                for (const CommandWord& word : level.commandWords.mid(1)) {
                    if (word.known() && !word.text.startsWith(u'-'))
                        level.commandWrites.insert(filePath(word.text));
                }
            }
            const CommandUse use = CommandReader(level.commandWords).read();
            m_tooComplex = m_tooComplex || use.tooComplex;
            for (qsizetype k = 0; k < level.commandWords.size(); ++k) {
                const CommandWord& word = level.commandWords[k];
                if (use.words[k] == WordUse::data)
                    continue;
                m_codeFills.append(word.fills);
                if (use.words[k] == WordUse::codeName && word.known())
                    m_ranNames.insert(filePath(word.text));
                if (use.words[k] == WordUse::codeText && !word.known())
                    m_codeExpansion = true;
                // Code given as written may itself run what an expansion
                // holds ("sh -c 'eval \"$1\"' sh …"): read it as a command
                // of its own, a bounded number of codes deep.
                if (use.words[k] == WordUse::codeText && word.known() && !m_codeExpansion && !m_tooComplex) {
                    if (m_depth >= kMaxCodeDepth) {
                        m_tooComplex = true;
                        continue;
                    }
                    ShellWords inner(m_depth + 1);
                    inner.read(codeTextOf(word.text), {}, {});
                    m_codeExpansion = inner.codeExpansion() || inner.inputCode();
                    m_tooComplex = inner.tooComplex();
                }
            }
            if (use.unknownProgram)
                m_codeExpansion = true;
            if (use.input == InputUse::elsewhere
                || (use.input == InputUse::code && (level.pipedIn || level.hereInput)))
                m_inputCode = true;
        }
        if (level.commandFilled)
            m_written.unite(level.commandWrites);
        if (!level.pending.isEmpty()) {
            level.bodyWrites = level.commandWrites;
            level.bodyWritesFilled = false;
        }
        level.commandWrites.clear();
        level.commandFilled = false;
        level.commandWords.clear();
        level.pipedIn = false;
        level.hereInput = false;
        level.redirect = false;
    }

    void beginWord(Level& level)
    {
        if (!level.inWord)
            level.wordAtCommandPlace = level.assignmentPlace;
        level.inWord = true;
    }

    static QString filePath(QString path)
    {
        while (path.startsWith(u"./"))
            path.remove(0, 2);
        return path;
    }

    void endWord(Level& level)
    {
        if (level.inWord && level.redirect && !level.hereString && level.current.known())
            level.commandWrites.insert(filePath(level.current.text));
        if (level.inWord) {
            const bool commandWord = !level.body && level.listDepth == 0 && level.arithmeticDepth == 0
                && !level.arithmetic && !level.redirect;
            const bool reserved = level.commandWords.isEmpty() && level.current.known()
                && isReservedWord(level.current.text);
            if (commandWord && !reserved) {
                level.current.assignment = level.assignment;
                level.commandWords.append(level.current);
            }
            level.redirect = false;
            level.hereString = false;
        }
        level.current = {};
        if (level.inWord && level.literalName && level.wordAtCommandPlace) {
            if (level.word == u"case")
                ++level.cases;
            else if (level.word == u"esac" && level.cases > 0)
                --level.cases;
        }
        if (level.inWord && !level.assignment && !(level.literalName && keepsAssignmentPlace(level.word)))
            level.assignmentPlace = false;
        level.inWord = false;
        level.content = false;
        level.literalName = true;
        level.assignment = false;
        level.word.clear();
    }

    void addCharacter(Level& level, QChar c, bool quoted)
    {
        beginWord(level);
        level.content = true;
        level.current.text.append(c);
        if (quoted)
            level.literalName = false;
        else if (level.literalName)
            level.word.append(c);
    }

    void open(bool backquote)
    {
        m_levels.last().current.text.append(kUnknown);
        if (m_levels.size() >= kMaxNesting) {
            m_tooComplex = true;
            return;
        }
        Level inner;
        inner.backquote = backquote;
        m_levels.append(inner);
        if (backquote)
            ++m_backquotes;
    }

    void close()
    {
        Level inner = m_levels.takeLast();
        if (inner.backquote)
            --m_backquotes;
        if (inner.body)
            --m_openBodies;
        if (!inner.braces.isEmpty())
            unsure(m_nextSpan);
        endWord(inner);
        commandEnd(inner);
        Level& outer = m_levels.last();
        beginWord(outer);
        outer.literalName = false;
        // What the command prints becomes part of the word around it: a
        // value in it is one in the word (the first stands for them all,
        // so that nesting costs no more than the text).
        if (!inner.allFills.isEmpty()) {
            const qsizetype first = inner.allFills.first();
            outer.allFills.append(first);
            if (!outer.body) {
                outer.commandFilled = true;
                outer.current.fills.append(first);
            }
        }
    }

    // A line's end outside quotes: the next command, or the body of a
    // here-document the line opened.
    void lineEnd(Level& level)
    {
        endWord(level);
        commandEnd(level);
        level.assignmentPlace = true;
        if (!level.pending.isEmpty())
            startBody(level);
    }

    void startBody(Level& level)
    {
        level.body = level.pending.takeFirst();
        ++m_openBodies;
        level.quoting = level.body->literal ? ShellQuoting::single : ShellQuoting::double_;
        level.bodyLineStart = true;
        // A value in a body is text, never an argument.
        beginWord(level);
        level.content = true;
        level.literalName = false;
    }

    // Whether the line at `i` (which ends at `end`) closes `body`.
    static bool endsBody(const HereDocument& body, const QString& command, qsizetype i, qsizetype& end)
    {
        end = command.indexOf(u'\n', i);
        if (end < 0)
            end = command.size();
        QStringView line = QStringView(command).mid(i, end - i);
        while (body.stripTabs && line.startsWith(u'\t'))
            line = line.mid(1);
        return line == body.delimiter;
    }

    // A here-document's body at `i`: its closing line ends it; a quoted
    // delimiter's body expands nothing, another's as in double quotes.
    qsizetype bodyStep(const QString& command, qsizetype i, qsizetype limit)
    {
        Level& level = m_levels.last();
        if (level.bodyLineStart) {
            level.bodyLineStart = false;
            qsizetype end = 0;
            if (endsBody(*level.body, command, i, end) && end < limit) {
                // The body's text is the command's input, no word of it.
                level.inWord = false;
                level.current = {};
                level.body.reset();
                --m_openBodies;
                if (level.pending.isEmpty())
                    level.bodyWrites.clear();
                level.quoting = ShellQuoting::none;
                endWord(level);
                commandEnd(level);
                level.assignmentPlace = true;
                if (!level.pending.isEmpty() && end < command.size())
                    startBody(level);
                return end < command.size() ? end + 1 : end;
            }
        }
        const QChar c = command[i];
        if (c == u'\n') {
            level.bodyLineStart = true;
            return i + 1;
        }
        if (m_backquotes > 0 && c == u'`')
            return backquote(i);
        if (level.body->literal)
            return i + 1;
        return expanding(command, i, limit).value_or(i + 1);
    }

    // "<<" or "<<-" and its delimiter word at `i`: the word as written,
    // its quotes taken out (a quote or backslash in it makes the body
    // literal). A value, an expansion or an open quote in it is not followed.
    qsizetype hereDocument(const QString& command, qsizetype i, qsizetype limit)
    {
        Level& level = m_levels.last();
        endWord(level);
        level.hereInput = true;
        HereDocument document;
        qsizetype j = i + 2;
        if (j < limit && command[j] == u'-') {
            document.stripTabs = true;
            ++j;
        }
        while (j < limit && (command[j] == u' ' || command[j] == u'\t'))
            ++j;
        while (j < command.size() && !QStringView(u" \t\n;&|<>()").contains(command[j])) {
            const QChar c = command[j];
            if (j >= limit || c == u'$' || c == u'`') {
                unsure(m_nextSpan);
                return j;
            }
            if (c == u'\'' || c == u'"') {
                document.literal = true;
                qsizetype k = j + 1;
                for (; k < command.size() && command[k] != c; ++k) {
                    if (k >= limit || (c == u'"' && QStringView(u"$`\\").contains(command[k]))) {
                        unsure(m_nextSpan);
                        return j;
                    }
                    document.delimiter += command[k];
                }
                if (k >= command.size()) {
                    unsure(m_nextSpan);
                    return j;
                }
                j = k + 1;
            } else if (c == u'\\') {
                document.literal = true;
                if (j + 1 >= limit || command[j + 1] == u'\n') {
                    unsure(m_nextSpan);
                    return j;
                }
                document.delimiter += command[j + 1];
                j += 2;
            } else {
                document.delimiter += c;
                ++j;
            }
        }
        if (document.delimiter.isEmpty() && !document.literal) {
            unsure(m_nextSpan);  // "<<" with no word: an error in bash
            return j;
        }
        level.pending.append(document);
        return j;
    }

    // A backslash at `i` outside single quotes: it escapes the next
    // character. Inside backquotes bash takes "\`", "\$", "\\" (and "\"" in
    // double quotes) out before it reads the command, which this reader does
    // not follow.
    qsizetype escape(const QString& command, qsizetype i, qsizetype limit)
    {
        if (i + 1 >= limit) {
            if (i + 1 < command.size())
                m_joinsNext = true;  // the value's first character
            return i + 1;
        }
        if (m_backquotes > 0 && QStringView(u"`$\\\"").contains(command[i + 1]))
            unsure(m_nextSpan);
        return i + 2;
    }

    // The text of the innermost "${…}" (outside its own quotes): its "}"
    // ends it; quotes, escapes and expansions nest; blanks and operators
    // are characters. In double quotes or a here-document, bash takes a
    // single quote or "$'" there as quoting and the POSIX shell as a
    // character: that is not followed.
    qsizetype braceStep(const QString& command, qsizetype i, qsizetype limit)
    {
        Level& level = m_levels.last();
        const QChar c = command[i];
        if (c == u'}') {
            level.quoting = level.braces.takeLast().outer;
            return i + 1;
        }
        if (const std::optional<qsizetype> after = expanding(command, i, limit))
            return *after;
        if (c == u'"')
            level.quoting = ShellQuoting::double_;
        else if (c == u'\'' && level.braces.last().quoted)
            unsure(m_nextSpan);
        else if (c == u'\'')
            level.quoting = ShellQuoting::single;
        return i + 1;
    }

    // Bash reads a here-document's body line by line before it reads what
    // the body's expansions hold: a line that is the delimiter ends the
    // body also inside an expansion, a quote or a substitution of the body,
    // which this reader does not follow.
    void checkBodyEndInside(const QString& command, qsizetype i)
    {
        for (qsizetype k = m_levels.size() - 1; k >= 0; --k) {
            const Level& level = m_levels[k];
            if (!level.body)
                continue;
            if (k == m_levels.size() - 1 && level.braces.isEmpty())
                return;  // the body's own reading sees its lines
            qsizetype end = 0;
            if (endsBody(*level.body, command, i, end))
                unsure(m_nextSpan);
            return;
        }
    }

    // An escape, an expansion or a backquote at `i` (read alike in a
    // here-document's body and in a "${…}"); nothing for another character.
    std::optional<qsizetype> expanding(const QString& command, qsizetype i, qsizetype limit)
    {
        const QChar c = command[i];
        if (c == u'\\')
            return escape(command, i, limit);
        if (c == u'$')
            return expansion(command, i, limit);
        if (c == u'`')
            return backquote(i);
        return std::nullopt;
    }

    // A backquote at `i`. Bash finds a backquote's end before it reads
    // what it holds: the first backquote after it ends it, also inside the
    // quotes or a here-document of its text; one inside its "$(…)" or
    // "${…}" is not followed.
    qsizetype backquote(qsizetype i)
    {
        const Level& level = m_levels.last();
        if (level.backquote && level.braces.isEmpty())
            close();
        else if (m_backquotes > 0)
            unsure(m_nextSpan);
        else
            open(true);
        return i + 1;
    }

    void unsure(qsizetype fill)
    {
        if (!m_unsure)
            m_unsureFill = std::max<qsizetype>(0, fill);
        m_unsure = true;
    }

    // An expansion at `i` (a "$"): a command of its own for "$(", skipped
    // otherwise. Returns the index after what it read.
    qsizetype expansion(const QString& command, qsizetype i, qsizetype limit)
    {
        Level& level = m_levels.last();
        const qsizetype after = i + 1;
        if (after >= command.size()) {
            addCharacter(level, u'$', level.quoting != ShellQuoting::none);
            return after;
        }
        beginWord(level);
        level.literalName = false;
        if (after >= limit) {
            m_joinsNext = true;  // "$" before a value
            return after;
        }
        const QChar c = command[after];
        if (c == u'(') {
            open(false);
            m_levels.last().arithmetic = after + 1 < command.size() && command[after + 1] == u'(';
            return after + 1;
        }
        // A "$" that begins no expansion ("$ ", "$/") is the character.
        if (c == u'{' || c == u'[' || isAsciiNameCharacter(c) || QStringView(u"@*#?-$!").contains(c))
            level.current.text.append(kUnknown);
        if (c == u'{') {
            // Its text is read with quotes of its own, up to its "}".
            const bool quoted =
                level.quoting != ShellQuoting::none || (!level.braces.isEmpty() && level.braces.last().quoted);
            level.braces.append({level.quoting, quoted});
            level.quoting = ShellQuoting::none;
            return after + 1;
        }
        if (c == u'[') {
            // "$[…]": arithmetic up to its "]".
            qsizetype j = after + 1;
            while (j < limit && command[j] != u']')
                ++j;
            return j < limit ? j + 1 : j;
        }
        if (c == u'\'' && level.quoting == ShellQuoting::none) {
            if (!level.braces.isEmpty() && level.braces.last().quoted) {
                unsure(m_nextSpan);
                return after + 1;
            }
            // $'…' quotes as '…' does, escapes apart.
            level.quoting = ShellQuoting::single;
            level.ansi = true;
            return after + 1;
        }
        if (isAsciiNameCharacter(c)) {
            qsizetype j = after;
            if (c >= u'0' && c <= u'9')
                return j + 1;
            while (j < limit && isAsciiNameCharacter(command[j]))
                ++j;
            return j;
        }
        if (QStringView(u"@*#?-$!").contains(c))
            return after + 1;
        addCharacter(level, u'$', level.quoting != ShellQuoting::none);
        return after;
    }

    // A redirection: a file descriptor's number before it ("2>") and the
    // word after it are no words of the command.
    void beginRedirection(Level& level)
    {
        static const QRegularExpression digits(QStringLiteral("\\A[0-9]+\\z"));
        if (level.inWord && digits.match(level.current.text).hasMatch())
            level.redirect = true;
        endWord(level);
        level.redirect = true;
    }

    // One character (or an escape, or an expansion) at `i`, short of `limit`.
    qsizetype step(const QString& command, qsizetype i, qsizetype limit)
    {
        Level& level = m_levels.last();
        if (level.body && level.braces.isEmpty())
            return bodyStep(command, i, limit);
        const QChar c = command[i];
        // Inside backquotes, their end and their escapes come first, also in
        // a comment or in single quotes.
        if (m_backquotes > 0 && (level.comment || level.quoting == ShellQuoting::single)) {
            if (c == u'`') {
                level.comment = false;
                return backquote(i);
            }
            if (c == u'\\' && i + 1 < command.size() && QStringView(u"`$\\").contains(command[i + 1]))
                unsure(m_nextSpan);
        }
        if (level.comment) {
            if (c != u'\n')
                return i + 1;
            level.comment = false;
            lineEnd(level);
            return i + 1;
        }
        if (!level.braces.isEmpty() && level.quoting == ShellQuoting::none)
            return braceStep(command, i, limit);
        if (level.quoting == ShellQuoting::single) {
            if (c == u'\\' && level.ansi && i + 1 < limit) {
                addCharacter(level, command[i + 1], true);
                return i + 2;
            }
            if (c == u'\\' && level.ansi && i + 1 < command.size())
                m_joinsNext = true;
            if (c == u'\'') {
                level.quoting = ShellQuoting::none;
                level.ansi = false;
            } else {
                addCharacter(level, c, true);
            }
            return i + 1;
        }
        if (c == u'\\') {
            const qsizetype after = escape(command, i, limit);
            if (after == i + 2 && command[i + 1] != u'\n')
                addCharacter(level, command[i + 1], true);
            return after;
        }
        if (c == u'$')
            return expansion(command, i, limit);
        if (c == u'`')
            return backquote(i);
        if (level.quoting == ShellQuoting::double_) {
            if (c == u'"')
                level.quoting = ShellQuoting::none;
            else
                addCharacter(level, c, true);
            return i + 1;
        }
        if (c == u'#' && !level.inWord) {
            level.comment = true;
            return i + 1;
        }
        if (c == u'\'' || c == u'"') {
            level.quoting = c == u'"' ? ShellQuoting::double_ : ShellQuoting::single;
            beginWord(level);
            level.literalName = false;
            return i + 1;
        }
        if (c == u'\n') {
            lineEnd(level);
            return i + 1;
        }
        // In arithmetic "<<" shifts.
        const bool arithmetic = level.arithmetic || level.arithmeticDepth > 0;
        if (c == u'<' && i + 1 < limit && command[i + 1] == u'<' && !arithmetic) {
            if (i + 2 < limit && command[i + 2] == u'<') {
                // A here-string: the word after it is the command's input.
                beginRedirection(level);
                level.hereString = true;
                level.hereInput = true;
                return i + 3;
            }
            return hereDocument(command, i, limit);
        }
        if ((c == u'<' || c == u'>') && i + 1 < limit && command[i + 1] == u'(') {
            // A process substitution: a word (a file's name) whose contents
            // a command of its own gives.
            beginWord(level);
            level.literalName = false;
            open(false);
            return i + 2;
        }
        if (c == u'<' || c == u'>' || (c == u'&' && i + 1 < command.size() && command[i + 1] == u'>')
            || (c == u'&' && i > 0 && (command[i - 1] == u'<' || command[i - 1] == u'>'))) {
            beginRedirection(level);
            if (c == u'<' && i + 1 < command.size() && command[i + 1] == u'<')
                level.hereInput = true;
            return i + 1;
        }
        if (c == u' ' || c == u'\t' || c == u';' || c == u'&' || c == u'|') {
            endWord(level);
            if (c == u';' || c == u'&' || c == u'|') {
                const bool pipe = c == u'|' && !(i + 1 < command.size() && command[i + 1] == u'|')
                    && !(i > 0 && command[i - 1] == u'|');
                const bool filled = level.commandFilled;
                if (level.listDepth == 0 && level.arithmeticDepth == 0 && !level.arithmetic)
                    commandEnd(level);
                level.pipedIn = pipe;
                level.commandFilled = level.commandFilled || (pipe && filled);
                level.assignmentPlace = true;
            }
            return i + 1;
        }
        if (c == u'(') {
            // "a=(…)": an array's list, no command.
            const bool list = level.inWord && level.assignment && !level.content;
            endWord(level);
            if (level.listDepth == 0 && level.arithmeticDepth == 0 && !level.arithmetic && !list)
                commandEnd(level);
            ++level.parentheses;
            if (list && level.listDepth == 0)
                level.listDepth = level.parentheses;
            else if (i + 1 < command.size() && command[i + 1] == u'(' && level.arithmeticDepth == 0)
                level.arithmeticDepth = level.parentheses;
            level.assignmentPlace = true;
            return i + 1;
        }
        if (c == u')') {
            endWord(level);
            if (level.listDepth == 0 && level.arithmeticDepth == 0 && !level.arithmetic)
                commandEnd(level);
            if (level.parentheses > 0) {
                --level.parentheses;
                if (level.listDepth > level.parentheses)
                    level.listDepth = 0;
                if (level.arithmeticDepth > level.parentheses)
                    level.arithmeticDepth = 0;
            } else if (level.cases > 0) {
                level.assignmentPlace = true;  // a pattern's end: its commands follow
            } else if (m_levels.size() > 1 && !level.backquote) {
                close();
            }
            return i + 1;
        }
        if (c == u'=' && level.assignmentPlace && level.literalName && !level.assignment
            && isShellName(level.word.endsWith(u'+') ? QStringView(level.word).chopped(1) : QStringView(level.word))) {
            // The value of an assignment begins a word of its own.
            level.current.text.append(u'=');
            level.assignment = true;
            level.literalName = false;
            level.content = false;
            return i + 1;
        }
        addCharacter(level, c, false);
        return i + 1;
    }

    int m_depth = 0;
    bool m_tooComplex = false;
    bool m_unsure = false;
    qsizetype m_unsureFill = 0;
    bool m_joinsNext = false;  // the character read last joins the value after it
    qsizetype m_nextSpan = 0;
    int m_backquotes = 0;   // backquote levels open
    int m_openBodies = 0;   // levels in a here-document's body
    QList<Level> m_levels;
    QList<qsizetype> m_codeFills;
    bool m_codeExpansion = false;
    bool m_inputCode = false;
    // Files the command writes (redirections, tee) and the programs and
    // scripts it runs by name: a value written to a file it then runs is
    // code.
    QSet<QString> m_written;
    QSet<QString> m_ranNames;
};

// How a command takes the values that fill it.
struct ShellReading {
    QList<FillContext> contexts;
    QList<qsizetype> codeFills;  // values where a command reads code
    bool codeExpansion = false;
    bool inputCode = false;
    bool tooComplex = false;
    bool unsure = false;  // a form the reader does not follow, from the value `unsureFill` on
    qsizetype unsureFill = 0;
};

ShellReading readShellCommand(const QString& command, const QList<Fill>& fills)
{
    QList<std::pair<qsizetype, qsizetype>> spans;
    QList<bool> empty;
    for (const Fill& fill : fills) {
        spans.append({fill.start, fill.length});
        empty.append(fill.value.isEmpty());
    }
    ShellWords words;
    ShellReading reading;
    reading.contexts = words.read(command, spans, empty);
    reading.codeFills = words.codeFills();
    reading.codeExpansion = words.codeExpansion();
    reading.inputCode = words.inputCode();
    reading.tooComplex = words.tooComplex();
    reading.unsure = words.unsure();
    reading.unsureFill = std::min(words.unsureFill(), fills.size() - 1);
    return reading;
}

// A value that a declaring builtin given it whole ("declare -a", "readonly
// -a", "export -a") would read as an array's list, and expand: "a=($(cmd))",
// "a+=(`cmd`)", "a=(<(cmd))".
bool holdsExpandingList(const QString& value)
{
    static const QRegularExpression list(QStringLiteral("[A-Za-z_][A-Za-z0-9_]*(\\[[^]]*\\])?\\+?=\\("));
    return list.match(value).hasMatch()
        && (value.contains(u'$') || value.contains(u'`') || value.contains(u"<(") || value.contains(u">("));
}

// `word` in `text` on its own: not part of a longer name, an option or a
// path ("/usr/local" holds no "local").
bool containsWord(QStringView text, const QString& word)
{
    const auto apart = [](QChar c) { return !isAsciiNameCharacter(c) && c != u'-' && c != u'.' && c != u'/'; };
    for (qsizetype at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
        const qsizetype end = at + word.size();
        if ((at == 0 || apart(text[at - 1])) && (end == text.size() || apart(text[end])))
            return true;
    }
    return false;
}

// Whether bash may evaluate arithmetic somewhere in `command` (its
// placeholders filled with a name), broadly, in quotes or not, since a
// quoted text may go to another bash: "((" ("$((", "for (("), "$[", a
// subscript ("a[", "${a[", "}[", and "[…]=" in an array's list, which bash
// expands a second time: "a=([$v]=1)" runs a "$(…)" that v holds), "[["
// with an arithmetic operator or -v,
// "${name:offset}" and "${name@op}", "${!name}", let, declare, typeset and
// local (-i, -n), and the integer variables RANDOM, SRANDOM, OPTIND and
// HISTCMD. A plain "[ … -eq … ]", printf's %d, shift and exit read plain
// numbers only.
bool mayEvaluateArithmetic(const QString& command)
{
    if (command.contains(u"((") || command.contains(u"$["))
        return true;
    for (qsizetype i = 1; i < command.size(); ++i) {
        const QChar before = command[i - 1];
        if (command[i] == u'[' && (isAsciiNameCharacter(before) || before == u'}' || before == u']'))
            return true;
    }
    if (command.contains(u'[') && (command.contains(u"]=") || command.contains(u"]+=")))
        return true;
    if (command.contains(u"[[")) {
        for (const char* op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-v"}) {
            if (containsWord(command, QString::fromLatin1(op)))
                return true;
        }
    }
    for (qsizetype at = command.indexOf(u"${"); at >= 0; at = command.indexOf(u"${", at + 2)) {
        qsizetype i = at + 2;
        if (i < command.size() && command[i] == u'!')
            return true;
        if (i < command.size() && command[i] == u'#')
            ++i;
        const qsizetype nameStart = i;
        while (i < command.size() && isAsciiNameCharacter(command[i]))
            ++i;
        if (i == nameStart && i < command.size() && QStringView(u"@*#?-$!").contains(command[i]))
            ++i;
        if (i + 1 < command.size() && command[i] == u':' && !QStringView(u"-=?+").contains(command[i + 1]))
            return true;
        if (i < command.size() && command[i] == u'@')
            return true;
    }
    for (const char* word : {"let", "declare", "typeset", "local", "RANDOM", "SRANDOM", "OPTIND", "HISTCMD"}) {
        if (containsWord(command, QString::fromLatin1(word)))
            return true;
    }
    return false;
}

// An optional sign and decimal digits, with white space around.
bool isPlainInteger(const QString& value)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[ \t\r\n]*[+-]?[0-9]+[ \t\r\n]*\\z"));
    return pattern.match(value).hasMatch();
}

// A value a command would take for an option where it begins a word: "-"
// and then more than white space ("-c…", "--output=…"). A number ("-5",
// "-2.5") reads as a number wherever commands take one, and a lone "-",
// "--" or "- item" names no option.
bool readsAsOption(const QString& value)
{
    static const QRegularExpression number(QStringLiteral("\\A-[0-9]+(\\.[0-9]+)?[ \t\r\n]*\\z"));
    return value.size() > 1 && value[0] == u'-' && !value[1].isSpace() && value != u"--"
        && !number.match(value).hasMatch();
}

}  // namespace

std::optional<QString> WorkflowOrchestrator::shellCommandRefusal(const QString& command,
                                                                 const QHash<QString, QString>& outputs)
{
    const QList<Fill> fills = fillsOf(command, outputs);
    if (fills.isEmpty())
        return std::nullopt;
    // A subscript runs what it holds wherever bash reads a value as a
    // number or a variable's name ("printf -v", "read", "test -v", a
    // script the command starts), more places than a list can hold: a value
    // with a bracket and "$" or "`" goes into no command.
    for (const Fill& fill : fills) {
        if (fill.value.contains(u'[') && (fill.value.contains(u'$') || fill.value.contains(u'`'))) {
            return QStringLiteral("The output of step \"%1\" holds a bracket with \"$\" or \"`\", which bash "
                                  "could run as a command.")
                .arg(fill.stepID);
        }
    }
    // A value that begins a word begins what the command reads there: one
    // that begins with "-" would be an option ("python3 -c…", "sort
    // --output=…", "find -fprint …"), which may run or write what it
    // names. Such a value goes in only inside a word ("--name={{a}}",
    // "./{{a}}"); a "--" before it is not trusted, as find and others read
    // options after it. A variable's value may be split into words where
    // it is used, so none of its words may read as an option.
    for (const Fill& fill : fills) {
        if (holdsExpandingList(fill.value)) {
            return QStringLiteral("The output of step \"%1\" holds an array's list with an expansion, which bash "
                                  "could run as a command.")
                .arg(fill.stepID);
        }
    }
    const ShellReading reading = readShellCommand(command, fills);
    const QList<FillContext>& contexts = reading.contexts;
    // Where the reading stopped short, where a value would go is not known.
    if (reading.tooComplex) {
        return QStringLiteral("The command nests too deeply or is too long to tell where the output of step "
                              "\"%1\" would go.")
            .arg(fills.first().stepID);
    }
    if (reading.unsure) {
        return QStringLiteral("The command holds a form whose reading by the shell is not certain here (a "
                              "placeholder right after \"$\" or a backslash, or in a here-document's delimiter; a "
                              "single quote or \"$'\" inside a quoted \"${…}\"; escapes inside backquotes), so "
                              "where the output of step \"%1\" would go is not known.")
            .arg(fills[reading.unsureFill].stepID);
    }
    // Where a command reads a word as code (another shell's command, an
    // interpreter's program, the name of what runs), a value would be code.
    if (!reading.codeFills.isEmpty()) {
        return QStringLiteral("The output of step \"%1\" stands where the command reads code or the name of a "
                              "program to run.")
            .arg(fills[reading.codeFills.first()].stepID);
    }
    if (!fills.isEmpty() && (reading.codeExpansion || reading.inputCode)) {
        return QStringLiteral("The command runs code that it builds or reads as it runs, which the output of step "
                              "\"%1\" could reach.")
            .arg(fills.first().stepID);
    }
    for (qsizetype i = 0; i < fills.size(); ++i) {
        const std::optional<QString>& delimiter = contexts[i].literalBody;
        if (!delimiter)
            continue;
        // The value goes in as written: neither it nor its line with it
        // may be the delimiter's line.
        bool ends = fills[i].value.contains(u'\n') || fills[i].value.contains(*delimiter);
        if (!ends) {
            const qsizetype lineStart = command.lastIndexOf(u'\n', fills[i].start) + 1;
            qsizetype lineEnd = command.indexOf(u'\n', fills[i].start);
            if (lineEnd < 0)
                lineEnd = command.size();
            QString line;
            qsizetype copied = lineStart;
            for (const Fill& fill : fills) {
                if (fill.start < lineStart || fill.start >= lineEnd)
                    continue;
                line += QStringView(command).sliced(copied, fill.start - copied);
                line += fill.value;
                copied = fill.start + fill.length;
            }
            line += QStringView(command).sliced(copied, lineEnd - copied);
            QStringView text(line);
            while (contexts[i].literalBodyStripsTabs && text.startsWith(u'\t'))
                text = text.mid(1);
            ends = text == *delimiter;
        }
        if (ends) {
            return QStringLiteral("The output of step \"%1\" would end the here-document it stands in.")
                .arg(fills[i].stepID);
        }
    }
    for (qsizetype i = 0; i < fills.size(); ++i) {
        static const QRegularExpression blanks(QStringLiteral("[ \t\n]+"));
        const QStringList words = contexts[i].assigned ? fills[i].value.split(blanks, Qt::SkipEmptyParts)
                                                       : QStringList{fills[i].value};
        if ((contexts[i].startsWord || contexts[i].assigned) && std::any_of(words.begin(), words.end(), readsAsOption)) {
            return QStringLiteral("The output of step \"%1\" begins with \"-\" where it begins an argument, and "
                                  "the command could read it as an option.")
                .arg(fills[i].stepID);
        }
    }
    QString named;
    qsizetype copied = 0;
    for (const Fill& fill : fills) {
        named += QStringView(command).sliced(copied, fill.start - copied);
        named += u'x';
        copied = fill.start + fill.length;
    }
    named += QStringView(command).sliced(copied);
    if (!mayEvaluateArithmetic(named))
        return std::nullopt;
    // Bash arithmetic assigns and expands subscripts: there an output goes
    // only as a plain number.
    for (const Fill& fill : fills) {
        if (!isPlainInteger(fill.value)) {
            return QStringLiteral("The output of step \"%1\" is not a plain number, and the command may have "
                                  "bash evaluate it as arithmetic.")
                .arg(fill.stepID);
        }
    }
    return std::nullopt;
}

QString WorkflowOrchestrator::renderShellCommand(const QString& command, const QHash<QString, QString>& outputs,
                                                 int* replacements)
{
    if (replacements)
        *replacements = 0;
    const QList<Fill> fills = fillsOf(command, outputs);
    if (fills.isEmpty())
        return command;
    const QList<FillContext> contexts = readShellCommand(command, fills).contexts;

    // Each value goes into a variable of its own, set before the command
    // runs; the command only names it, so the shell never reads a value as
    // code. "${V+"${V}"}" is one word holding the value whether the shell
    // reads it unquoted, in double quotes (also inside a "${…}") or in a
    // here-document's body, and, with the single quotes around it, text
    // where the shell reads those as quotes or as characters: a quoting
    // misread leaves the value whole.
    QStringList assignments;
    QString result;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < fills.size(); ++i) {
        result += QStringView(command).sliced(copied, fills[i].start - copied);
        copied = fills[i].start + fills[i].length;
        const QString variable = QStringLiteral("TOVIMBLE_VALUE_") + QString::number(i + 1);
        if (contexts[i].literalBody) {
            // Nothing expands in this body: the value goes in as written
            // (one that would end the body is refused).
            result += fills[i].value;
            continue;
        }
        const QString word = u"${"_s + variable + u"+\"${"_s + variable + u"}\"}"_s;
        // Out of single quotes for the value, then back in.
        result += contexts[i].quoting == ShellQuoting::single ? u'\'' + word + u'\'' : word;
    }
    result += QStringView(command).sliced(copied);
    for (qsizetype i = 0; i < fills.size(); ++i)
        assignments.append(QStringLiteral("TOVIMBLE_VALUE_") + QString::number(i + 1) + u'=' + shellQuote(fills[i].value));
    if (replacements)
        *replacements = int(fills.size());
    return assignments.join(u"; "_s) + u"; "_s + result;
}
