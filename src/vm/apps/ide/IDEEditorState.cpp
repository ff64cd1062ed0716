/*
 * Holds the open tabs and the index of the active one, and carries out the editing commands on
 * them. Editing methods fetch the active tab, check the request, take a snapshot for undo, replace
 * the text, mark the tab dirty and then emit changed(). Methods that take a path, such as
 * markSaved() and reloadSavedTab(), keep a tab in step with its file, though reading and writing
 * that file is left to the caller. Line numbers are 1-based at the interface and turned into list
 * indexes inside. The active... methods at the end give plain values, with defaults when no tab is
 * active.
 */
#include "vm/apps/ide/IDEEditorState.h"

#include "core/FileNames.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "workspace/LineDiff.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QVariantMap>

#include <algorithm>
#include <array>

using namespace Qt::StringLiterals;

namespace {

// Clamps in 64 bits before narrowing, so a huge line number ends at the bound and doesn't wrap.
// The upper bound is raised to the lower one if needed, because std::clamp is undefined for a
// reversed range.
int ideClampedInt(qint64 value, qint64 low, qint64 high)
{
    return int(std::clamp(value, low, std::max(low, high)));
}

struct IDESymbolKindName {
    IDESymbolKind kind;
    const char* name;
};

// The one source of the long names, used for both writing and parsing. Several differ from the
// enumerator, such as "class" for classType.
constexpr std::array<IDESymbolKindName, 10> kIDESymbolKindNames = {{
    {IDESymbolKind::function, "function"},
    {IDESymbolKind::method, "method"},
    {IDESymbolKind::classType, "class"},
    {IDESymbolKind::structType, "struct"},
    {IDESymbolKind::enumType, "enum"},
    {IDESymbolKind::protocolType, "protocol"},
    {IDESymbolKind::variable, "variable"},
    {IDESymbolKind::constant, "constant"},
    {IDESymbolKind::typeAlias, "typealias"},
    {IDESymbolKind::extensionType, "extension"},
}};

struct IDESymbolPattern {
    QRegularExpression pattern;
    IDESymbolKind kind;
};

// Tried in order on each line; the first that matches names the symbol.
const QList<IDESymbolPattern>& ideSymbolPatterns()
{
    // Built once, on first use, since compiling the expressions for every line would be costly.
    // The order matters: "class func make()" must reach the func pattern before the class pattern,
    // so that it gives the function "make" and not a class named "func". The patterns aren't
    // anchored, so words may stand before the keyword.
    static const QList<IDESymbolPattern> patterns = [] {
        const QString access = u"(?:public |private |internal |open |fileprivate )?"_s;
        return QList<IDESymbolPattern>{
            {QRegularExpression(access + uR"(func\s+(\w+))"_s), IDESymbolKind::function},
            {QRegularExpression(access + uR"(class\s+(\w+))"_s), IDESymbolKind::classType},
            {QRegularExpression(access + uR"(struct\s+(\w+))"_s), IDESymbolKind::structType},
            {QRegularExpression(access + uR"(enum\s+(\w+))"_s), IDESymbolKind::enumType},
            {QRegularExpression(access + uR"(protocol\s+(\w+))"_s), IDESymbolKind::protocolType},
            {QRegularExpression(access + uR"(extension\s+(\w+))"_s), IDESymbolKind::extensionType},
            {QRegularExpression(uR"((?:export\s+)?(?:async\s+)?function\s+(\w+))"_s), IDESymbolKind::function},
            {QRegularExpression(uR"((?:const|let|var)\s+(\w+)\s*=)"_s), IDESymbolKind::variable},
            {QRegularExpression(uR"(def\s+(\w+)\s*\()"_s), IDESymbolKind::function},
            {QRegularExpression(uR"(class\s+(\w+)\s*[:\(])"_s), IDESymbolKind::classType},
        };
    }();
    return patterns;
}

// Counts how often the target occurs, so that callers can insist on a single, unambiguous place to
// edit.
qsizetype ideOccurrences(const QString& text, const QString& target)
{
    // An empty target would match between every character: never exactly once.
    if (target.isEmpty())
        return text.size() + 1;
    // Overlapping matches count too: "aa" occurs twice in "aaa", so such an edit is refused as
    // ambiguous.
    return text.count(target);
}

}  // namespace

