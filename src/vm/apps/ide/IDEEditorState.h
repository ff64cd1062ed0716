#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <utility>

// One file open in the code editor.
struct IDETab {
    QUuid id;
    QString path;  // the guest path, as the tab was opened
    QString content;
    std::optional<QString> language;
    bool isDirty = false;
    // The file was changed from outside (a History revert) while the tab
    // held unsaved text: saving it would undo that change.
    bool changedOnDisk = false;
    int cursorLine = 1;
    int cursorCol = 1;
    int scrollTopLine = 1;
    QStringList undoStack;  // oldest first, at most kUndoLimit
    QStringList redoStack;

    // Tabs are the same tab when their ids are.
    bool operator==(const IDETab& other) const { return id == other.id; }

    // Pieces between "\n": an empty text has one line, a final "\n" adds an
    // empty last one.
    int lineCount() const;
    QString fileName() const;
};

enum class IDESymbolKind {
    function,
    method,
    classType,
    structType,
    enumType,
    protocolType,
    variable,
    constant,
    typeAlias,
    extensionType
};
QString toString(IDESymbolKind kind);  // "function", "class", "typealias", …
// The short word symbol lists show: "fn", "var", "let", else the name.
QString ideSymbolKindLabel(IDESymbolKind kind);
std::optional<IDESymbolKind> ideSymbolKindFromString(QStringView text);

struct IDESymbol {
    QUuid id;
    QString name;
    IDESymbolKind kind = IDESymbolKind::function;
    int line = 1;
    std::optional<QString> parent;

    bool operator==(const IDESymbol&) const = default;
};

// The code editor's open tabs, which one is active, each tab's text,
// cursor and undo history, and the text operations the person's editor and
// the agent's IDE tools perform on them. No file input or output: the
// tools read and write through the bridge. Main thread.
class IDEEditorState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the code editor app")
    // [{id, path, fileName, language, isDirty, changedOnDisk, cursorLine,
    // cursorCol}] in tab order.
    Q_PROPERTY(QVariantList tabList READ tabList NOTIFY changed)
    Q_PROPERTY(int activeTabIndex READ activeTabIndex WRITE focusTabAt NOTIFY changed)
    // The active tab's text, path and language; empty when none is active.
    Q_PROPERTY(QString activeContent READ activeContent NOTIFY changed)
    Q_PROPERTY(QString activePath READ activePath NOTIFY changed)
    Q_PROPERTY(QString activeLanguage READ activeLanguage NOTIFY changed)
    Q_PROPERTY(bool activeIsDirty READ activeIsDirty NOTIFY changed)
    Q_PROPERTY(bool activeChangedOnDisk READ activeChangedOnDisk NOTIFY changed)
    Q_PROPERTY(int activeCursorLine READ activeCursorLine NOTIFY changed)
    Q_PROPERTY(int activeCursorCol READ activeCursorCol NOTIFY changed)
    Q_PROPERTY(int activeLineCount READ activeLineCount NOTIFY changed)

