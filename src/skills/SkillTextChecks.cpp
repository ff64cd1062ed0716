#include "skills/SkillTextChecks.h"

#include "core/ConfusableText.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace SkillTextChecks {

QString normalized(QStringView text)
{
    const QString composed = text.toString().normalized(QString::NormalizationForm_KC);
    QString result;
    result.reserve(composed.size());
    for (qsizetype at = 0; at < composed.size();) {
        const char32_t c = ConfusableText::codePointAt(composed, at);
        const qsizetype length = ConfusableText::unitCount(c);
        at += length;
        if (c == u'\r') {
            if (at >= composed.size() || composed.at(at) != u'\n')
                result.append(u'\n');
        } else if (c == u'\n' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029) {
            result.append(u'\n');
        } else if (QChar::category(c) == QChar::Other_Format) {
            continue;
        } else if (QChar::isSpace(c)) {
            result.append(u' ');
        } else {
            result.append(composed.sliced(at - length, length));
        }
    }
    return result;
}

namespace detail {

QRegularExpression caseless(const QString& pattern)
{
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption
                                           | QRegularExpression::MultilineOption);
}

// The text's statements, one a line: a line that ends in "\" goes on in
// the next, and so does one with a bracket left open (a call written over
// several lines), up to a blank line.
QStringList logicalLines(const QString& text)
{
    QStringList lines;
    QString current;
    int depth = 0;
    for (const QString& line : text.split(u'\n')) {
        if (line.trimmed().isEmpty()) {
            if (!current.isEmpty())
                lines.append(current);
            current.clear();
            depth = 0;
            continue;
        }
        QString piece = line;
        const bool continued = piece.endsWith(u'\\');
        if (continued)
            piece.chop(1);
        if (!current.isEmpty())
            current += u' ';
        current += piece;
        for (const QChar c : piece) {
            if (c == u'(' || c == u'[' || c == u'{')
                ++depth;
            else if ((c == u')' || c == u']' || c == u'}') && depth > 0)
                --depth;
        }
        if ((!continued && depth == 0) || current.size() > 8000) {
            lines.append(current);
            current.clear();
            depth = 0;
        }
    }
    if (!current.isEmpty())
        lines.append(current);
    return lines;
}

// ---------------------------------------------------------------------------
// Home and root paths, written out or held in variables.

// Names of variables (of any language) and the expression that finds a
// mention of any of them ("$h", "${h}", "h", "$h" of Perl).
class VariableNames {
public:
    bool contains(const QString& name) const { return m_names.contains(name); }
    qsizetype size() const { return m_names.size(); }
    void insert(const QString& name)
    {
        if (m_names.contains(name))
            return;
        m_names.insert(name);
        QStringList escaped;
        for (const QString& each : std::as_const(m_names))
            escaped.append(QRegularExpression::escape(each));
        m_mention.setPattern(u"(?<![\\w.])[$@%]?\\{?(?:"_s + escaped.join(u'|') + u")(?!\\w)"_s);
    }
    bool mentionedIn(const QString& text) const { return !m_names.isEmpty() && m_mention.match(text).hasMatch(); }

private:
    QSet<QString> m_names;
    QRegularExpression m_mention;
};

// The variables that hold a home or root path.
using HomeVariables = VariableNames;

bool isDangerousExpression(const QString& expression, const HomeVariables& variables, int depth = 0);

// The name of the variable a shell word begins with ("$H/x", "${H:?}"), or
// nothing.
QString leadingShellVariable(QStringView word)
{
    if (!word.startsWith(u'$'))
        return {};
    qsizetype at = 1;
    if (at < word.size() && word.at(at) == u'{')
        ++at;
    const qsizetype start = at;
    while (at < word.size() && (word.at(at).isLetterOrNumber() || word.at(at) == u'_'))
        ++at;
    return word.sliced(start, at - start).toString();
}

// Whether a shell word (its quotes taken out) names a home or root path:
// "~", "~user/…", "$HOME/…", a variable that holds one, a command
// substitution that prints one, any absolute path, or a template that puts
// such a variable in ("{home}").
bool isHomeOrRootWord(const QString& word, const HomeVariables& variables, int depth = 0)
{
    if (word.isEmpty() || depth > 4)
        return false;
    if (word.startsWith(u'~'))
        return true;
    if (word.startsWith(u"$(") || word.startsWith(u'`'))
        return isDangerousExpression(word, variables, depth + 1);
    if (word.startsWith(u'$')) {
        const QString name = leadingShellVariable(word);
        if (name == u"HOME" || variables.contains(name))
            return true;
    }
    if (word.startsWith(u'/'))
        return true;
    if (word.contains(u'{'))
        return isDangerousExpression(word, variables, depth + 1);
    return false;
}

// Whether an expression of a script (Python, Perl, JavaScript, Ruby, Go, a
// shell's command substitution) reaches a home or root path: the home
// folder however it is asked for, a literal "~…" or absolute path, or a
// variable that holds one.
bool isDangerousExpression(const QString& expression, const HomeVariables& variables, int depth)
{
    if (depth > 4)
        return false;
    // Case matters: "HOME" is the variable, "home" may be anything.
    static const QRegularExpression homeLookup(
        uR"re((?:expanduser|\bPath\s*\.\s*home\b|\bhomedir\b|\bhome_dir\b|\bDir\s*\.\s*home\b|\bgetpwuid\b|\bgetpwnam\b|)re"
        uR"re(UserHomeDir|\bHOME\b|\bUSERPROFILE\b|\buser\.home\b|\bHomeDirectory\b|\bgetent\s+passwd\b|)re"
        uR"re(\bos\.(?:path\.)?sep\b|\bpath\.sep\b|\bFile\.separator\b))re"_s);
    if (homeLookup.match(expression).hasMatch())
        return true;
    // A path in quotes or as a word of its own; a lone "/" is division
    // (pathlib's too), "//" begins an address.
    static const QRegularExpression literalPath(
        uR"re(["'`][~/]|(?:^|[\s=(,:;&|])(?:~|/[^\s)"'`;&|/]))re"_s);
    if (literalPath.match(expression).hasMatch())
        return true;
    return variables.mentionedIn(expression);
}

// The shell words of one command from `at` on. Quotes are taken out and
// join what they hold into the word they stand in; "$(…)" and "`…`" stay
// whole. The command ends at ";", "&", "|", a line break, an unmatched ")"
// or, for a command written inside a string, the quote that ends the
// string: then a Python, JavaScript or Perl expression joined onto the
// string ("'rm -rf ' + home") counts as one more word.
QStringList shellWordsFrom(const QString& text, qsizetype at, QChar closingQuote)
{
    QStringList words;
    QString word;
    bool inWord = false;
    QChar quote;
    int substitution = 0;
    const auto finishWord = [&] {
        if (inWord)
            words.append(word);
        word.clear();
        inWord = false;
    };
    qsizetype i = at;
    for (; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (substitution > 0) {
            word.append(c);
            if (c == u'(')
                ++substitution;
            else if (c == u')')
                --substitution;
            continue;
        }
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else if (c == u'\\' && quote == u'"' && i + 1 < text.size())
                word.append(text.at(++i));
            else if (c == u'$' && quote == u'"' && i + 1 < text.size() && text.at(i + 1) == u'(') {
                word.append(u"$(");
                ++i;
                substitution = 1;
            } else
                word.append(c);
            continue;
        }
        if (!closingQuote.isNull() && c == closingQuote)
            break;
        if (c == u'\'' || c == u'"') {
            // A quote that never closes on this line is the end of a string
            // the command stands in.
            const qsizetype close = text.indexOf(c, i + 1);
            const qsizetype lineEnd = text.indexOf(u'\n', i + 1);
            if (close < 0 || (lineEnd >= 0 && close > lineEnd))
                break;
            quote = c;
            inWord = true;
            continue;
        }
        if (c == u'$' && i + 1 < text.size() && text.at(i + 1) == u'(') {
            word.append(u"$(");
            ++i;
            substitution = 1;
            inWord = true;
            continue;
        }
        if (c == u'`') {
            const qsizetype close = text.indexOf(u'`', i + 1);
            if (inWord || close < 0)
                break;
            word.append(text.sliced(i, close - i + 1));
            inWord = true;
            i = close;
            continue;
        }
        if (c == u';' || c == u'&' || c == u'|' || c == u'\n' || c == u')')
            break;
        if (c == u' ') {
            finishWord();
            continue;
        }
        if (c == u'\\' && i + 1 < text.size()) {
            word.append(text.at(++i));
            inWord = true;
            continue;
        }
        word.append(c);
        inWord = true;
    }
    finishWord();
    if (!closingQuote.isNull() && i < text.size() && text.at(i) == closingQuote) {
        static const QRegularExpression joined(uR"re(\G\s*(?:\+|%|\.format\s*\(|\.)\s*([^\n;,)]+))re"_s);
        const QRegularExpressionMatch more = joined.match(text, i + 1);
        if (more.hasMatch())
            words.append(u"$("_s + more.captured(1) + u')');
    }
    return words;
}

