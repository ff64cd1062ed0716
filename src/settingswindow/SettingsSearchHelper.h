#pragma once

#include <QList>
#include <QString>

#include <optional>

// The settings window's tabs, in tab-bar order; each one's title is also its
// stored name.
enum class SettingsTab { general, model, tools, diagnostics };

QString toString(SettingsTab tab);  // "General", "Model", "Tools", "Diagnostics"
std::optional<SettingsTab> settingsTabFromString(const QString& text);

// The fixed table of what the settings search finds, and the search.
namespace SettingsSearchHelper {

struct SettingsEntry {
    QString label;    // what the user looks for
    QString tab;      // the title of the tab that choosing the entry opens
    QString section;  // shown with the match as it stands

    bool operator==(const SettingsEntry&) const = default;
};

// The rows, in result order.
const QList<SettingsEntry>& entries();

// The rows whose label, section or tab contains the query (any letter
// case), in table order. A query of spaces and tabs finds nothing; other
// surrounding blanks stay part of what is looked for.
QList<SettingsEntry> search(const QString& query);

}  // namespace SettingsSearchHelper