public:
    static constexpr int kUndoLimit = 20;
    // Context lines around a change in the editor's diffs.
    static constexpr int kDiffContext = 2;

    using QObject::QObject;

    const QList<IDETab>& tabs() const { return m_tabs; }
    // -1 (or any index outside the list): no tab is active.
    int activeTabIndex() const { return m_activeTabIndex; }
    std::optional<IDETab> activeTab() const;
    const IDETab* tab(const QString& path) const;

    // Activates the tab of `path` when one is open (its content unchanged,
    // `language` ignored); otherwise appends and activates a new one.
    // `language` absent: the language of the file's extension.
    IDETab openFile(const QString& path, const QString& content, const std::optional<QString>& language = std::nullopt);

    struct CloseOutcome {
        bool closed = false;
        bool wasDirty = false;
    };
    // `path` absent: the active tab. A dirty tab closes only with `force`.
    CloseOutcome closeTab(const std::optional<QString>& path, bool force);
    bool focusTab(const QString& path);
    Q_INVOKABLE bool focusTabAt(int index);

    // The tab of `path` (or the active one when none has it), its lines
    // from `startLine` to `endLine` numbered and marked at the cursor; a
    // range that runs backwards shows nothing.
    std::optional<std::pair<QString, IDETab>> viewText(const std::optional<QString>& path,
                                                       std::optional<qint64> startLine,
                                                       std::optional<qint64> endLine) const;

    struct EditOutcome {
        bool ok = false;
        QString error;
    };
    // Replaces the one occurrence of `oldText` in the active tab.
    EditOutcome applyEdit(const QString& oldText, const QString& newText);

    struct MultiEditOutcome {
        int applied = 0;
        QStringList errors;
    };
    // All or nothing: every edit is checked in order against the text as
    // the edits before it leave it; when any does not match exactly once,
    // nothing changes and the errors name each edit that failed.
    MultiEditOutcome applyMultiEdit(const QList<std::pair<QString, QString>>& edits);
    bool replaceContent(const QString& newContent);

    struct LineOutcome {
        bool ok = false;
        int count = 0;
        QString error;  // set for a range that runs backwards
    };
    LineOutcome insertLines(qint64 atLine, const QString& text);
    // Lines `fromLine` to `toLine` inclusive, cut to the text. A backward
    // range is refused before anything changes.
    LineOutcome deleteLines(qint64 fromLine, qint64 toLine);
    bool undo();
    // Moves the cursor (line kept within the text) and returns the numbered
    // lines around it.
    std::optional<QString> goToLine(qint64 line, std::optional<qint64> column);

    // Clears the dirty flag of the tab of `path`. With `savedContent`, only
    // when the tab still holds that text: typing during a write keeps the
    // tab dirty.
    void markSaved(const QString& path, const std::optional<QString>& savedContent = std::nullopt);
    // Marks the tab of `path` as differing from the file (a simulated write).
    void markUnsaved(const QString& path);
    // The file of a tab without unsaved changes was rewritten from outside
    // the tab: the tab shows `content`, saved, with an undo step back to
    // the old text. False when no tab has `path` or it has unsaved changes.
    bool reloadSavedTab(const QString& path, const QString& content);
    // The tab of `path` holds unsaved text and its file changed meanwhile.
    void markChangedOnDisk(const QString& path);
    QList<IDETab> dirtyTabs() const;
    QList<IDESymbol> symbols(const std::optional<QString>& path) const;
    // The tab's text against `base`: "File not open in editor.", "No
    // changes." or a unified diff. `base` absent: the file does not exist.
    QString diff(const QString& path, const std::optional<QString>& base) const;

    // The editor view's typing: one undo step per change.
    Q_INVOKABLE void updateActiveContent(const QString& text);
    // The editor view's insertion point, counted from 1.
    Q_INVOKABLE void setActiveCursor(int line, int column);
    Q_INVOKABLE void moveTab(int from, int to);
    // The index of the tab with this id text; -1 for none.
    Q_INVOKABLE int indexOfTab(const QString& idText) const;

    static QList<IDESymbol> extractSymbols(const QString& content);
    // The editor's language for a file's lower-cased extension.
    static std::optional<QString> languageForExtension(const QString& extension);
    // The editor's language for a path: names that carry no extension of
    // their own (".env", ".env.local", "Dockerfile", "Makefile") first,
    // then the extension.
    static std::optional<QString> languageForPath(const QString& path);
    // Lines `first` to `last` (1-based, inclusive) in the numbered form,
    // " > " marking `cursorLine`.
    static QString numberedLines(const QStringList& lines, int first, int last, int cursorLine);

    // QML.
    QVariantList tabList() const;
    QString activeContent() const;
    QString activePath() const;
    QString activeLanguage() const;
    bool activeIsDirty() const;
    bool activeChangedOnDisk() const;
    int activeCursorLine() const;
    int activeCursorCol() const;
    int activeLineCount() const;

signals:
    // Any change of the tabs, their texts, cursors or the active tab.
    void changed();

private:
    IDETab* activeTabPointer();
    static void snapshot(IDETab& tab);

    QList<IDETab> m_tabs;
    int m_activeTabIndex = -1;
};
