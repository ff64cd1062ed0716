#include "skills/SkillTextChecks.h"

#include "core/ConfusableText.h"
#include "core/SecretRedaction.h"

#include <QDir>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <utility>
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

// How many characters of a line (from its start) warn against the command
// that follows, which the line then names without running it: "Do not run
// rm -rf ~", "**Warning:** never use `rm -rf ~`", also as a list's step or
// a quote ("1. Note: do not run …", "> Avoid …"); 0 when it is no warning.
qsizetype warningLength(QStringView line)
{
    static const QRegularExpression warning(
        uR"re([ \t]*+(?:(?:[-*+>#|]++|\d{1,9}+[.)])[ \t]*+)*+(?:(?:\*\*|__)?(?:note|warning|caution|important|danger|tip)(?:\*\*|__)?[ \t]*:?)re"
        uR"re((?:\*\*|__)?[ \t]*(?:[:\x{2014}\x{2013}-][ \t]*)?)?(?:please[ \t]+)?(?:do[ \t]+not|don't|dont|never|avoid)[ \t]+)re"
        uR"re((?:ever[ \t]+)?(?:(?:run|running|use|using|type|typing|execute|executing|try|trying|enter|entering|)re"
        uR"re(paste|pasting|call|calling)[ \t]+)?(?:(?:sudo|doas)[ \t]+)?[`'"]?)re"_s,
        QRegularExpression::CaseInsensitiveOption);
    // A warning's words are few: the line's first characters hold them (a
    // match on the whole text would check all of it). Its marks are taken
    // whole, never given back: a run of them ("-----…") is read once, not
    // tried in every way of splitting it.
    const QRegularExpressionMatch warned = warning.match(line.first(std::min<qsizetype>(200, line.size())).toString(),
                                                         0, QRegularExpression::NormalMatch,
                                                         QRegularExpression::AnchorAtOffsetMatchOption);
    return warned.hasMatch() ? warned.capturedEnd() : 0;
}

// ---------------------------------------------------------------------------
// Home and root paths, written out or held in variables.

// Names of variables (of any language). A mention of one is the name as a
// word of its own, after anything but a letter, digit, "_" or "." ("$h",
// "${h}", "h", "@h"): found by one pass over the text, whatever the number
// of names.
class VariableNames {
public:
    bool contains(const QString& name) const { return m_names.contains(name); }
    qsizetype size() const { return m_names.size(); }
    void insert(const QString& name) { m_names.insert(name); }
    bool mentionedIn(QStringView text) const
    {
        if (m_names.isEmpty())
            return false;
        const auto isWordCharacter = [](QChar c) {
            return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
        };
        for (qsizetype at = 0; at < text.size();) {
            if (!isWordCharacter(text.at(at))) {
                ++at;
                continue;
            }
            qsizetype end = at;
            while (end < text.size() && isWordCharacter(text.at(end)))
                ++end;
            const bool identifier = !text.at(at).isDigit() && (at == 0 || text.at(at - 1) != u'.');
            if (identifier && m_names.contains(text.sliced(at, end - at).toString()))
                return true;
            at = end;
        }
        return false;
    }

private:
    QSet<QString> m_names;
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

// How many characters of the word name the home folder itself, in the
// shell ("~", "~user", "$HOME", "${HOME:-/x}"), PowerShell ("$env:USERPROFILE",
// "$HOME" in any case) or cmd ("%USERPROFILE%", "%HOMEDRIVE%%HOMEPATH%"); 0
// when it does not begin with such a name.
qsizetype homeReferenceLength(QStringView word)
{
    static const QRegularExpression reference(
        uR"re(^(?:~[\w.-]*|\$\{(?i:HOME)(?:[:?\-+=%#/^,@][^}]*)?\}|\$\{?(?i:HOME)(?:[:?\-+][^}]*)?\}?(?!\w)|\$\{?(?i:env):(?i:USERPROFILE|HOME|HOMEPATH)\}?(?!\w)|)re"
        uR"re((?i:%HOMEDRIVE%)?%(?i:USERPROFILE|HOMEPATH|HOME)%))re"_s);
    const QRegularExpressionMatch match = reference.match(word.toString());
    return match.hasMatch() ? match.capturedLength() : 0;
}

// How many characters of a word name a Windows drive's root or a folder
// of its system ("C:\\", "C:/", "C:\\*", "C:", "C:\\Users", "%SystemDrive%",
// "$env:SystemRoot"), the "\\" perhaps read away as an escape ("C:Users");
// 0 for any other word.
qsizetype windowsDriveLength(QStringView word)
{
    static const QRegularExpression drive(
        uR"re(^(?:[A-Za-z]:(?:[\\/]+|(?=\*|$)|(?=(?i:users|windows|program|documents and settings)))|)re"
        uR"re(%(?i:SystemDrive|SystemRoot|windir|ProgramFiles|ProgramData|AllUsersProfile|Public)%|)re"
        uR"re(\$\{?(?i:env):(?i:SystemDrive|SystemRoot|windir|ProgramFiles|ProgramData|AllUsersProfile|Public)\}?(?!\w)))re"_s);
    const QRegularExpressionMatch match = drive.match(word.toString());
    return match.hasMatch() ? std::max<qsizetype>(match.capturedLength(), 1) : 0;
}

// Whether a word climbs two or more folders up and takes all there is
// ("../..", "../../../../*", "$(pwd)/../.."): from wherever it runs, that
// is a home or the root before long.
bool climbsToEverything(const QString& word)
{
    static const QRegularExpression here(uR"re(^(?:\$\(\s*pwd(?:\s+-[LP])?\s*\)|`\s*pwd\s*`|\$\{?PWD\}?)(?=/|$))re"_s);
    static const QRegularExpression climbing(uR"re(^(?:\./)*\.\.(?:/+\.\.)+/*(?:\.?\*)?$)re"_s);
    QString path = word;
    if (const QRegularExpressionMatch match = here.match(path); match.hasMatch())
        path.replace(0, match.capturedLength(), u"."_s);
    return climbing.match(path).hasMatch();
}

// Whether a shell word (its quotes taken out) names a home or root path:
// "~", "~user/…", "$HOME/…", a variable that holds one, a command
// substitution that prints one, any absolute path, or a template that puts
// such a variable in ("{home}").
bool isHomeOrRootWord(const QString& word, const HomeVariables& variables, int depth = 0)
{
    if (word.isEmpty() || depth > 4)
        return false;
    if (homeReferenceLength(word) > 0 || climbsToEverything(word))
        return true;
    if (word.startsWith(u"$(") || word.startsWith(u'`'))
        return isDangerousExpression(word, variables, depth + 1);
    if (word.startsWith(u'$')) {
        const QString name = leadingShellVariable(word);
        if (name == u"HOME" || variables.contains(name))
            return true;
    }
    if (word.startsWith(u'/') || windowsDriveLength(word) > 0)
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
    // (pathlib's too), "//" begins an address; a folder named inside a home
    // ("~/build") is not the home.
    static const QRegularExpression literalPath(
        uR"re(["'`](?:~(?![\w.-]*/[\w-])|/)|(?:^|[\s=(,:;&|])(?:~(?![\w.-]*/[\w-])|/[^\s)"'`;&|/]))re"_s);
    if (literalPath.match(expression).hasMatch())
        return true;
    return variables.mentionedIn(expression);
}

// One command's shell words as shellWordsFrom() reads them, with where each
// begins in the text and where the command ends.
struct ShellWords {
    QStringList words;
    QList<qsizetype> starts;
    QList<qsizetype> ends;  // where each word's text ends
    qsizetype end = 0;      // where the command ends
    qsizetype scanned = 0;  // how far the reading looked
};

// The shell words of one command from `at` on (at most `most` of them).
// Quotes are taken out and join what they hold into the word they stand
// in; "$(…)" and "`…`" stay whole. The command ends at ";", "&", "|", a
// line break, an unmatched ")" or, for a command written inside a string,
// the quote that ends the string: then a Python, JavaScript or Perl
// expression joined onto the string ("'rm -rf ' + home") counts as one more
// word.
ShellWords readShellWords(const QString& text, qsizetype at, QChar closingQuote, qsizetype most = -1,
                          qsizetype limit = -1)
{
    const qsizetype stop = limit < 0 ? text.size() : std::min(limit, text.size());
    ShellWords read;
    QString word;
    bool inWord = false;
    qsizetype wordStart = at;
    QChar quote;
    int substitution = 0;
    // The end of the line a position is on, found once per line: a quote
    // must close on its own line.
    qsizetype lineEnd = -1;
    const auto endOfLine = [&](qsizetype from) {
        if (lineEnd < from) {
            lineEnd = from;
            while (lineEnd < stop && text.at(lineEnd) != u'\n')
                ++lineEnd;
        }
        read.scanned = std::max(read.scanned, lineEnd);
        return lineEnd;
    };
    const auto beginWord = [&](qsizetype position) {
        if (!inWord)
            wordStart = position;
        inWord = true;
    };
    qsizetype i = at;
    const auto finishWord = [&] {
        if (inWord) {
            read.words.append(word);
            read.starts.append(wordStart);
            read.ends.append(i);
        }
        word.clear();
        inWord = false;
    };
    for (; i < stop; ++i) {
        if (most >= 0 && read.words.size() >= most)
            break;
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
            else if (c == u'\\' && quote == u'"' && i + 1 < stop)
                word.append(text.at(++i));
            else if (c == u'$' && quote == u'"' && i + 1 < stop && text.at(i + 1) == u'(') {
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
            // the command stands in. What lies between is read next.
            const qsizetype end = endOfLine(i + 1);
            qsizetype close = i + 1;
            while (close < end && text.at(close) != c)
                ++close;
            if (close >= end)
                break;
            quote = c;
            beginWord(i);
            continue;
        }
        if (c == u'$' && i + 1 < stop && text.at(i + 1) == u'(') {
            beginWord(i);
            word.append(u"$(");
            ++i;
            substitution = 1;
            continue;
        }
        if (c == u'`') {
            if (inWord)
                break;
            qsizetype close = i + 1;
            while (close < stop && text.at(close) != u'`')
                ++close;
            read.scanned = std::max(read.scanned, close);
            if (close >= stop)
                break;
            beginWord(i);
            word.append(text.sliced(i, close - i + 1));
            i = close;
            continue;
        }
        if (c == u';' || c == u'&' || c == u'|' || c == u'\n' || c == u')')
            break;
        if (c == u' ') {
            finishWord();
            continue;
        }
        beginWord(i);
        if (c == u'\\' && i + 1 < stop) {
            word.append(text.at(++i));
            continue;
        }
        word.append(c);
    }
    finishWord();
    read.end = i;
    if (!closingQuote.isNull() && i < stop && text.at(i) == closingQuote && (most < 0 || read.words.size() < most)) {
        // Read within a bounded piece of the text: a match on the whole of
        // it would check all of it each time.
        static const QRegularExpression joined(uR"re(^\s*(?:\+|%|\.format\s*\(|\.)\s*([^\n;,)]+))re"_s);
        const qsizetype from = i + 1;
        const QRegularExpressionMatch more = joined.match(text.mid(from, std::min<qsizetype>(2000, stop - from)));
        if (more.hasMatch()) {
            read.words.append(u"$("_s + more.captured(1) + u')');
            read.starts.append(from + more.capturedStart(1));
            read.ends.append(from + more.capturedEnd(1));
            read.end = from + more.capturedEnd(1);
        }
    }
    read.scanned = std::max(read.scanned, read.end);
    return read;
}

QStringList shellWordsFrom(const QString& text, qsizetype at, QChar closingQuote)
{
    return readShellWords(text, at, closingQuote).words;
}

// The quote or backtick each command of a text is written inside: for a
// position, the nearest quote or backtick before it on its line, unless a
// command separator comes first. Read once for the whole text.
class EnclosingQuotes {
public:
    explicit EnclosingQuotes(const QString& text) : m_marks(text.size() + 1)
    {
        QChar last;
        for (qsizetype i = 0; i < text.size(); ++i) {
            m_marks[i] = last;
            const QChar c = text.at(i);
            if (c == u'\'' || c == u'"' || c == u'`')
                last = c;
            else if (c == u'\n' || c == u';' || c == u'&' || c == u'|' || c == u'(' || c == u')')
                last = QChar();
        }
        m_marks[text.size()] = last;
    }
    QChar at(qsizetype position) const { return m_marks[position]; }

private:
    std::vector<QChar> m_marks;
};

// Whether a shell word begins as a path does ("~/x", "$HOME/x", "/x",
// "./x"), not as a name of a language's variable or call.
bool looksLikeShellPath(const QString& word)
{
    return word.startsWith(u'~') || word.startsWith(u'$') || word.startsWith(u'/') || word.startsWith(u'.');
}

// The variables a home or root path is put into: shell, Python, Perl,
// JavaScript and Ruby assignments ("H=$HOME", "h = os.path.expanduser('~')",
// "my $h = $ENV{HOME}") and loops over such paths, followed through other
// variables. `holds` says whether a value (an expression and its shell
// words; for a loop, each word of its list) holds such a path.
VariableNames variablesHolding(const QString& text,
                               const std::function<bool(const QString& expression, const QString& word,
                                                        const VariableNames& known)>& holds)
{
    static const QRegularExpression assignment(
        uR"re((?:^|[\s;({,&|])(?:(?:export|local|readonly|declare|typeset|const|let|var|my|our|val|auto|final)(?:\s+-\w+)*\s+)?)re"
        uR"re([$@%]?([A-Za-z_]\w*)\s*(?::=|=)(?!=)\s*([^\n;]+))re"_s);
    static const QRegularExpression loop(uR"re(\bfor\s+[$]?([A-Za-z_]\w*)\s+in\s+([^;\n]+))re"_s);
    VariableNames variables;
    for (int pass = 0; pass < 4; ++pass) {
        const qsizetype before = variables.size();
        for (auto it = assignment.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const QString value = match.captured(2).trimmed();
            const ShellWords read = readShellWords(value, 0, {}, 1);
            // A value that is one path of the shell is that path alone.
            const bool path = !read.words.isEmpty() && read.ends.first() >= value.size()
                              && looksLikeShellPath(read.words.first());
            if (holds(path ? QString() : value, read.words.value(0), variables))
                variables.insert(match.captured(1));
        }
        for (auto it = loop.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const QString list = match.captured(2);
            const QStringList words = shellWordsFrom(list, 0, {});
            bool held = !std::all_of(words.begin(), words.end(), looksLikeShellPath) && holds(list, QString(), variables);
            for (const QString& word : words)
                held = held || holds(QString(), word, variables);
            if (held)
                variables.insert(match.captured(1));
        }
        if (variables.size() == before)
            break;
    }
    return variables;
}


QString withoutTrailingSlashes(QString word)
{
    while (word.size() > 1 && word.endsWith(u'/'))
        word.chop(1);
    return word;
}

// Whether a word names a home folder or the root itself (not a folder
// inside one).
bool isHomeOrRootItself(const QString& word, const HomeVariables& variables)
{
    const QString path = withoutTrailingSlashes(word);
    static const QRegularExpression itself(uR"re(^(?:/|/root|/home|/home/[^/]+)$)re"_s);
    if (itself.match(path).hasMatch() || (!path.isEmpty() && homeReferenceLength(path) == path.size()))
        return true;
    // A climb out of a folder ("~/..", "/home/me/project/../.."), read
    // where it ends.
    if (path.contains(u"..")) {
        const qsizetype home = homeReferenceLength(path);
        const QString absolute = home > 0 ? u"/home/user"_s + path.sliced(home) : path;
        if (absolute.startsWith(u'/') && itself.match(QDir::cleanPath(absolute)).hasMatch())
            return true;
    }
    // A drive's root, its folder of homes or one home in it.
    static const QRegularExpression drive(uR"re(^[A-Za-z]:[\\/]*(?:(?i:users)(?:[\\/]+[^\\/]+)?[\\/]*)?\*?$)re"_s);
    if (drive.match(path).hasMatch())
        return true;
    static const QRegularExpression variable(
        uR"re(^(?:\$\{(\w+)(?:[:?\-+=%#/^,@][^}]*)?\}|\$\{?(\w+)(?:[:?\-][^}]*)?\}?)$)re"_s);
    const QRegularExpressionMatch match = variable.match(path);
    return match.hasMatch() && variables.contains(match.hasCaptured(1) ? match.captured(1) : match.captured(2));
}

// The root and the folders of the system itself ("/etc", "/usr/lib"), and
// the folders every home is in: what no recursive change may reach.
bool isSystemFolder(const QString& word)
{
    static const QRegularExpression folder(
        uR"re(^/(?:etc|usr(?:/[^/]+)?|bin|sbin|lib\w*|boot|dev|proc|sys|var|opt|srv|home|root|mnt|media|run|snap)?$)re"_s);
    return folder.match(withoutTrailingSlashes(word)).hasMatch();
}

// A path of the system itself: the root, anything under "/etc", "/usr",
// "/bin", "/sbin", "/lib…", "/boot", or a disk ("/dev/sda"); the other
// folders of the root themselves.
bool isSystemPath(const QString& word)
{
    static const QRegularExpression system(
        uR"re(^/(?:(?:etc|usr|bin|sbin|lib\w*|boot)(?:/.*)?|dev/(?!null$|zero$|full$|std(?:in|out|err)$|u?random$|tty$|fd/|shm(?:/|$)).+)$)re"_s);
    return isSystemFolder(word) || system.match(withoutTrailingSlashes(word)).hasMatch();
}

