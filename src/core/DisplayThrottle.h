#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

// Tells the throttles of each frame the app's window put on screen.
class DisplayFrameNotice : public QObject {
    Q_OBJECT

public:
    static DisplayFrameNotice& instance();

signals:
    void frameShown();
};

// Shows a stream's changes at most once per interval. While the app's
// window puts frames on screen, a change that is due waits for the next
// one and is shown right after it: its own work (the views' updates) then
// falls where the frame after has the most time left, never where a frame
// is due, and a window draws it in that next frame. When no frame came
// while it waited, it is shown when due. GUI thread only, but noteFrameShown.
class DisplayThrottle : public QObject {
    Q_OBJECT

public:
    DisplayThrottle(int intervalMs, std::function<void()> show, QObject* parent = nullptr);

    // A change waits to be shown; nothing more when one already waits.
    void schedule();
    // The change was shown another way: nothing waits any longer.
    void cancel();
    bool isPending() const { return m_interval.isActive() || m_awaitingFrame; }
    // The interval is over and the change waits for the window's next frame.
    bool isAwaitingFrame() const { return m_awaitingFrame; }

    // The app's window put a frame on screen; from any thread.
    static void noteFrameShown();

private:
    void intervalEnded();
    void showNow();

    std::function<void()> m_show;
    QTimer m_interval;
    QTimer m_frameWait;
    quint64 m_framesAtSchedule = 0;
    bool m_awaitingFrame = false;
};