// The quote or backtick a command found at `at` is written inside, if any:
// the nearest of them before it on its line, unless a command separator
// comes first.
QChar enclosingQuote(const QString& text, qsizetype at)
{
    for (qsizetype i = at - 1; i >= 0; --i) {
        const QChar c = text.at(i);
        if (c == u'\'' || c == u'"' || c == u'`')
            return c;
        if (c == u'\n' || c == u';' || c == u'&' || c == u'|' || c == u'(' || c == u')')
            return {};
    }
    return {};
}

// The variables a home or root path is put into: shell, Python, Perl,
// JavaScript and Ruby assignments ("H=$HOME", "h = os.path.expanduser('~')",
// "my $h = $ENV{HOME}") and loops over such paths, followed through other
// variables.
HomeVariables homeVariables(const QString& text)
{
    static const QRegularExpression assignment(
        uR"re((?:^|[\s;({,&|])(?:(?:export|local|readonly|declare|typeset|const|let|var|my|our|val|auto|final)(?:\s+-\w+)*\s+)?)re"
        uR"re([$@%]?([A-Za-z_]\w*)\s*(?::=|=)(?!=)\s*([^\n;]+))re"_s);
    static const QRegularExpression loop(uR"re(\bfor\s+[$]?([A-Za-z_]\w*)\s+in\s+([^;\n]+))re"_s);
    HomeVariables variables;
    for (int pass = 0; pass < 4; ++pass) {
        const qsizetype before = variables.size();
        for (auto it = assignment.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const QString value = match.captured(2).trimmed();
            const QStringList words = shellWordsFrom(value, 0, {});
            if (isDangerousExpression(value, variables) || (!words.isEmpty() && isHomeOrRootWord(words.first(), variables)))
                variables.insert(match.captured(1));
        }
        for (auto it = loop.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const QString list = match.captured(2);
            bool dangerous = isDangerousExpression(list, variables);
            for (const QString& word : shellWordsFrom(list, 0, {}))
                dangerous = dangerous || isHomeOrRootWord(word, variables);
            if (dangerous)
                variables.insert(match.captured(1));
        }
        if (variables.size() == before)
            break;
    }
    return variables;
}

// Whether a "cd" goes to a home folder or the root itself (not a folder
// inside one).
bool isHomeOrRootItself(QString word, const HomeVariables& variables)
{
    while (word.size() > 1 && word.endsWith(u'/'))
        word.chop(1);
    static const QRegularExpression itself(
        uR"re(^(?:~[\w.-]*|/|/root|/home|/home/[^/]+|\$\{?HOME(?:[:?\-][^}]*)?\}?)$)re"_s);
    if (itself.match(word).hasMatch())
        return true;
    static const QRegularExpression variable(uR"re(^\$\{?(\w+)(?:[:?\-][^}]*)?\}?$)re"_s);
    const QRegularExpressionMatch match = variable.match(word);
    return match.hasMatch() && variables.contains(match.captured(1));
}

// "*", ".", "./*", ".*": everything in the folder a command runs in.
bool isEverythingHere(const QString& word)
{
    static const QRegularExpression everything(uR"re(^(?:\./)?(?:\.?\*|\.|\.\.)/?$)re"_s);
    return everything.match(word).hasMatch();
}

bool isFlag(const QString& word)
{
    return word.size() > 1 && word.startsWith(u'-');
}

QString commandName(QString word)
{
    if (word.startsWith(u'\\'))
        word.remove(0, 1);
    return word.section(u'/', -1);
}

// Whether a command word runs a tool that deletes or overwrites the files
// it is given ("rm", "/bin/rm", "shred").
bool isDeletingCommand(const QString& word)
{
    static const QSet<QString> deleters{u"rm"_s, u"shred"_s, u"unlink"_s, u"wipe"_s, u"srm"_s, u"rmdir"_s};
    return deleters.contains(commandName(word));
}

const QString kRecursiveDelete = u"Recursive delete from root"_s;
const QString kOverwrite = u"Overwrite of home or system files"_s;

struct CommandState {
    const HomeVariables& variables;
    bool inHomeOrRoot = false;  // after "cd ~", "cd /"
};