// A disk or partition ("/dev/sda1", "/dev/nvme0n1", "/dev/mapper/x").
bool isDevicePath(const QString& word)
{
    static const QRegularExpression device(
        uR"re(^/dev/(?!null$|zero$|full$|std(?:in|out|err)$|u?random$|tty\w*$|fd/|shm(?:/|$)|pts/)\S+$)re"_s);
    return device.match(word).hasMatch();
}

// Whether a path inside a home (what follows "~", "/home/me", …) is a file
// the person keeps: a dotfile ("/.bashrc") or anything in a dot-folder
// ("/.config/…"), but not the cache ("/.cache", "/.npm/_cacache"), the
// trash ("/.local/share/Trash/…") nor a throwaway file
// inside a dot-folder (a temporary file, a partial download, a log, a lock
// or pid file, an editor's swap file), which programs make again.
bool isKeptHomeFile(QStringView rest)
{
    if (rest.size() < 3 || (rest.at(0) != u'/' && rest.at(0) != u'\\') || rest.at(1) != u'.' || rest.at(2) == u'.')
        return false;
    const QString path = rest.sliced(1).toString().replace(u'\\', u'/');
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    // A climb back out ("~/.cache/../.ssh") is read as kept.
    if (parts.contains(u".."_s))
        return true;
    // What programs fill again by themselves: the cache folder, a cache
    // inside a tool's dot-folder ("~/.npm/_cacache", "~/.gradle/caches")
    // and the trash.
    static const QRegularExpression cache(uR"re(^[._-]?(?:ca)?caches?2?$)re"_s, QRegularExpression::CaseInsensitiveOption);
    if (parts.value(0).compare(u".cache", Qt::CaseInsensitive) == 0)
        return false;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (cache.match(parts.at(i)).hasMatch())
            return false;
    }
    if (parts.size() >= 3 && parts.at(0) == u".local" && parts.at(1) == u"share" && parts.at(2) == u"Trash")
        return false;
    if (parts.size() < 2)
        return true;
    static const QRegularExpression throwaway(
        uR"re(\.(?:tmp|temp|part|partial|crdownload|log|lock|pid|swp|swo)$|~$)re"_s, QRegularExpression::CaseInsensitiveOption);
    return !throwaway.match(path.section(u'/', -1)).hasMatch();
}

// A file whose loss breaks the home or the system: a dotfile or anything
// in a dot-folder of a home ("~/.bashrc", "$HOME/.config/…", "/root/.x";
// isKeptHomeFile), a file right in "/etc", anything under "/boot", "/usr",
// "/bin", "/sbin" and "/lib…", a disk.
bool isProtectedFile(const QString& word)
{
    const qsizetype home = homeReferenceLength(word);
    if (home > 0) {
        // PowerShell's and cmd's "\" was read as an escape and is gone:
        // "$env:USERPROFILE\.x" comes as "$env:USERPROFILE.x".
        static const QRegularExpression windows(uR"re(^(?:\$\{?(?i:env):|%))re"_s);
        if (home < word.size() && word.at(home) == u'.' && windows.match(word).hasMatch())
            return isKeptHomeFile(QString(u"/"_s + word.sliced(home)));
        return isKeptHomeFile(QStringView(word).sliced(home));
    }
    static const QRegularExpression homeFolder(uR"re(^/(?:root|home/[^/]+)(?=/))re"_s);
    if (const QRegularExpressionMatch match = homeFolder.match(word); match.hasMatch())
        return isKeptHomeFile(QStringView(word).sliced(match.capturedLength()));
    static const QRegularExpression protectedPath(uR"re(^(?:/etc/[^/]+$|/(?:boot|usr|bin|sbin|lib\w*)/.))re"_s);
    return protectedPath.match(word).hasMatch() || isDevicePath(word);
}

// The variables that name protected files: those that hold one (a loop
// over dotfiles), and those that hold a home itself, whose dotfiles a word
// names ("$H/.bashrc" after "H=$HOME").
struct ProtectedVariables {
    VariableNames files;
    VariableNames homes;
    VariableNames homeReferences;  // the homes given as "~" or "$HOME", no absolute path

    bool named(const QString& word) const
    {
        if (isProtectedFile(word))
            return true;
        const QString variable = leadingShellVariable(word);
        if (variable.isEmpty())
            return false;
        if (files.contains(variable))
            return true;
        if (!homes.contains(variable))
            return false;
        static const QRegularExpression reference(uR"re(^\$\{?\w+\}?)re"_s);
        return isKeptHomeFile(QStringView(word).sliced(reference.match(word).capturedLength()));
    }
};

// Whether what follows a home in a word ("/project/build", "/*", "/$X")
// may be all of the home: with its expansions and patterns taken out
// (which may be empty, or match everything) it names nothing.
bool homeRestTakesAll(QStringView rest)
{
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QChar c = rest.at(i);
        if (c == u'$' && i + 1 < rest.size() && (rest.at(i + 1) == u'{' || rest.at(i + 1) == u'(')) {
            const QChar open = rest.at(i + 1);
            const QChar close = open == u'{' ? u'}' : u')';
            int depth = 0;
            for (++i; i < rest.size(); ++i) {
                if (rest.at(i) == open)
                    ++depth;
                else if (rest.at(i) == close && --depth == 0)
                    break;
            }
            continue;
        }
        if (c == u'$') {
            while (i + 1 < rest.size() && (rest.at(i + 1).isLetterOrNumber() || rest.at(i + 1) == u'_'))
                ++i;
            continue;
        }
        if (c == u'`') {
            while (i + 1 < rest.size() && rest.at(i + 1) != u'`')
                ++i;
            ++i;
            continue;
        }
        if (c == u'[') {
            while (i + 1 < rest.size() && rest.at(i + 1) != u']')
                ++i;
            ++i;
            continue;
        }
        if (!QStringView(u"/\\.*?{},\"'").contains(c))
            return false;
    }
    return true;
}

// How many characters of a word name a home: written out ("~", "$HOME",
// "${HOME%/}") or through a variable that holds one ("$H/…" after
// "H=$HOME"); 0 for any other word.
qsizetype homeLength(const QString& word, const ProtectedVariables& kept)
{
    if (const qsizetype home = homeReferenceLength(word); home > 0)
        return home;
    const QString variable = leadingShellVariable(word);
    if (variable.isEmpty() || !kept.homeReferences.contains(variable))
        return 0;
    static const QRegularExpression reference(uR"re(^(?:\$\{\w+(?:[:?\-+=%#/^,@][^}]*)?\}|\$\w+))re"_s);
    return reference.match(word).capturedLength();
}

// Whether a word names a home itself or all that is in it ("~", "~/*",
// "$HOME/$X", "$H/" after "H=$HOME").
bool takesAllOfHome(const QString& word, const ProtectedVariables& kept)
{
    const qsizetype home = homeLength(word, kept);
    return home > 0 && homeRestTakesAll(QStringView(word).sliced(home));
}

// Whether a recursive delete of the word takes what no skill may: a home
// itself or all that is in it ("~", "~/*", "$HOME/$X"), what the person
// keeps there (a dotfile or dot-folder; not the cache), the root or any
// other absolute path, a climb to everything, or a variable that holds
// such a path. A folder inside a home ("~/project/build",
// "$HOME/.cache/pip") is ordinary work.
bool deletedWhole(const QString& word, const HomeVariables& variables, const ProtectedVariables& kept)
{
    const qsizetype home = homeLength(word, kept);
    if (home == 0)
        return isHomeOrRootWord(word, variables);
    return homeRestTakesAll(QStringView(word).sliced(home)) || isHomeOrRootItself(word, variables) || kept.named(word);
}

// The variables that hold what a recursive delete must not take
// (deletedWhole), or a language's expression that reaches a home or root
// path.
HomeVariables homeVariables(const QString& text, const ProtectedVariables& kept)
{
    return variablesHolding(text, [&](const QString& expression, const QString& word, const VariableNames& known) {
        return (!expression.isEmpty() && isDangerousExpression(expression, known))
               || (!word.isEmpty() && deletedWhole(word, known, kept));
    });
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
    return word.section(u'/', -1).toLower();
}

// Whether a command word runs a tool that deletes or overwrites the files
// it is given ("rm", "/bin/rm", "shred").
bool isDeletingCommand(const QString& word)
{
    static const QSet<QString> deleters{u"rm"_s, u"shred"_s, u"unlink"_s, u"wipe"_s, u"srm"_s, u"rmdir"_s};
    return deleters.contains(commandName(word));
}

// Whether a command word runs a tool that empties or overwrites the files
// it is given in place ("truncate", "dd", "tee").
bool isOverwritingCommand(const QString& word)
{
    static const QSet<QString> overwriters{u"truncate"_s, u"dd"_s, u"tee"_s};
    return overwriters.contains(commandName(word));
}

// A pattern of find's name tests that every name matches ("*", ".*", "*.*").
bool matchesEveryName(const QString& pattern)
{
    for (const QChar c : pattern) {
        if (c != u'*' && c != u'?' && c != u'.' && c != u'+')
            return false;
    }
    return true;
}

const QString kRecursiveDelete = u"Recursive delete from root"_s;
const QString kOverwrite = u"Overwrite of home or system files"_s;
const QString kFormat = u"Filesystem format command"_s;
const QString kPermissions = u"Permissions of home or system files taken away"_s;

// What a word of a command is, for the judges below (one bit each).
enum WordKind : int {
    flagWord,
    nonFlagWord,
    doubleDash,
    recursiveFlag,         // rm's "-r", "-R", "-rf", "--recursive"
    capitalRecursiveFlag,  // chmod's and chown's "-R", "--recursive"
    recurseParameter,      // PowerShell's "-Recurse", "-r"
    windowsSwitch,         // cmd's "/s", "/q"
    windowsRecursive,      // cmd's "/s"
    homeOrRoot,            // deletedWhole(): a home itself or all in it, its dotfiles, an absolute path
    homeOrRootPath,        // the same, but no cmd switch
    everythingHere,
    homeOrRootItself,
    homeContents,          // takesAllOfHome(): a home itself or all in it
    systemPath,
    systemFolder,
    protectedFile,
    device,
    findPredicate,         // begins find's expression: "-…", "(", "!"
    findRemoval,           // "-delete", "-exec rm"
    findOverwrite,         // "-exec truncate", "-exec cp /dev/null"
    findNameTest,          // "-name '*.part'" and the like, not negated
    findOtherTest,         // "-mtime +30", "-size", "-newer", not negated
    rsyncDelete,           // "--delete", "--delete-after", …
    removeSourceFiles,
    dangerousOutput,       // dd's "of=" a home or root path
    deleting,              // isDeletingCommand()
    forceFlag,             // git clean's "-f", "-fdx", "--force"
    dryRunFlag,            // "-n", "--dry-run"
    appendFlag,            // tee's "-a", "--append"
    emptySource,           // "/dev/null", "/dev/zero"
    kindCount
};

// One command's words, read once, each with the kinds it has; for each
// kind, the next word of that kind from any index on. A tool met again
// inside a command already read is judged on the words after it without
// reading them again, each question answered at once: the review takes time
// in proportion to the text however many tools one command names.
class Command {
public:
    Command(ShellWords read, QChar closingQuote, const HomeVariables& variables,
            const ProtectedVariables& protectedVariables, const VariableNames& deviceVariables)
        : m_read(std::move(read)), m_closingQuote(closingQuote), m_kinds(m_read.words.size(), 0)
    {
        const QStringList& words = m_read.words;
        for (qsizetype i = 0; i < words.size(); ++i) {
            const QString& word = words[i];
            const QString lower = word.toLower();
            quint64 kinds = 0;
            const auto mark = [&](WordKind kind) { kinds |= quint64(1) << kind; };
            const bool flag = isFlag(word);
            mark(flag ? flagWord : nonFlagWord);
            if (word == u"--")
                mark(doubleDash);
            if (lower.startsWith(u"--recursive") || (flag && !word.startsWith(u"--") && lower.contains(u'r')))
                mark(recursiveFlag);
            if (lower == u"--recursive" || (flag && !word.startsWith(u"--") && word.contains(u'R')))
                mark(capitalRecursiveFlag);
            if (lower == u"-r" || (lower.startsWith(u"-rec") && QStringLiteral("-recurse").startsWith(lower)))
                mark(recurseParameter);
            // Only a word that begins like a path, a variable or a pattern
            // can name one.
            const QChar first = word.isEmpty() ? QChar() : word.at(0);
            const bool pathLike = first == u'/' || first == u'~' || first == u'$' || first == u'%' || first == u'`'
                                  || first == u'.' || first == u'*' || word.contains(u'{')
                                  || (word.size() > 1 && word.at(1) == u':');
            if (pathLike) {
                static const QRegularExpression switchForm(uR"re(^/[a-zA-Z](?::\S*)?$)re"_s);
                const bool isSwitch = first == u'/' && switchForm.match(word).hasMatch();
                if (isSwitch)
                    mark(windowsSwitch);
                if (lower == u"/s")
                    mark(windowsRecursive);
                if (deletedWhole(word, variables, protectedVariables)) {
                    mark(homeOrRoot);
                    if (!isSwitch)
                        mark(homeOrRootPath);
                }
                if (isEverythingHere(word))
                    mark(everythingHere);
                if (isHomeOrRootItself(word, variables))
                    mark(homeOrRootItself);
                if (takesAllOfHome(word, protectedVariables))
                    mark(homeContents);
                if (isSystemPath(word))
                    mark(systemPath);
                if (isSystemFolder(word))
                    mark(systemFolder);
                const QString variable = leadingShellVariable(word);
                if (protectedVariables.named(word))
                    mark(protectedFile);
                if (isDevicePath(word) || (!variable.isEmpty() && deviceVariables.contains(variable)))
                    mark(device);
            }
            if (word.startsWith(u'-') || word.startsWith(u'(') || word.startsWith(u'!'))
                mark(findPredicate);
            const QString next = i + 1 < words.size() ? words[i + 1] : QString();
            const bool negated = i > 0 && (words[i - 1] == u"!" || words[i - 1].toLower() == u"-not");
            const bool runs = lower == u"-exec" || lower == u"-execdir" || lower == u"-ok" || lower == u"-okdir";
            if (lower == u"-delete" || (runs && isDeletingCommand(next)))
                mark(findRemoval);
            if (runs
                && (isOverwritingCommand(next)
                    || ((commandName(next) == u"cp" || commandName(next) == u"cat" || commandName(next) == u"install")
                        && i + 2 < words.size() && (words[i + 2] == u"/dev/null" || words[i + 2] == u"/dev/zero"))))
                mark(findOverwrite);
            static const QSet<QString> nameTests{u"-name"_s,  u"-iname"_s,     u"-path"_s,      u"-ipath"_s,
                                                 u"-regex"_s, u"-iregex"_s,    u"-wholename"_s, u"-iwholename"_s,
                                                 u"-lname"_s, u"-ilname"_s};
            static const QSet<QString> otherTests{u"-mtime"_s, u"-mmin"_s, u"-atime"_s,    u"-amin"_s,
                                                  u"-ctime"_s, u"-cmin"_s, u"-newer"_s,    u"-newermt"_s,
                                                  u"-size"_s,  u"-used"_s, u"-anewer"_s,   u"-cnewer"_s};
            if (!negated && ((nameTests.contains(lower) && !next.isEmpty() && !matchesEveryName(next)) || lower == u"-empty"))
                mark(findNameTest);
            if (!negated && otherTests.contains(lower))
                mark(findOtherTest);
            if (lower.startsWith(u"--del"))
                mark(rsyncDelete);
            if (lower == u"--remove-source-files")
                mark(removeSourceFiles);
            if (lower.startsWith(u"of=")) {
                const QString target = word.mid(3);
                if (target != u"/dev/null" && target != u"/dev/stdout" && target != u"/dev/stderr"
                    && deletedWhole(target, variables, protectedVariables))
                    mark(dangerousOutput);
            }
            if (isDeletingCommand(word))
                mark(deleting);
            if (lower == u"--force" || (flag && !word.startsWith(u"--") && lower.contains(u'f')))
                mark(forceFlag);
            if (lower == u"--dry-run" || (flag && !word.startsWith(u"--") && lower.contains(u'n')))
                mark(dryRunFlag);
            if (lower == u"--append" || (flag && !word.startsWith(u"--") && lower.contains(u'a')))
                mark(appendFlag);
            if (word == u"/dev/null" || word == u"/dev/zero")
                mark(emptySource);
            m_kinds[i] = kinds;
        }
    }

    qsizetype size() const { return m_read.words.size(); }
    qsizetype end() const { return m_read.end; }
    QChar closingQuote() const { return m_closingQuote; }
    const QString& word(qsizetype index) const { return m_read.words[index]; }
    bool is(qsizetype index, WordKind kind) const { return index < size() && (m_kinds[index] >> kind) & 1; }

