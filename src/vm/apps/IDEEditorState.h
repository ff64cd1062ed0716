#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// One file open in the code editor.
struct IDETab {
    QUuid id;
    QString path;  // the guest path, as the tab was opened
    QString content;
    std::optional<QString> language;
    bool isDirty = false;
    int cursorLine = 1;
    int cursorCol = 1;
    int scrollTopLine = 1;
    QStringList undoStack;
    QStringList redoStack;

    bool operator==(const IDETab&) const = default;
};

// The code editor's open tabs and which one is active. The person's editor
// and the agent's IDE tools share it. Main thread.
class IDEEditorState : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const QList<IDETab>& tabs() const { return m_tabs; }
    // -1 (or any index outside the list): no tab is active.
    int activeTabIndex() const { return m_activeTabIndex; }
    std::optional<IDETab> activeTab() const;

    // Activates the tab of `path` when one is open (its content unchanged);
    // otherwise appends and activates a new one. `language` absent: the
    // language of the file's extension, when the editor knows it.
    IDETab openFile(const QString& path, const QString& content, const std::optional<QString>& language = std::nullopt);

    // The editor's language for a lower-case file extension; none when it
    // has no entry.
    static std::optional<QString> languageForExtension(const QString& extension);

signals:
    void tabsChanged();

private:
    QList<IDETab> m_tabs;
    int m_activeTabIndex = -1;
};
