/*
 * Finds declarations and call-like uses in source text line by line, with regular expressions and
 * brace counting instead of a parser. The per-language pattern tables are built once, on first
 * use, and only read afterwards. extract picks a table, then keeps a brace depth and a stack of
 * open types to give each declaration its parent, and gathers the comments above it.
 * extractReferences needs no table and runs one call pattern whatever the language. The two scans
 * share no state, so they can run in either order, and each returns what it has so far when its
 * limit is reached.
 */
#include "workspace/index/SymbolExtractor.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Returns a view into the caller's string, valid only while that string lives, so text that is
// kept must be copied with toString. A line of blanks gives an empty view, because both loops stop
// where start meets end.
QStringView trimSpacesAndTabs(QStringView line)
{
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && (line[start] == u' ' || line[start] == u'\t'))
        ++start;
    while (end > start && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
        --end;
    return line.mid(start, end - start);
}

// Keeps compiled[p] and patterns[p] the same entry, which extract relies on to find the kind of a
// match. The order given is also the priority, since extract stops at the first pattern that
// yields an acceptable name.
SymbolExtractor::Language makeLanguage(QList<SymbolExtractor::Pattern> patterns, QString lineComment,
                                       std::optional<QString> docComment)
{
    SymbolExtractor::Language language{std::move(patterns), {}, std::move(lineComment), std::move(docComment)};
    for (const SymbolExtractor::Pattern& pattern : language.patterns) {
        QRegularExpression expression(pattern.regex);
        // Compiles here instead of at the first match, so this cost falls outside the time budget
        // that extract starts after it has fetched its table.
        expression.optimize();
        language.compiled.append(expression);
    }
    return language;
}

// byName points at members of this same object, so a copy would still point into its source.
// symbolTables therefore builds one instance in place and hands it out by const reference.
struct SymbolTables {
    SymbolExtractor::Language swift, python, javascript, go, rust, java, c, ruby, php, generic;
    QHash<QString, const SymbolExtractor::Language*> byName;