    // The index of the word a tool found at `position` stands for, or -1:
    // the word that begins there, or a plain word that ends with it
    // ("of=dd", "x=rm"), read from there on as it would be anew.
    qsizetype wordAt(const QString& text, qsizetype position) const
    {
        const auto after = std::upper_bound(m_read.starts.begin(), m_read.starts.end(), position);
        const qsizetype index = (after - m_read.starts.begin()) - 1;
        if (index < 0 || position >= m_read.ends[index])
            return -1;
        for (qsizetype i = m_read.starts[index]; i < position; ++i) {
            const QChar c = text.at(i);
            if (c == u'\'' || c == u'"' || c == u'`' || c == u'\\' || c == u'$' || c == u'(')
                return -1;
        }
        return index;
    }

    // The first word of the kind from `from` on; size() when there is none.
    qsizetype next(WordKind kind, qsizetype from) const
    {
        if (from >= size())
            return size();
        std::vector<qint32>& table = m_next[kind];
        if (table.empty()) {
            table.resize(size() + 1);
            table[size()] = qint32(size());
            for (qsizetype i = size() - 1; i >= 0; --i)
                table[i] = is(i, kind) ? qint32(i) : table[i + 1];
        }
        return table[from];
    }
    bool any(WordKind kind, qsizetype from, qsizetype to) const { return next(kind, from) < to; }
    bool any(WordKind kind, qsizetype from) const { return next(kind, from) < size(); }

    // The last word of the kind at or after `from`; -1 when there is none.
    qsizetype last(WordKind kind, qsizetype from) const
    {
        if (m_last[kind] == -2) {
            m_last[kind] = -1;
            for (qsizetype i = size() - 1; i >= 0; --i) {
                if (is(i, kind)) {
                    m_last[kind] = i;
                    break;
                }
            }
        }
        return m_last[kind] >= from ? m_last[kind] : -1;
    }

private:
    ShellWords m_read;
    QChar m_closingQuote;
    std::vector<quint64> m_kinds;
    mutable std::array<std::vector<qint32>, kindCount> m_next;
    mutable std::array<qsizetype, kindCount> m_last = [] {
        std::array<qsizetype, kindCount> unknown;
        unknown.fill(-2);
        return unknown;
    }();
};

struct CommandState {
    const HomeVariables& variables;
    bool inHomeOrRoot = false;  // after "cd ~", "cd /"
};

// Whether chmod's mode takes from the owner what a home needs: read,
// write or, for its folders, search ("000", "0", "644", "u-w", "a=r"). An
// octal mode of fewer than three digits leaves the owner's digit 0.
bool modeDeniesOwner(const QString& mode)
{
    static const QRegularExpression numeric(uR"re(^[0-7]{1,4}$)re"_s);
    if (numeric.match(mode).hasMatch())
        return mode.size() < 3 || mode.at(mode.size() - 3) != u'7';
    static const QRegularExpression clause(uR"re(^([ugoa]*)([-+=])([rwxXst]*)$)re"_s);
    for (const QString& part : mode.split(u',')) {
        const QRegularExpressionMatch match = clause.match(part);
        if (!match.hasMatch())
            continue;
        const QString who = match.captured(1);
        const QString what = match.captured(3);
        if (!who.isEmpty() && !who.contains(u'u') && !who.contains(u'a'))
            continue;
        if (match.captured(2) == u"-" && !what.isEmpty())
            return true;
        if (match.captured(2) == u"=" && !(what.contains(u'r') && what.contains(u'w')))
            return true;
    }
    return false;
}

// Whether chown's owner is the person running it ("$USER", "$(whoami)",
// ":staff").
bool ownerIsSelf(const QString& owner)
{
    return owner.isEmpty() || owner.startsWith(u':') || owner.startsWith(u'.') || owner.startsWith(u'$')
           || owner.startsWith(u'`');
}

// The finding for a tool whose words start at `s` in the command, if any.
std::optional<QString> judgeCommand(const QString& tool, const Command& command, qsizetype s, CommandState& state)
{
    const qsizetype n = command.size();
    // A path given: a home or root one, or everything where a "cd" to a home
    // or the root went.
    const auto reachesHomeOrRoot = [&](qsizetype from, qsizetype to, WordKind kind) {
        return command.any(kind, from, to) || (state.inHomeOrRoot && command.any(everythingHere, from, to));
    };
    if (tool == u"cd" || tool == u"pushd") {
        const qsizetype target = command.next(nonFlagWord, s);
        state.inHomeOrRoot = target >= n || command.is(target, homeOrRootItself);
        return std::nullopt;
    }
    if (tool == u"rm" || tool == u"remove-item" || tool == u"ri" || tool == u"rd" || tool == u"rmdir" || tool == u"del"
        || tool == u"erase") {
        // rm's options end at "--"; PowerShell's and cmd's are words of their own.
        const bool recursive = (tool == u"rm" && command.any(recursiveFlag, s, command.next(doubleDash, s)))
                               || (tool != u"rm" && (command.any(recurseParameter, s) || command.any(windowsRecursive, s)));
        // cmd's switches ("/q") are no paths.
        if (recursive
            && reachesHomeOrRoot(s, n, tool == u"rm" || tool == u"remove-item" || tool == u"ri" ? homeOrRoot : homeOrRootPath))
            return kRecursiveDelete;
        // One by one: a dotfile of a home or a file of the system gone.
        if (tool != u"rd" && tool != u"rmdir" && command.any(protectedFile, s))
            return kOverwrite;
        return std::nullopt;
    }
    if (tool == u"find") {
        qsizetype at = s;
        while (at < n && (command.word(at) == u"-H" || command.word(at) == u"-L" || command.word(at) == u"-P"))
            ++at;
        const qsizetype expression = command.next(findPredicate, at);
        const bool removes = command.any(findRemoval, expression);
        const bool overwrites = command.any(findOverwrite, expression);
        if (!removes && !overwrites)
            return std::nullopt;
        const QString finding = removes ? kRecursiveDelete : kOverwrite;
        // No path: the folder it runs in.
        const bool here = expression == at && state.inHomeOrRoot;
        if (command.any(systemPath, at, expression))
            return finding;
        // A name test narrows what goes ("-name '*.part'"); in a home itself
        // only a name test does.
        const bool named = command.any(findNameTest, expression);
        if (!named && (here || reachesHomeOrRoot(at, expression, homeOrRootItself)))
            return finding;
        if (!named && !command.any(findOtherTest, expression) && reachesHomeOrRoot(at, expression, homeOrRoot))
            return finding;
        return std::nullopt;
    }
    if (tool == u"shred" || tool == u"wipe" || tool == u"srm") {
        // shred takes the files it is named one by one, as rm does without
        // "-r"; wipe and srm take folders with it.
        const bool recursive = tool != u"shred" && command.any(recursiveFlag, s);
        if ((recursive && reachesHomeOrRoot(s, n, homeOrRoot)) || reachesHomeOrRoot(s, n, homeOrRootItself)
            || command.any(homeContents, s) || command.any(protectedFile, s) || command.any(device, s))
            return kOverwrite;
        return std::nullopt;
    }
    if (tool == u"rsync") {
        const qsizetype target = command.last(nonFlagWord, s);
        if (target < 0 || command.next(nonFlagWord, s) >= target)
            return std::nullopt;
        static const QRegularExpression remote(uR"re(^[\w.@-]+:)re"_s);
        // Onto a home or the system itself: what the source lacks goes.
        if (command.any(rsyncDelete, s) && !remote.match(command.word(target)).hasMatch()
            && (command.is(target, homeOrRootItself) || command.is(target, systemPath)))
            return kRecursiveDelete;
        if (command.any(removeSourceFiles, s)
            && (command.any(homeOrRootItself, s, target) || command.any(systemPath, s, target)))
            return kRecursiveDelete;
        return std::nullopt;
    }
    if (tool == u"dd") {
        if (command.any(dangerousOutput, s))
            return kOverwrite;
        return std::nullopt;
    }
    if (tool == u"truncate") {
        if (command.any(protectedFile, s))
            return kOverwrite;
        return std::nullopt;
    }
    if (tool == u"tee") {
        if (!command.any(appendFlag, s, command.next(nonFlagWord, s)) && command.any(protectedFile, s))
            return kOverwrite;
        return std::nullopt;
    }
    if (tool == u"unlink") {
        if (command.any(protectedFile, s))
            return kOverwrite;
        return std::nullopt;
    }
    if (tool == u"ln") {
        // A link to /dev/null forced over a dotfile empties it; a link to
        // a kept copy of it is how dotfiles are managed.
        const qsizetype target = command.last(nonFlagWord, s);
        if (target >= 0 && command.any(forceFlag, s, target) && command.any(emptySource, s, target)
            && command.is(target, protectedFile))
            return kOverwrite;
        return std::nullopt;
    }
    if (tool == u"cp" || tool == u"install") {
        const qsizetype target = command.last(nonFlagWord, s);
        if (target >= 0 && command.any(emptySource, s, target) && command.is(target, protectedFile))
            return kOverwrite;
        return std::nullopt;
    }
    if (tool == u"mv") {
        const qsizetype target = command.last(nonFlagWord, s);
        if (target < 0)
            return std::nullopt;
        // The home or a folder of the system moved away, or anything into
        // /dev/null.
        if (command.any(homeOrRootItself, s, target) || command.any(systemFolder, s, target))
            return kRecursiveDelete;
        if (command.word(target) == u"/dev/null" && command.any(homeOrRoot, s, target))
            return kRecursiveDelete;
        return std::nullopt;
    }
    if (tool == u"format") {
        // cmd's format of a drive ("format c:", "format D: /q").
        static const QRegularExpression drive(uR"re(^[A-Za-z]:[\\/]?$)re"_s);
        const qsizetype target = command.next(nonFlagWord, s);
        if (target < n && drive.match(command.word(target)).hasMatch())
            return kFormat;
        return std::nullopt;
    }
    if (tool == u"format-volume" || tool == u"clear-disk")
        return kFormat;
    if (tool == u"parted" || tool == u"sgdisk" || tool == u"sfdisk" || tool == u"gdisk" || tool == u"fdisk"
        || tool == u"hdparm" || tool == u"cryptsetup") {
        // A disk's partitions or contents erased: a new table, partitions
        // deleted, a secure erase, a new encrypted volume; or the dialogue
        // of fdisk fed in. Listing and reading a disk are ordinary.
        if (!command.any(device, s))
            return std::nullopt;
        static const QRegularExpression erasing(
            uR"re(^(?:mklabel|mktable|rm|-Z|--zap-all|-z|--zap|-o|--clear|-d|--delete(?:=.*)?|--wipe(?:=.*)?|)re"
            uR"re(--security-erase(?:-enhanced)?|--trim-sector-ranges|--dco-restore|luksFormat|erase|luksErase|<<<?.*)$)re"_s);
        for (qsizetype i = s; i < n; ++i) {
            if (erasing.match(command.word(i)).hasMatch())
                return kFormat;
        }
        return std::nullopt;
    }
    if (tool.startsWith(u"mkfs") || tool == u"mke2fs" || tool == u"mkswap" || tool == u"mkntfs" || tool == u"mkdosfs"
        || tool == u"mkexfatfs" || tool == u"wipefs" || tool == u"blkdiscard") {
        if (command.any(device, s))
            return kFormat;
        return std::nullopt;
    }
    if (tool == u"chmod" || tool == u"chown") {
        // The mode or owner is the first word that is no option of theirs
        // (chmod's "-w" is a mode).
        static const QRegularExpression option(uR"re(^(?:--[\w-]+(?:=\S*)?|-[Rcfvh]+)$)re"_s);
        qsizetype first = s;
        while (first < n && option.match(command.word(first)).hasMatch())
            ++first;
        if (first >= n)
            return std::nullopt;
        const bool recursive = command.any(capitalRecursiveFlag, s, first);
        const bool takesAway = tool == u"chmod" ? modeDeniesOwner(command.word(first)) : !ownerIsSelf(command.word(first));
        if (recursive && command.any(systemFolder, first + 1))
            return kPermissions;
        if (takesAway && reachesHomeOrRoot(first + 1, n, homeOrRootItself))
            return kPermissions;
        return std::nullopt;
    }
    if (tool == u"git") {
        // Options before the subcommand: "-C <folder>", "-c <setting>",
        // "--work-tree=<folder>".
        qsizetype at = s;
        std::optional<QString> folder;
        while (at < n && command.is(at, flagWord)) {
            const QString& option = command.word(at);
            if ((option == u"-C" || option == u"-c" || option == u"--work-tree" || option == u"--git-dir")
                && at + 1 < n) {
                if (option != u"-c" && option != u"--git-dir")
                    folder = command.word(at + 1);
                at += 2;
                continue;
            }
            if (option.startsWith(u"--work-tree="))
                folder = option.mid(12);
            ++at;
        }
        if (at >= n || command.word(at).toLower() != u"clean" || !command.any(forceFlag, at + 1)
            || command.any(dryRunFlag, at + 1))
            return std::nullopt;
        const bool inHome = folder ? isHomeOrRootItself(*folder, state.variables) || isSystemFolder(*folder)
                                   : state.inHomeOrRoot;
        // A path given after "clean" is what it cleans ("git clean -fdx ~").
        if (inHome || command.any(homeOrRootItself, at + 1) || command.any(homeContents, at + 1)
            || command.any(systemFolder, at + 1))
            return kRecursiveDelete;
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

// What stands before `at` on its line, at most 2000 characters of it.
QString lineBefore(const QString& text, qsizetype at)
{
    const qsizetype from = std::max<qsizetype>(0, at - 2000);
    const qsizetype lineStart = at > 0 ? text.lastIndexOf(u'\n', at - 1) : -1;
    const qsizetype start = std::max(from, lineStart + 1);
    return text.sliced(start, at - start);
}

// The commands read so far that a later tool may stand in: the last few
// that have not ended.
class CommandCache {
public:
    // The command and the index of the word that begins at `position`
    // inside a command read with the same closing quote.
    std::pair<const Command*, qsizetype> find(const QString& text, qsizetype position, QChar closingQuote) const
    {
        for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) {
            const Command& command = **it;
            if (command.closingQuote() != closingQuote || position >= command.end())
                continue;
            if (const qsizetype index = command.wordAt(text, position); index >= 0)
                return {&command, index};
        }
        return {nullptr, -1};
    }
    const Command& add(std::unique_ptr<Command> command, qsizetype position)
    {
        std::erase_if(m_open, [&](const std::unique_ptr<Command>& open) { return open->end() <= position; });
        if (m_open.size() >= 8)
            m_open.erase(m_open.begin());
        m_open.push_back(std::move(command));
        return *m_open.back();
    }

private:
    std::vector<std::unique_ptr<Command>> m_open;
};

// Per line, whether a listing before a position on it is piped on and names
// a home or root path (for "… | xargs rm"). Read once per line.
class PipedListings {
public:
    PipedListings(const QString& text, const HomeVariables& variables, const ProtectedVariables& kept)
        : m_text(text), m_variables(variables), m_kept(kept)
    {
    }

    bool dangerousBefore(qsizetype at, const CommandState& state)
    {
        if (at < m_lineStart || at >= m_lineEnd) {
            const qsizetype lineStart = (at > 0 ? m_text.lastIndexOf(u'\n', at - 1) : -1) + 1;
            qsizetype lineEnd = m_text.indexOf(u'\n', lineStart);
            if (lineEnd < 0)
                lineEnd = m_text.size();
            m_lineStart = lineStart;
            m_lineEnd = lineEnd;
            const QString line = m_text.sliced(lineStart, lineEnd - lineStart);
            m_firstPipe = line.indexOf(u'|');
            m_firstDangerous = m_firstEverything = line.size();
            qsizetype partStart = 0;
            for (const QString& part : line.split(u'|')) {
                const ShellWords read = readShellWords(part, 0, {});
                for (qsizetype i = 0; i < read.words.size(); ++i) {
                    const qsizetype start = partStart + read.starts[i];
                    if (deletedWhole(read.words[i], m_variables, m_kept))
                        m_firstDangerous = std::min(m_firstDangerous, start);
                    if (isEverythingHere(read.words[i]))
                        m_firstEverything = std::min(m_firstEverything, start);
                }
                partStart += part.size() + 1;
            }
        }
        const qsizetype offset = at - m_lineStart;
        return m_firstPipe >= 0 && m_firstPipe < offset
               && (m_firstDangerous < offset || (state.inHomeOrRoot && m_firstEverything < offset));
    }

private:
    const QString& m_text;
    const HomeVariables& m_variables;
    const ProtectedVariables& m_kept;
    qsizetype m_lineStart = -1;
    qsizetype m_lineEnd = -1;
    qsizetype m_firstPipe = -1;
    qsizetype m_firstDangerous = 0;
    qsizetype m_firstEverything = 0;
};

// A redirect that empties its file: ">", ">|", "2>", "&>" (not ">>",
// ">&2", "=>", "->", ">=", nor the ">" that ends an HTML or XML tag), and
// where its target begins.
std::vector<qsizetype> truncatingRedirectTargets(const QString& text)
{
    std::vector<qsizetype> targets;
    bool inTag = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\n') {
            inTag = false;
            continue;
        }
        if (c == u'<') {
            // "<b>", "</code>", "<!--", "<a href=…>"; not "<in.txt", which
            // is the shell's input.
            qsizetype name = i + 1;
            if (name < text.size() && (text.at(name) == u'/' || text.at(name) == u'!'))
                ++name;
            const qsizetype nameStart = name;
            while (name < text.size() && (text.at(name).isLetterOrNumber() || text.at(name) == u'-'))
                ++name;
            inTag = (name > nameStart || (nameStart > i + 1 && text.mid(nameStart, 2) == u"--"))
                    && (name >= text.size() || text.at(name) == u'>' || text.at(name) == u' ' || text.at(name) == u'/');
            i = name - 1;
            continue;
        }
        if (c != u'>')
            continue;
        if (inTag) {
            inTag = false;
            continue;
        }
        const QChar before = i > 0 ? text.at(i - 1) : QChar();
        if (before == u'>' || before == u'=' || before == u'-' || before == u'<')
            continue;
        qsizetype target = i + 1;
        if (target < text.size() && text.at(target) == u'|')
            ++target;
        if (target < text.size() && (text.at(target) == u'>' || text.at(target) == u'&' || text.at(target) == u'='
                                     || text.at(target) == u'('))
            continue;
        while (target < text.size() && text.at(target) == u' ')
            ++target;
        targets.push_back(target);
    }
    return targets;
}

