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
    QList<QRegularExpressionMatch> matches;
    for (QRegularExpressionMatchIterator it = placeholderPattern().globalMatch(text); it.hasNext();)
        matches.append(it.next());
    QString result = text;
    // Last to first, so the earlier positions stay valid.
    for (auto it = matches.crbegin(); it != matches.crend(); ++it) {
        const std::optional<Placeholder> placeholder = parsePlaceholder(it->captured(1));
        if (!placeholder || !outputs.contains(placeholder->stepID))
            continue;
        QString value = outputAt(outputs.value(placeholder->stepID), placeholder->rest);
        if (placeholder->filter)
            value = applyFilter(*placeholder->filter, value);
        if (transform)
            value = transform(value);
        result.replace(it->capturedStart(0), it->capturedLength(0), value);
        if (replacements)
            ++*replacements;
    }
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
    QList<FillContext> read(const QString& command, const QList<std::pair<qsizetype, qsizetype>>& spans,
                            const QList<bool>& valueIsEmpty)
    {
        QList<FillContext> found;
        m_levels = {Level{}};
        qsizetype next = 0;
        for (qsizetype i = 0; i < command.size();) {
            Level& level = m_levels.last();
            if (next < spans.size() && i == spans[next].first) {
                found.append({level.quoting, !level.content, level.assignment});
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
        return found;
    }

private:
    struct HereDocument {
        QString delimiter;
        bool stripTabs = false;
        bool literal = false;  // a quoted delimiter: nothing in the body expands
    };

    struct Level {
        ShellQuoting quoting = ShellQuoting::none;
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
    };

    void beginWord(Level& level)
    {
        if (!level.inWord)
            level.wordAtCommandPlace = level.assignmentPlace;
        level.inWord = true;
    }

    void endWord(Level& level)
    {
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
        if (quoted)
            level.literalName = false;
        else if (level.literalName)
            level.word.append(c);
    }

    void open(bool backquote)
    {
        Level inner;
        inner.backquote = backquote;
        m_levels.append(inner);
    }

    void close()
    {
        m_levels.removeLast();
        Level& outer = m_levels.last();
        beginWord(outer);
        outer.literalName = false;
    }

    // A line's end outside quotes: the next command, or the body of a
    // here-document the line opened.
    void lineEnd(Level& level)
    {
        endWord(level);
        level.assignmentPlace = true;
        if (!level.pending.isEmpty())
            startBody(level);
    }

    void startBody(Level& level)
    {
        level.body = level.pending.takeFirst();
        level.quoting = level.body->literal ? ShellQuoting::single : ShellQuoting::double_;
        level.bodyLineStart = true;
        // A value in a body is text, never an argument.
        beginWord(level);
        level.content = true;
        level.literalName = false;
    }

    // A here-document's body at `i`: its closing line ends it; a quoted
    // delimiter's body expands nothing, another's as in double quotes.
    qsizetype bodyStep(const QString& command, qsizetype i, qsizetype limit)
    {
        Level& level = m_levels.last();
        if (level.bodyLineStart) {
            level.bodyLineStart = false;
            qsizetype end = command.indexOf(u'\n', i);
            if (end < 0)
                end = command.size();
            QStringView line = QStringView(command).mid(i, end - i);
            while (level.body->stripTabs && line.startsWith(u'\t'))
                line = line.mid(1);
            if (end < limit && line == level.body->delimiter) {
                level.body.reset();
                level.quoting = ShellQuoting::none;
                endWord(level);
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
        if (level.body->literal)
            return i + 1;
        if (c == u'\\')
            return i + 1 >= limit ? i + 1 : i + 2;
        if (c == u'$')
            return expansion(command, i, limit);
        if (c == u'`') {
            open(true);
            return i + 1;
        }
        return i + 1;
    }

    // "<<" or "<<-" and its delimiter word at `i`.
    qsizetype hereDocument(const QString& command, qsizetype i, qsizetype limit)
    {
        Level& level = m_levels.last();
        endWord(level);
        HereDocument document;
        qsizetype j = i + 2;
        if (j < limit && command[j] == u'-') {
            document.stripTabs = true;
            ++j;
        }
        while (j < limit && (command[j] == u' ' || command[j] == u'\t'))
            ++j;
        while (j < limit && !QStringView(u" \t\n;&|<>()").contains(command[j])) {
            const QChar c = command[j];
            if (c == u'\'' || c == u'"') {
                document.literal = true;
                ++j;
                while (j < limit && command[j] != c)
                    document.delimiter += command[j++];
                if (j < limit)
                    ++j;
            } else if (c == u'\\') {
                document.literal = true;
                if (++j < limit)
                    document.delimiter += command[j++];
            } else {
                document.delimiter += c;
                ++j;
            }
        }
        if (!document.delimiter.isEmpty())
            level.pending.append(document);
        return j;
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
        if (after >= limit)
            return after;  // "$" before a value: bash may read "$\"…\"" as the text alone
        const QChar c = command[after];
        if (c == u'(') {
            open(false);
            return after + 1;
        }
        if (c == u'{') {
            int depth = 1;
            qsizetype j = after + 1;
            for (; j < limit && depth > 0; ++j) {
                if (command[j] == u'{')
                    ++depth;
                else if (command[j] == u'}')
                    --depth;
            }
            return j;
        }
        if (c == u'\'' && level.quoting == ShellQuoting::none) {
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

    // One character (or an escape, or an expansion) at `i`, short of `limit`.
    qsizetype step(const QString& command, qsizetype i, qsizetype limit)
    {
        Level& level = m_levels.last();
        if (level.body)
            return bodyStep(command, i, limit);
        const QChar c = command[i];
        if (level.comment) {
            if (c != u'\n')
                return i + 1;
            level.comment = false;
            lineEnd(level);
            return i + 1;
        }
        if (level.quoting == ShellQuoting::single) {
            if (c == u'\\' && level.ansi && i + 1 < limit) {
                addCharacter(level, command[i + 1], true);
                return i + 2;
            }
            if (c == u'\'') {
                level.quoting = ShellQuoting::none;
                level.ansi = false;
            } else {
                addCharacter(level, c, true);
            }
            return i + 1;
        }
        if (c == u'\\') {
            // A backslash before a placeholder escapes nothing of the value.
            if (i + 1 >= limit)
                return i + 1;
            if (command[i + 1] != u'\n')
                addCharacter(level, command[i + 1], true);
            return i + 2;
        }
        if (c == u'$')
            return expansion(command, i, limit);
        if (c == u'`') {
            if (level.backquote && m_levels.size() > 1)
                close();
            else
                open(true);
            return i + 1;
        }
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
        if (c == u'<' && i + 2 < limit && command[i + 1] == u'<' && command[i + 2] != u'<')
            return hereDocument(command, i, limit);
        if (c == u' ' || c == u'\t' || c == u';' || c == u'&' || c == u'|' || c == u'<' || c == u'>') {
            endWord(level);
            if (c == u';' || c == u'&' || c == u'|')
                level.assignmentPlace = true;
            return i + 1;
        }
        if (c == u'(') {
            endWord(level);
            ++level.parentheses;
            level.assignmentPlace = true;
            return i + 1;
        }
        if (c == u')') {
            endWord(level);
            if (level.parentheses > 0) {
                --level.parentheses;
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
            level.assignment = true;
            level.literalName = false;
            level.content = false;
            return i + 1;
        }
        addCharacter(level, c, false);
        return i + 1;
    }

    QList<Level> m_levels;
};

QList<FillContext> contextsOf(const QString& command, const QList<Fill>& fills)
{
    QList<std::pair<qsizetype, qsizetype>> spans;
    QList<bool> empty;
    for (const Fill& fill : fills) {
        spans.append({fill.start, fill.length});
        empty.append(fill.value.isEmpty());
    }
    return ShellWords().read(command, spans, empty);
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
    const QList<FillContext> contexts = contextsOf(command, fills);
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
    QString named = command;
    for (auto it = fills.crbegin(); it != fills.crend(); ++it)
        named.replace(it->start, it->length, u"x"_s);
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
    const QList<FillContext> contexts = contextsOf(command, fills);

    // Each value goes into a variable of its own, set before the command
    // runs; the command only names it, so the shell never reads a value as
    // code, whatever quotes surround the placeholder.
    QStringList assignments;
    QString result = command;
    for (qsizetype i = fills.size() - 1; i >= 0; --i) {
        const QString variable = QStringLiteral("TOVIMBLE_VALUE_") + QString::number(i + 1);
        QString reference;
        switch (contexts[i].quoting) {
        case ShellQuoting::none: reference = u"\"${"_s + variable + u"}\""_s; break;
        case ShellQuoting::double_: reference = u"${"_s + variable + u'}'; break;
        // Out of the single quotes for the value, then back in.
        case ShellQuoting::single: reference = u"'\"${"_s + variable + u"}\"'"_s; break;
        }
        result.replace(fills[i].start, fills[i].length, reference);
    }
    for (qsizetype i = 0; i < fills.size(); ++i)
        assignments.append(QStringLiteral("TOVIMBLE_VALUE_") + QString::number(i + 1) + u'=' + shellQuote(fills[i].value));
    if (replacements)
        *replacements = int(fills.size());
    return assignments.join(u"; "_s) + u"; "_s + result;
}