QString toString(IDESymbolKind kind)
{
    for (const IDESymbolKindName& entry : kIDESymbolKindNames) {
        if (entry.kind == kind)
            return QLatin1String(entry.name);
    }
    return u"function"_s;
}

// Short labels for three kinds; the others keep their full name. These labels can't be fed back to
// ideSymbolKindFromString(), which knows only the long names.
QString ideSymbolKindLabel(IDESymbolKind kind)
{
    switch (kind) {
    case IDESymbolKind::function:
        return u"fn"_s;
    case IDESymbolKind::variable:
        return u"var"_s;
    case IDESymbolKind::constant:
        return u"let"_s;
    default:
        return toString(kind);
    }
}

std::optional<IDESymbolKind> ideSymbolKindFromString(QStringView text)
{
    for (const IDESymbolKindName& entry : kIDESymbolKindNames) {
        if (text == QLatin1String(entry.name))
            return entry.kind;
    }
    return std::nullopt;
}

// Agrees with splitting at line feeds: empty text has one line, and "a\n" has two. It is never
// below 1, which the cursor clamping relies on.
int IDETab::lineCount() const
{
    return int(content.count(u'\n')) + 1;
}

QString IDETab::fileName() const
{
    return QFileInfo(path).fileName();
}

// Returns a copy, which stays valid when tabs are later closed or moved. Changes to it don't reach
// the editor.
std::optional<IDETab> IDEEditorState::activeTab() const
{
    if (m_activeTabIndex < 0 || m_activeTabIndex >= m_tabs.size())
        return std::nullopt;
    return m_tabs.at(m_activeTabIndex);
}

// Points into the tab list for editing in place. Use it only until the list itself changes, as
// adding or removing a tab can leave it dangling.
IDETab* IDEEditorState::activeTabPointer()
{
    if (m_activeTabIndex < 0 || m_activeTabIndex >= m_tabs.size())
        return nullptr;
    return &m_tabs[m_activeTabIndex];
}

// The pointer has the same short life as the one from activeTabPointer(). Paths are compared
// exactly, without normalizing them.
const IDETab* IDEEditorState::tab(const QString& path) const
{
    for (const IDETab& tab : m_tabs) {
        if (tab.path == path)
            return &tab;
    }
    return nullptr;
}

// Must run before the content is changed, since it stores the current text. Beyond kUndoLimit the
// oldest text is dropped. The redo texts are cleared because they no longer follow from the text
// about to be written.
void IDEEditorState::snapshot(IDETab& tab)
{
    tab.undoStack.append(tab.content);
    while (tab.undoStack.size() > kUndoLimit)
        tab.undoStack.removeFirst();
    tab.redoStack.clear();
}

// A path has one tab at most. If it is already open, that tab is only brought to the front and the
// given content and language are ignored, so unsaved edits survive.
IDETab IDEEditorState::openFile(const QString& path, const QString& content, const std::optional<QString>& language)
{
    for (int i = 0; i < m_tabs.size(); ++i) {
        if (m_tabs.at(i).path == path) {
            if (m_activeTabIndex != i) {
                m_activeTabIndex = i;
                emit changed();
            }
            return m_tabs.at(i);
        }
    }
    IDETab tab;
    tab.id = QUuid::createUuid();
    tab.path = path;
    tab.content = content;
    // A language given by the caller wins over the one derived from the path.
    tab.language = language ? language : languageForPath(path);
    m_tabs.append(tab);
    m_activeTabIndex = int(m_tabs.size()) - 1;
    emit changed();
    return tab;
}