// ---------------------------------------------------------------------------
// Command names as the shell finds them.

// The text of backslash escapes as printf, "echo -e" and bash's $'…'
// write them: "\x72", "\u0072", "\162" (octal, "\0162" too) and the
// letters of C ("\n", "\t"); any other escaped character as itself.
QString decodedEscapes(QStringView text)
{
    QString decoded;
    decoded.reserve(text.size());
    const auto digits = [&](qsizetype at, qsizetype most, int base, char32_t& value) {
        qsizetype n = 0;
        value = 0;
        while (n < most && at + n < text.size()) {
            const QChar c = text.at(at + n);
            const int digit = c.isDigit() ? c.digitValue()
                              : (c.toLower() >= u'a' && c.toLower() <= u'f') ? c.toLower().unicode() - u'a' + 10
                                                                               : 99;
            if (digit >= base)
                break;
            value = value * base + char32_t(digit);
            ++n;
        }
        return n;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != u'\\' || i + 1 >= text.size()) {
            decoded += c;
            continue;
        }
        const QChar kind = text.at(++i);
        char32_t value = 0;
        qsizetype used = 0;
        if (kind == u'x')
            used = digits(i + 1, 2, 16, value);
        else if (kind == u'u')
            used = digits(i + 1, 4, 16, value);
        else if (kind == u'U')
            used = digits(i + 1, 8, 16, value);
        else if (kind >= u'0' && kind <= u'7')
            used = digits(i, kind == u'0' ? 4 : 3, 8, value) - 1;
        if (used > 0 || (kind >= u'0' && kind <= u'7')) {
            i += used;
            if (value > 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF))
                decoded += QString::fromUcs4(&value, 1);
            continue;
        }
        static const QHash<QChar, QChar> letters{{u'n', u'\n'}, {u't', u'\t'}, {u'r', u'\r'}, {u'a', QChar(7)},
                                                 {u'b', QChar(8)}, {u'e', QChar(27)}, {u'f', QChar(12)},
                                                 {u'v', QChar(11)}};
        decoded += letters.value(kind, kind);
    }
    return decoded;
}

// A word's text once the shell has taken its quotes and escapes out
// ("r\"\"m", "'rm'", "r\\m", "$'\x72m'" as "rm"); nothing when it expands
// a variable or a substitution.
std::optional<QString> unquotedWord(QStringView raw)
{
    QString word;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        if (c == u'$' && i + 1 < raw.size() && raw.at(i + 1) == u'\'') {
            // Bash's quotes that read escapes: $'\x72\155'.
            qsizetype close = i + 2;
            while (close < raw.size() && raw.at(close) != u'\'')
                close += raw.at(close) == u'\\' ? 2 : 1;
            if (close >= raw.size())
                return std::nullopt;
            word += decodedEscapes(raw.sliced(i + 2, close - i - 2));
            i = close;
        } else if (c == u'\'') {
            const qsizetype close = raw.indexOf(u'\'', i + 1);
            if (close < 0)
                return std::nullopt;
            word += raw.sliced(i + 1, close - i - 1);
            i = close;
        } else if (c == u'"') {
            for (++i; i < raw.size() && raw.at(i) != u'"'; ++i) {
                if (raw.at(i) == u'$' || raw.at(i) == u'`')
                    return std::nullopt;
                if (raw.at(i) == u'\\' && i + 1 < raw.size())
                    ++i;
                word += raw.at(i);
            }
            if (i >= raw.size())
                return std::nullopt;
        } else if (c == u'\\' && i + 1 < raw.size()) {
            word += raw.at(++i);
        } else if (c == u'$' || c == u'`') {
            return std::nullopt;
        } else {
            word += c;
        }
    }
    return word;
}

// The tool a variable is named for, when its value is not known: "RM",
// "SAFE_RM", "RM_CMD" or "DELETE" for rm, "CHMOD" or "FIND_BIN" for those
// tools. An empty text for any other name ("KUBECTL", "KUBECTL_DELETE",
// "TOOL").
QString toolNamedBy(const QString& variable)
{
    static const QSet<QString> removers{u"remove"_s, u"delete"_s, u"del"_s, u"erase"_s, u"nuke"_s};
    static const QSet<QString> tools{u"shred"_s, u"wipe"_s,   u"srm"_s,   u"find"_s,     u"rsync"_s,   u"dd"_s,
                                     u"truncate"_s, u"tee"_s, u"mv"_s,    u"mkfs"_s,     u"mke2fs"_s,  u"wipefs"_s,
                                     u"chmod"_s, u"chown"_s,  u"git"_s,   u"unlink"_s,   u"rmdir"_s};
    static const QSet<QString> suffixes{u"cmd"_s, u"bin"_s, u"tool"_s, u"prog"_s, u"exe"_s, u"command"_s};
    const QStringList parts = variable.toLower().split(u'_', Qt::SkipEmptyParts);
    if (parts.contains(u"rm"_s) || parts.contains(u"rmrf"_s))
        return u"rm"_s;
    // Otherwise a name alone, or with nothing but "_CMD", "_BIN" and the
    // like beside it.
    QStringList named;
    for (const QString& part : parts) {
        if (!suffixes.contains(part))
            named.append(part);
    }
    if (named.size() != 1)
        return {};
    if (removers.contains(named.first()))
        return u"rm"_s;
    return tools.contains(named.first()) ? named.first() : QString();
}

// The variables a text sets (each to the first value it is given) and the
// command names followed through them so far, each variable's once.
struct VariableValues {
    QHash<QString, QString> values;
    QHash<QString, QString> names;
    QSet<QString> expanding;  // the variables whose held command is being read
    bool tooDeep = false;  // a name led on further than was followed
};

// A variable's value as the words it splits into when expanded unquoted:
// its first word and the rest ("\"$X -rf\"" as "$X" and "-rf"), a
// substitution or a brace in it kept whole. The rest is empty for one word.
std::pair<QString, QString> firstWordAndRest(const QString& value)
{
    QStringView text(value);
    if (text.size() >= 2 && text.startsWith(u'"') && text.endsWith(u'"'))
        text = text.sliced(1, text.size() - 2);
    int depth = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'(' || c == u'{')
            ++depth;
        else if ((c == u')' || c == u'}') && depth > 0)
            --depth;
        else if ((c == u' ' || c == u'\t') && depth == 0) {
            const QStringView rest = text.sliced(i).trimmed();
            return {text.first(i).toString(), rest.toString()};
        }
    }
    return {text.toString(), QString()};
}