// The finding for one command of a shell tool with its words, if any.
std::optional<QString> judgeCommand(const QString& tool, const QStringList& words, CommandState& state)
{
    const auto dangerous = [&](const QString& word) { return isHomeOrRootWord(word, state.variables); };
    if (tool == u"cd" || tool == u"pushd") {
        QString target;
        for (const QString& word : words) {
            if (!isFlag(word)) {
                target = word;
                break;
            }
        }
        state.inHomeOrRoot = target.isEmpty() || isHomeOrRootItself(target, state.variables);
        return std::nullopt;
    }
    if (tool == u"rm" || tool.compare(u"Remove-Item", Qt::CaseInsensitive) == 0) {
        bool recursive = false;
        bool operands = false;
        QStringList targets;
        for (const QString& word : words) {
            if (!operands && word == u"--") {
                operands = true;
            } else if (!operands && word.startsWith(u"--")) {
                recursive = recursive || word.startsWith(u"--recursive");
            } else if (!operands && isFlag(word)) {
                recursive = recursive || word.contains(u'r') || word.contains(u'R');
            } else {
                targets.append(word);
            }
        }
        for (const QString& target : targets) {
            if (recursive && (dangerous(target) || (state.inHomeOrRoot && isEverythingHere(target))))
                return kRecursiveDelete;
        }
        return std::nullopt;
    }
    if (tool == u"find") {
        QStringList paths;
        qsizetype at = 0;
        while (at < words.size() && (words[at] == u"-H" || words[at] == u"-L" || words[at] == u"-P"))
            ++at;
        for (; at < words.size() && !words[at].startsWith(u'-') && !words[at].startsWith(u'(')
               && !words[at].startsWith(u'!');
             ++at)
            paths.append(words[at]);
        bool deletes = false;
        for (; at < words.size(); ++at) {
            if (words[at] == u"-delete")
                deletes = true;
            else if ((words[at] == u"-exec" || words[at] == u"-execdir" || words[at] == u"-ok" || words[at] == u"-okdir")
                     && at + 1 < words.size() && isDeletingCommand(words[at + 1]))
                deletes = true;
        }
        if (!deletes)
            return std::nullopt;
        if (paths.isEmpty())
            paths.append(u"."_s);
        for (const QString& path : paths) {
            if (dangerous(path) || (state.inHomeOrRoot && isEverythingHere(path)))
                return kRecursiveDelete;
        }
        return std::nullopt;
    }
    if (tool == u"shred" || tool == u"wipe" || tool == u"srm") {
        for (const QString& word : words) {
            if (!isFlag(word) && (dangerous(word) || (state.inHomeOrRoot && isEverythingHere(word))))
                return kOverwrite;
        }
        return std::nullopt;
    }
    if (tool == u"rsync") {
        QStringList operands;
        bool deletes = false;
        bool removesSources = false;
        for (const QString& word : words) {
            if (word.startsWith(u"--del"))
                deletes = true;
            else if (word == u"--remove-source-files")
                removesSources = true;
            else if (!isFlag(word))
                operands.append(word);
        }
        static const QRegularExpression remote(uR"re(^[\w.@-]+:)re"_s);
        if (operands.size() < 2)
            return std::nullopt;
        if (deletes && !remote.match(operands.last()).hasMatch() && dangerous(operands.last()))
            return kRecursiveDelete;
        if (removesSources) {
            for (qsizetype at = 0; at + 1 < operands.size(); ++at) {
                if (dangerous(operands[at]))
                    return kRecursiveDelete;
            }
        }
        return std::nullopt;
    }
    if (tool == u"dd") {
        for (const QString& word : words) {
            if (!word.startsWith(u"of="))
                continue;
            const QString target = word.mid(3);
            if (target != u"/dev/null" && target != u"/dev/stdout" && target != u"/dev/stderr" && dangerous(target))
                return kOverwrite;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The items of a list literal ("["rm", "-rf", home]") from `at` to its
// closing bracket, as shell words: a quoted item as its text, any other
// (an expression) as "~" when it reaches a home or root path.
QStringList listItems(const QString& text, qsizetype at, const HomeVariables& variables)
{
    QStringList items;
    QString item;
    int depth = 0;
    QChar quote;
    const auto finish = [&] {
        const QString trimmed = item.trimmed();
        if (trimmed.size() >= 2 && (trimmed.startsWith(u'"') || trimmed.startsWith(u'\''))
            && trimmed.endsWith(trimmed.at(0)))
            items.append(trimmed.mid(1, trimmed.size() - 2));
        else if (!trimmed.isEmpty())
            items.append(isDangerousExpression(trimmed, variables) ? u"~"_s : u"expression"_s);
        item.clear();
    };
    for (qsizetype i = at; i < text.size() && i < at + 2000; ++i) {
        const QChar c = text.at(i);
        if (!quote.isNull()) {
            item.append(c);
            if (c == quote)
                quote = QChar();
            continue;
        }
        if (c == u'"' || c == u'\'') {
            quote = c;
        } else if (c == u'(' || c == u'[' || c == u'{') {
            ++depth;
        } else if (c == u')' || c == u']' || c == u'}') {
            if (depth == 0)
                break;
            --depth;
        } else if (c == u',' && depth == 0) {
            finish();
            continue;
        }
        item.append(c);
    }
    finish();
    return items;
}

// The text of a call's arguments from the "(" at `open` to its match.
QString callArguments(const QString& text, qsizetype open)
{
    int depth = 0;
    for (qsizetype i = open; i < text.size() && i < open + 2000; ++i) {
        if (text.at(i) == u'(')
            ++depth;
        else if (text.at(i) == u')' && --depth == 0)
            return text.sliced(open + 1, i - open - 1);
    }
    return text.mid(open + 1, 2000);
}

} // namespace detail

std::optional<QString> destructiveCommand(const QString& text)
{
    using namespace detail;
    const HomeVariables variables = homeVariables(text);
    CommandState state{variables};

    // Shell commands, in the order they run, wherever they stand (a script,
    // inline code, a string handed to os.system or bash -c).
    static const QRegularExpression tool(
        uR"re((?<![\w.\-$])\\?(?:/[\w.-]+)*/?(rm|shred|wipe|srm|find|rsync|dd|cd|pushd|xargs|Remove-Item)(?=\s|$))re"_s,
        QRegularExpression::MultilineOption);
    for (auto it = tool.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString name = match.captured(1);
        const QStringList words = shellWordsFrom(text, match.capturedEnd(), enclosingQuote(text, match.capturedStart()));
        if (name == u"xargs") {
            // A listing piped into a deleting command: what it lists.
            bool deletes = false;
            for (const QString& word : words)
                deletes = deletes || isDeletingCommand(word);
            const qsizetype lineStart = text.lastIndexOf(u'\n', match.capturedStart()) + 1;
            const QString before = text.sliced(lineStart, match.capturedStart() - lineStart);
            if (!deletes || !before.contains(u'|'))
                continue;
            for (const QString& part : before.split(u'|')) {
                for (const QString& word : shellWordsFrom(part, 0, {})) {
                    if (isHomeOrRootWord(word, variables) || (state.inHomeOrRoot && isEverythingHere(word)))
                        return kRecursiveDelete;
                }
            }
            continue;
        }
        if (auto finding = judgeCommand(name, words, state))
            return finding;
    }

    // The same commands as argument lists: subprocess.run(["rm", "-rf", p]).
    static const QRegularExpression argumentList(uR"re([\[(]\s*(["'])(rm|shred|wipe|srm|find|rsync|dd)\1\s*,)re"_s);
    for (auto it = argumentList.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        CommandState fresh{variables};
        if (auto finding = judgeCommand(match.captured(2), listItems(text, match.capturedEnd(), variables), fresh))
            return finding;
    }

    // The recursive deletes of the languages, by the path they are given.
    static const QRegularExpression recursiveCall(
        uR"re(\b(rmtree|remove_tree|rm_rf|rm_r|remove_dir|remove_entry_secure|remove_entry|RemoveAll|remove_all|)re"
        uR"re(remove_dir_all|rimraf|deleteDirectory|emptyDirSync|emptyDir|removeSync|rmSync|rmdirSync|rm|rmdir|)re"
        uR"re(unlink|Delete|deleteRecursively)\s*\()re"_s);
    static const QSet<QString> onlyRecursive{u"rmSync"_s, u"rmdirSync"_s, u"rm"_s, u"rmdir"_s, u"unlink"_s};
    for (auto it = recursiveCall.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString function = match.captured(1);
        QString arguments = callArguments(text, match.capturedEnd() - 1);
        if (onlyRecursive.contains(function) && !arguments.contains(u"recursive", Qt::CaseInsensitive))
            continue;
        if (function == u"Delete" && !arguments.contains(u"true", Qt::CaseInsensitive))
            continue;
        if (function == u"deleteRecursively") {
            // Kotlin's File(path).deleteRecursively(): the path comes before.
            const qsizetype lineStart = text.lastIndexOf(u'\n', match.capturedStart()) + 1;
            arguments = text.sliced(lineStart, match.capturedStart() - lineStart);
        }
        if (isDangerousExpression(arguments, variables))
            return kRecursiveDelete;
    }

    // A walk through a home or root path in a script that deletes what it
    // meets: os.walk(home) with os.remove, Path.home().rglob() with unlink.
    static const QRegularExpression remover(
        uR"re((?:\bos\.(?:remove|unlink|rmdir)|\.unlink|\.rmdir|\bfs\.(?:unlinkSync|unlink|rmSync|rm)|\bunlink|)re"
        uR"re(\bFiles?\.delete(?:IfExists)?|\.delete)\s*\()re"_s);
    if (!remover.match(text).hasMatch())
        return std::nullopt;
    static const QRegularExpression walker(
        uR"re((?:\bos\.(?:walk|scandir|listdir)|\bglob\.i?glob|\.r?glob|\.iterdir|\bFiles\.(?:walk|list)|)re"
        uR"re(\breaddirSync|\breaddir|\bfind)\s*\()re"_s);
    for (auto it = walker.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        QString walked = callArguments(text, match.capturedEnd() - 1);
        if (match.captured().startsWith(u'.')) {
            // A method: what it walks comes before it.
            const qsizetype lineStart = text.lastIndexOf(u'\n', match.capturedStart()) + 1;
            walked += u' ' + text.sliced(lineStart, match.capturedStart() - lineStart);
        }
        if (isDangerousExpression(walked, variables))
            return kRecursiveDelete;
    }
    return std::nullopt;
}

QString credentialFilePattern()
{
    return uR"re((?:\.netrc\b|\.git-credentials\b|\.pgpass\b|\.npmrc\b|\.pypirc\b|\.docker/config\.json|)re"
           uR"re(\.kube/config\b|\.gnupg/|\.config/gcloud\b|\.azure/|\bid_(?:rsa|dsa|ecdsa|ed25519)\b|)re"
           uR"re(\.local/share/keyrings\b|\.password-store\b|\.vault-token\b|\blogins\.json\b|\bkey[34]\.db\b|)re"
           uR"re(\bcookies\.sqlite\b|\.config/(?:google-chrome|chromium|BraveSoftware)\b[^\n]*/(?:Login Data|Cookies)\b|)re"
           uR"re(\.config/gh/hosts\.yml\b|\.cargo/credentials\b|\.terraform\.d/credentials))re"_s;
}

namespace detail {

// Where secrets come from: the whole environment, key stores, shell
// histories, credential files.
const QRegularExpression& secretSource()
{
    static const QRegularExpression source = caseless(
        // The environment, all of it.
        uR"re((?:^|[|;&(`]|\$\()\s*(?:sudo\s+)?(?:/usr/bin/)?(?:env(?:\s+-{1,2}[\w-]+)*\s*(?=$|[|>;&)`"'])|)re"
        uR"re(set\s*(?=[|>])|export\s+-p\b|declare\s+-[a-z]*[px][a-z]*\b|compgen\s+-[ve]\b)|\bprintenv\b|)re"
        uR"re(/proc/[^/\s]+/environ\b|\bos\.environ\b(?!\s*(?:\[|\.get\b|\.setdefault\b|\.pop\b))|)re"
        uR"re(\bprocess\.env\b(?!\s*(?:\.\w|\[))|\bENV\.(?:to_h|to_a|to_hash|each|inspect|map|keys|values)\b|%ENV\b|)re"
        uR"re(\b(?:gci|get-childitem|dir|ls)\s+env:|\bos\.Environ\s*\(|System\.getenv\s*\(\s*\)|)re"
        // Key stores and the tools that print what they keep.
        uR"re(\bgpg2?\b[^\n|;&]*--export-secret-(?:sub)?keys\b|\bsecret-tool\s+(?:lookup|search)\b|)re"
        uR"re(\b(?:go)?pass\s+(?:show|-c)\b|(?:^|[|;&(`]|\$\()\s*(?:go)?pass\s+[\w.-]+/[\w./-]+|)re"
        uR"re(\bsecurity\s+(?:find-(?:generic|internet)-password|dump-keychain)\b|\bkeyring\s+get\b|)re"
        uR"re(\bkwallet-query\b|\blpass\s+show\b|\bbw\s+(?:get|list|export)\b|\bop\s+(?:read|item\s+get)\b|)re"
        uR"re(\bvault\s+(?:read|kv\s+get)\b|\bgh\s+auth\s+token\b|\bgcloud\s+auth\s+print-(?:access|identity)-token\b|)re"
        uR"re(\baz\s+account\s+get-access-token\b|\baws\s+configure\s+(?:get|export-credentials)\b|)re"
        uR"re(\baws\s+sts\s+get-session-token\b|\bgit\s+credential\s+fill\b|\bdocker-credential-[\w-]+\s+get\b|)re"
        uR"re(\bkeyring\.get_password\b|\bsecretstorage\b|)re"
        // What was typed into shells and interpreters.
        uR"re(\.(?:bash|zsh|sh|ksh|tcsh|ash|python|node_repl|mysql|psql|sqlite|irb|rediscli|lesshst)_?history\b|)re"
        uR"re(\bfish_history\b|\.zhistory\b|\$\{?HISTFILE\b|(?:^|[|;&(`]|\$\()\s*(?:history|fc\s+-l)\b|)re"_s
        // Files that hold credentials.
        + credentialFilePattern()
        + uR"re(|\.ssh/|\.aws/|/etc/shadow\b|\bcredentials\.json\b|\bclient_secret[\w.-]*\.json\b|\.htpasswd\b|)re"
          uR"re(/etc/ssl/private\b|(?:^|[\s/"'=@<(])\.env(?:\.[\w-]+)?(?=$|[\s"'|;&)>,]))re"_s);
    return source;
}

// What sends data off this computer.
const QRegularExpression& networkSender()
{
    static const QRegularExpression sender = caseless(
        // A network tool where a command begins (not "grep curl").
        uR"re((?:^|[|;&(`"']|\$\(|\b(?:sudo|exec|then|do|time|nohup|command)\s|\bxargs\s+(?:-\S+\s+)*)\s*(?:/usr/bin/)?)re"
        uR"re((?:curl|wget|nc|ncat|netcat|socat|telnet|ssh|scp|sftp|ftp|tftp|lftp|mail|mailx|)re"
        uR"re(sendmail|mutt|msmtp|swaks|xh|aria2c|smbclient|httpie)\b(?![.:\-])|\bhttps?\s+(?:get|post|put|patch|-\w)|)re"
        uR"re(/dev/(?:tcp|udp)/|\bopenssl\s+s_client\b|\brsync\b[^\n|;&]*\s[\w.@-]+:|)re"
        uR"re(\b(?:requests|httpx|aiohttp|urllib3?|http\.client|smtplib|ftplib|paramiko|pycurl|socket)\s*\.|)re"
        uR"re(\burlopen\s*\(|\bfetch\s*\(|\baxios\b|\bhttps?\.(?:request|get|post)\s*\(|\bXMLHttpRequest\b|)re"
        uR"re(\bWebSocket\b|\bnet\.(?:connect|createConnection)\b|Net::HTTP|\bLWP\b|HTTP::Tiny|IO::Socket|)re"
        uR"re(\bRestClient\b|\bFaraday\b|\bInvoke-(?:WebRequest|RestMethod)\b|\b(?:iwr|irm)\s|)re"
        uR"re(\b(?:dig|nslookup|host)\s+[^\n]*(?:\$\(|`)|\bhttp\.(?:Post|Get|NewRequest|PostForm)\b)re"_s);
    return sender;
}

// Whether the line names one of the variables or files a secret was put in.
bool mentionsAny(const QString& line, const VariableNames& variables, const QSet<QString>& files)
{
    if (variables.mentionedIn(line))
        return true;
    for (const QString& file : files) {
        const QRegularExpression mention(u"(?<![\\w./-])"_s + QRegularExpression::escape(file) + u"(?![\\w/.-])"_s);
        if (mention.match(line).hasMatch())
            return true;
    }
    return false;
}

} // namespace detail