// Without a path the active tab is meant. An unknown path gives the empty outcome and doesn't fall
// back to the active tab. A dirty tab is refused with {false, true} unless forced.
IDEEditorState::CloseOutcome IDEEditorState::closeTab(const std::optional<QString>& path, bool force)
{
    int index = -1;
    if (path) {
        for (int i = 0; i < m_tabs.size() && index < 0; ++i) {
            if (m_tabs.at(i).path == *path)
                index = i;
        }
    } else if (m_activeTabIndex >= 0 && m_activeTabIndex < m_tabs.size()) {
        index = m_activeTabIndex;
    }
    if (index < 0)
        return {};
    // Read before the removal, because the outcome still reports whether unsaved edits were
    // dropped.
    const bool dirty = m_tabs.at(index).isDirty;
    if (dirty && !force)
        return {false, true};
    m_tabs.removeAt(index);
    if (m_tabs.isEmpty())
        m_activeTabIndex = -1;
    else if (m_activeTabIndex >= m_tabs.size())
        m_activeTabIndex = int(m_tabs.size()) - 1;
    emit changed();
    return {true, dirty};
}

bool IDEEditorState::focusTab(const QString& path)
{
    for (int i = 0; i < m_tabs.size(); ++i) {
        if (m_tabs.at(i).path == path)
            return focusTabAt(i);
    }
    return false;
}

// Focusing the tab that is already active succeeds too, but sends no signal.
bool IDEEditorState::focusTabAt(int index)
{
    if (index < 0 || index >= m_tabs.size())
        return false;
    if (m_activeTabIndex != index) {
        m_activeTabIndex = index;
        emit changed();
    }
    return true;
}

QString IDEEditorState::numberedLines(const QStringList& lines, int first, int last, int cursorLine)
{
    QStringList shown;
    for (int number = std::max(first, 1); number <= std::min(last, int(lines.size())); ++number) {
        shown.append((number == cursorLine ? u" > "_s : u"   "_s) + u"%1"_s.arg(number, 4) + u"  "_s
                     + lines.at(number - 1));
    }
    return shown.join(u'\n');
}

// A path that isn't open falls back to the active tab. The tab is returned along with the text, so
// the caller can see which file was really shown.
std::optional<std::pair<QString, IDETab>> IDEEditorState::viewText(const std::optional<QString>& path,
                                                                   std::optional<qint64> startLine,
                                                                   std::optional<qint64> endLine) const
{
    const IDETab* chosen = path ? tab(*path) : nullptr;
    std::optional<IDETab> active = activeTab();
    if (!chosen && active)
        chosen = &m_tabs.at(m_activeTabIndex);
    if (!chosen)
        return std::nullopt;
    const QStringList lines = chosen->content.split(u'\n');
    const int count = int(lines.size());
    // The start may lie one past the last line, so that a start beyond the end shows nothing. With
    // 10 lines, a start of 50 becomes 11 while the end stays 10. Clamping to 10 would show the
    // last line instead.
    const int first = ideClampedInt(startLine.value_or(1), 1, qint64(count) + 1);
    const int last = ideClampedInt(endLine.value_or(count), 0, count);
    return std::pair{numberedLines(lines, first, last, chosen->cursorLine), *chosen};
}

IDEEditorState::EditOutcome IDEEditorState::applyEdit(const QString& oldText, const QString& newText)
{
    IDETab* tab = activeTabPointer();
    if (!tab)
        return {false, u"No file open."_s};
    const qsizetype count = ideOccurrences(tab->content, oldText);
    if (count != 1)
        return {false, u"%1 occurrences found, need exactly 1."_s.arg(count)};
    // Taken only after the checks, so a refused edit leaves no undo step.
    snapshot(*tab);
    tab->content.replace(tab->content.indexOf(oldText), oldText.size(), newText);
    tab->isDirty = true;
    emit changed();
    return {true, {}};
}

// Edits apply in order, each to the result of those before it. On the text "a", the edits "a" to
// "b" and "b" to "c" both fit and leave "c".
IDEEditorState::MultiEditOutcome IDEEditorState::applyMultiEdit(const QList<std::pair<QString, QString>>& edits)
{
    IDETab* tab = activeTabPointer();
    if (!tab)
        return {0, {u"No file open."_s}};
    // Worked out on a copy first; the tab changes only when every edit fits.
    QString text = tab->content;
    QStringList errors;
    for (int i = 0; i < edits.size(); ++i) {
        const auto& [oldText, newText] = edits.at(i);
        const qsizetype count = ideOccurrences(text, oldText);
        if (count != 1) {
            errors.append(u"Edit %1: %2 occurrences of target text."_s.arg(i + 1).arg(count));
            // Goes on after a misfit to collect further errors in one pass. Later edits are then
            // counted against text that lacks the skipped one.
            continue;
        }
        text.replace(text.indexOf(oldText), oldText.size(), newText);
    }
    // An empty list of edits returns 0 with no errors and leaves the tab untouched.
    if (!errors.isEmpty() || edits.isEmpty())
        return {0, errors};
    // A single snapshot covers the whole batch, so one undo() takes back all of it.
    snapshot(*tab);
    tab->content = text;
    tab->isDirty = true;
    emit changed();
    return {int(edits.size()), {}};
}

