#include "core/DisplayThrottle.h"

#include <QCoreApplication>

#include <atomic>

namespace {

// Frames may stop (nothing moves on screen any more): a due change waits
// for one no longer than two refreshes of a 60 Hz screen.
constexpr int kLongestFrameWaitMs = 34;

std::atomic<quint64> framesShown{0};

} // namespace

DisplayFrameNotice& DisplayFrameNotice::instance()
{
    // Lives on the GUI thread, whichever thread asks first.
    static DisplayFrameNotice* notice = [] {
        auto* made = new DisplayFrameNotice;
        if (QCoreApplication::instance())
            made->moveToThread(QCoreApplication::instance()->thread());
        return made;
    }();
    return *notice;
}

DisplayThrottle::DisplayThrottle(int intervalMs, std::function<void()> show, QObject* parent)
    : QObject(parent), m_show(std::move(show))
{
    m_interval.setSingleShot(true);
    m_interval.setInterval(intervalMs);
    connect(&m_interval, &QTimer::timeout, this, &DisplayThrottle::intervalEnded);
    m_frameWait.setSingleShot(true);
    m_frameWait.setInterval(kLongestFrameWaitMs);
    connect(&m_frameWait, &QTimer::timeout, this, &DisplayThrottle::showNow);
    // Queued even on the GUI thread: the change is shown after the frame
    // has ended, not inside the render loop's own call.
    connect(&DisplayFrameNotice::instance(), &DisplayFrameNotice::frameShown, this, [this] {
        if (m_awaitingFrame)
            showNow();
    }, Qt::QueuedConnection);
}

void DisplayThrottle::schedule()
{
    if (isPending())
        return;
    m_framesAtSchedule = framesShown.load(std::memory_order_relaxed);
    m_interval.start();
}

void DisplayThrottle::cancel()
{
    m_interval.stop();
    m_frameWait.stop();
    m_awaitingFrame = false;
}

void DisplayThrottle::noteFrameShown()
{
    framesShown.fetch_add(1, std::memory_order_relaxed);
    emit DisplayFrameNotice::instance().frameShown();
}

void DisplayThrottle::intervalEnded()
{
    // No frame while the change waited: nothing moves on screen, and the
    // change's own frame comes after it.
    if (framesShown.load(std::memory_order_relaxed) == m_framesAtSchedule) {
        showNow();
        return;
    }
    m_awaitingFrame = true;
    m_frameWait.start();
}

void DisplayThrottle::showNow()
{
    cancel();
    m_show();
}
