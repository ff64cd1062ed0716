#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>

// Opens a workspace file named in the chat ("Open in Preview"): the path is
// resolved and must lie inside the workspace folder, a private copy is
// fetched from the guest and handed to the desktop's viewer. The copies are
// removed when the opener goes. Main thread only.
class WorkspaceFileOpener : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the coordinator")
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)

public:
    // Copies a guest file to a private host file and gives its path.
    using Fetch = std::function<QCoro::Task<QString>(QString guestPath)>;
    // Shows a host file; false when nothing could show it.
    using Show = std::function<bool(const QUrl&)>;

    explicit WorkspaceFileOpener(Fetch fetch, Show show = {}, QObject* parent = nullptr);
    ~WorkspaceFileOpener() override;

    Q_INVOKABLE void open(const QString& path);
    // The host copy shown; empty when it was refused or failed (lastError
    // says why).
    QCoro::Task<QString> openFile(QString path);

    QString lastError() const { return m_lastError; }

signals:
    void lastErrorChanged();
    void opened(const QString& guestPath, const QString& hostPath);

private:
    void fail(const QString& message);

    Fetch m_fetch;
    Show m_show;
    QStringList m_copies;
    QString m_lastError;
};