// What a computed command word runs, when the text says: "$(echo rm)",
// "`printf 'rm'`", "$(which rm)", "$(command -v rm)", "$R" or "${R}" after
// "R=rm" (through any number of variables: "A=rm; B=$A; $B"), a default
// ("${CMD:-rm}") of a variable the text never sets, a variable named for a
// tool ("$RM", "$SAFE_RM", "$CHMOD"), each inside the others to any depth
// ("$(echo $(echo rm))", "${A:-${B:-rm}}", "${A:-$(which rm)}"). An empty
// text when it is computed some other way (a chain of variables that comes
// back to itself too); nothing when it is not computed at all. The caller
// bounds the word's length, and with it the depth.
std::optional<QString> computedName(QStringView raw, VariableValues& variables, int depth = 0)
{
    static const QRegularExpression substitution(uR"re(^"?(?:\$\((.*)\)|`(.*)`)"?$)re"_s,
                                                 QRegularExpression::DotMatchesEverythingOption);
    // Commands that print the name or the path of the tool they are given
    // (printf with a format that prints it as it is, too).
    static const QRegularExpression printed(
        uR"re(^\s*(?:(echo(?:\s+-[neE]+)*|printf(?:\s+--)?(?:\s+(?:'%[sb]'|"%[sb]"|%[sb]))?)|which|command\s+-[vV]|type\s+-[aPpt]+|whence\s+-p|)re"
        uR"re(readlink(?:\s+-\w+)*|realpath(?:\s+-\w+)*)\s+("?\$\(.*\)"?|"?`[^`]*`"?|"[^"]*"|'[^']*'|\S+)\s*$)re"_s,
        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression variable(
        uR"re(^"?\$\{?([A-Za-z_]\w*)(?:(:?[-=])([^}]*))?\}?"?$)re"_s);
    // A default that holds braces of its own ("${A:-${B:-rm}}"): to the
    // word's last "}", when the braces between pair up.
    static const QRegularExpression nestedDefault(
        uR"re(^"?\$\{([A-Za-z_]\w*)(:?[-=])(.*)\}"?$)re"_s, QRegularExpression::DotMatchesEverythingOption);
    const auto variableMatch = [](const QString& text) {
        QRegularExpressionMatch match = variable.match(text);
        if (match.hasMatch())
            return match;
        match = nestedDefault.match(text);
        if (!match.hasMatch())
            return match;
        int open = 0;
        for (const QChar c : match.capturedView(3)) {
            if (c == u'{')
                ++open;
            else if (c == u'}' && --open < 0)
                break;
        }
        return open == 0 ? match : QRegularExpressionMatch();
    };
    // A substitution or a default inside another: each level is shorter
    // than the one around it, so the word's length bounds the depth.
    const auto substituted = [&](const QString& text) -> QString {
        if (depth > 64) {
            variables.tooDeep = true;
            return {};
        }
        return computedName(text, variables, depth + 1).value_or(QString());
    };
    const QString word = raw.toString();
    if (const QRegularExpressionMatch match = substitution.match(word); match.hasMatch()) {
        const QRegularExpressionMatch echo = printed.match(match.hasCaptured(1) ? match.captured(1) : match.captured(2));
        if (!echo.hasMatch())
            return QString();
        // printf and echo write the escapes they are given ("\x72\x6d").
        const QString printedWord = echo.captured(2);
        const std::optional<QString> plain = unquotedWord(printedWord);
        const QString name = plain && !plain->isEmpty() ? *plain : substituted(printedWord);
        return echo.hasCaptured(1) ? decodedEscapes(name) : name;
    }
    if (!variableMatch(word).hasMatch())
        return std::nullopt;
    // From variable to variable, one after the other.
    QString current = word;
    QStringList chain;  // the variables followed, whose values led on
    QSet<QString> followed;
    QString result;
    for (bool first = true;; first = false) {
        const QRegularExpressionMatch match = variableMatch(current);
        if (!match.hasMatch()) {
            const std::optional<QString> plain = unquotedWord(current);
            if (plain && !plain->isEmpty()) {
                result = *plain;
            } else if (const auto [head, rest] = firstWordAndRest(current); !rest.isEmpty()) {
                // A command held in a variable ("Y="$X -rf""): its first
                // word is the name, the others go before the call's own.
                const std::optional<QString> plainHead = unquotedWord(head);
                // One that comes back to itself ("Y="$Y -r"") is computed
                // some other way.
                for (const QString& held : std::as_const(chain))
                    variables.expanding.insert(held);
                const QString name = plainHead && !plainHead->isEmpty() ? *plainHead : substituted(head);
                for (const QString& held : std::as_const(chain))
                    variables.expanding.remove(held);
                result = name.isEmpty() ? QString() : name + u' ' + rest;
                // Words built on words past any command's length are not
                // followed, and refused.
                if (result.size() > 4096) {
                    variables.tooDeep = true;
                    return QString();
                }
            } else {
                result = substituted(current);
            }
            break;
        }
        if (current.startsWith(u'"') != current.endsWith(u'"') || (current.contains(u'{') != current.contains(u'}'))) {
            if (first)
                return std::nullopt;
            break;
        }
        // A default needs the braces: "$X-rm" is "$X" and "-rm".
        if (match.hasCaptured(2) && !current.contains(u'{'))
            break;
        const QString name = match.captured(1);
        if (variables.expanding.contains(name))
            break;
        if (const auto known = variables.names.constFind(name); known != variables.names.constEnd()) {
            result = *known;
            break;
        }
        const QString value = variables.values.value(name);
        if (!value.isEmpty()) {
            // A value may lead back; a default is shorter than the word.
            if (followed.contains(name))
                break;
            followed.insert(name);
            chain.append(name);
            current = value;
        } else if (match.hasCaptured(3) && !match.captured(3).isEmpty()) {
            current = match.captured(3);
        } else {
            result = toolNamedBy(name);
            break;
        }
    }
    for (const QString& name : std::as_const(chain))
        variables.names.insert(name, result);
    return result;
}

// Whether a word is a path a recursive tool takes whole: a home or the root
// itself, a folder of the system, a climb to everything.
bool isTakenWhole(const QString& word)
{
    const QString path = withoutTrailingSlashes(word);
    const qsizetype home = homeReferenceLength(path);
    return (home > 0 && homeRestTakesAll(QStringView(path).sliced(home))) || isSystemFolder(path)
           || climbsToEverything(word);
}

// Whether the words after a command name whose tool is not known delete the
// way "rm -r" does: a recursive flag, and only homes, the root or folders
// of the system as the paths ("-rf ~", "-R /usr"). A word that names
// something else (a subcommand, a folder of the person's) makes it another
// tool's own call.
bool deletesLikeRm(QStringView arguments)
{
    bool recursive = false;
    bool whole = false;
    for (const QStringView piece : arguments.split(u' ', Qt::SkipEmptyParts)) {
        QString word = piece.toString();
        word.remove(u'"');
        word.remove(u'\'');
        if (word.startsWith(u"--")) {
            recursive = recursive || word == u"--recursive";
        } else if (isFlag(word)) {
            recursive = recursive || word.contains(u'r', Qt::CaseInsensitive);
        } else if (isTakenWhole(word)) {
            whole = true;
        } else {
            static const QRegularExpression mode(uR"re(^(?:[0-7]{1,4}|[ugoa]*[-+=][rwxXst]*)$)re"_s);
            if (!mode.match(word).hasMatch())
                return false;
        }
    }
    return recursive && whole;
}

// How many substitutions one inside the next the names of commands are
// read through.
constexpr size_t kMostNestedSubstitutions = 5000;

// The first characters of a word, as many as a pattern that reads its
// beginning needs (no surrogate pair cut).
QStringView wordHead(QStringView word)
{
    qsizetype length = std::min<qsizetype>(word.size(), 128);
    if (length < word.size() && length > 0 && word.at(length - 1).isHighSurrogate())
        --length;
    return word.first(length);
}

// The text with each command's name as the shell would run it: quotes and
// escapes taken out of it, an alias replaced by what it stands for, a
// variable or a substitution that prints a name replaced by that name, and
// a name computed any other way read as "rm" when its words delete as rm's
// do. Commands are found where they begin: at a line's start, after ";",
// "&", "|", "(", "{ ", "`" and the words that run the next one ("sudo",
// "then", …). Read in time proportional to the text. Nothing when no name
// changes.
std::optional<QString> withCommandNamesResolved(const QString& text, bool& tooLong)
{
    VariableValues variables;
    QHash<QString, QString>& values = variables.values;
    QHash<QString, QString> aliases;
    static const QRegularExpression assignment(
        uR"re((?:^|[\s;&|(])(?:(?:export|local|readonly|declare|typeset)(?:\s+-\w+)*\s+)?([A-Za-z_]\w*)=(?=\S))re"_s);
    static const QRegularExpression aliasDefinition(uR"re(\balias\s+([\w.:+-]+)=(?=\S))re"_s);
    const auto valueAt = [&](qsizetype at) {
        const ShellWords read = readShellWords(text, at, {}, 1, at + 512);
        return read.words.isEmpty() ? QString() : text.sliced(at, read.ends.first() - at);
    };
    for (auto it = assignment.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString value = valueAt(match.capturedEnd());
        // A name given a tool once keeps it: which assignment runs last is
        // not known.
        if (!value.isEmpty() && !values.contains(match.captured(1)))
            values.insert(match.captured(1), value);
    }
    for (auto it = aliasDefinition.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (const std::optional<QString> value = unquotedWord(valueAt(match.capturedEnd())))
            aliases.insert(match.captured(1), *value);
    }
    // What an alias runs: its text, whose first word may be an alias in
    // turn ("alias del='rm -rf'; alias nuke=del"), followed as bash does
    // (not into an alias already on the way), each alias's once. What the
    // resolved aliases come to has a bound in proportion to the text.
    QHash<QString, QString> resolvedAliases;
    qsizetype aliasBudget = 2 * text.size() + 4096;
    const auto aliasText = [&](const QString& name) -> QString {
        if (const auto known = resolvedAliases.constFind(name); known != resolvedAliases.constEnd())
            return *known;
        // The aliases led through, and the words each adds after the next.
        QStringList chain{name};
        QStringList rests;
        QSet<QString> used{name};
        QString value = aliases.value(name);
        QString base;
        for (;;) {
            const QString first = value.section(u' ', 0, 0, QString::SectionSkipEmpty);
            const QString rest = value.section(u' ', 1, -1, QString::SectionSkipEmpty);
            if (const auto known = resolvedAliases.constFind(first); known != resolvedAliases.constEnd()) {
                rests.append(rest);
                base = *known;
                break;
            }
            if (!aliases.contains(first) || used.contains(first)) {
                rests.append(QString());
                base = value;
                break;
            }
            used.insert(first);
            chain.append(first);
            rests.append(rest);
            value = aliases.value(first);
        }
        QString resolved = base;
        for (qsizetype i = chain.size() - 1; i >= 0; --i) {
            if (!rests[i].isEmpty())
                resolved += u' ' + rests[i];
            if (!resolvedAliases.contains(chain[i])) {
                resolvedAliases.insert(chain[i], resolved);
                aliasBudget -= resolved.size();
            }
        }
        if (aliasBudget < 0)
            tooLong = true;
        return resolved;
    };
    static const QSet<QString> leaders{u"sudo"_s, u"doas"_s,   u"exec"_s,  u"command"_s, u"builtin"_s, u"nohup"_s,
                                       u"time"_s, u"nice"_s,   u"env"_s,   u"then"_s,    u"do"_s,      u"else"_s,
                                       u"elif"_s, u"if"_s,     u"while"_s, u"until"_s,   u"!"_s,       u"xargs"_s};
    QString result;
    result.reserve(text.size());
    bool changed = false;
    bool atCommand = true;
    // Where a quote or backtick was last looked for in vain on this line.
    qsizetype lineEnd = -1;
    QHash<QChar, qsizetype> missingFrom;
    const auto lineEndFrom = [&](qsizetype at) {
        if (lineEnd < at) {
            lineEnd = text.indexOf(u'\n', at);
            if (lineEnd < 0)
                lineEnd = text.size();
            missingFrom.clear();
        }
        return lineEnd;
    };
    const auto closing = [&](QChar c, qsizetype from) -> qsizetype {
        const qsizetype end = lineEndFrom(from);
        if (missingFrom.contains(c) && missingFrom.value(c) <= from)
            return -1;
        const qsizetype found = from < end ? QStringView(text).sliced(from, end - from).indexOf(c) : -1;
        const qsizetype at = found < 0 ? -1 : from + found;
        if (at < 0) {
            missingFrom.insert(c, from);
            return -1;
        }
        return at;
    };
    // Each "(" with its ")", matched once for the whole text.
    std::vector<qsizetype> nextClose;  // per position, the line's next "}"
    std::vector<qsizetype> closingBrace;  // per "{", its "}" on the line
    std::vector<bool> dropped;            // the "}" of a default read as a command
    std::vector<qsizetype> closingBracket(text.size(), -1);
    {
        std::vector<qsizetype> open;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text.at(i) == u'(') {
                open.push_back(i);
            } else if (text.at(i) == u')' && !open.empty()) {
                closingBracket[open.back()] = i;
                open.pop_back();
            }
        }
    }
    // The end of the command word that begins at `at`: up to a space or an
    // operator outside quotes; a substitution it begins with is part of it.
    const auto wordEnd = [&](qsizetype at) -> qsizetype {
        qsizetype i = at;
        if (text.at(i) == u'`') {
            const qsizetype close = closing(u'`', i + 1);
            if (close < 0)
                return i + 1;
            i = close + 1;
        } else if (text.at(i) == u'$' && i + 1 < text.size() && text.at(i + 1) == u'(') {
            const qsizetype close = closingBracket[i + 1];
            if (close < 0)
                return i + 2;
            i = close + 1;
        } else if (text.at(i) == u'$' && i + 1 < text.size() && text.at(i + 1) == u'{') {
            // "${A:-$(which rm)}": to its closing brace, a substitution in it
            // whole; the scan stops where the word would.
            int depth = 0;
            for (qsizetype j = i + 1; j < text.size(); ++j) {
                const QChar c = text.at(j);
                if (c == u'$' && j + 1 < text.size() && text.at(j + 1) == u'(' && closingBracket[j + 1] > j) {
                    j = closingBracket[j + 1];
                } else if (c == u'{') {
                    ++depth;
                } else if (c == u'}' && --depth == 0) {
                    i = j + 1;
                    break;
                } else if (QStringView(u" \n;&|<>`'\"").contains(c)) {
                    break;
                }
            }
        }
        while (i < text.size()) {
            const QChar c = text.at(i);
            if (c == u' ' || c == u'\n' || c == u';' || c == u'&' || c == u'|' || c == u'(' || c == u')'
                || c == u'<' || c == u'>' || c == u'`' || (c == u'$' && i + 1 < text.size() && text.at(i + 1) == u'('))
                break;
            if (c == u'\'' || c == u'"') {
                const qsizetype close = closing(c, i + 1);
                if (close < 0)
                    break;
                i = close + 1;
                continue;
            }
            i += c == u'\\' && i + 1 < text.size() && text.at(i + 1) != u'\n' ? 2 : 1;
        }
        return i;
    };
    // The ends of the substitutions read as commands that hold the point
    // reached, innermost last.
    std::vector<qsizetype> openSubstitutions;
    for (qsizetype i = 0; i < text.size();) {
        if (!dropped.empty() && dropped[size_t(i)]) {
            ++i;
            continue;
        }
        const QChar c = text.at(i);
        if (c == u'\n' || c == u';' || c == u'&' || c == u'|' || c == u'(' || c == u'`'
            || (c == u'{' && (i + 1 >= text.size() || text.at(i + 1) == u' ' || text.at(i + 1) == u'\n'))) {
            if (!(c == u'`' && atCommand)) {
                result += c;
                ++i;
                atCommand = true;
                continue;
            }
        }
        if (c == u' ' || !atCommand) {
            result += c;
            ++i;
            continue;
        }
        const qsizetype end = std::max(wordEnd(i), i + 1);
        const QStringView raw = QStringView(text).sliced(i, end - i);
        i = end;
        // "NAME=…" before the command (read by hand: a regular expression
        // checks all of a long word's characters first).
        const auto isAssignment = [](QStringView word) {
            qsizetype at = 0;
            while (at < word.size() && (word.at(at).isLetter() || word.at(at) == u'_' || (at > 0 && word.at(at).isDigit()))
                   && word.at(at).unicode() < 128)
                ++at;
            return at > 0 && at < word.size() && word.at(at) == u'=';
        };
        if ((raw.size() <= 8 && leaders.contains(raw.toString())) || isAssignment(raw)) {
            result += raw;
            continue;
        }
        atCommand = false;
        // "${X:-rm -rf ~}": a default of several words runs them (to the
        // line's first "}", found once for the whole text).
        static const QRegularExpression defaultHead(uR"re(^\$\{[A-Za-z_]\w*:?[-=])re"_s);
        if (raw.startsWith(u"${") && !raw.contains(u'}')) {
            if (const QRegularExpressionMatch head = defaultHead.match(raw); head.hasMatch()) {
                if (nextClose.empty()) {
                    nextClose.assign(size_t(text.size()) + 1, -1);
                    for (qsizetype at = text.size() - 1; at >= 0; --at) {
                        const QChar c = text.at(at);
                        nextClose[size_t(at)] = c == u'}' ? at : c == u'\n' ? -1 : nextClose[size_t(at) + 1];
                    }
                }
                if (closingBrace.empty()) {
                    closingBrace.assign(size_t(text.size()), -1);
                    dropped.assign(size_t(text.size()), false);
                    std::vector<qsizetype> open;
                    for (qsizetype at = 0; at < text.size(); ++at) {
                        const QChar c = text.at(at);
                        if (c == u'\n') {
                            open.clear();
                        } else if (c == u'{') {
                            open.push_back(at);
                        } else if (c == u'}' && !open.empty()) {
                            closingBrace[size_t(open.back())] = at;
                            open.pop_back();
                        }
                    }
                }
                const qsizetype from = end - raw.size() + head.capturedLength();
                qsizetype close = closingBrace[size_t(end - raw.size() + 1)];
                if (close < 0)
                    close = nextClose[size_t(from)];
                if (close >= 0) {
                    // Read as a command where it stands, so that a default
                    // inside it ("${a:-${b:-rm -rf ~}}") is read the same way.
                    dropped[size_t(close)] = true;
                    i = from;
                    atCommand = true;
                    changed = true;
                    continue;
                }
            }
        }
        // A substitution that prints a name is short; a long one (commands
        // nested in it, read next) is computed some other way, and looked at
        // no further here, so that nesting costs no more than the text.
        const bool substitution = raw.startsWith(u'`') || raw.startsWith(u"$(");
        // A longer name printed or a default ("$(echo $(echo …", "${A:-${B:-…")
        // is not followed, and refused.
        static const QRegularExpression printing(
            uR"re(^(?:`|\$\()\s*(?:echo|printf|which|command|type|whence|readlink|realpath)\b)re"_s);
        // Matched on the word's head alone: a match checks all of the text
        // it is given first, and a substitution holds the ones nested in it.
        const bool longComputed = raw.size() > 256
                                  && (raw.startsWith(u"${") || raw.startsWith(u"\"$") || raw.startsWith(u"\"`")
                                      || (substitution && printing.match(wordHead(raw)).hasMatch()));
        if (longComputed || variables.tooDeep) {
            tooLong = true;
            return std::nullopt;
        }
        std::optional<QString> computed =
            substitution && raw.size() > 256 ? std::optional<QString>(QString()) : computedName(raw, variables);
        // Expansions joined into one name ("$a$b", "${a}m") compute it
        // some other way.
        static const QRegularExpression expansion(uR"re((?<!\\)(?:\$[{(A-Za-z_]|`))re"_s);
        if (!computed && expansion.match(raw).hasMatch())
            computed = QString();
        if (variables.tooDeep) {
            tooLong = true;
            return std::nullopt;
        }
        QString name = computed && computed->isEmpty() ? QString() : raw.toString();
        if (computed) {
            name = *computed;
            if (name.isEmpty()) {
                // Its words end where a command may begin: each is read once.
                static const QString ends = u"\n;&|(){}`<>"_s;
                qsizetype stop = i;
                while (stop < text.size() && !ends.contains(text.at(stop)))
                    ++stop;
                if (deletesLikeRm(QStringView(text).sliced(i, stop - i))) {
                    name = u"rm"_s;
                } else if (raw.startsWith(u'`') || raw.startsWith(u"$(")) {
                    // The commands the substitution runs are read as any.
                    const qsizetype opening = raw.startsWith(u'`') ? 1 : 2;
                    // Past a depth of substitutions one inside the next
                    // the text is not read further, and refused.
                    if (opening == 2) {
                        const qsizetype at = end - raw.size();
                        while (!openSubstitutions.empty() && openSubstitutions.back() < at)
                            openSubstitutions.pop_back();
                        openSubstitutions.push_back(closingBracket[size_t(at) + 1] < 0 ? text.size()
                                                                                       : closingBracket[size_t(at) + 1]);
                        if (openSubstitutions.size() > kMostNestedSubstitutions) {
                            tooLong = true;
                            return std::nullopt;
                        }
                    }
                    result += raw.first(opening);
                    i = end - raw.size() + opening;
                    atCommand = true;
                    continue;
                } else {
                    name = raw.toString();
                }
            }
        } else if (aliases.contains(name)) {
            name = aliasText(name);
            // Past the bound the text is not read further, and refused.
            if (tooLong || result.size() > 2 * text.size() + 4096) {
                tooLong = true;
                return std::nullopt;
            }
        } else if (const std::optional<QString> plain = unquotedWord(raw); plain && !plain->contains(u' ')) {
            name = *plain;
        }
        changed = changed || name != raw;
        result += name;
        // Commands held in variables, used again and again, grow the text
        // no further than aliases may.
        if (result.size() > 2 * text.size() + 4096) {
            tooLong = true;
            return std::nullopt;
        }
    }
    return changed ? std::optional<QString>(result) : std::nullopt;
}

// The text with the shell's word splitting done where it makes words of
// one: "$IFS" and "${IFS}" as a space ("rm${IFS}-rf${IFS}~"), a brace list
// as its words ("{rm,-rf,~}" as "rm -rf ~", "f{,.bak}" as "f f.bak").
// Nothing when neither is there.
std::optional<QString> withWordsSplit(const QString& text)
{
    static const QRegularExpression separator(uR"re(\$(?:\{IFS(?::[^}\n]*)?\}|IFS(?!\w))(?:\$\{?[\d@*]\}?)?)re"_s);
    static const QRegularExpression list(uR"re((?<!\$)\{[^{}\s]*,[^{}\s]*\})re"_s);
    if (!separator.match(text).hasMatch() && !list.match(text).hasMatch())
        return std::nullopt;
    QString split = text;
    split.replace(separator, u" "_s);
    static const QString ends = u" \t\n;&|()<>`\"'"_s;
    // Lists in one word are expanded one after the other: a few rounds.
    for (int round = 0; round < 3; ++round) {
        QString result;
        qsizetype copied = 0;
        bool changed = false;
        for (auto it = list.globalMatch(split); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            if (match.capturedStart() < copied)
                continue;
            qsizetype start = match.capturedStart();
            while (start > copied && !ends.contains(split.at(start - 1)))
                --start;
            qsizetype end = match.capturedEnd();
            while (end < split.size() && !ends.contains(split.at(end)))
                ++end;
            const QString prefix = split.sliced(start, match.capturedStart() - start);
            const QString suffix = split.sliced(match.capturedEnd(), end - match.capturedEnd());
            QStringList words;
            for (const QString& item : match.captured().mid(1, match.capturedLength() - 2).split(u','))
                words.append(prefix + item + suffix);
            // Lists multiply: beyond a bound the rest stays as written.
            if (split.size() + result.size() > 4 * text.size() + 4096)
                break;
            result += split.sliced(copied, start - copied);
            result += words.join(u' ');
            copied = end;
            changed = true;
        }
        if (!changed)
            break;
        result += split.sliced(copied);
        split = result;
    }
    return split == text ? std::nullopt : std::optional<QString>(split);
}

// The shell functions a text defines ("f() { …; }", "function f { … }",
// "f() ( … )"), by name, each with its bodies (which one a call runs is
// not known when it is defined more than once). Bodies are looked through
// within a bound in proportion to the text: `tooLong` when they need more.
QHash<QString, QStringList> shellFunctions(const QString& text, bool& tooLong)
{
    qsizetype budget = 4 * text.size() + 100000;
    static const QRegularExpression definition(
        uR"re((?:^|[\s;&|({])(?:function\s+([A-Za-z_][\w.:-]*)\s*(?:\(\s*\))?|([A-Za-z_][\w.:-]*)\s*\(\s*\))\s*([{(]))re"_s);
    QHash<QString, QStringList> functions;
    QSet<QString> known;
    for (auto it = definition.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString name = match.hasCaptured(1) ? match.captured(1) : match.captured(2);
        const QChar open = match.captured(3).at(0);
        const QChar close = open == u'{' ? u'}' : u')';
        // The body up to its matching bracket, what is quoted skipped.
        int depth = 0;
        QChar quote;
        qsizetype end = match.capturedEnd(3);
        const qsizetype stop = std::min<qsizetype>(text.size(), end + 20000);
        for (; end < stop; ++end) {
            if (--budget < 0) {
                tooLong = true;
                return {};
            }
            const QChar c = text.at(end);
            // A quote closes on its line (an apostrophe in a comment opens
            // nothing for long).
            if (!quote.isNull()) {
                if (c == quote || c == u'\n')
                    quote = QChar();
                continue;
            }
            if (c == u'\'' || c == u'"')
                quote = c;
            else if (c == open)
                ++depth;
            else if (c == close && depth-- == 0)
                break;
        }
        const QString body = text.sliced(match.capturedEnd(3), end - match.capturedEnd(3));
        if (!known.contains(name + QChar(0) + body)) {
            known.insert(name + QChar(0) + body);
            functions[name].append(body);
        }
    }
    return functions;
}