// Takes a snapshot and marks the tab dirty even when the new text equals the old, unlike
// updateActiveContent().
bool IDEEditorState::replaceContent(const QString& newContent)
{
    IDETab* tab = activeTabPointer();
    if (!tab)
        return false;
    snapshot(*tab);
    tab->content = newContent;
    tab->isDirty = true;
    emit changed();
    return true;
}

// Puts the text before the given line; a number past the end appends. With lines "a" and "b",
// inserting "x" at 2 gives "a", "x", "b". Text ending in a line feed also adds an empty line, and
// the returned count includes it.
IDEEditorState::LineOutcome IDEEditorState::insertLines(qint64 atLine, const QString& text)
{
    IDETab* tab = activeTabPointer();
    if (!tab)
        return {};
    snapshot(*tab);
    QStringList lines = tab->content.split(u'\n');
    const QStringList inserted = text.split(u'\n');
    int at = ideClampedInt(atLine - 1, 0, lines.size());
    for (const QString& line : inserted)
        lines.insert(at++, line);
    tab->content = lines.join(u'\n');
    tab->isDirty = true;
    emit changed();
    return {true, int(inserted.size()), {}};
}

// Both ends are inclusive. A reversed range gets an error text, while a range wholly outside the
// file gives the empty outcome, as does having no tab.
IDEEditorState::LineOutcome IDEEditorState::deleteLines(qint64 fromLine, qint64 toLine)
{
    IDETab* tab = activeTabPointer();
    if (!tab)
        return {};
    if (toLine < fromLine)
        return {false, 0, u"Invalid range: end_line %1 is before start_line %2."_s.arg(toLine).arg(fromLine)};
    QStringList lines = tab->content.split(u'\n');
    const int begin = ideClampedInt(fromLine - 1, 0, lines.size());
    const int end = ideClampedInt(toLine, 0, lines.size());
    if (begin >= end)
        return {};
    snapshot(*tab);
    lines.remove(begin, end - begin);
    tab->content = lines.join(u'\n');
    tab->isDirty = true;
    // The text may now be shorter than the cursor's line, so the cursor is pulled back to the last
    // line.
    tab->cursorLine = std::min(tab->cursorLine, tab->lineCount());
    emit changed();
    return {true, end - begin, {}};
}

// Moves the current text to the redo stack and brings back the newest undo text. It must not go
// through snapshot(), which would clear the redo stack and add a new undo step.
bool IDEEditorState::undo()
{
    IDETab* tab = activeTabPointer();
    if (!tab || tab->undoStack.isEmpty())
        return false;
    tab->redoStack.append(tab->content);
    tab->content = tab->undoStack.takeLast();
    // The restored text may differ from the file, for instance when a save came after the edit, so
    // the tab counts as unsaved.
    tab->isDirty = true;
    tab->cursorLine = std::min(tab->cursorLine, tab->lineCount());
    emit changed();
    return true;
}

// A line outside the file goes to the nearest existing one. The answer shows up to five lines on
// either side, with the target marked.
std::optional<QString> IDEEditorState::goToLine(qint64 line, std::optional<qint64> column)
{
    IDETab* tab = activeTabPointer();
    if (!tab)
        return std::nullopt;
    const QStringList lines = tab->content.split(u'\n');
    const int target = ideClampedInt(line, 1, lines.size());
    tab->cursorLine = target;
    // The column has no upper limit from the line's length, only from the range of int.
    tab->cursorCol = ideClampedInt(column.value_or(1), 1, std::numeric_limits<int>::max());
    emit changed();
    return numberedLines(lines, target - 5, target + 5, target);
}

