/*
 * Carries a path named in the chat through confinement, fetching and showing. Calls without a
 * waiting caller enter through open, which detaches openFile and drops its result, so they learn
 * the outcome from the signals. A refusal or failure goes through fail, which logs, stores and
 * announces the message. The list of copies links openFile to the destructor.
 */
#include "chat/WorkspaceFileOpener.h"

#include "chat/ToolCallCards.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"

#include <QDesktopServices>
#include <QFile>
#include <QPointer>

using namespace Qt::StringLiterals;

WorkspaceFileOpener::WorkspaceFileOpener(Fetch fetch, Show show, QObject* parent)
    : QObject(parent), m_fetch(std::move(fetch)), m_show(std::move(show))
{
    if (!m_show)
        m_show = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

WorkspaceFileOpener::~WorkspaceFileOpener()
{
    for (const QString& copy : std::as_const(m_copies))
        QFile::remove(copy);
}

void WorkspaceFileOpener::open(const QString& path)
{
    runDetached(openFile(path), lcVm, u"WorkspaceFileOpener: opening a workspace file"_s);
}

void WorkspaceFileOpener::fail(const QString& message)
{
    qCWarning(lcVm, "WorkspaceFileOpener: %s", qUtf8Printable(message));
    m_lastError = message;
    emit lastErrorChanged();
}

QCoro::Task<QString> WorkspaceFileOpener::openFile(QString path)
{
    const QString confined = ToolCallCardRules::confinedWorkspacePath(path);
    if (confined.isEmpty()) {
        fail(u"Not a file in the workspace: %1"_s.arg(path));
        co_return QString();
    }
    if (!m_fetch) {
        fail(u"The workspace is not available."_s);
        co_return QString();
    }
    QPointer<WorkspaceFileOpener> self(this);
    QString copy;
    try {
        QCoro::Task<QString> fetching = m_fetch(confined);
        copy = co_await fetching;
    } catch (const std::exception& error) {
        if (self)
            self->fail(u"Could not fetch %1: %2"_s.arg(confined, QString::fromUtf8(error.what())));
        co_return QString();
    }
    // The opener can be destroyed while the fetch is suspended. Its destructor then never knew of
    // this copy, so it is removed here, and from the await to this check no member may be touched.
    if (!self) {
        QFile::remove(copy);
        co_return QString();
    }
    // Recorded before showing, so a copy that no viewer accepts is still removed by the
    // destructor.
    m_copies.append(copy);
    if (!m_show(QUrl::fromLocalFile(copy))) {
        fail(u"No viewer could open %1."_s.arg(confined));
        co_return QString();
    }
    if (!m_lastError.isEmpty()) {
        m_lastError.clear();
        emit lastErrorChanged();
    }
    emit opened(confined, copy);
    co_return copy;
}
