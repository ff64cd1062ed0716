#include "settingswindow/SettingsSearchHelper.h"

#include "core/EnumNames.h"
#include "core/Text.h"

#include <QQuickItem>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

constexpr std::array<EnumName<SettingsTab>, 4> kSettingsTabNames{{
    {SettingsTab::general, "General"},
    {SettingsTab::model, "Model"},
    {SettingsTab::tools, "Tools"},
    {SettingsTab::diagnostics, "Diagnostics"},
}};

// Text.StyledText, the one format of Text.textFormat that Qt::TextFormat lacks.
constexpr int kStyledText = 4;

// What the item shows as a label: a text item's text as it reads on the
// screen, or a picker's choice. Editable texts (what the person typed, a
// key) are none; nor is a text without a letter.
QString labelOf(const QQuickItem* item)
{
    QString text;
    if (item->inherits("QQuickText")) {
        text = item->property("text").toString();
        const int format = item->property("textFormat").toInt();
        if (format == Qt::MarkdownText) {
            QTextDocument document;
            document.setMarkdown(text);
            text = document.toPlainText();
        } else if (format == Qt::RichText
                   || ((format == Qt::AutoText || format == kStyledText) && Qt::mightBeRichText(text))) {
            text = QTextDocumentFragment::fromHtml(text).toPlainText();
        }
    } else if (item->inherits("QQuickComboBox")) {
        text = item->property("displayText").toString();
    }
    text = text.simplified();
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c.isLetter(); }))
        return QString();
    return text;
}

// Calls `visit(item, label, section)` for each labelled item of the page in
// page order until it returns true. Inside a shown section every text
// counts, shown or not in the controls' present state (the words of a
// stopped server still lead to its switch); a hidden section counts for
// nothing, and outside sections only what is shown counts.
template <typename Visit>
bool visitLabels(QQuickItem* item, const QString& section, bool inSection, Visit& visit)
{
    QString here = section;
    bool inside = inSection;
    if (item->property("settingsSection").toBool()) {
        if (!item->isVisible())
            return false;
        here = item->property("title").toString();
        inside = true;
    } else if (!inside && !item->isVisible()) {
        return false;
    }
    if (const QString label = labelOf(item); !label.isEmpty() && visit(item, label, here))
        return true;
    const QList<QQuickItem*> children = item->childItems();
    return std::any_of(children.cbegin(), children.cend(),
                       [&](QQuickItem* child) { return visitLabels(child, here, inside, visit); });
}

}  // namespace

QString toString(SettingsTab tab)
{
    return enumText(kSettingsTabNames, tab);
}

std::optional<SettingsTab> settingsTabFromString(const QString& text)
{
    return enumFromText(kSettingsTabNames, text);
}

QList<SettingsSearchHelper::SettingsEntry> SettingsSearchHelper::entriesOf(QQuickItem* page, const QString& tab)
{
    QList<SettingsEntry> entries;
    if (!page)
        return entries;
    auto add = [&](QQuickItem*, const QString& label, const QString& section) {
        SettingsEntry entry{label, tab, section};
        if (!entries.contains(entry))
            entries.append(std::move(entry));
        return false;
    };
    visitLabels(page, QString(), false, add);
    return entries;
}

QList<SettingsSearchHelper::SettingsEntry> SettingsSearchHelper::search(const QList<SettingsEntry>& entries,
                                                                        const QString& query)
{
    if (trimmedSpacesAndTabs(query).isEmpty())
        return {};
    QList<SettingsEntry> found;
    for (const SettingsEntry& entry : entries) {
        if (entry.label.contains(query, Qt::CaseInsensitive))
            found.append(entry);
    }
    return found;
}

QQuickItem* SettingsSearchHelper::itemShowing(QQuickItem* page, const SettingsEntry& entry)
{
    if (!page)
        return nullptr;
    QQuickItem* showing = nullptr;
    QQuickItem* section = nullptr;
    auto find = [&](QQuickItem* item, const QString& label, const QString& itsSection) {
        if (itsSection != entry.section)
            return false;
        if (!section) {
            section = item;
            while (section && !section->property("settingsSection").toBool())
                section = section->parentItem();
        }
        if (label != entry.label || !item->isVisible())
            return false;
        showing = item;
        return true;
    };
    visitLabels(page, QString(), false, find);
    // A text of a button (a row with a title and a subtitle, a choice with
    // its description) shows with the whole button.
    for (QQuickItem* above = showing ? showing->parentItem() : nullptr; above && above != section;
         above = above->parentItem()) {
        if (above->inherits("QQuickAbstractButton")) {
            showing = above;
            break;
        }
    }
    // A text hidden in the controls' present state: its section.
    QQuickItem* target = showing ? showing : section;
    return target && target->isVisible() ? target : nullptr;
}