void IDEEditorState::markSaved(const QString& path, const std::optional<QString>& savedContent)
{
    for (IDETab& tab : m_tabs) {
        if (tab.path != path)
            continue;
        // When the saved text is given, the flag is cleared only if the tab still holds that text.
        // Edits made while the save was running thus stay marked as unsaved. Without it, the save
        // is taken to cover the current content.
        if (tab.isDirty && (!savedContent || tab.content == *savedContent)) {
            tab.isDirty = false;
            tab.changedOnDisk = false;
            emit changed();
        }
        return;
    }
}

// Takes over new text from the file for a tab without unsaved edits. It returns false when the
// path isn't open or the tab is dirty, so that the user's edits are not overwritten, and true even
// if the text was already the same.
bool IDEEditorState::reloadSavedTab(const QString& path, const QString& content)
{
    for (IDETab& tab : m_tabs) {
        if (tab.path != path)
            continue;
        if (tab.isDirty)
            return false;
        tab.changedOnDisk = false;
        if (tab.content != content) {
            // The replaced text stays reachable through undo(). The tab isn't marked dirty, since
            // its content now matches what was read.
            snapshot(tab);
            tab.content = content;
            tab.cursorLine = std::min(tab.cursorLine, tab.lineCount());
            emit changed();
        }
        return true;
    }
    return false;
}

void IDEEditorState::markUnsaved(const QString& path)
{
    for (IDETab& tab : m_tabs) {
        if (tab.path != path)
            continue;
        if (!tab.isDirty) {
            tab.isDirty = true;
            emit changed();
        }
        return;
    }
}

void IDEEditorState::markChangedOnDisk(const QString& path)
{
    for (IDETab& tab : m_tabs) {
        if (tab.path != path)
            continue;
        // Only a dirty tab gets the mark, as there the tab and the file disagree. A clean tab can
        // simply take the new text through reloadSavedTab().
        if (tab.isDirty && !tab.changedOnDisk) {
            tab.changedOnDisk = true;
            emit changed();
        }
        return;
    }
}

QList<IDETab> IDEEditorState::dirtyTabs() const
{
    QList<IDETab> dirty;
    for (const IDETab& tab : m_tabs) {
        if (tab.isDirty)
            dirty.append(tab);
    }
    return dirty;
}

// Picks the tab as viewText() does, with the active one as fallback. The list is empty when there
// is no tab to read.
QList<IDESymbol> IDEEditorState::symbols(const std::optional<QString>& path) const
{
    const IDETab* chosen = path ? tab(*path) : nullptr;
    if (!chosen && m_activeTabIndex >= 0 && m_activeTabIndex < m_tabs.size())
        chosen = &m_tabs.at(m_activeTabIndex);
    return chosen ? extractSymbols(chosen->content) : QList<IDESymbol>{};
}

// Here an unknown path doesn't fall back to the active tab; the answer is a message in place of a
// diff. Without a base the equality check is skipped and LineDiff receives the missing base as it
// is.
QString IDEEditorState::diff(const QString& path, const std::optional<QString>& base) const
{
    const IDETab* open = tab(path);
    if (!open)
        return u"File not open in editor."_s;
    if (base && open->content == *base)
        return u"No changes."_s;
    return LineDiff::unified(base, open->content, open->fileName(), kDiffContext);
}

void IDEEditorState::updateActiveContent(const QString& text)
{
    IDETab* tab = activeTabPointer();
    // Setting the same text again must do nothing. Otherwise it would add an undo step, clear the
    // redo texts and mark an unchanged tab as dirty.
    if (!tab || tab->content == text)
        return;
    snapshot(*tab);
    tab->content = text;
    tab->isDirty = true;
    tab->cursorLine = std::min(tab->cursorLine, tab->lineCount());
    emit changed();
}

void IDEEditorState::setActiveCursor(int line, int column)
{
    IDETab* tab = activeTabPointer();
    if (!tab)
        return;
    const int newLine = std::clamp(line, 1, tab->lineCount());
    const int newColumn = std::max(column, 1);
    // No signal when the position stays the same, so a listener that sets the cursor again in
    // response to changed() doesn't loop.
    if (tab->cursorLine == newLine && tab->cursorCol == newColumn)
        return;
    tab->cursorLine = newLine;
    tab->cursorCol = newColumn;
    emit changed();
}