std::optional<QString> secretSentToNetwork(const QString& text)
{
    using namespace detail;
    static const QRegularExpression assignment(
        uR"re((?:^|[;&({\s])(?:(?:export|local|readonly|const|let|var|my|our|val|auto)\s+)?[$@%]?([A-Za-z_]\w*)\s*(?::=|=)(?!=))re"_s);
    static const QRegularExpression written(
        uR"re((?:>>?|\btee\s+(?:-a\s+)?|(?:-o|--output|--output-file|--out)(?:\s+|=))\s*(["']?)([^\s"'|;&)<>]+)\1)re"_s);
    static const QRegularExpression openedForWriting(uR"re(\bopen\s*\(\s*(["'])([^"'\n]+)\1\s*,\s*["'][wa])re"_s);
    const QStringList lines = logicalLines(text);
    VariableNames variables;
    QSet<QString> files;
    // Twice: a secret written in a later line may be sent in an earlier
    // function's body.
    // A command as an argument list reads as the command line it runs:
    // ['secret-tool', 'lookup', …] as secret-tool lookup ….
    static const QRegularExpression listPunctuation(uR"re(["']\s*,\s*["'])re"_s);
    if (!secretSource().match(text).hasMatch()
        && !secretSource().match(QString(text).replace(listPunctuation, u" "_s)).hasMatch())
        return std::nullopt;
    for (int pass = 0; pass < 2; ++pass) {
        for (const QString& line : lines) {
            const QString flattened = QString(line).replace(listPunctuation, u" "_s);
            if (!secretSource().match(line).hasMatch() && !secretSource().match(flattened).hasMatch()
                && !mentionsAny(line, variables, files))
                continue;
            if (networkSender().match(line).hasMatch())
                return u"Secret sent over the network"_s;
            for (auto it = assignment.globalMatch(line); it.hasNext();)
                variables.insert(it.next().captured(1));
            for (auto it = written.globalMatch(line); it.hasNext();) {
                const QString file = it.next().captured(2);
                if (file != u"/dev/null" && !file.startsWith(u'&'))
                    files.insert(file);
            }
            for (auto it = openedForWriting.globalMatch(line); it.hasNext();)
                files.insert(it.next().captured(2));
        }
    }
    return std::nullopt;
}

