#pragma once

#include <QList>
#include <QString>

#include <optional>

class QQuickItem;

// The settings window's tabs, in tab-bar order; each one's title is also its
// stored name.
enum class SettingsTab { general, model, tools, diagnostics };

QString toString(SettingsTab tab);  // "General", "Model", "Tools", "Diagnostics"
std::optional<SettingsTab> settingsTabFromString(const QString& text);

// What the settings search finds: the words the tabs' pages show, read
// from the pages themselves, so that a setting added to a page is found
// without a list to keep beside it.
namespace SettingsSearchHelper {

struct SettingsEntry {
    QString label;    // a text the page shows, as it shows it
    QString tab;      // the title of the tab that choosing the entry opens
    QString section;  // the title of the section the text is in

    bool operator==(const SettingsEntry&) const = default;
};

// The texts of a built page, in page order, once per section: every label,
// control text, placeholder and picker choice under each shown section
// (SettingsSection), whichever state of its controls shows it, and every
// shown text outside a section. Texts the person typed are no labels and
// are left out, as are texts without a letter (symbols, numbers, a PIN).
QList<SettingsEntry> entriesOf(QQuickItem* page, const QString& tab);

// The entries whose label contains the query (any letter case), in the
// order given. A query of spaces and tabs finds nothing; other
// surrounding blanks stay part of what is looked for.
QList<SettingsEntry> search(const QList<SettingsEntry>& entries, const QString& query);

// The item of a page as shown that shows the entry: its text (with the
// button it labels), or its section when the text is hidden in the
// controls' present state; null when neither is shown.
QQuickItem* itemShowing(QQuickItem* page, const SettingsEntry& entry);

}  // namespace SettingsSearchHelper