// The target is a gap between tabs, counted before the move, so it may equal the number of tabs to
// mean the end.
void IDEEditorState::moveTab(int from, int to)
{
    const int count = int(m_tabs.size());
    if (from < 0 || from == to || from >= count || to < 0 || to > count)
        return;
    // Remembers the active tab by id, since the move shifts indexes; the loop below finds its new
    // place.
    const std::optional<QUuid> activeID =
        m_activeTabIndex >= 0 && m_activeTabIndex < count ? std::optional(m_tabs.at(m_activeTabIndex).id) : std::nullopt;
    const IDETab moved = m_tabs.takeAt(from);
    // Taking out the tab shifts later gaps down by one. Moving A in A B C D from 0 to 3 inserts at
    // 2 and gives B C A D.
    const int at = std::min(from < to ? to - 1 : to, int(m_tabs.size()));
    m_tabs.insert(at, moved);
    if (activeID) {
        for (int i = 0; i < m_tabs.size(); ++i) {
            if (m_tabs.at(i).id == *activeID)
                m_activeTabIndex = i;
        }
    }
    emit changed();
}

int IDEEditorState::indexOfTab(const QString& idText) const
{
    const QUuid id = QUuid::fromString(idText);
    // Text that is no UUID parses to the null id, which is answered with -1 before the search.
    if (id.isNull())
        return -1;
    for (int i = 0; i < m_tabs.size(); ++i) {
        if (m_tabs.at(i).id == id)
            return i;
    }
    return -1;
}

// Works line by line with patterns and no parser, so at most one symbol comes from a line and a
// declaration split before its name is missed.
QList<IDESymbol> IDEEditorState::extractSymbols(const QString& content)
{
    QList<IDESymbol> found;
    const QStringList lines = content.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        const QStringView trimmed = trimmedSpacesAndTabs(line);
        // Passes over lines that look like comments, including the starred lines inside a block
        // comment. A leading "#" also skips preprocessor lines.
        if (trimmed.startsWith(u"//"_s) || trimmed.startsWith(u'#') || trimmed.startsWith(u'*'))
            continue;
        for (const IDESymbolPattern& pattern : ideSymbolPatterns()) {
            const QRegularExpressionMatch match = pattern.pattern.match(line);
            if (!match.hasMatch() || match.lastCapturedIndex() < 1)
                continue;
            found.append(IDESymbol{QUuid::createUuid(), match.captured(1), pattern.kind, i + 1, std::nullopt});
            break;
        }
    }
    return found;
}

std::optional<QString> IDEEditorState::languageForExtension(const QString& extension)
{
    // Keys are lower case without the dot. The values are the names that the comment rules of
    // IDEDiagnosticsEngine compare with, so renaming one here means changing it there too.
    static const QHash<QString, QString> languages{
        {u"swift"_s, u"swift"_s},       {u"py"_s, u"python"_s},        {u"js"_s, u"javascript"_s},
        {u"ts"_s, u"typescript"_s},     {u"tsx"_s, u"typescriptreact"_s}, {u"jsx"_s, u"javascriptreact"_s},
        {u"html"_s, u"html"_s},         {u"css"_s, u"css"_s},          {u"scss"_s, u"scss"_s},
        {u"less"_s, u"less"_s},         {u"json"_s, u"json"_s},        {u"yaml"_s, u"yaml"_s},
        {u"yml"_s, u"yaml"_s},          {u"toml"_s, u"toml"_s},        {u"md"_s, u"markdown"_s},
        {u"rb"_s, u"ruby"_s},           {u"go"_s, u"go"_s},            {u"rs"_s, u"rust"_s},
        {u"java"_s, u"java"_s},         {u"kt"_s, u"kotlin"_s},        {u"c"_s, u"c"_s},
        {u"cpp"_s, u"cpp"_s},           {u"h"_s, u"c"_s},              {u"hpp"_s, u"cpp"_s},
        {u"cs"_s, u"csharp"_s},         {u"php"_s, u"php"_s},          {u"sh"_s, u"bash"_s},
        {u"zsh"_s, u"bash"_s},          {u"fish"_s, u"fish"_s},        {u"sql"_s, u"sql"_s},
        {u"xml"_s, u"xml"_s},           {u"vue"_s, u"vue"_s},          {u"svelte"_s, u"svelte"_s},
        {u"dart"_s, u"dart"_s},         {u"lua"_s, u"lua"_s},          {u"r"_s, u"r"_s},
        {u"pl"_s, u"perl"_s},           {u"ex"_s, u"elixir"_s},        {u"exs"_s, u"elixir"_s},
        {u"hs"_s, u"haskell"_s},        {u"ml"_s, u"ocaml"_s},         {u"zig"_s, u"zig"_s},
        {u"nim"_s, u"nim"_s},           {u"txt"_s, u"plaintext"_s},    {u"log"_s, u"plaintext"_s},
        {u"env"_s, u"dotenv"_s},        {u"dockerfile"_s, u"dockerfile"_s}, {u"makefile"_s, u"makefile"_s},
        {u"gradle"_s, u"groovy"_s},     {u"tf"_s, u"terraform"_s},     {u"proto"_s, u"protobuf"_s},
    };
    const auto found = languages.constFind(extension);
    if (found == languages.cend())
        return std::nullopt;
    return *found;
}