    SymbolTables()
    {
        const QString access = u"(?:public |private |internal |open |fileprivate )*"_s;
        // The function pattern comes first and takes "class " as a modifier, so "class func
        // make()" is a function named make. Were the class pattern tried first, that line would
        // give a class named func.
        swift = makeLanguage(
            {{u"(?:public |private |internal |open |fileprivate |static |final |override |mutating |class )*func\\s+(\\w+)"_s, u"function"_s},
             {u"(?:public |private |internal |open |fileprivate |final )*class\\s+(\\w+)"_s, u"class"_s},
             {access + u"struct\\s+(\\w+)"_s, u"struct"_s},
             {access + u"enum\\s+(\\w+)"_s, u"enum"_s},
             {access + u"protocol\\s+(\\w+)"_s, u"protocol"_s},
             {access + u"extension\\s+(\\w+)"_s, u"extension"_s},
             {access + u"typealias\\s+(\\w+)"_s, u"typealias"_s}},
            u"//"_s, u"///"_s);
        python = makeLanguage({{u"(?:async\\s+)?def\\s+(\\w+)\\s*\\("_s, u"function"_s},
                               {u"class\\s+(\\w+)\\s*[:\\(]"_s, u"class"_s}},
                              u"#"_s, std::nullopt);
        // An arrow function held in a variable counts as a function: "const add = (a, b) => a + b"
        // gives add, while "const limit = 5" has no "=>" and gives nothing.
        javascript = makeLanguage(
            {{u"(?:export\\s+)?(?:async\\s+)?function\\s+(\\w+)"_s, u"function"_s},
             {u"(?:export\\s+)?class\\s+(\\w+)"_s, u"class"_s},
             {u"(?:export\\s+)?(?:const|let|var)\\s+(\\w+)\\s*=\\s*(?:async\\s+)?(?:\\([^)]*\\)|[\\w$]+)\\s*=>"_s, u"function"_s},
             {u"(?:export\\s+)?interface\\s+(\\w+)"_s, u"protocol"_s},
             {u"(?:export\\s+)?type\\s+(\\w+)"_s, u"typealias"_s}},
            u"//"_s, u"/**"_s);
        // The optional group steps over a method's receiver, so "func (s *Server) Start() {" gives
        // Start.
        go = makeLanguage({{u"func\\s+(?:\\([^)]*\\)\\s+)?(\\w+)\\s*\\("_s, u"function"_s},
                           {u"type\\s+(\\w+)\\s+struct"_s, u"struct"_s},
                           {u"type\\s+(\\w+)\\s+interface"_s, u"protocol"_s}},
                          u"//"_s, std::nullopt);
        // For an impl block the name is the type, not the trait: "impl Display for Point" gives
        // Point.
        rust = makeLanguage({{u"(?:pub\\s+)?fn\\s+(\\w+)"_s, u"function"_s},
                             {u"(?:pub\\s+)?struct\\s+(\\w+)"_s, u"struct"_s},
                             {u"(?:pub\\s+)?enum\\s+(\\w+)"_s, u"enum"_s},
                             {u"(?:pub\\s+)?trait\\s+(\\w+)"_s, u"protocol"_s},
                             {u"impl(?:<[^>]+>)?\\s+(?:[\\w:]+\\s+for\\s+)?(\\w+)"_s, u"extension"_s}},
                            u"//"_s, u"///"_s);
        java = makeLanguage(
            {{u"(?:public |private |protected |static |final |abstract |synchronized )*(?:<[^>]+>\\s+)?(?:[\\w<>\\[\\],\\s]+\\s+)?(\\w+)\\s*\\([^;]*\\)\\s*(?:throws[^{]*)?\\{"_s, u"function"_s},
             {u"(?:public |private |protected )*class\\s+(\\w+)"_s, u"class"_s},
             {u"(?:public |private |protected )*interface\\s+(\\w+)"_s, u"protocol"_s},
             {u"(?:public |private |protected )*enum\\s+(\\w+)"_s, u"enum"_s}},
            u"//"_s, u"/**"_s);
        // The function pattern needs the opening brace on the same line, so "int add(int a, int b)
        // {" gives add but the prototype "int add(int a, int b);" is passed over.
        c = makeLanguage({{u"(?:static\\s+|inline\\s+|extern\\s+)*(?:[\\w*]+\\s+)+(\\w+)\\s*\\([^)]*\\)\\s*\\{"_s, u"function"_s},
                          {u"struct\\s+(\\w+)\\s*\\{"_s, u"struct"_s},
                          {u"class\\s+(\\w+)"_s, u"class"_s},
                          {u"enum\\s+(\\w+)"_s, u"enum"_s}},
                         u"//"_s, u"/**"_s);
        ruby = makeLanguage({{u"def\\s+(?:self\\.)?(\\w+)"_s, u"function"_s},
                             {u"class\\s+(\\w+)"_s, u"class"_s},
                             {u"module\\s+(\\w+)"_s, u"extension"_s}},
                            u"#"_s, std::nullopt);
        php = makeLanguage({{u"(?:public |private |protected |static )*function\\s+(\\w+)"_s, u"function"_s},
                            {u"class\\s+(\\w+)"_s, u"class"_s},
                            {u"interface\\s+(\\w+)"_s, u"protocol"_s},
                            {u"trait\\s+(\\w+)"_s, u"extension"_s}},
                           u"//"_s, u"/**"_s);
        generic = makeLanguage({{u"function\\s+(\\w+)"_s, u"function"_s}, {u"class\\s+(\\w+)"_s, u"class"_s}}, u"//"_s,
                               u"/**"_s);
        // Keys must be lower case, because languageTable lowers the name before it looks here.
        byName = {{u"swift"_s, &swift},
                  {u"python"_s, &python},
                  {u"javascript"_s, &javascript},
                  {u"typescript"_s, &javascript},
                  {u"javascriptreact"_s, &javascript},
                  {u"typescriptreact"_s, &javascript},
                  {u"go"_s, &go},
                  {u"rust"_s, &rust},
                  {u"java"_s, &java},
                  {u"kotlin"_s, &java},
                  {u"csharp"_s, &java},
                  {u"scala"_s, &java},
                  {u"c"_s, &c},
                  {u"cpp"_s, &c},
                  {u"ruby"_s, &ruby},
                  {u"php"_s, &php}};
    }
};

