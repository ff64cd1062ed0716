#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The notes app's open document: its guest path, its text as edited and
// whether it has unsaved changes. A document opened over unsaved changes
// waits as the pending one until the person keeps or discards the edits.
// Main thread.
class VMNotesApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app")
    Q_PROPERTY(QString openDocPath READ openDocPathText NOTIFY documentChanged)
    Q_PROPERTY(QString openDocContent READ openDocContent WRITE edit NOTIFY documentChanged)
    Q_PROPERTY(bool isDirty READ isDirty NOTIFY documentChanged)
    Q_PROPERTY(QString pendingDocPath READ pendingDocPathText NOTIFY pendingChanged)

public:
    using QObject::QObject;

    const std::optional<QString>& openDocPath() const { return m_openDocPath; }
    QString openDocPathText() const { return m_openDocPath.value_or(QString()); }
    QString openDocContent() const { return m_openDocContent; }
    bool isDirty() const { return m_isDirty; }

    // Shows the document, clean. Refused (false) while another document has
    // unsaved changes: it then waits as the pending document.
    bool openDocument(const QString& path, const QString& content);
    // The person's typing.
    void edit(const QString& content);
    void markSaved();

    const std::optional<QString>& pendingDocPath() const { return m_pendingDocPath; }
    QString pendingDocPathText() const { return m_pendingDocPath.value_or(QString()); }
    // Discards the unsaved changes and shows the pending document.
    Q_INVOKABLE void openPendingDocument();
    // Keeps the edited document; the pending one is dropped.
    Q_INVOKABLE void dropPendingDocument();

signals:
    void documentChanged();
    void pendingChanged();

private:
    void show(const QString& path, const QString& content);

    std::optional<QString> m_openDocPath;
    QString m_openDocContent;
    bool m_isDirty = false;
    std::optional<QString> m_pendingDocPath;
    QString m_pendingDocContent;
};