std::optional<QString> IDEEditorState::languageForPath(const QString& path)
{
    const QString name = FileNames::lastComponent(path).toLower();
    // Whole names are tested before the extension, which would mislead or be missing here:
    // ".env.local" is dotenv and "Dockerfile.dev" is dockerfile. The name is already in lower
    // case, so the spelling of capitals doesn't matter.
    if (name == u".env"_s || name.startsWith(u".env."_s))
        return u"dotenv"_s;
    if (name == u"dockerfile"_s || name.startsWith(u"dockerfile."_s))
        return u"dockerfile"_s;
    if (name == u"makefile"_s || name == u"gnumakefile"_s)
        return u"makefile"_s;
    return languageForExtension(FileNames::extensionOf(name));
}

// Flattens each tab to a map in tab order. The keys are looked up by name, so renaming one breaks
// its readers. The content is left out, and a missing language becomes an empty string.
QVariantList IDEEditorState::tabList() const
{
    QVariantList list;
    for (int i = 0; i < m_tabs.size(); ++i) {
        const IDETab& tab = m_tabs.at(i);
        list.append(QVariantMap{{u"id"_s, uuidText(tab.id)},
                                {u"path"_s, tab.path},
                                {u"fileName"_s, tab.fileName()},
                                {u"language"_s, tab.language.value_or(QString())},
                                {u"isDirty"_s, tab.isDirty},
                                {u"changedOnDisk"_s, tab.changedOnDisk},
                                {u"cursorLine"_s, tab.cursorLine},
                                {u"cursorCol"_s, tab.cursorCol},
                                {u"isActive"_s, i == m_activeTabIndex}});
    }
    return list;
}

bool IDEEditorState::activeChangedOnDisk() const
{
    const std::optional<IDETab> tab = activeTab();
    return tab && tab->changedOnDisk;
}

QString IDEEditorState::activeContent() const
{
    const std::optional<IDETab> tab = activeTab();
    return tab ? tab->content : QString();
}

QString IDEEditorState::activePath() const
{
    const std::optional<IDETab> tab = activeTab();
    return tab ? tab->path : QString();
}

QString IDEEditorState::activeLanguage() const
{
    const std::optional<IDETab> tab = activeTab();
    return tab ? tab->language.value_or(QString()) : QString();
}

bool IDEEditorState::activeIsDirty() const
{
    const std::optional<IDETab> tab = activeTab();
    return tab && tab->isDirty;
}

int IDEEditorState::activeCursorLine() const
{
    const std::optional<IDETab> tab = activeTab();
    return tab ? tab->cursorLine : 1;
}

int IDEEditorState::activeCursorCol() const
{
    const std::optional<IDETab> tab = activeTab();
    return tab ? tab->cursorCol : 1;
}

// Gives 0 only when no tab is active, as even an empty file counts one line.
int IDEEditorState::activeLineCount() const
{
    const std::optional<IDETab> tab = activeTab();
    return tab ? tab->lineCount() : 0;
}