const SymbolTables& symbolTables()
{
    static const SymbolTables tables;
    return tables;
}

// These kinds go on the stack of open types in extract. Functions do not, so a function nested in
// a method still gets the enclosing type as its parent.
bool isTypeKind(const QString& kind)
{
    return kind == u"class"_s || kind == u"struct"_s || kind == u"protocol"_s || kind == u"extension"_s
        || kind == u"enum"_s;
}

} // namespace

namespace SymbolExtractor {

const Language& languageTable(const QString& language)
{
    const SymbolTables& tables = symbolTables();
    return *tables.byName.value(language.toLower(), &tables.generic);
}

// Walks upward from the line above index and stops at the first blank or non-comment line, so only
// comments that touch the declaration count. The comment markers stay in the text. Index 0 has
// nothing above it and gives nullopt.
std::optional<QString> leadingComments(const QStringList& lines, qsizetype index, const Language& language)
{
    QStringList collected;
    for (qsizetype i = index - 1; i >= 0 && collected.size() < 7; --i) {
        const QStringView trimmed = trimSpacesAndTabs(lines.at(i));
        if (trimmed.isEmpty())
            break;
        const bool comment = trimmed.startsWith(language.lineComment)
            || (language.docComment
                && (trimmed.startsWith(*language.docComment) || trimmed.startsWith(u'*') || trimmed.startsWith(u"*/")));
        if (!comment)
            break;
        // The walk goes upward, so prepending restores the source order.
        collected.prepend(trimmed.toString());
    }
    if (collected.isEmpty())
        return std::nullopt;
    return collected.join(u' ');
}

// Records at most one declaration per line. For "class Foo {", "func bar() {", "}", "}" the class
// is pushed at depth 0 and depth becomes 1; bar gets parent Foo and depth becomes 2; the first "}"
// brings it to 1 and Foo stays open; the second brings it to 0 and Foo is popped.
QList<Raw> extract(const QString& text, const QString& language)
{
    const Language& table = languageTable(language);
    const QStringList lines = text.split(u'\n');
    QList<Raw> found;
    int depth = 0;
    QList<std::pair<QString, int>> openTypes;
    QElapsedTimer clock;
    clock.start();
    const qsizetype lineCount = std::min<qsizetype>(lines.size(), kMaxLines);
    for (qsizetype i = 0; i < lineCount; ++i) {
        const QString& line = lines.at(i);
        const int opening = int(line.count(u'{'));
        const int closing = int(line.count(u'}'));
        // Net closings are applied before matching, so a declaration on this line no longer sees
        // the types just closed. A line such as "} else {" balances out and changes nothing. The
        // clamp at 0 keeps surplus closing braces from pushing the depth negative.
        if (closing > opening) {
            depth = std::max(0, depth - (closing - opening));
            while (!openTypes.isEmpty() && openTypes.last().second >= depth)
                openTypes.removeLast();
        }
        // Braces still count on an overlong line; its patterns are not tried.
        if (line.size() <= kMaxLineLength) {
            for (qsizetype p = 0; p < table.compiled.size(); ++p) {
                const QRegularExpressionMatch match = table.compiled.at(p).match(line);
                if (!match.hasMatch() || match.capturedStart(1) < 0)
                    continue;
                const QString name = match.captured(1);
                // One-letter names are dropped, and the next pattern still gets its try at the
                // line.
                if (name.size() < 2 && name != u"_"_s)
                    continue;
                const QString& kind = table.patterns.at(p).kind;
                Raw raw;
                raw.name = name;
                raw.kind = kind;
                raw.line = i + 1;
                raw.signature = trimSpacesAndTabs(line).left(200).toString();
                raw.comments = leadingComments(lines, i, table);
                // Read before this declaration is itself pushed, so a nested type gets its outer
                // type as parent and never itself.
                if (!openTypes.isEmpty())
                    raw.parent = openTypes.last().first;
                raw.contextLines = lines.mid(i, 4);
                found.append(std::move(raw));
                // Stores the depth outside the type's own brace, which is counted only further
                // down. The pop test above depends on this order: the type ends when the depth
                // falls back to the stored value.
                if (isTypeKind(kind))
                    openTypes.append({name, depth});
                break;
            }
        }
        if (opening > closing)
            depth += opening - closing;
        // Checked after each line, so a single slow line can overrun the budget. What was found up
        // to here is still returned.
        if (clock.elapsed() > kTimeBudgetMs)
            break;
    }
    return found;
}

// The comparison is case-sensitive: "Set" is dropped but "set" is recorded.
bool isReferenceKeyword(const QString& name)
{
    static const QSet<QString> keywords{
        u"if"_s,      u"for"_s,    u"while"_s,  u"switch"_s,    u"return"_s, u"func"_s,   u"def"_s,    u"fn"_s,
        u"function"_s, u"class"_s, u"struct"_s, u"enum"_s,      u"interface"_s, u"extension"_s, u"var"_s, u"let"_s,
        u"const"_s,   u"import"_s, u"export"_s, u"type"_s,      u"case"_s,   u"guard"_s,  u"throw"_s,  u"try"_s,
        u"throws"_s,  u"in"_s,     u"of"_s,     u"do"_s,        u"catch"_s,  u"print"_s,  u"println"_s, u"log"_s,
        u"assert"_s,  u"Array"_s,  u"Set"_s,    u"Dict"_s,      u"List"_s,   u"Int"_s,    u"String"_s, u"Bool"_s,
        u"Double"_s,  u"Float"_s,  u"Optional"_s,
    };
    return keywords.contains(name);
}

// Gives one entry per match, in source order and with repeats: "total = sum(max(a, b))" yields sum
// and then max with the same line and context. A declaration such as "def load(path):" also yields
// load, since it has the same shape as a call.
QList<SymbolReference> extractReferences(const QString& text, const QString& relativePath)
{
    // Names need at least two characters, as in extract, and blanks may stand before the bracket.
    static const QRegularExpression call = [] {
        QRegularExpression expression(u"\\b([A-Za-z_][A-Za-z0-9_]{1,})\\s*\\("_s);
        expression.optimize();
        return expression;
    }();
    QList<SymbolReference> references;
    const QStringList lines = text.split(u'\n');
    QElapsedTimer clock;
    clock.start();
    const qsizetype lineCount = std::min<qsizetype>(lines.size(), kMaxLines);
    for (qsizetype i = 0; i < lineCount; ++i) {
        const QString& line = lines.at(i);
        if (line.size() > kMaxLineLength)
            continue;
        const QStringView trimmed = trimSpacesAndTabs(line);
        // Both markers apply to every language, so preprocessor lines such as "#define" are
        // skipped along with "#" comments.
        if (trimmed.isEmpty() || trimmed.startsWith(u"//") || trimmed.startsWith(u'#'))
            continue;
        const QString context = trimmed.left(160).toString();
        QRegularExpressionMatchIterator matches = call.globalMatch(line);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            if (match.capturedStart(1) < 0)
                continue;
            const QString name = match.captured(1);
            if (isReferenceKeyword(name))
                continue;
            references.append(SymbolReference{name, relativePath, i + 1, context});
        }
        if (clock.elapsed() > kTimeBudgetMs)
            break;
    }
    return references;
}

} // namespace SymbolExtractor