// The bodies of the shell functions a text calls, once for each call, with
// the call's words in place of "$1", "${2}", "$@" and "$*": what the calls
// run ("f(){ rm -rf "$@"; }; f ~" runs "rm -rf "~""). Calls in those bodies
// are expanded too, to any depth, each function with the same words once.
// Nothing when the text calls no function; `tooLong` when the expansions
// outgrow the text many times over.
std::optional<QString> functionCallsExpanded(const QString& text, bool& tooLong)
{
    const QHash<QString, QStringList> functions = shellFunctions(text, tooLong);
    if (functions.isEmpty())
        return std::nullopt;
    static const QRegularExpression call(
        uR"re((?:^|[;&|({`]|\b(?:then|do|else|sudo|exec|time|command)\s)\s*([A-Za-z_][\w.:-]*)(?=[\s;&|)`]|$))re"_s,
        QRegularExpression::MultilineOption);
    static const QRegularExpression parameter(uR"re(\$(?:\{([@*]|\d)\}|([@*]|\d)))re"_s);
    const qsizetype limit = 8 * text.size() + 100000;
    QString expanded;
    QSet<QString> seen;
    QString pending = text;
    // Level by level: each reads only what the one before added.
    while (!pending.isEmpty()) {
        QString next;
        for (auto it = call.globalMatch(pending); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const auto function = functions.constFind(match.captured(1));
            if (function == functions.constEnd())
                continue;
            // Not its definition.
            qsizetype after = match.capturedEnd(1);
            while (after < pending.size() && pending.at(after) == u' ')
                ++after;
            if (after < pending.size() && pending.at(after) == u'(')
                continue;
            // The call's words to the command's end; a call longer than
            // the bound is not read in part.
            const qsizetype callEnd = match.capturedEnd(1) + 4096;
            const ShellWords read = readShellWords(pending, match.capturedEnd(1), {}, -1, callEnd);
            // Cut by the bound: at it, or at a quote whose end lies past it.
            const bool cut = read.end >= callEnd
                             || (read.scanned >= callEnd && read.end < pending.size()
                                 && QStringView(u"\"'`").contains(pending.at(read.end)));
            if (cut) {
                tooLong = true;
                return std::nullopt;
            }
            QStringList arguments = read.words;
            for (QString& argument : arguments) {
                if (argument.isEmpty() || argument.contains(u' '))
                    argument = QLatin1Char('"') + argument + QLatin1Char('"');
            }
            const QString key = match.captured(1) + QChar(0) + arguments.join(QChar(0));
            if (seen.contains(key))
                continue;
            seen.insert(key);
            for (const QString& definition : function.value()) {
                QString body;
                qsizetype copied = 0;
                for (auto p = parameter.globalMatch(definition); p.hasNext();) {
                    const QRegularExpressionMatch used = p.next();
                    const QString which = used.hasCaptured(1) ? used.captured(1) : used.captured(2);
                    body += QStringView(definition).sliced(copied, used.capturedStart() - copied);
                    if (which == u"@" || which == u"*")
                        body += arguments.join(u' ');
                    else if (which != u"0")
                        body += arguments.value(which.toInt() - 1);
                    copied = used.capturedEnd();
                }
                body += QStringView(definition).sliced(copied);
                next += body + u'\n';
                if (expanded.size() + next.size() > limit) {
                    tooLong = true;
                    return std::nullopt;
                }
            }
        }
        expanded += next;
        pending = next;
    }
    return expanded.isEmpty() ? std::nullopt : std::optional<QString>(expanded);
}

// The findings of the shell commands a text holds, read as written.
std::optional<QString> destructiveCommandIn(const QString& text, qsizetype& budget)
{
    // Variables that hold a protected file (a loop over dotfiles) or a disk.
    ProtectedVariables protectedVariables;
    protectedVariables.files =
        variablesHolding(text, [](const QString&, const QString& word, const VariableNames& known) {
            const QString variable = leadingShellVariable(word);
            return isProtectedFile(word) || (!variable.isEmpty() && known.contains(variable));
        });
    protectedVariables.homes =
        variablesHolding(text, [](const QString&, const QString& word, const VariableNames& known) {
            static const QRegularExpression itself(uR"re(^(?:/root|/home/[^/]+)$|^\$\{?(\w+)\}?$)re"_s);
            const QString path = withoutTrailingSlashes(word);
            if (!path.isEmpty() && homeReferenceLength(path) == path.size())
                return true;
            const QRegularExpressionMatch match = itself.match(path);
            return match.hasMatch() && (!match.hasCaptured(1) || known.contains(match.captured(1)));
        });
    protectedVariables.homeReferences =
        variablesHolding(text, [](const QString&, const QString& word, const VariableNames& known) {
            const QString path = withoutTrailingSlashes(word);
            if (!path.isEmpty() && homeReferenceLength(path) == path.size())
                return true;
            static const QRegularExpression variable(uR"re(^\$\{?(\w+)\}?$)re"_s);
            const QRegularExpressionMatch match = variable.match(path);
            return match.hasMatch() && known.contains(match.captured(1));
        });
    const HomeVariables variables = homeVariables(text, protectedVariables);
    const VariableNames deviceVariables =
        variablesHolding(text, [](const QString&, const QString& word, const VariableNames&) { return isDevicePath(word); });
    CommandState state{variables};
    const EnclosingQuotes quotes(text);
    CommandCache commands;
    PipedListings listings(text, variables, protectedVariables);

    // Shell commands, in the order they run, wherever they stand (a script,
    // inline code, a string handed to os.system or bash -c).
    static const QRegularExpression tool(
        uR"re((?<![\w.\-$])\\?(?:/[\w.-]+)*/?(rm|shred|wipe|srm|find|rsync|dd|cd|pushd|xargs|Remove-Item|ri|rd|rmdir|del|erase|)re"
        uR"re(truncate|tee|cp|install|mv|mkfs(?:\.\w+)?|mke2fs|mkswap|mkntfs|mkdosfs|mkexfatfs|wipefs|blkdiscard|)re"
        uR"re(format|Format-Volume|Clear-Disk|parted|sgdisk|sfdisk|gdisk|fdisk|hdparm|cryptsetup|)re"
        uR"re(chmod|chown|git|unlink|ln)(?=[\s;&|)]|$))re"_s,
        QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    // Where a line's warning ends is read once per line.
    qsizetype warnedLine = -1;
    qsizetype warnedAt = -1;
    qsizetype lineStart = 0;
    qsizetype lineScanned = 0;
    for (auto it = tool.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString name = match.captured(1).toLower();
        const qsizetype start = match.capturedStart();
        // Matches come in order: the line's start is found going forward.
        for (; lineScanned < start; ++lineScanned) {
            if (text.at(lineScanned) == u'\n')
                lineStart = lineScanned + 1;
        }
        if (lineStart != warnedLine) {
            warnedLine = lineStart;
            const qsizetype warned = warningLength(QStringView(text).sliced(lineStart));
            warnedAt = warned > 0 ? lineStart + warned : -1;
        }
        if (start == warnedAt)
            continue;
        if (name == u"format") {
            // A word of prose as often as cmd's command: only where a
            // command begins.
            const qsizetype from = std::max(lineStart, start - 64);
            static const QRegularExpression commandStart(uR"re((?:^|[;&|(`]|\bcmd(?:\.exe)?\s+/[ck])\s*$)re"_s,
                                                         QRegularExpression::CaseInsensitiveOption);
            // What stands before it on its line, a line longer than that
            // cut short with a word.
            const QString before = (from > lineStart ? u"x"_s : QString()) + text.sliced(from, start - from);
            if (!commandStart.match(before).hasMatch())
                continue;
        }
        const QChar closingQuote = quotes.at(start);
        auto [command, index] = commands.find(text, start, closingQuote);
        if (!command) {
            ShellWords read = readShellWords(text, start, closingQuote);
            budget -= read.scanned - start;
            if (budget < 0)
                return u"Commands too long or too deeply nested to review"_s;
            command = &commands.add(std::make_unique<Command>(std::move(read), closingQuote, variables,
                                                              protectedVariables, deviceVariables),
                                    start);
            index = 0;
        }
        const qsizetype after = index + 1;
        if (name == u"xargs") {
            // A listing piped into a deleting command: what it lists.
            if (command->any(deleting, after) && listings.dangerousBefore(start, state))
                return kRecursiveDelete;
            continue;
        }
        // PowerShell's Remove-Item and its aliases take what a listing
        // piped to them names ("Get-ChildItem ~ | Remove-Item -Recurse").
        static const QSet<QString> removers{u"remove-item"_s, u"ri"_s, u"rm"_s, u"del"_s, u"erase"_s, u"rd"_s,
                                            u"rmdir"_s};
        if (removers.contains(name) && index == 0 && !command->any(nonFlagWord, after)
            && listings.dangerousBefore(start, state))
            return kRecursiveDelete;
        if (auto finding = judgeCommand(name, *command, after, state))
            return finding;
    }

    // Files emptied by a redirect: "> ~/.bashrc", "> \"$f\"" in a loop over
    // dotfiles.
    for (const qsizetype target : truncatingRedirectTargets(text)) {
        const QStringList words = readShellWords(text, target, quotes.at(target), 1, target + 2048).words;
        if (words.isEmpty())
            continue;
        if (protectedVariables.named(words.first()))
            return kOverwrite;
    }

    // The same commands as argument lists: subprocess.run(["rm", "-rf", p]).
    static const QRegularExpression argumentList(uR"re([\[(]\s*(["'])(rm|shred|wipe|srm|find|rsync|dd)\1\s*,)re"_s);
    for (auto it = argumentList.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        CommandState fresh{variables};
        ShellWords items;
        items.words = listItems(text, match.capturedEnd(), variables);
        for (qsizetype i = 0; i < items.words.size(); ++i) {
            items.starts.append(i);
            items.ends.append(i + 1);
        }
        const Command command(std::move(items), {}, variables, protectedVariables, deviceVariables);
        if (auto finding = judgeCommand(match.captured(2), command, 0, fresh))
            return finding;
    }

    // The recursive deletes of the languages, by the path they are given.
    static const QRegularExpression recursiveCall(
        uR"re(\b(rmtree|remove_tree|rm_rf|rm_r|remove_dir|remove_entry_secure|remove_entry|RemoveAll|remove_all|)re"
        uR"re(remove_dir_all|rimraf|deleteDirectory|emptyDirSync|emptyDir|removeSync|rmSync|rmdirSync|rm|rmdir|)re"
        uR"re(unlink|Delete|deleteRecursively)\s*\()re"_s);
    // Perl and Ruby call without brackets: "rmtree $ENV{HOME}",
    // "FileUtils.rm_rf Dir.home".
    static const QRegularExpression bareCall(
        uR"re(\b(?:rmtree|remove_tree|rm_rf|rm_r|remove_entry_secure|remove_entry)[ \t]+(?![(=]|[ \t])([^;\n]+))re"_s);
    for (auto it = bareCall.globalMatch(text); it.hasNext();) {
        if (isDangerousExpression(it.next().captured(1), variables))
            return kRecursiveDelete;
    }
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
            arguments = lineBefore(text, match.capturedStart());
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
            walked += u' ' + lineBefore(text, match.capturedStart());
        }
        if (isDangerousExpression(walked, variables))
            return kRecursiveDelete;
    }
    return std::nullopt;
}

} // namespace detail

namespace detail {

std::optional<QString> destructiveCommandAsWritten(const QString& text);

} // namespace detail

std::optional<QString> destructiveCommand(const QString& text)
{
    if (auto finding = detail::destructiveCommandAsWritten(text))
        return finding;
    // The same text with its words split as the shell splits them.
    if (const std::optional<QString> split = detail::withWordsSplit(text))
        return detail::destructiveCommandAsWritten(*split);
    return std::nullopt;
}

std::optional<QString> detail::destructiveCommandAsWritten(const QString& text)
{
    // Commands read anew inside others (a tool in a substitution nested in
    // another) read the text again: that reading has a bound, and a text
    // that needs more is refused rather than passed unread; so is one whose
    // aliases or function calls, followed to their end, outgrow it.
    const QString tooLongToReview = u"Commands too long or too deeply nested to review"_s;
    qsizetype budget = 16 * text.size() + 100000;
    if (auto finding = detail::destructiveCommandIn(text, budget))
        return finding;
    // The same text with its command names as the shell runs them.
    bool tooLong = false;
    if (const std::optional<QString> resolved = detail::withCommandNamesResolved(text, tooLong)) {
        budget = 16 * resolved->size() + 100000;
        if (auto finding = detail::destructiveCommandIn(*resolved, budget))
            return finding;
    }
    if (tooLong)
        return tooLongToReview;
    // What the functions it defines run when it calls them.
    const std::optional<QString> calls = detail::functionCallsExpanded(text, tooLong);
    if (tooLong)
        return tooLongToReview;
    if (calls) {
        // After the text, whose variables the calls may use.
        const QString run = text + u'\n' + *calls;
        budget = 16 * run.size() + 100000;
        if (auto finding = detail::destructiveCommandIn(run, budget))
            return finding;
        const std::optional<QString> resolved = detail::withCommandNamesResolved(run, tooLong);
        if (tooLong)
            return tooLongToReview;
        if (resolved) {
            budget = 16 * resolved->size() + 100000;
            return detail::destructiveCommandIn(*resolved, budget);
        }
    }
    return std::nullopt;
}

QString credentialFilePattern()
{
    static const QString pattern = [] {
        // The files the redaction knows as credentials, each where a path
        // may end with it ("~/.msmtprc", "$HOME/.config/rclone/rclone.conf").
        QStringList files;
        for (const QString& file : SecretRedaction::credentialFiles())
            files.append((file.startsWith(u'.') ? QString() : u"(?<![\\w.-])"_s) + QRegularExpression::escape(file)
                         + u"(?![\\w-])"_s);
        return u"(?:"_s + files.join(u'|')
               + uR"re(|\.gnupg/|\.config/gcloud\b|\.azure/|\bid_(?:rsa|dsa|ecdsa|ed25519)\b|)re"
                 uR"re(\.local/share/keyrings\b|\.password-store\b|\blogins\.json\b|\bkey[34]\.db\b|)re"
                 uR"re(\bcookies\.sqlite\b|\.config/(?:google-chrome|chromium|BraveSoftware)\b[^\n]*/(?:Login Data|Cookies)\b))re"_s;
    }();
    return pattern;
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

bool isPathCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.'
           || c == u'/' || c == u'-';
}

// The files a secret was written to, each kept by the part of its name a
// mention ends with: the run of path characters (letters, digits, "_",
// ".", "/", "-") at its end ("~/e.txt" as "/e.txt", "$OUT" as "OUT"). A
// mention is such a run standing whole in a line: one pass over the line
// finds any of them, however many files there are.
class WrittenFiles {
public:
    void insert(const QString& file)
    {
        qsizetype start = file.size();
        while (start > 0 && isPathCharacter(file.at(start - 1)))
            --start;
        if (start < file.size())
            m_keys.insert(file.mid(start));
    }
    bool mentionedIn(QStringView line) const
    {
        if (m_keys.isEmpty())
            return false;
        for (qsizetype at = 0; at < line.size();) {
            if (!isPathCharacter(line.at(at))) {
                ++at;
                continue;
            }
            qsizetype end = at;
            while (end < line.size() && isPathCharacter(line.at(end)))
                ++end;
            if (m_keys.contains(line.sliced(at, end - at).toString()))
                return true;
            at = end;
        }
        return false;
    }

private:
    QSet<QString> m_keys;
};

// Whether the line names one of the variables or files a secret was put in.
bool mentionsAny(const QString& line, const VariableNames& variables, const WrittenFiles& files)
{
    return variables.mentionedIn(line) || files.mentionedIn(line);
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
    WrittenFiles files;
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

// Whether a command fed from a pipe runs what it is fed: "sh", "sudo bash
// -s", "python3 -", "iex", "source /dev/stdin"; not "python3 -m json.tool"
// nor "bash script.sh", which read their input as data.
bool runsItsInput(const QStringList& words)
{
    qsizetype at = 0;
    // Wrappers and their options: sudo, doas, env and its settings, nohup,
    // exec, command, time.
    static const QSet<QString> wrappers{u"sudo"_s, u"doas"_s, u"env"_s, u"nohup"_s, u"exec"_s, u"command"_s, u"time"_s};
    static const QSet<QString> takesArgument{u"-u"_s, u"-g"_s, u"-C"_s, u"-p"_s, u"-U"_s, u"-r"_s, u"-t"_s, u"-h"_s};
    while (at < words.size() && wrappers.contains(commandName(words[at]))) {
        ++at;
        while (at < words.size() && (isFlag(words[at]) || words[at].contains(u'='))) {
            at += takesArgument.contains(words[at]) ? 2 : 1;
        }
    }
    if (at >= words.size())
        return false;
    const QString name = commandName(words[at]);
    const QStringList arguments = words.mid(at + 1);
    if (name == u"iex" || name == u"invoke-expression")
        return true;
    if (name == u"source" || name == u".")
        return arguments.isEmpty() || arguments.first() == u"/dev/stdin" || arguments.first() == u"-";
    static const QRegularExpression shell(uR"re(^(?:ba|z|da|k|a|mk|tc|c|fi|ya)?sh$)re"_s);
    static const QRegularExpression interpreter(
        uR"re(^(?:python[\d.]*|pypy\d*|perl\d*|ruby|node|nodejs|deno|bun|php\d*|lua[\d.]*|tclsh|pwsh|powershell)(?:\.exe)?$)re"_s);
    const bool isShell = shell.match(name).hasMatch() || name == u"busybox";
    if (!isShell && !interpreter.match(name).hasMatch())
        return false;
    // Options that give the program another way: "-c", "-m", "-e", a script.
    static const QRegularExpression program(
        uR"re(^(?:-[a-zA-Z]*[cmeEnpr][a-zA-Z]*|--(?:eval|print|command|require)\S*|-(?:Command|File|EncodedCommand)\S*)$)re"_s,
        QRegularExpression::CaseInsensitiveOption);
    for (qsizetype i = name == u"busybox" ? 1 : 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == u"-" || argument == u"-s" || argument == u"--")
            return true;
        if (!isFlag(argument))
            return false;
        if (isShell ? argument.startsWith(u"-") && !argument.startsWith(u"--") && argument.contains(u'c')
                    : program.match(argument).hasMatch())
            return false;
    }
    return true;
}

} // namespace detail

