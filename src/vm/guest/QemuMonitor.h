#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <deque>
#include <optional>

class QLocalSocket;

// QEMU's machine protocol (QMP) on a connected socket: one command at a
// time, each answered in turn; events are kept until asked for. Main thread
// only.
class QemuMonitor : public QObject {
    Q_OBJECT
public:
    // Takes over `fd`, QEMU's end of which is a "-mon mode=control" chardev.
    explicit QemuMonitor(int fd, QObject* parent = nullptr);
    ~QemuMonitor() override;

    // The command's "return" object; nothing on an error answer, a closed
    // socket or the time limit (`error` then says which). `fd`, when not
    // -1, goes along with the command (for "getfd").
    QCoro::Task<std::optional<QJsonObject>> execute(QString command, QJsonObject arguments,
                                                    std::chrono::milliseconds limit, QString* error = nullptr, int fd = -1);
    // The data of the next event named `name` (one that came earlier
    // included); nothing when the socket closed or the limit passed.
    QCoro::Task<std::optional<QJsonObject>> nextEvent(QString name, std::chrono::milliseconds limit);

signals:
    void messageArrived();

private:
    void readMessages();
    bool send(const QJsonObject& request, int fd = -1);
    QCoro::Task<std::optional<QJsonObject>> nextAnswer(std::chrono::steady_clock::time_point deadline);

    QPointer<QLocalSocket> m_socket;
    QByteArray m_buffer;
    bool m_negotiated = false;
    std::deque<QJsonObject> m_answers;
    std::deque<QJsonObject> m_events;
};