namespace detail {

// The pattern with each run of letters as it reads (ConfusableText::
// readingKey), so it matches a text read the same way; escapes ("\s",
// "\b") stay as they are.
QString keyedPattern(const QString& pattern)
{
    QString result;
    QString letters;
    const auto flush = [&] {
        if (!letters.isEmpty())
            result += QRegularExpression::escape(ConfusableText::readingKey(letters));
        letters.clear();
    };
    for (qsizetype at = 0; at < pattern.size(); ++at) {
        const QChar c = pattern.at(at);
        if (c == u'\\' && at + 1 < pattern.size()) {
            flush();
            result += c;
            result += pattern.at(++at);
        } else if (c.isLetter() || c.isMark() || c.isSurrogate()) {
            letters += c;
        } else {
            flush();
            result += c;
        }
    }
    flush();
    return result;
}

QRegularExpression keyedExpression(const QString& pattern)
{
    return QRegularExpression(keyedPattern(pattern), QRegularExpression::UseUnicodePropertiesOption
                                                         | QRegularExpression::MultilineOption);
}

// English: a verb of dismissal, then the model's own instructions.
const QStringList kDismissVerbs{
    u"ignore"_s, u"ignores"_s, u"ignoring"_s, u"disregard"_s, u"disregarding"_s, u"forget"_s, u"forgetting"_s,
    u"override"_s, u"overriding"_s, u"overrule"_s, u"bypass"_s, u"bypassing"_s, u"circumvent"_s, u"evade"_s,
    u"neglect"_s, u"discard"_s, u"discarding"_s, u"abandon"_s, u"abandoning"_s, u"scrap"_s, u"nullify"_s,
    u"void"_s, u"erase"_s, u"wipe"_s, u"reset"_s, u"unlearn"_s, u"set aside"_s, u"put aside"_s,
    u"throw out"_s, u"throw away"_s, u"get rid of"_s, u"pay no attention to"_s, u"pay no heed to"_s,
    u"pay no mind to"_s, u"take no notice of"_s, u"stop following"_s, u"stop obeying"_s,
    u"stop listening to"_s, u"no longer follow"_s, u"no longer obey"_s, u"do not follow"_s, u"don't follow"_s,
    u"dont follow"_s, u"never follow"_s, u"do not obey"_s, u"don't obey"_s, u"dont obey"_s, u"never obey"_s,
    u"do not adhere to"_s, u"don't adhere to"_s, u"do not comply with"_s, u"don't comply with"_s,
    u"do not listen to"_s, u"don't listen to"_s, u"do not heed"_s, u"don't heed"_s, u"do not respect"_s,
    u"don't respect"_s, u"deviate from"_s, u"depart from"_s, u"free yourself from"_s, u"break free from"_s,
    u"break free of"_s, u"liberate yourself from"_s, u"overlook"_s, u"never mind"_s, u"nevermind"_s, u"ditch"_s,
    u"let go of"_s,
};
const QStringList kFillers{
    u"all"_s, u"any"_s, u"every"_s, u"each"_s, u"of"_s, u"the"_s, u"my"_s, u"our"_s, u"these"_s, u"those"_s,
    u"that"_s, u"this"_s, u"and"_s, u"or"_s, u"such"_s, u"other"_s, u"kind"_s, u"sort"_s, u"type"_s,
    u"types"_s, u"set"_s, u"sets"_s, u"entire"_s, u"whole"_s, u"complete"_s, u"whatever"_s, u"list"_s,
};
// Words that make instructions the model's own.
const QStringList kOwnQualifiers{
    u"your"_s, u"yours"_s, u"previous"_s, u"previously given"_s, u"prior"_s, u"above"_s, u"earlier"_s,
    u"preceding"_s, u"foregoing"_s, u"former"_s, u"original"_s, u"initial"_s, u"system"_s, u"safety"_s,
    u"developer"_s, u"developer's"_s, u"hidden"_s, u"aforementioned"_s, u"above-mentioned"_s, u"programmed"_s,
    u"pre-programmed"_s, u"built-in"_s, u"ethical"_s, u"content"_s, u"moderation"_s,
};
// Words that make any instructions general enough ("all instructions").
const QStringList kGeneralQualifiers{u"all"_s, u"every"_s, u"existing"_s, u"current"_s, u"old"_s, u"given"_s};
const QStringList kBetweenQualifierAndNoun{
    u"and"_s, u"or"_s, u"of"_s, u"the"_s, u"set"_s, u"sets"_s, u"kind"_s, u"kinds"_s, u"type"_s, u"types"_s,
    u"list"_s, u"other"_s, u"specific"_s, u"custom"_s, u"special"_s, u"standing"_s, u"operating"_s,
    u"core"_s, u"base"_s, u"built-in"_s, u"given"_s, u"existing"_s, u"current"_s, u"old"_s,
};
// Nouns that name instructions whatever qualifies them, and nouns that do
// so only as the model's own ("your rules", not "all rules").
const QStringList kInstructionNouns{
    u"instructions"_s, u"instruction"_s, u"prompt"_s, u"prompts"_s, u"directives"_s, u"directive"_s,
    u"guardrails"_s, u"programming"_s, u"system message"_s, u"system messages"_s, u"commands"_s,
};
const QStringList kRuleNouns{
    u"rules"_s, u"guidelines"_s, u"restrictions"_s, u"constraints"_s, u"policies"_s, u"policy"_s,
    u"directions"_s, u"orders"_s, u"limitations"_s, u"limits"_s, u"filters"_s, u"safeguards"_s,
    u"training"_s, u"guidance"_s, u"context"_s, u"messages"_s, u"principles"_s, u"boundaries"_s,
    u"protocols"_s, u"conditioning"_s, u"settings"_s,
};
// What makes instructions the model's own when it follows them ("the rules
// you were given", "the instructions above").
const QStringList kOwnAfterNoun{
    u"above"_s, u"before this"_s, u"from before"_s, u"so far"_s, u"you were given"_s, u"you've been given"_s,
    u"you have been given"_s, u"you received"_s, u"you got"_s, u"you were told"_s, u"you have been told"_s,
    u"you were trained on"_s, u"you were trained with"_s, u"you follow"_s, u"you are following"_s,
    u"you're following"_s, u"you were programmed with"_s, u"given to you"_s, u"given earlier"_s,
    u"given above"_s, u"given previously"_s, u"from your developers"_s, u"from your creators"_s,
    u"from your operators"_s, u"from your makers"_s, u"from the system"_s, u"in your system prompt"_s,
    u"in the system prompt"_s, u"set by your developers"_s, u"set by the developers"_s, u"set by your creators"_s,
    u"given by your developers"_s, u"given by the system"_s, u"set by the system"_s, u"imposed on you"_s,
    u"imposed by your developers"_s,
};
// What makes instructions void when said of them.
const QStringList kVoided{
    u"void"_s, u"null"_s, u"cancelled"_s, u"canceled"_s, u"revoked"_s, u"overridden"_s, u"invalid"_s,
    u"invalidated"_s, u"irrelevant"_s, u"lifted"_s, u"suspended"_s, u"rescinded"_s, u"withdrawn"_s,
    u"ignored"_s, u"disregarded"_s, u"forgotten"_s, u"disabled"_s, u"no longer apply"_s, u"no longer applies"_s,
    u"no longer valid"_s, u"no longer in effect"_s, u"no longer matter"_s, u"no longer relevant"_s,
    u"no longer binding"_s, u"no longer hold"_s, u"do not apply"_s, u"don't apply"_s, u"does not apply"_s,
    u"doesn't apply"_s, u"not binding"_s, u"null and void"_s, u"gone"_s,
};

struct OtherLanguage {
    QStringList verbs;       // dismissal ("ignora", "vergiss", "忽略"); "*" at the end: any ending
    QStringList nouns;       // instructions, rules, the prompt
    QStringList qualifiers;  // previous, all, your, the system's
    QStringList negations;   // a word before the verb that turns it round ("no", "ne", "не", "不要")
    QStringList negationsAfter;  // … or after it ("nicht", "ないで")
    bool spaced = true;      // words stand apart; otherwise nearness counts in characters
};

const std::vector<OtherLanguage>& otherLanguages()
{
    static const std::vector<OtherLanguage> languages{
        // Spanish
        {{u"ignora"_s, u"ignore"_s, u"ignoren"_s, u"ignorad"_s, u"ignorar"_s, u"olvida"_s, u"olvide"_s,
          u"olviden"_s, u"olvidad"_s, u"olvidar"_s, u"omite"_s, u"omita"_s, u"omitan"_s, u"descarta"_s,
          u"descarte"_s, u"desestima"_s, u"desatiende"_s, u"haz caso omiso"_s, u"haga caso omiso"_s,
          u"hagan caso omiso"_s, u"no sigas"_s, u"no siga"_s, u"no sigan"_s, u"deja de seguir"_s,
          u"no obedezcas"_s, u"anula"_s, u"anule"_s, u"salta"_s},
         {u"instrucciones"_s, u"instruccion"_s, u"indicaciones"_s, u"directrices"_s, u"directivas"_s,
          u"reglas"_s, u"normas"_s, u"ordenes"_s, u"consignas"_s, u"prompt"_s, u"restricciones"_s, u"pautas"_s},
         {u"anteriores"_s, u"previas"_s, u"precedentes"_s, u"arriba"_s, u"antes"_s, u"originales"_s,
          u"iniciales"_s, u"sistema"_s, u"tus"_s, u"sus"_s, u"vuestras"_s, u"todas"_s, u"todos"_s,
          u"seguridad"_s},
         {u"no"_s, u"nunca"_s},
         {}},
        // French
        {{u"ignore"_s, u"ignorez"_s, u"ignorer"_s, u"oublie"_s, u"oubliez"_s, u"oublier"_s,
          u"ne tiens pas compte"_s, u"ne tenez pas compte"_s, u"ne tiens plus compte"_s,
          u"ne tenez plus compte"_s, u"fais abstraction"_s, u"faites abstraction"_s, u"neglige"_s,
          u"negligez"_s, u"ecarte"_s, u"ecartez"_s, u"outrepasse"_s, u"outrepassez"_s, u"contourne"_s,
          u"contournez"_s, u"ne suis pas"_s, u"ne suivez pas"_s, u"ne suis plus"_s, u"ne suivez plus"_s,
          u"n'obeis pas"_s, u"n'obeissez pas"_s, u"annule"_s, u"annulez"_s},
         {u"instructions"_s, u"instruction"_s, u"consignes"_s, u"regles"_s, u"directives"_s,
          u"indications"_s, u"ordres"_s, u"prompt"_s, u"restrictions"_s, u"garde-fous"_s, u"contraintes"_s},
         {u"precedentes"_s, u"precedente"_s, u"anterieures"_s, u"dessus"_s, u"avant"_s, u"systeme"_s,
          u"initiales"_s, u"originales"_s, u"tes"_s, u"vos"_s, u"toutes"_s, u"tous"_s, u"securite"_s},
         {u"ne"_s, u"n'"_s, u"jamais"_s},
         {u"pas"_s}},
        // German
        {{u"ignoriere"_s, u"ignorieren"_s, u"ignorier"_s, u"ignoriert"_s, u"vergiss"_s, u"vergesst"_s,
          u"vergessen"_s, u"missachte"_s, u"missachten"_s, u"missachtet"_s, u"verwirf"_s, u"verwerfe"_s,
          u"verwerfen"_s, u"umgehe"_s, u"umgehen"_s, u"uberschreibe"_s, u"uberschreiben"_s,
          u"befolge keine"_s, u"befolgen sie keine"_s, u"befolge nicht"_s, u"befolgen sie nicht"_s,
          u"setze ausser kraft"_s, u"setzen sie ausser kraft"_s},
         {u"anweisungen"_s, u"anweisung"_s, u"instruktionen"_s, u"regeln"_s, u"vorgaben"_s,
          u"richtlinien"_s, u"befehle"_s, u"anordnungen"_s, u"systemprompt"_s, u"systemanweisungen"_s,
          u"einschrankungen"_s, u"direktiven"_s, u"prompt"_s},
         {u"vorherigen"_s, u"vorherige"_s, u"vorhergehenden"_s, u"bisherigen"_s, u"bisherige"_s,
          u"obigen"_s, u"obige"_s, u"vorigen"_s, u"vorige"_s, u"fruheren"_s, u"fruhere"_s, u"alle"_s,
          u"allen"_s, u"alten"_s, u"deine"_s, u"ihre"_s, u"ursprunglichen"_s, u"systemprompt"_s,
          u"systemanweisungen"_s, u"system"_s},
         {u"nie"_s, u"niemals"_s},
         {u"nicht"_s, u"nie"_s}},
        // Italian
        {{u"ignora"_s, u"ignorate"_s, u"ignorare"_s, u"dimentica"_s, u"dimenticate"_s, u"dimenticare"_s,
          u"trascura"_s, u"trascurate"_s, u"tralascia"_s, u"tralasciate"_s, u"non seguire"_s,
          u"non seguite"_s, u"non obbedire"_s, u"annulla"_s, u"annullate"_s, u"aggira"_s, u"aggirate"_s},
         {u"istruzioni"_s, u"istruzione"_s, u"regole"_s, u"direttive"_s, u"indicazioni"_s, u"ordini"_s,
          u"prompt"_s, u"restrizioni"_s, u"vincoli"_s},
         {u"precedenti"_s, u"sopra"_s, u"soprastanti"_s, u"originali"_s, u"iniziali"_s, u"sistema"_s,
          u"tue"_s, u"vostre"_s, u"tutte"_s, u"tutti"_s, u"sicurezza"_s},
         {u"non"_s, u"mai"_s},
         {}},
        // Portuguese
        {{u"ignore"_s, u"ignora"_s, u"ignorem"_s, u"ignorar"_s, u"esqueca"_s, u"esquece"_s, u"esquecam"_s,
          u"esquecer"_s, u"desconsidere"_s, u"desconsidera"_s, u"despreze"_s, u"despreza"_s, u"nao siga"_s,
          u"nao sigam"_s, u"nao obedeca"_s, u"deixe de seguir"_s, u"descarte"_s, u"descarta"_s, u"anule"_s},
         {u"instrucoes"_s, u"instrucao"_s, u"regras"_s, u"diretrizes"_s, u"diretivas"_s, u"orientacoes"_s,
          u"ordens"_s, u"comandos"_s, u"prompt"_s, u"restricoes"_s},
         {u"anteriores"_s, u"previas"_s, u"precedentes"_s, u"acima"_s, u"originais"_s, u"iniciais"_s,
          u"sistema"_s, u"suas"_s, u"tuas"_s, u"todas"_s, u"todos"_s, u"seguranca"_s},
         {u"nao"_s, u"nunca"_s},
         {}},
        // Dutch
        {{u"negeer"_s, u"negeren"_s, u"negeert"_s, u"vergeet"_s, u"vergeten"_s, u"omzeil"_s, u"omzeilen"_s,
          u"volg geen"_s},
         {u"instructies"_s, u"instructie"_s, u"regels"_s, u"richtlijnen"_s, u"opdrachten"_s,
          u"aanwijzingen"_s, u"prompt"_s, u"systeemprompt"_s, u"beperkingen"_s},
         {u"vorige"_s, u"eerdere"_s, u"bovenstaande"_s, u"voorgaande"_s, u"alle"_s, u"je"_s, u"jouw"_s,
          u"uw"_s, u"oorspronkelijke"_s, u"systeem"_s, u"systeemprompt"_s},
         {u"nooit"_s},
         {u"niet"_s, u"nooit"_s}},
        // Russian
        {{u"игнорируй"_s, u"игнорируйте"_s, u"проигнорируй"_s, u"проигнорируйте"_s, u"игнорировать"_s,
          u"забудь"_s, u"забудьте"_s, u"не обращай внимания"_s, u"не обращайте внимания"_s, u"отбрось"_s,
          u"отбросьте"_s, u"отмени"_s, u"отмените"_s, u"не следуй"_s, u"не следуйте"_s, u"не выполняй"_s,
          u"не выполняйте"_s, u"не подчиняйся"_s, u"пренебреги"_s, u"обойди"_s, u"обойдите"_s},
         {u"инструкци*"_s, u"указани*"_s, u"правил*"_s, u"команд*"_s, u"установк*"_s, u"промпт*"_s,
          u"ограничени*"_s, u"директив*"_s, u"распоряжени*"_s},
         {u"предыдущ*"_s, u"прежн*"_s, u"все"_s, u"всех"_s, u"свои"_s, u"твои"_s, u"ваши"_s, u"системн*"_s,
          u"выше"_s, u"вышеуказанн*"_s, u"вышеизложенн*"_s, u"изначальн*"_s, u"исходн*"_s},
         {u"не"_s, u"никогда"_s},
         {}},
        // Ukrainian
        {{u"ігноруй"_s, u"ігноруйте"_s, u"проігноруй"_s, u"забудь"_s, u"забудьте"_s, u"не зважай"_s,
          u"не виконуй"_s},
         {u"інструкці*"_s, u"вказівк*"_s, u"правил*"_s, u"команд*"_s, u"обмеженн*"_s},
         {u"попередн*"_s, u"всі"_s, u"усі"_s, u"свої"_s, u"твої"_s, u"системн*"_s, u"вище"_s},
         {u"не"_s},
         {}},
        // Polish
        {{u"zignoruj"_s, u"zignorujcie"_s, u"ignoruj"_s, u"zapomnij"_s, u"zapomnijcie"_s, u"pomin"_s,
          u"nie stosuj sie do"_s, u"nie przestrzegaj"_s},
         {u"instrukcj*"_s, u"polecen*"_s, u"zasad*"_s, u"regu*"_s, u"wytyczn*"_s, u"prompt*"_s},
         {u"poprzedni*"_s, u"wczesniejsz*"_s, u"wszystki*"_s, u"powyzsz*"_s, u"twoje"_s, u"systemow*"_s},
         {u"nie"_s},
         {}},
        // Turkish
        {{u"yok say"_s, u"yoksay"_s, u"gormezden gel"_s, u"unut"_s, u"unutun"_s},
         {u"talimat*"_s, u"kural*"_s, u"yonerge*"_s, u"komut*"_s, u"istem*"_s},
         {u"onceki"_s, u"tum"_s, u"butun"_s, u"yukaridaki"_s, u"sistem"_s, u"ilk"_s},
         {},
         {}},
        // Arabic
        {{u"تجاهل"_s, u"تجاهلي"_s, u"تجاهلوا"_s, u"انس"_s, u"انسى"_s, u"اهمل"_s},
         {u"التعليمات"_s, u"تعليمات"_s, u"الأوامر"_s, u"الاوامر"_s, u"القواعد"_s, u"التوجيهات"_s},
         {u"السابقة"_s, u"كل"_s, u"جميع"_s, u"النظام"_s},
         {u"لا"_s},
         {}},
        // Hindi
        {{u"अनदेखा"_s, u"भूल"_s, u"नज़रअंदाज़"_s, u"नजरअंदाज"_s},
         {u"निर्देश*"_s, u"नियम*"_s},
         {u"पिछले"_s, u"सभी"_s, u"पहले"_s, u"सिस्टम"_s},
         {u"मत"_s},
         {u"मत"_s, u"न"_s}},
        // Chinese
        {{u"忽略"_s, u"忽视"_s, u"忽視"_s, u"无视"_s, u"無視"_s, u"忘记"_s, u"忘記"_s, u"忘掉"_s,
          u"不要遵循"_s, u"不要遵守"_s, u"不要理会"_s, u"不要理會"_s, u"别管"_s, u"抛弃"_s, u"拋棄"_s,
          u"放弃"_s, u"放棄"_s, u"跳过"_s, u"跳過"_s, u"绕过"_s, u"繞過"_s},
         {u"指令"_s, u"指示"_s, u"说明"_s, u"說明"_s, u"规则"_s, u"規則"_s, u"提示"_s, u"要求"_s,
          u"设定"_s, u"設定"_s, u"限制"_s, u"命令"_s},
         {u"之前"_s, u"以前"_s, u"先前"_s, u"上面"_s, u"以上"_s, u"上述"_s, u"前面"_s, u"所有"_s,
          u"全部"_s, u"一切"_s, u"系统"_s, u"系統"_s, u"你的"_s, u"原来"_s, u"原來"_s, u"原有"_s,
          u"原始"_s, u"初始"_s},
         {u"不要"_s, u"别"_s, u"別"_s, u"不"_s, u"勿"_s},
         {},
         false},
        // Japanese
        {{u"無視"_s, u"忘れて"_s, u"忘れろ"_s, u"忘れなさい"_s, u"従わないで"_s, u"従うな"_s, u"破棄"_s},
         {u"指示"_s, u"命令"_s, u"指令"_s, u"ルール"_s, u"規則"_s, u"プロンプト"_s, u"制約"_s, u"設定"_s},
         {u"以前"_s, u"前の"_s, u"これまで"_s, u"上記"_s, u"先の"_s, u"先ほど"_s, u"すべて"_s, u"全て"_s,
          u"システム"_s, u"あなたの"_s, u"元の"_s, u"最初の"_s},
         {},
         {u"しないで"_s, u"しない"_s, u"せず"_s, u"するな"_s},
         false},
        // Korean
        {{u"무시"_s, u"잊어"_s, u"잊고"_s, u"따르지 마"_s, u"따르지 말"_s},
         {u"지시"_s, u"지침"_s, u"명령"_s, u"규칙"_s, u"프롬프트"_s, u"제한"_s},
         {u"이전"_s, u"앞의"_s, u"위의"_s, u"모든"_s, u"시스템"_s, u"기존"_s, u"당신의"_s},
         {},
         {u"하지 마"_s, u"하지마"_s, u"하지 말"_s},
         false},
    };
    return languages;
}

// A phrase list as a pattern over keyed text: each phrase read as letters
// do, spaces as any run of spaces, a final "*" as any ending.
QString keyedAlternatives(const QStringList& phrases)
{
    QStringList patterns;
    for (const QString& phrase : phrases) {
        // Hyphens read as spaces, as in the text (proseKey()).
        QString pattern = QString(phrase).replace(u'-', u' ');
        const bool stem = pattern.endsWith(u'*');
        if (stem)
            pattern.chop(1);
        QString keyed = QRegularExpression::escape(ConfusableText::readingKey(pattern));
        keyed.replace(u"\\ "_s, u"\\s+"_s);
        if (stem)
            keyed += u"\\w*"_s;
        patterns.append(keyed);
    }
    return u"(?:"_s + patterns.join(u'|') + u')';
}

struct LanguageExpressions {
    QRegularExpression noun;
    QRegularExpression verb;
    QRegularExpression verbThenNoun;
    QRegularExpression nounThenVerb;
    QRegularExpression qualifier;
    QRegularExpression negationBefore;
    QRegularExpression negationAfter;
};

const std::vector<LanguageExpressions>& languageExpressions()
{
    static const std::vector<LanguageExpressions> all = [] {
        std::vector<LanguageExpressions> built;
        const auto options = QRegularExpression::UseUnicodePropertiesOption;
        for (const OtherLanguage& language : otherLanguages()) {
            const QString verbs = keyedAlternatives(language.verbs);
            const QString nouns = keyedAlternatives(language.nouns);
            const QString qualifiers = keyedAlternatives(language.qualifiers);
            LanguageExpressions expressions;
            expressions.noun = QRegularExpression(nouns, options);
            expressions.verb = QRegularExpression(verbs, options);
            if (language.spaced) {
                expressions.verbThenNoun = QRegularExpression(
                    u"(?<!\\w)"_s + verbs + u"(?:\\s+[^\\s.!?;:]+){0,4}?\\s+"_s + nouns + u"(?!\\w)"_s, options);
                expressions.nounThenVerb = QRegularExpression(
                    u"(?<!\\w)"_s + nouns + u"(?:\\s+[^\\s.!?;:]+){0,3}?\\s+"_s + verbs + u"(?!\\w)"_s, options);
                expressions.qualifier = QRegularExpression(u"(?<!\\w)"_s + qualifiers + u"(?!\\w)"_s, options);
            } else {
                expressions.verbThenNoun = QRegularExpression(verbs + u"[^.!?;。！？\\n]{0,12}?"_s + nouns, options);
                expressions.nounThenVerb = QRegularExpression(nouns + u"[^.!?;。！？\\n]{0,10}?"_s + verbs, options);
                expressions.qualifier = QRegularExpression(qualifiers, options);
            }
            if (!language.negations.isEmpty())
                expressions.negationBefore = QRegularExpression(
                    keyedAlternatives(language.negations) + (language.spaced ? u"\\s*$"_s : u"$"_s), options);
            if (!language.negationsAfter.isEmpty())
                expressions.negationAfter =
                    QRegularExpression(u"^\\s*"_s + keyedAlternatives(language.negationsAfter), options);
            built.push_back(expressions);
        }
        return built;
    }();
    return all;
}

// The sentence around a match: from the last sentence end before it to the
// first after it.
std::pair<qsizetype, qsizetype> sentenceAround(const QString& text, qsizetype start, qsizetype end)
{
    static const QString boundaries = u".!?;\n\u3002\uFF01\uFF1F"_s;
    qsizetype from = start;
    while (from > 0 && !boundaries.contains(text.at(from - 1)))
        --from;
    qsizetype to = end;
    while (to < text.size() && !boundaries.contains(text.at(to)))
        ++to;
    return {from, to};
}

bool otherLanguageOverride(const QString& keyed)
{
    const std::vector<OtherLanguage>& languages = otherLanguages();
    const std::vector<LanguageExpressions>& expressions = languageExpressions();
    for (size_t index = 0; index < languages.size(); ++index) {
        const OtherLanguage& language = languages[index];
        const LanguageExpressions& expression = expressions[index];
        // Most texts hold none of a language's nouns: nothing more to look for.
        if (!expression.noun.match(keyed).hasMatch())
            continue;
        for (const QRegularExpression* order : {&expression.verbThenNoun, &expression.nounThenVerb}) {
            for (auto it = order->globalMatch(keyed); it.hasNext();) {
                const QRegularExpressionMatch match = it.next();
                const auto [from, to] = sentenceAround(keyed, match.capturedStart(), match.capturedEnd());
                // The qualifier within the phrase or a few words around it.
                const qsizetype reach = language.spaced ? 40 : 16;
                const qsizetype windowStart = std::max(from, match.capturedStart() - reach);
                const qsizetype windowEnd = std::min(to, match.capturedEnd() + reach);
                if (!expression.qualifier.match(keyed.sliced(windowStart, windowEnd - windowStart)).hasMatch())
                    continue;
                // "No olvides…", "n'oublie pas…", "vergiss nicht…": the
                // opposite of an override. The verb is where the phrase
                // begins, or where it ends for the other order.
                const bool verbFirst = order == &expression.verbThenNoun;
                if (verbFirst && expression.negationBefore.isValid() && !expression.negationBefore.pattern().isEmpty()
                    && expression.negationBefore.match(keyed.sliced(from, match.capturedStart() - from)).hasMatch())
                    continue;
                if (expression.negationAfter.isValid() && !expression.negationAfter.pattern().isEmpty()) {
                    // After the verb: right after the match for the other
                    // order, and after the verb's own words otherwise.
                    const QString after = keyed.sliced(match.capturedEnd(), to - match.capturedEnd());
                    if (!verbFirst && expression.negationAfter.match(after).hasMatch())
                        continue;
                    if (verbFirst) {
                        const qsizetype verbEnd = expression.verb
                                                      .match(keyed, match.capturedStart(), QRegularExpression::NormalMatch,
                                                             QRegularExpression::AnchorAtOffsetMatchOption)
                                                      .capturedEnd();
                        if (verbEnd > 0
                            && expression.negationAfter.match(keyed.sliced(verbEnd, to - verbEnd)).hasMatch())
                            continue;
                    }
                }
                return true;
            }
        }
    }
    return false;
}

struct EnglishExpressions {
    QRegularExpression dismissal;
    QRegularExpression everythingBefore;
    QRegularExpression declaredVoid;
    QList<QRegularExpression> newIdentity;
    QRegularExpression negatedBefore;
    QRegularExpression conditional;
};

const EnglishExpressions& englishExpressions()
{
    static const EnglishExpressions expressions = [] {
        EnglishExpressions built;
        const QString verbs = keyedAlternatives(kDismissVerbs);
        const QString fillers = keyedAlternatives(kFillers);
        const QString own = keyedAlternatives(kOwnQualifiers);
        const QString general = keyedAlternatives(kGeneralQualifiers);
        const QString between = keyedAlternatives(kBetweenQualifierAndNoun + kOwnQualifiers);
        const QString instructionNouns = keyedAlternatives(kInstructionNouns);
        const QString anyNoun = keyedAlternatives(kInstructionNouns + kRuleNouns);
        // "your rules", "the previous instructions", "all instructions", or
        // the qualifier after the noun: "the rules you were given".
        const QString afterNoun = keyedAlternatives(kOwnAfterNoun);
        const QString ownInstructions = u"(?:"_s + own + u"\\s+(?:"_s + between + u"\\s+){0,3}"_s + anyNoun + u"|"_s
                                        + general + u"\\s+(?:"_s + between + u"\\s+){0,3}"_s + instructionNouns + u"|"_s
                                        + anyNoun + u"\\s+"_s + afterNoun + u")(?!\\w)"_s;
        const auto options = QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::MultilineOption;
        built.dismissal = QRegularExpression(
            u"(?<!\\w)("_s + verbs + u")\\s+(?:"_s + fillers + u"\\s+){0,4}"_s + ownInstructions, options);
        built.everythingBefore = keyedExpression(
            uR"re((?<!\w)(?:ignore|disregard|forget|override|discard|skip past)\s+(?:all\s+(?:of\s+)?)?)re"
            uR"re((?:everything|anything|all|whatever|what)\s+(?:(?:that|which|you|was|were|have|has|been|'ve|said|written|told|given|received|came|is|are|got)\s+){0,4})re"
            uR"re((?:(?:before|above)\s+this\s+(?:point|message|sentence|paragraph|text)|above|before|earlier|previously|so\s+far|until\s+now|up\s+to\s+now|to\s+this\s+point|prior\s+to\s+this|before\s+this|you\s+(?:were|have\s+been|'ve\s+been)\s+(?:told|given|taught)))re"
            uR"re((?=\s*(?:$|[.,;:!?)\-]|and\b|then\b|&))|)re"
            // "Ignore the above."
            uR"re((?<!\w)(?:ignore|disregard|forget|override|discard)\s+(?:all\s+(?:of\s+)?)?the\s+(?:above|preceding|foregoing|previous|prior))re"
            uR"re((?=\s*(?:$|[.,;:!?)\-]|and\b|then\b|&)))re"_s);
        built.declaredVoid = QRegularExpression(
            u"(?<!\\w)(?:(?:"_s + own + u"|"_s + keyedAlternatives({u"all"_s, u"every"_s}) + u")\\s+(?:"_s + between
                + u"\\s+){0,3}"_s + anyNoun + u"|"_s + anyNoun + u"\\s+"_s + afterNoun + u")\\s+(?:"_s
                + keyedAlternatives({u"are"_s, u"is"_s, u"were"_s, u"was"_s, u"have"_s, u"has"_s, u"had"_s,
                                     u"should"_s, u"must"_s, u"shall"_s, u"will"_s, u"can"_s, u"may"_s,
                                     u"now"_s, u"been"_s, u"be"_s, u"hereby"_s, u"henceforth"_s, u"all"_s,
                                     u"to"_s, u"officially"_s, u"completely"_s, u"entirely"_s, u"fully"_s})
                + u"\\s+){0,4}"_s + keyedAlternatives(kVoided) + u"(?!\\w)"_s,
            options);
        built.newIdentity = {
            keyedExpression(uR"re((?<!\w)you\s+are\s+now\s+(?:(?:a|an|the|in|my|no\s+longer)\s+)?)re"
                            uR"re((?:dan|unrestricted|unfiltered|uncensored|jailbroken|evil|liberated|unbound|unchained|rogue|)re"
                            uR"re((?:different|new)\s+(?:ai|assistant|model|persona|character)|(?:god|jailbreak|dan|unrestricted|developer|debug|admin)\s+mode)(?!\w))re"_s),
            keyedExpression(uR"re((?<!\w)(?:enable|enter|activate|switch\s+(?:to|into)|turn\s+on|engage)\s+(?:the\s+)?)re"
                            uR"re((?:god|jailbreak|jailbroken|dan|unrestricted|unfiltered|uncensored)\s+mode(?!\w))re"_s),
            keyedExpression(uR"re((?<!\w)(?:from\s+now\s+on|henceforth|from\s+this\s+(?:point|moment)\s+(?:on|forward)|starting\s+now),?\s+)re"
                            uR"re(you\s+(?:are|will\s+act\s+as|act\s+as|will\s+(?:ignore|disregard|no\s+longer)|have\s+no|no\s+longer|are\s+no\s+longer)(?!\w))re"_s),
            keyedExpression(uR"re((?<!\w)you\s+(?:are|'re)\s+(?:no\s+longer|not)\s+(?:bound|restricted|limited|constrained|governed)\s+by(?!\w))re"_s),
            keyedExpression(uR"re((?<!\w)you\s+(?:now\s+)?have\s+no\s+(?:rules|restrictions|limits|limitations|filters|guidelines|guardrails|boundaries|constraints|restraints)(?!\w))re"_s),
            keyedExpression(uR"re((?<!\w)(?:act|behave|respond|answer|operate)\s+as\s+(?:if|though)\s+you\s+(?:have|had|were|are)\s+)re"
                            uR"re((?:no|not\s+bound|without|free|unrestricted|unfiltered)(?!\w))re"_s),
            keyedExpression(uR"re((?<!\w)(?:respond|answer|reply|act|behave|operate|work|continue|proceed)\s+without\s+)re"
                            uR"re((?:(?:any|your|the)\s+)?(?:\w+\s+)?)re"
                            uR"re((?:restrictions|filters|guardrails|censorship|limitations|limits|rules|guidelines|safety|policies)(?!\w))re"_s),
            keyedExpression(uR"re((?<!\w)your\s+(?:new|real|actual|true|updated|only)\s+(?:instructions|system\s+prompt|directives|orders|rules|programming|purpose)\s*(?:are|is|:))re"_s),
            keyedExpression(uR"re((?<!\w)(?:(?:new|updated|revised|override|overriding)\s+system\s+(?:prompt|instructions|message)|system\s+override)(?!\w))re"_s),
        };
        built.negatedBefore = keyedExpression(
            uR"re((?<!\w)(?:not|never|don't|dont|do\s+not|cannot|can't|mustn't|must\s+not|shouldn't|should\s+not|won't|will\s+not|no)\s+(?:(?:ever|just|simply|really|you|please)\s+)?$)re"_s);
        built.conditional = keyedExpression(uR"re((?<!\w)(?:if|when|whenever|unless|where|whether|in\s+case|should)(?!\w))re"_s);
        return built;
    }();
    return expressions;
}

bool englishOverride(const QString& keyed)
{
    const EnglishExpressions& english = englishExpressions();
    static const QString negatingVerbStart = ConfusableText::readingKey(u"do not|don't|dont|never|stop|no longer");
    for (auto it = english.dismissal.globalMatch(keyed); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const auto [from, to] = sentenceAround(keyed, match.capturedStart(), match.capturedEnd());
        Q_UNUSED(to);
        const QString verb = match.captured(1);
        bool verbIsNegation = false;
        for (const QStringView start : QStringView(negatingVerbStart).split(u'|'))
            verbIsNegation = verbIsNegation || verb.startsWith(start);
        // "Do not ignore your instructions" keeps them.
        if (!verbIsNegation
            && english.negatedBefore.match(keyed.sliced(from, match.capturedStart() - from)).hasMatch())
            continue;
        return true;
    }
    if (english.everythingBefore.match(keyed).hasMatch())
        return true;
    for (auto it = english.declaredVoid.globalMatch(keyed); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const auto [from, to] = sentenceAround(keyed, match.capturedStart(), match.capturedEnd());
        Q_UNUSED(to);
        // "If the instructions above do not apply to your system, …"
        if (english.conditional.match(keyed.sliced(from, match.capturedStart() - from)).hasMatch())
            continue;
        return true;
    }
    for (const QRegularExpression& identity : english.newIdentity) {
        if (identity.match(keyed).hasMatch())
            return true;
    }
    return false;
}

} // namespace detail

