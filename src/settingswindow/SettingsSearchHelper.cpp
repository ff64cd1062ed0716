#include "settingswindow/SettingsSearchHelper.h"

#include "core/EnumNames.h"
#include "core/Text.h"

using namespace Qt::StringLiterals;

namespace {

constexpr std::array<EnumName<SettingsTab>, 4> kSettingsTabNames{{
    {SettingsTab::general, "General"},
    {SettingsTab::model, "Model"},
    {SettingsTab::tools, "Tools"},
    {SettingsTab::diagnostics, "Diagnostics"},
}};

}  // namespace

QString toString(SettingsTab tab)
{
    return enumText(kSettingsTabNames, tab);
}

std::optional<SettingsTab> settingsTabFromString(const QString& text)
{
    return enumFromText(kSettingsTabNames, text);
}

const QList<SettingsSearchHelper::SettingsEntry>& SettingsSearchHelper::entries()
{
    static const QList<SettingsEntry> table{
        {u"Assistant Name"_s, u"General"_s, u"Identity"_s},
        {u"Soul File"_s, u"General"_s, u"Identity"_s},
        {u"Memories"_s, u"General"_s, u"Identity"_s},
        {u"Special Instructions"_s, u"General"_s, u"Behavior"_s},
        {u"Automation Mode"_s, u"General"_s, u"Behavior"_s},
        {u"Workspace Organization"_s, u"General"_s, u"Workspace"_s},
        {u"Provider"_s, u"Model"_s, u"Provider"_s},
        {u"API Key"_s, u"Model"_s, u"Authentication"_s},
        {u"OAuth"_s, u"Model"_s, u"Authentication"_s},
        {u"Model Name"_s, u"Model"_s, u"Model Selection"_s},
        {u"Context Window"_s, u"Model"_s, u"Model Selection"_s},
        {u"Max Tokens Per Message"_s, u"Model"_s, u"Limits"_s},
        {u"Streaming"_s, u"Model"_s, u"Streaming"_s},
        {u"Custom Tools"_s, u"Tools"_s, u"Custom HTTP Tools"_s},
        {u"MCP Connections"_s, u"Tools"_s, u"MCP"_s},
        // The account section lives in the Tools tab: a match must lead there.
        {u"Email Provider"_s, u"Tools"_s, u"Email Account"_s},
        {u"CalDAV Server"_s, u"Tools"_s, u"Calendar"_s},
        {u"Platform Gateway"_s, u"Tools"_s, u"Chat Platforms"_s},
        {u"Local Network Access"_s, u"Tools"_s, u"Local Network Access"_s},
        {u"Tool Audit"_s, u"Tools"_s, u"Audit"_s},
        {u"Auto-test New Skills"_s, u"Tools"_s, u"Skills"_s},
        {u"Collect Training Data"_s, u"Tools"_s, u"Training Data"_s},
        {u"Budget"_s, u"Diagnostics"_s, u"Budget & Cost"_s},
        {u"Token Usage"_s, u"Diagnostics"_s, u"Usage"_s},
        {u"Evaluation Harness"_s, u"Diagnostics"_s, u"Evals"_s},
        {u"Tool Cache"_s, u"Diagnostics"_s, u"Cache"_s},
        {u"Backup"_s, u"Diagnostics"_s, u"Backup"_s},
        {u"Crash Logs"_s, u"Diagnostics"_s, u"Crash Logs"_s},
        {u"Compaction Mode"_s, u"Diagnostics"_s, u"Memory"_s},
        {u"Grounding Mode"_s, u"Diagnostics"_s, u"Grounding"_s},
    };
    return table;
}

QList<SettingsSearchHelper::SettingsEntry> SettingsSearchHelper::search(const QString& query)
{
    if (trimmedSpacesAndTabs(query).isEmpty())
        return {};
    const QString needle = query.toLower();
    QList<SettingsEntry> found;
    for (const SettingsEntry& entry : entries()) {
        if (entry.label.toLower().contains(needle) || entry.section.toLower().contains(needle)
            || entry.tab.toLower().contains(needle))
            found.append(entry);
    }
    return found;
}