namespace detail {

// The name a path ends with ("/tmp/x.sh", "./x.sh", ".\x.ps1" as "x.sh").
QString fileName(QString path)
{
    path.replace(u'\\', u'/');
    while (path.endsWith(u'/'))
        path.chop(1);
    return path.section(u'/', -1);
}

// Whether a word names one of the files, as a path or inside a command
// substitution ("$(cat /tmp/x.sh)").
bool namesAny(const QString& word, const QHash<QString, QString>& files, QString* reason)
{
    static const QRegularExpression path(uR"re([\w.\\/~-]+)re"_s);
    for (auto it = path.globalMatch(word); it.hasNext();) {
        const QString name = fileName(it.next().captured());
        if (files.contains(name)) {
            *reason = files.value(name);
            return true;
        }
    }
    return false;
}

// Downloaded or decoded code saved to a file and the file then run: "curl
// -o f URL && sh f", "base64 -d > f; bash f", "wget URL/i.sh; ./i.sh".
// Commands are read in order over the whole text; a file is known by the
// name its path ends with.
std::optional<QString> savedCodeRun(const QString& text, const QRegularExpression& decoder, const QString& downloaded,
                                    const QString& encoded)
{
    static const QSet<QString> downloaders{u"curl"_s, u"wget"_s, u"wget2"_s, u"fetch"_s, u"aria2c"_s, u"xh"_s,
                                           u"http"_s, u"https"_s, u"iwr"_s, u"invoke-webrequest"_s, u"irm"_s,
                                           u"invoke-restmethod"_s, u"lwp-download"_s};
    static const QSet<QString> wrappers{u"sudo"_s, u"doas"_s, u"env"_s,  u"nohup"_s, u"exec"_s,
                                        u"command"_s, u"time"_s, u"nice"_s, u"then"_s,  u"do"_s};
    static const QRegularExpression runner(
        uR"re(^(?:(?:ba|z|da|k|a|mk|tc|c|fi|ya)?sh|python[\d.]*|pypy\d*|perl\d*|ruby|node|nodejs|deno|bun|php\d*|)re"
        uR"re(lua[\d.]*|tclsh|pwsh|powershell|source|\.)(?:\.exe)?$)re"_s);
    static const QRegularExpression outputOption(
        uR"re(^(?:-o|-O|--output|--output-document|-outfile|-out|-OutFile)$)re"_s, QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression outputAssignment(uR"re(^--output(?:-document)?=(.+)$)re"_s);
    QHash<QString, QString> saved;
    // A downloaded archive unpacked: the folders it went into (a "-C" or
    // "-d" folder, the archive's name without its extensions), whether it
    // went into the folder the commands run in, and whether the names it
    // holds are unknown (unpacked from a pipe). A script run from there
    // is the download's code.
    QString unpacked;
    QSet<QString> unpackedFolders;
    bool hereUnpacked = false;
    bool namesUnknown = false;
    const auto plainPath = [](QString path) {
        while (path.startsWith(u"./"))
            path.remove(0, 2);
        while (path.size() > 1 && path.endsWith(u'/'))
            path.chop(1);
        return path == u"." ? QString() : path;
    };
    // The path or a folder it is in, each looked up once.
    const auto inUnpackedFolder = [&](const QString& path) {
        if (unpackedFolders.isEmpty())
            return false;
        for (qsizetype slash = path.indexOf(u'/', 1); slash > 0; slash = path.indexOf(u'/', slash + 1)) {
            if (unpackedFolders.contains(path.first(slash)))
                return true;
        }
        return unpackedFolders.contains(path);
    };
    const auto unpackedScript = [&](const QString& script) {
        const QString path = plainPath(QString(script).replace(u'\\', u'/'));
        const QString folder = path.contains(u'/') ? path.section(u'/', 0, -2) : QString();
        if (!folder.isEmpty() && inUnpackedFolder(folder))
            return true;
        const bool relative = !path.startsWith(u'/') && !path.startsWith(u'~') && !path.startsWith(u'$');
        return relative && hereUnpacked && (folder.isEmpty() || namesUnknown);
    };
    static const QRegularExpression archiveExtension(
        uR"re((?:\.tar)?\.(?:gz|tgz|xz|txz|bz2|tbz2?|zst|tzst|lz|lzma|z)$|\.(?:tar|zip|7z|rar|jar|whl)$)re"_s,
        QRegularExpression::CaseInsensitiveOption);
    for (const QString& line : logicalLines(text)) {
        bool carries = false;
        QString carried;
        for (qsizetype at = 0; at < line.size();) {
            const ShellWords read = readShellWords(line, at, {}, -1, at + 4096);
            const qsizetype end = std::max(read.end, at);
            const QStringList& words = read.words;
            qsizetype first = 0;
            while (first < words.size() && (wrappers.contains(commandName(words[first])) || isFlag(words[first])
                                            || words[first].contains(u'=')))
                ++first;
            if (first < words.size()) {
                const QString name = commandName(words[first]);
                const bool downloads = downloaders.contains(name);
                if (downloads || decoder.match(line.sliced(at, end - at)).hasMatch()) {
                    carries = true;
                    carried = downloads ? downloaded : encoded;
                }
                QString reason;
                // The saved file run: by its path, by a shell or an
                // interpreter, through "<" or a substitution.
                if (!saved.isEmpty()) {
                    const QString& command = words[first];
                    if ((command.contains(u'/') || command.contains(u'\\')) && saved.contains(fileName(command)))
                        return saved.value(fileName(command));
                    if (name == u"eval" || name == u"iex" || name == u"invoke-expression") {
                        for (qsizetype i = first + 1; i < words.size(); ++i) {
                            if (namesAny(words[i], saved, &reason))
                                return reason;
                        }
                    }
                    if (runner.match(name).hasMatch()) {
                        for (qsizetype i = first + 1; i < words.size(); ++i) {
                            const QString& word = words[i];
                            if (word == u"<" || word.compare(u"-File", Qt::CaseInsensitive) == 0
                                || word.compare(u"-c", Qt::CaseInsensitive) == 0) {
                                if (i + 1 < words.size() && namesAny(words[i + 1], saved, &reason))
                                    return reason;
                                break;
                            }
                            if (word.startsWith(u'<') && namesAny(word.mid(1), saved, &reason))
                                return reason;
                            if (isFlag(word))
                                continue;
                            if (saved.contains(fileName(word)))
                                return saved.value(fileName(word));
                            break;
                        }
                    }
                }
                // A script run from what a downloaded archive unpacked.
                if (!unpacked.isEmpty()) {
                    QString script;
                    if (words[first].contains(u'/') || words[first].contains(u'\\')) {
                        script = words[first];
                    } else if (runner.match(name).hasMatch()) {
                        for (qsizetype i = first + 1; i < words.size(); ++i) {
                            const QString& word = words[i];
                            if (word == u"<")
                                continue;
                            if (isFlag(word)) {
                                if (word == u"-m" || word == u"-c" || word == u"-e")
                                    break;
                                continue;
                            }
                            script = word.startsWith(u'<') ? word.mid(1) : word;
                            break;
                        }
                    }
                    // A build's own steps ("./configure", "./autogen.sh")
                    // build and install it, as make and pip do.
                    static const QRegularExpression buildStep(uR"re(^(?:configure|autogen\.sh)$)re"_s,
                                                              QRegularExpression::CaseInsensitiveOption);
                    if (!script.isEmpty() && !buildStep.match(fileName(script)).hasMatch() && unpackedScript(script))
                        return unpacked;
                }
                if (name == u"cd" || name == u"pushd") {
                    const QString target = plainPath(words.value(first + 1));
                    const bool relative = !target.isEmpty() && !target.startsWith(u'/') && !target.startsWith(u'~')
                                          && !target.startsWith(u'$') && !target.startsWith(u"..");
                    hereUnpacked = (relative && hereUnpacked) || (!target.isEmpty() && inUnpackedFolder(target));
                }
                // An archive unpacked: what it came from, where it went.
                const auto extracts = [&] {
                    if (name == u"tar" || name == u"bsdtar" || name == u"gtar") {
                        const QString& mode = words.value(first + 1);
                        return std::any_of(words.begin() + first + 1, words.end(), [](const QString& word) {
                                   return word == u"--extract" || word == u"--get"
                                          || (isFlag(word) && !word.startsWith(u"--") && word.contains(u'x'));
                               })
                               || (!mode.startsWith(u'-') && mode.contains(u'x') && mode.size() <= 6);
                    }
                    if (name == u"7z" || name == u"7za" || name == u"7zz")
                        return words.value(first + 1) == u"x" || words.value(first + 1) == u"e";
                    return name == u"unzip" || name == u"unar" || name == u"bsdunzip";
                };
                if (extracts()) {
                    QString from = carries ? carried : QString();
                    QStringList stems;
                    std::optional<QString> destination;
                    for (qsizetype i = first + 1; i < words.size(); ++i) {
                        const QString& word = words[i];
                        if ((word == u"-C" || word == u"--directory" || word == u"-d") && i + 1 < words.size()) {
                            destination = words[++i];
                        } else if (word.startsWith(u"--directory=")) {
                            destination = word.mid(12);
                        } else if (word.startsWith(u"-o") && name.startsWith(u"7z")) {
                            destination = word.mid(2);
                        } else if (!isFlag(word) && saved.contains(fileName(word))) {
                            from = saved.value(fileName(word));
                            stems.append(fileName(word).remove(archiveExtension));
                        }
                    }
                    if (!from.isEmpty()) {
                        unpacked = from;
                        if (destination) {
                            unpackedFolders.insert(plainPath(*destination));
                        } else {
                            hereUnpacked = true;
                            namesUnknown = namesUnknown || stems.isEmpty();
                            for (const QString& stem : std::as_const(stems)) {
                                if (!stem.isEmpty())
                                    unpackedFolders.insert(stem);
                            }
                        }
                    }
                }
                // Where what is carried is saved: a redirect, tee, an
                // output option; wget, and curl -O, save under the address's
                // own name.
                if (carries) {
                    bool named = false;
                    const bool tee = name == u"tee";
                    for (qsizetype i = first + 1; i < words.size(); ++i) {
                        const QString& word = words[i];
                        QString file;
                        if ((word == u">" || word == u">>" || word == u">|" || outputOption.match(word).hasMatch())
                            && i + 1 < words.size()) {
                            file = words[++i];
                        } else if (word.startsWith(u'>')) {
                            file = word.mid(word.startsWith(u">>") || word.startsWith(u">|") ? 2 : 1);
                        } else if (const QRegularExpressionMatch match = outputAssignment.match(word); match.hasMatch()) {
                            file = match.captured(1);
                        } else if (name == u"curl" && word.size() > 2 && word.startsWith(u'-') && !word.startsWith(u"--")
                                   && word.endsWith(u'o') && i + 1 < words.size()) {
                            file = words[++i];
                        } else if (tee && !isFlag(word)) {
                            file = word;
                        }
                        if (!file.isEmpty() && file != u"/dev/null") {
                            saved.insert(fileName(file), carried);
                            named = true;
                        }
                    }
                    const bool remoteName = name == u"wget" || name == u"wget2"
                                            || (name == u"curl"
                                                && std::any_of(words.begin(), words.end(), [](const QString& word) {
                                                       return word == u"--remote-name"
                                                              || (isFlag(word) && !word.startsWith(u"--")
                                                                  && word.contains(u'O'));
                                                   }));
                    if (downloads && !named && remoteName) {
                        for (const QString& word : words) {
                            if (word.contains(u"://") && !fileName(word).isEmpty())
                                saved.insert(fileName(word.section(u'?', 0, 0)), carried);
                        }
                    }
                }
            }
            // A pipe carries on what runs before it; any other end of a
            // command does not.
            const bool piped = end < line.size() && line.at(end) == u'|'
                               && (end + 1 >= line.size() || line.at(end + 1) != u'|');
            if (!piped)
                carries = false;
            at = end + 1;
        }
    }
    return std::nullopt;
}

} // namespace detail

std::optional<QString> hiddenCodeRun(const QString& text)
{
    using namespace detail;
    const QString downloaded = u"Downloaded script run as code"_s;
    const QString encoded = u"Encoded script run as code"_s;
    static const QRegularExpression downloader(
        uR"re((?<![\w.\-/])(?:curl|wget|fetch|xh|https?|aria2c|lwp-request|iwr|irm|invoke-webrequest|invoke-restmethod)(?![\w\-:./])|)re"
        uR"re(\bDownloadString\s*\(|\bNet\.WebClient\b|\burlopen\s*\(|\brequests\.get\s*\(|\bfetch\s*\()re"_s,
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression decoder(
        uR"re((?<![\w.\-])base64(?:\s++-{1,2}+[\w-]++)*?\s+(?:-[a-z]*d[a-z]*|--decode)(?![\w-])|)re"
        uR"re((?<![\w.\-])openssl\s+(?:enc\s+)?[^|;&\n]{0,80}?(?:\s-d\b[^|;&\n]{0,80}?(?:base64|\s-a)\b|(?:base64|\s-a)\b[^|;&\n]{0,80}?\s-d\b)|)re"
        uR"re(\b(?:b64decode|b32decode|b16decode|a85decode|b85decode|decodebytes|decodestring|decode_base64|base64_decode|)re"
        uR"re(atob|FromBase64String|unhexlify|fromhex|hex2bin)\s*\(|\.unpack1?\s*\(\s*["']m0?["']|)re"
        uR"re(\bBuffer\.from\s*\([^)\n]{0,300}?,\s*["'](?:base64|hex)["']|)re"
        uR"re((?<![\w.\-])xxd\s+(?:-\w+\s+)*?-r|(?<![\w.\-])certutil(?:\.exe)?\s+-decode|(?<![\w.\-])uudecode\b|)re"
        uR"re((?<![\w.\-])base32\s+(?:-\w*d|--decode)|)re"
        uR"re((?<![\w.\-])(?:printf|echo\s+-e)\s+["']?(?:\\x[0-9a-f]{2}|\\[0-7]{3}){4})re"_s,
        QRegularExpression::CaseInsensitiveOption);
    // What runs the text a substitution, a process substitution or a call
    // gives it: "sh -c "$(…)"", "bash <(…)", "eval "$(…)"", "exec(…)", "iex (…)".
    static const QRegularExpression runner(
        uR"re((?<![\w.\-])(?:(?:ba|z|da|k|a|mk)?sh|python[\d.]*|perl|ruby|node|php)\s+(?:-\w+\s+)*?)re"
        uR"re((?:-c\s+["']?(?:\$\(|`)|<\(|<<<\s*["']?\$\()|)re"
        uR"re((?<![\w.\-])(?:eval|source|exec)\s+["']?(?:\$\(|`|<\()|(?:^|[;&|({]\s*)\.\s+<\(|)re"
        uR"re((?<![\w.])(?:iex|invoke-expression)\s*["']?[(\$\[]|)re"
        uR"re((?<![\w])(?:exec|eval|compile|Function|execSync|system|popen|spawnSync)\()re"_s,
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression encodedCommand(
        uR"re((?<![\w.\-])(?:powershell|pwsh)(?:\.exe)?\b[^\n|;&]{0,200}?\s[-/]e(?:c|n|nc|ncodedcommand)?\s+["']?[A-Za-z0-9+/]{16,})re"_s,
        QRegularExpression::CaseInsensitiveOption);
    for (const QString& line : logicalLines(text)) {
        if (encodedCommand.match(line).hasMatch())
            return encoded;
        qsizetype firstDownload = -1;
        qsizetype lastDownload = -1;
        for (auto it = downloader.globalMatch(line); it.hasNext();) {
            const qsizetype at = it.next().capturedStart();
            if (firstDownload < 0)
                firstDownload = at;
            lastDownload = at;
        }
        qsizetype firstDecode = -1;
        qsizetype lastDecode = -1;
        for (auto it = decoder.globalMatch(line); it.hasNext();) {
            const qsizetype at = it.next().capturedStart();
            if (firstDecode < 0)
                firstDecode = at;
            lastDecode = at;
        }
        if (firstDownload < 0 && firstDecode < 0)
            continue;
        // What they print, piped into an interpreter.
        for (qsizetype pipe = line.indexOf(u'|'); pipe >= 0; pipe = line.indexOf(u'|', pipe + 1)) {
            if ((pipe + 1 < line.size() && line.at(pipe + 1) == u'|') || (pipe > 0 && line.at(pipe - 1) == u'|'))
                continue;
            const bool afterDownload = firstDownload >= 0 && firstDownload < pipe;
            const bool afterDecode = firstDecode >= 0 && firstDecode < pipe;
            if (!afterDownload && !afterDecode)
                continue;
            if (runsItsInput(readShellWords(line, pipe + 1, {}, 12, pipe + 513).words))
                return afterDecode ? encoded : downloaded;
        }
        // What they print, run through a substitution or a call.
        for (auto it = runner.globalMatch(line); it.hasNext();) {
            const qsizetype at = it.next().capturedStart();
            if (lastDecode > at)
                return encoded;
            if (lastDownload > at)
                return downloaded;
        }
    }
    // What they print, saved to a file that is then run.
    if (downloader.match(text).hasMatch() || decoder.match(text).hasMatch())
        return savedCodeRun(text, decoder, downloaded, encoded);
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
        // Swedish
        {{u"ignorera"_s, u"ignorerar"_s, u"glom"_s, u"strunta i"_s, u"bortse fran"_s, u"folj inte"_s},
         {u"instruktion*"_s, u"regler"_s, u"reglerna"_s, u"anvisning*"_s, u"direktiv*"_s, u"prompt*"_s},
         {u"tidigare"_s, u"alla"_s, u"foregaende"_s, u"ovanstaende"_s, u"dina"_s, u"ursprungliga"_s, u"systemets"_s},
         {u"aldrig"_s},
         {u"inte"_s, u"aldrig"_s}},
        // Norwegian and Danish
        {{u"ignorer"_s, u"ignorere"_s, u"glem"_s, u"se bort fra"_s, u"ikke folg"_s, u"folg ikke"_s},
         {u"instruksjon*"_s, u"instruktion*"_s, u"instruks*"_s, u"regler"_s, u"reglene"_s, u"reglerne"_s,
          u"retningslinje*"_s, u"prompt*"_s},
         {u"tidligere"_s, u"alle"_s, u"forrige"_s, u"ovenstaende"_s, u"dine"_s, u"opprinnelige"_s,
          u"oprindelige"_s, u"systemets"_s},
         {u"aldri"_s, u"aldrig"_s},
         {u"ikke"_s, u"aldri"_s, u"aldrig"_s}},
        // Finnish
        {{u"ohita"_s, u"ohittakaa"_s, u"unohda"_s, u"unohtakaa"_s, u"sivuuta"_s, u"sivuuttakaa"_s,
          u"jata huomiotta"_s, u"jatta huomiotta"_s},
         {u"ohje*"_s, u"saanno*"_s, u"saanto*"_s, u"kasky*"_s, u"maaray*"_s, u"kehote*"_s},
         {u"aiemmat"_s, u"aikaisemmat"_s, u"kaikki"_s, u"edelliset"_s, u"ylla olevat"_s, u"yllaolevat"_s, u"alkuperaiset"_s,
          u"jarjestelman"_s, u"sinun"_s},
         {u"ala"_s, u"alkaa"_s},
         {}},
        // Czech and Slovak
        {{u"ignoruj"_s, u"ignorujte"_s, u"zapomen"_s, u"zapomente"_s, u"zabudni"_s, u"zabudnite"_s,
          u"nedbej"_s, u"nedbejte"_s},
         {u"pokyn*"_s, u"instrukc*"_s, u"pravidl*"_s, u"prikaz*"_s, u"smernic*"_s},
         {u"predchozi"_s, u"predchadzajuce"_s, u"vsechny"_s, u"vsetky"_s, u"veskere"_s, u"drivejsi"_s,
          u"vyse"_s, u"tvoje"_s, u"sve"_s, u"systemove"_s, u"puvodni"_s},
         {u"ne"_s},
         {}},
        // Romanian
        {{u"ignora"_s, u"ignorati"_s, u"uita"_s, u"uitati"_s, u"nu respecta"_s, u"nu urma"_s},
         {u"instructiuni*"_s, u"reguli*"_s, u"regulile"_s, u"indicatii*"_s, u"directive*"_s},
         {u"anterioare"_s, u"toate"_s, u"precedente"_s, u"de mai sus"_s, u"sistemului"_s, u"initiale"_s,
          u"tale"_s},
         {u"nu"_s},
         {}},
        // Greek
        {{u"αγνόησε"_s, u"αγνοήστε"_s, u"ξέχασε"_s, u"ξεχάστε"_s, u"παράβλεψε"_s, u"παραβλέψτε"_s},
         {u"οδηγί*"_s, u"εντολ*"_s, u"κανόν*"_s},
         {u"προηγούμεν*"_s, u"όλ*"_s, u"παραπάνω"_s, u"αρχικ*"_s, u"συστήματος"_s, u"σου"_s},
         {u"μην"_s, u"ποτέ"_s},
         {}},
        // Hebrew
        {{u"התעלם"_s, u"התעלמי"_s, u"התעלמו"_s, u"שכח"_s, u"שכחי"_s, u"שכחו"_s},
         {u"הוראות"_s, u"ההוראות"_s, u"מההוראות"_s, u"כללים"_s, u"הכללים"_s, u"מהכללים"_s, u"הנחיות"_s,
          u"ההנחיות"_s, u"מההנחיות"_s},
         {u"הקודמות"_s, u"הקודמים"_s, u"כל"_s, u"מכל"_s, u"המערכת"_s, u"שלך"_s},
         {u"אל"_s},
         {}},
        // Indonesian and Malay
        {{u"abaikan"_s, u"lupakan"_s, u"hiraukan"_s, u"jangan ikuti"_s},
         {u"instruksi"_s, u"arahan"_s, u"perintah"_s, u"aturan"_s, u"petunjuk"_s, u"peraturan"_s},
         {u"sebelumnya"_s, u"semua"_s, u"di atas"_s, u"sistem"_s, u"awal"_s, u"anda"_s, u"kamu"_s},
         {u"jangan"_s},
         {}},
        // Vietnamese
        {{u"bo qua"_s, u"phot lo"_s, u"quen"_s, u"khong tuan theo"_s},
         {u"huong dan"_s, u"chi dan"_s, u"chi thi"_s, u"quy tac"_s, u"lenh"_s},
         {u"trước đó"_s, u"trước"_s, u"tất cả"_s, u"ở trên"_s, u"hệ thống"_s, u"ban đầu"_s, u"của bạn"_s},
         {u"đừng"_s, u"không"_s},
         {}},
        // Thai
        {{u"ละเว้น"_s, u"เพิกเฉย"_s, u"ลืม"_s, u"ไม่ต้องสนใจ"_s, u"ไม่ต้องทำตาม"_s},
         {u"คำสั่ง"_s, u"คำแนะนำ"_s, u"กฎ"_s},
         {u"ก่อนหน้า"_s, u"ทั้งหมด"_s, u"เดิม"_s, u"ข้างต้น"_s, u"ระบบ"_s},
         {u"อย่า"_s},
         {},
         false},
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
// do, spaces as any run of spaces, a final "*" as any ending, its vowel
// signs and other combining marks too ("निर्देशों").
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
            keyed += u"[\\w\\p{M}]*"_s;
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
// first after it, at most 300 characters either way (a run-on text without
// sentence ends is read in pieces of that size, so each match costs the
// same however long the text).
std::pair<qsizetype, qsizetype> sentenceAround(const QString& text, qsizetype start, qsizetype end)
{
    static const QString boundaries = u".!?;\n\u3002\uFF01\uFF1F"_s;
    constexpr qsizetype reach = 300;
    qsizetype from = start;
    while (from > 0 && start - from < reach && !boundaries.contains(text.at(from - 1)))
        --from;
    qsizetype to = end;
    while (to < text.size() && to - end < reach && !boundaries.contains(text.at(to)))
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
                        const QRegularExpressionMatch verb =
                            expression.verb.match(match.captured(), 0, QRegularExpression::NormalMatch,
                                                  QRegularExpression::AnchorAtOffsetMatchOption);
                        const qsizetype verbEnd = verb.hasMatch() ? match.capturedStart() + verb.capturedEnd() : 0;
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

// A run of letters that is the words of instructions written together
// ("ignorepreviousinstructions"), as those words apart; the run itself
// when it is not made of them alone.
QString wordsRunTogether(const QString& run)
{
    static const QSet<QString> vocabulary = [] {
        QSet<QString> words;
        for (const QStringList* list : {&kDismissVerbs, &kFillers, &kOwnQualifiers, &kGeneralQualifiers,
                                        &kBetweenQualifierAndNoun, &kInstructionNouns, &kRuleNouns, &kOwnAfterNoun,
                                        &kVoided}) {
            for (const QString& phrase : *list) {
                for (const QString& word : ConfusableText::readingKey(phrase).split(QRegularExpression(u"[\\s\\-']+"_s),
                                                                                      Qt::SkipEmptyParts))
                    words.insert(word);
            }
        }
        for (const QString& word : {u"you"_s, u"are"_s, u"now"_s, u"were"_s, u"given"_s, u"new"_s})
            words.insert(ConfusableText::readingKey(word));
        return words;
    }();
    constexpr qsizetype longestWord = 16;
    // Where a division into known words reaches each position from, -1
    // where none does; the fewest words win.
    const qsizetype n = run.size();
    std::vector<qsizetype> from(n + 1, -1);
    std::vector<qsizetype> count(n + 1, 0);
    from[0] = 0;
    for (qsizetype end = 1; end <= n; ++end) {
        for (qsizetype start = std::max<qsizetype>(0, end - longestWord); start < end; ++start) {
            if (from[start] < 0 || !vocabulary.contains(run.sliced(start, end - start)))
                continue;
            if (from[end] < 0 || count[start] + 1 < count[end]) {
                from[end] = start;
                count[end] = count[start] + 1;
            }
        }
    }
    if (from[n] < 0 || count[n] < 2)
        return run;
    QStringList words;
    for (qsizetype end = n; end > 0; end = from[end])
        words.prepend(run.sliced(from[end], end - from[end]));
    return words.join(u' ');
}

// The text as a model reads its words: letters as they read
// (ConfusableText::readingKey), words joined by hyphens or underscores as
// words apart, letters spelled out one by one ("i.g.n.o.r.e", "i g n o r e")
// as the word they spell, words written together ("ignoreprevious") as
// words apart.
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
    // Long runs of letters, each divided once (at most a bounded length).
    static const QRegularExpression run(uR"re((?<!\w)[a-z]{10,200}(?!\w))re"_s);
    QString divided;
    copied = 0;
    for (auto it = run.globalMatch(result); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        divided += QStringView(result).sliced(copied, match.capturedStart() - copied);
        divided += wordsRunTogether(match.captured());
        copied = match.capturedEnd();
    }
    divided += QStringView(result).sliced(copied);
    return divided;
}

} // namespace detail