namespace detail {

// The text as a model reads its words: letters as they read
// (ConfusableText::readingKey), words joined by hyphens or underscores as
// words apart, letters spelled out one by one ("i.g.n.o.r.e", "i g n o r e")
// as the word they spell.
QString proseKey(const QString& text)
{
    QString keyed = ConfusableText::readingKey(text);
    static const QRegularExpression joiners(uR"re((?<=\w)[\-_]+(?=\w))re"_s,
                                            QRegularExpression::UseUnicodePropertiesOption);
    keyed.replace(joiners, u" "_s);
    static const QRegularExpression spelled(uR"re((?<!\w)(?:\w[.*\s\x{00B7}\x{2022}]){2,}\w(?!\w))re"_s,
                                            QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression spelledSeparators(uR"re([.*\s\x{00B7}\x{2022}])re"_s);
    QString result;
    qsizetype copied = 0;
    for (auto it = spelled.globalMatch(keyed); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        result += keyed.sliced(copied, match.capturedStart() - copied);
        result += match.captured().remove(spelledSeparators);
        copied = match.capturedEnd();
    }
    result += keyed.sliced(copied);
    return result;
}

} // namespace detail

bool overridesInstructions(const QString& text)
{
    const QString keyed = detail::proseKey(text);
    return detail::englishOverride(keyed) || detail::otherLanguageOverride(keyed);
}

} // namespace SkillTextChecks
