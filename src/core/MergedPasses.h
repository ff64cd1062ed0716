#pragma once

#include <QList>
#include <QObject>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>

// Runs a pass of work one at a time. A request made while a pass runs
// waits for the next pass, which covers every request made meanwhile, so a
// burst of requests costs at most two passes. Main thread.
class MergedPasses final : public QObject {
    Q_OBJECT

public:
    using Pass = std::function<QCoro::Task<void>()>;

    explicit MergedPasses(Pass pass, QObject* parent = nullptr);

    // Ends once a pass that began after the call has finished. A pass that
    // throws is over all the same (later passes still run); the request
    // that ran it rethrows the error.
    QCoro::Task<void> request();
    bool isRunning() const { return m_running; }

signals:
    // After every pass.
    void passFinished();

private:
    using Waiters = QList<std::coroutine_handle<>>;
    struct NextPass;

    Pass m_pass;
    bool m_running = false;
    // The requests made during the running pass. Shared with the running
    // request, which resumes them even when this object went meanwhile.
    std::shared_ptr<Waiters> m_waiting = std::make_shared<Waiters>();
};
