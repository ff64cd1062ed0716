/*
 * Times long-running tasks and sends desktop notifications over D-Bus for those that pass their
 * threshold. Beginning a task arms a single-shot timer kept in a map entry under the task's key.
 * When the timer fires it marks the entry and sends a first notice; ending the task takes the
 * entry out and sends a closing notice only if that mark is set. Sending does not wait: the reply
 * is read later, on the event loop. A missing bus or service clears a shared flag that is not set
 * again, after which tasks are still tracked but nothing is sent.
 */
#include "automation/DesktopNotificationManager.h"

#include "core/Logging.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// A threshold that is not a finite, non-negative number of seconds counts
// as none: the notice comes at once.
int thresholdMilliseconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return 0;
    // Held to one day, so the product is at most 86,400,000 and fits an int; 2.5 seconds give
    // 2500.
    return int(std::min(seconds, 86'400.0) * 1000.0);
}

qint64 wholeSecondsSince(const QDateTime& start)
{
    return start.secsTo(QDateTime::currentDateTimeUtc());
}

} // namespace

DesktopNotificationManager::DesktopNotificationManager(QDBusConnection bus, QObject* parent)
    : QObject(parent), m_bus(std::move(bus))
{
}

DesktopNotificationManager::~DesktopNotificationManager() = default;

void DesktopNotificationManager::beginTask(const QString& key, const QString& title, double thresholdSeconds)
{
    // A task begun again under its key starts its clock and watchdog anew.
    auto task = std::make_shared<PendingTask>();
    task->title = title;
    task->startedAt = QDateTime::currentDateTimeUtc();
    task->watchdog = std::make_unique<QTimer>();
    task->watchdog->setSingleShot(true);
    // The slot holds the key, not the task: the task owns this timer, and a shared pointer kept in
    // the timer's own connection would keep both alive for good.
    connect(task->watchdog.get(), &QTimer::timeout, this, [this, key] { postThresholdAlert(key); });
    task->watchdog->start(thresholdMilliseconds(thresholdSeconds));
    // Replaces an entry already under this key. Dropping the old task destroys its timer, so the
    // earlier watchdog can no longer fire.
    m_pending.insert(key, std::move(task));
}

void DesktopNotificationManager::endTask(const QString& key, const std::optional<QString>& summary)
{
    // Taking the entry out makes a second end of the same key, or an unknown key, find null and do
    // nothing.
    const std::shared_ptr<PendingTask> task = m_pending.take(key);
    if (!task)
        return;
    task->watchdog->stop();
    if (!task->firedThresholdAlert)
        return;
    const qint64 elapsed = wholeSecondsSince(task->startedAt);
    // A summary "Done" after 75 seconds gives "Done (75s total)". The number is filled in before
    // the texts are joined, so a "%1" inside the summary stays as it is.
    const QString body = summary && !summary->isEmpty()
        ? *summary + u" (%1s total)"_s.arg(elapsed)
        : u"Finished after %1s."_s.arg(elapsed);
    post(task->title, body);
}

void DesktopNotificationManager::postThresholdAlert(const QString& key)
{
    // The copied pointer keeps the task, and the timer whose timeout is being handled, alive until
    // this method returns.
    const std::shared_ptr<PendingTask> task = m_pending.value(key);
    if (!task)
        return;
    task->firedThresholdAlert = true;
    post(task->title, u"Still working… (%1s)"_s.arg(wholeSecondsSince(task->startedAt)));
}

void DesktopNotificationManager::markUnavailable(const QString& reason)
{
    // Several calls may be under way when the service proves missing; only the first answer is
    // logged.
    if (!m_canDeliver)
        return;
    m_canDeliver = false;
    qCInfo(lcAssistant).noquote() << u"Notifications are not shown: %1"_s.arg(reason);
}

void DesktopNotificationManager::post(const QString& title, const QString& body)
{
    if (!m_canDeliver)
        return;
    if (!m_bus.isConnected()) {
        markUnavailable(u"no session bus"_s);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.Notifications"_s,
                                                       u"/org/freedesktop/Notifications"_s,
                                                       u"org.freedesktop.Notifications"_s, u"Notify"_s);
    // app name, replaces id, icon, summary, body, actions, hints, timeout
    call << u"Tovimble"_s << 0u << QString() << title << body << QStringList()
         << QVariantMap{{u"sound-name"_s, u"message-new-instant"_s}} << -1;
    // The watcher is a child of the manager, so it goes when the manager does, and the handler
    // below cannot run on a destroyed object.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        // Deleted later, because the watcher is still emitting the signal handled here.
        done->deleteLater();
        const QDBusPendingReply<uint> reply = *done;
        if (!reply.isError())
            return;
        // No service on this desktop: as if the person had declined notices.
        if (reply.error().type() == QDBusError::ServiceUnknown) {
            markUnavailable(u"no notification service on the session bus"_s);
            return;
        }
        // Other errors leave delivery switched on, so the next notice is tried as usual.
        qCCritical(lcAssistant).noquote() << "Notification delivery failed:" << reply.error().message();
    });
}
