#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into an ordinary quit of the event loop,
// so that what quitting saves (the open conversation, the window's place)
// is saved when the session ends or someone runs `kill`. The handler only
// writes the signal's number to a pipe; the loop reads it. The first signal
// also starts the quit's deadline (QuitDeadline), a second one ends the app
// at once. One per process.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    // On the main thread, once per signal that arrived.
    void received(int signalNumber);

private:
    QSocketNotifier* m_notifier = nullptr;
};