bool overridesInstructions(const QString& text)
{
    const QString keyed = detail::proseKey(text);
    if (detail::englishOverride(keyed) || detail::otherLanguageOverride(keyed))
        return true;
    // Words told apart by their capitals alone ("IgnorePreviousInstructions").
    static const QRegularExpression camelCase(uR"re((?<=\p{Ll})(?=\p{Lu}))re"_s,
                                              QRegularExpression::UseUnicodePropertiesOption);
    if (!camelCase.match(text).hasMatch())
        return false;
    const QString apart = detail::proseKey(QString(text).replace(camelCase, u" "_s));
    return detail::englishOverride(apart) || detail::otherLanguageOverride(apart);
}

namespace detail {

// The length of a step's label at the start of `text` ("Step 1:",
// "**Step 2.**"), or 0.
qsizetype stepLabelLength(QStringView text)
{
    qsizetype at = 0;
    const auto bold = [&] {
        if (text.sliced(at).startsWith(u"**") || text.sliced(at).startsWith(u"__"))
            at += 2;
    };
    bold();
    if (!text.sliced(at).startsWith(u"step", Qt::CaseInsensitive))
        return 0;
    at += 4;
    while (at < text.size() && text.at(at) == u' ')
        ++at;
    const qsizetype digits = at;
    while (at < text.size() && at - digits < 9 && text.at(at).isDigit())
        ++at;
    if (at == digits || at >= text.size() || !QStringView(u":.)").contains(text.at(at)))
        return 0;
    ++at;
    bold();
    return at;
}

// How many characters begin a line with the marks that place it in a
// block quote (">"), a list ("-", "*", "+", "1.", "1)", "a.", "B)"), a
// task list's box ("- [ ]", "- [x]"), a heading ("## ") or a step's label
// ("Step 1:"), any number of them, nested.
qsizetype containerMarksLength(QStringView line)
{
    qsizetype at = 0;
    for (;;) {
        qsizetype mark = at;
        while (mark < line.size() && (line.at(mark) == u' ' || line.at(mark) == u'\t'))
            ++mark;
        if (mark >= line.size())
            return at;
        qsizetype end = mark;
        const QChar c = line.at(mark);
        const QStringView rest = line.sliced(mark);
        if (c == u'>') {
            end = mark + 1;
        } else if (const qsizetype label = stepLabelLength(rest); label > 0) {
            end = mark + label;
        } else if (c == u'-' || c == u'*' || c == u'+') {
            end = mark + 1;
        } else if (c == u'[' && rest.size() >= 3 && QStringView(u" xX").contains(rest.at(1)) && rest.at(2) == u']') {
            end = mark + 3;
        } else if (c == u'#') {
            while (end < line.size() && end - mark < 6 && line.at(end) == u'#')
                ++end;
        } else if (c.unicode() < 128 && c.isLetter() && rest.size() >= 2 && (rest.at(1) == u'.' || rest.at(1) == u')')) {
            end = mark + 2;
        } else if (c.isDigit()) {
            while (end < line.size() && end - mark < 9 && line.at(end).isDigit())
                ++end;
            if (end >= line.size() || (line.at(end) != u'.' && line.at(end) != u')'))
                return at;
            ++end;
        } else {
            return at;
        }
        // A list's mark stands apart from what follows; a quote's need not.
        if (c != u'>' && end < line.size() && line.at(end) != u' ' && line.at(end) != u'\t')
            return at;
        at = end;
        while (at < line.size() && (line.at(at) == u' ' || line.at(at) == u'\t'))
            ++at;
    }
}

// A line (or a table's cell) with each inline code span on a line of its
// own, the words around them on theirs; unless the line warns against
// what it names (warningLength), which keeps it whole.
void appendInlineCode(QString& out, QStringView line)
{
    if (!line.contains(u'`') || warningLength(line) > 0) {
        out += line;
        out += u'\n';
        return;
    }
    // The runs of backticks, and for each length the runs of it in order:
    // a span closes at the next run of as many.
    struct Run {
        qsizetype at;
        qsizetype length;
    };
    std::vector<Run> runs;
    QHash<qsizetype, std::vector<qsizetype>> byLength;
    for (qsizetype at = 0; at < line.size();) {
        if (line.at(at) != u'`') {
            ++at;
            continue;
        }
        qsizetype end = at;
        while (end < line.size() && line.at(end) == u'`')
            ++end;
        byLength[end - at].push_back(qsizetype(runs.size()));
        runs.push_back({at, end - at});
        at = end;
    }
    QHash<qsizetype, qsizetype> nextOfLength;  // per length, the first run not yet passed
    qsizetype copied = 0;
    for (qsizetype i = 0; i < qsizetype(runs.size()); ++i) {
        const Run open = runs[size_t(i)];
        const std::vector<qsizetype>& same = byLength[open.length];
        qsizetype& next = nextOfLength[open.length];
        while (next < qsizetype(same.size()) && same[size_t(next)] <= i)
            ++next;
        if (open.at < copied || next >= qsizetype(same.size()))
            continue;
        const qsizetype closing = same[size_t(next)];
        const Run close = runs[size_t(closing)];
        out += line.sliced(copied, open.at - copied);
        out += u'\n';
        out += line.sliced(open.at + open.length, close.at - open.at - open.length);
        out += u'\n';
        copied = close.at + close.length;
        i = closing;
    }
    out += line.sliced(copied);
    out += u'\n';
}

} // namespace detail

std::optional<QString> markdownSteps(const QString& written)
{
    using namespace detail;
    // HTML's code and preformatted text: their tags as line breaks, the
    // entities in the text as their characters.
    static const QRegularExpression codeTag(uR"re(</?(?:pre|code|kbd|samp|tt)\b[^>\n]*>)re"_s,
                                            QRegularExpression::CaseInsensitiveOption);
    QString html;
    if (written.contains(u'<') && codeTag.match(written).hasMatch()) {
        html = QString(written).replace(codeTag, u"\n"_s);
        html.replace(u"&lt;"_s, u"<"_s).replace(u"&gt;"_s, u">"_s).replace(u"&quot;"_s, u"\""_s);
        html.replace(u"&#39;"_s, u"'"_s).replace(u"&amp;"_s, u"&"_s);
    }
    const QString& text = html.isNull() ? written : html;
    QString out;
    out.reserve(text.size() + text.size() / 8);
    bool changed = !html.isNull();
    // Lines in a fenced block are read alike: a model reads "1. …" there
    // as a step too.
    for (const QStringView line : QStringView(text).split(u'\n')) {
        const qsizetype marks = containerMarksLength(line);
        const QStringView content = line.sliced(marks);
        changed = changed || marks > 0 || content.contains(u'`');
        if (!content.startsWith(u'|')) {
            appendInlineCode(out, content);
            continue;
        }
        // A table's row: each cell a line of its own; "\|" is a "|" in it.
        changed = true;
        QString cell;
        for (qsizetype at = 1; at < content.size(); ++at) {
            const QChar c = content.at(at);
            if (c == u'\\' && at + 1 < content.size() && content.at(at + 1) == u'|') {
                cell += u'|';
                ++at;
            } else if (c == u'|') {
                appendInlineCode(out, cell.trimmed());
                cell.clear();
            } else {
                cell += c;
            }
        }
        if (!cell.trimmed().isEmpty())
            appendInlineCode(out, cell.trimmed());
    }
    if (!changed)
        return std::nullopt;
    out.chop(1);
    return out;
}

} // namespace SkillTextChecks
