/*
 * Keeps the editor's list of open tabs and the index of the active one. openFile changes both and
 * then announces it with tabsChanged; activeTab reads them back, and languageForExtension supplies
 * a language when the caller names none.
 */
#include "vm/apps/IDEEditorState.h"

#include <QFileInfo>
#include <QHash>

using namespace Qt::StringLiterals;

// Returns a copy, so changing the result leaves the open tab as it was.
std::optional<IDETab> IDEEditorState::activeTab() const
{
    if (m_activeTabIndex < 0 || m_activeTabIndex >= m_tabs.size())
        return std::nullopt;
    return m_tabs.at(m_activeTabIndex);
}

IDETab IDEEditorState::openFile(const QString& path, const QString& content, const std::optional<QString>& language)
{
    // Paths are compared exactly as written, so two spellings of one file get two tabs. Reopening
    // the active tab emits nothing, since nothing changed.
    for (int i = 0; i < m_tabs.size(); ++i) {
        if (m_tabs.at(i).path == path) {
            if (m_activeTabIndex != i) {
                m_activeTabIndex = i;
                emit tabsChanged();
            }
            return m_tabs.at(i);
        }
    }
    IDETab tab;
    tab.id = QUuid::createUuid();
    tab.path = path;
    tab.content = content;
    // Only the part after the last dot counts: "a.test.TS" is looked up as "ts". A name without a
    // dot gives an empty suffix, which has no entry.
    tab.language = language ? language : languageForExtension(QFileInfo(path).suffix().toLower());
    m_tabs.append(tab);
    m_activeTabIndex = int(m_tabs.size()) - 1;
    // Emitted once both list and index are updated, so listeners find the new tab active.
    emit tabsChanged();
    return tab;
}

std::optional<QString> IDEEditorState::languageForExtension(const QString& extension)
{
    static const QHash<QString, QString> languages{
        {u"swift"_s, u"swift"_s},   {u"js"_s, u"javascript"_s},   {u"jsx"_s, u"javascript"_s},
        {u"ts"_s, u"typescript"_s}, {u"tsx"_s, u"typescript"_s},  {u"py"_s, u"python"_s},
        {u"rb"_s, u"ruby"_s},       {u"go"_s, u"go"_s},           {u"rs"_s, u"rust"_s},
        {u"java"_s, u"java"_s},     {u"kt"_s, u"kotlin"_s},       {u"c"_s, u"c"_s},
        {u"h"_s, u"c"_s},           {u"cpp"_s, u"cpp"_s},         {u"hpp"_s, u"cpp"_s},
        {u"cs"_s, u"csharp"_s},     {u"php"_s, u"php"_s},         {u"html"_s, u"html"_s},
        {u"css"_s, u"css"_s},       {u"scss"_s, u"scss"_s},       {u"json"_s, u"json"_s},
        {u"xml"_s, u"xml"_s},       {u"yaml"_s, u"yaml"_s},       {u"yml"_s, u"yaml"_s},
        {u"toml"_s, u"toml"_s},     {u"sh"_s, u"shell"_s},        {u"bash"_s, u"shell"_s},
        {u"zsh"_s, u"shell"_s},     {u"sql"_s, u"sql"_s},         {u"lua"_s, u"lua"_s},
        {u"r"_s, u"r"_s},           {u"scala"_s, u"scala"_s},     {u"dart"_s, u"dart"_s},
        {u"md"_s, u"markdown"_s},
    };
    const auto found = languages.constFind(extension);
    if (found == languages.cend())
        return std::nullopt;
    return *found;
}
