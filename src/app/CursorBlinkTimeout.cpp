/*
 * Listens to input through an event filter on the whole application and keeps a single-shot idle
 * timer. When the timer fires, the saved flash time gives way to 0; the next input puts it back
 * and starts the wait again.
 */
#include "app/CursorBlinkTimeout.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

CursorBlinkTimeout::CursorBlinkTimeout(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), m_flashTime(QGuiApplication::styleHints()->cursorFlashTime())
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(timeout);
    connect(&m_idle, &QTimer::timeout, this, &CursorBlinkTimeout::stopBlinking);
    qApp->installEventFilter(this);
    m_idle.start();
}

CursorBlinkTimeout::~CursorBlinkTimeout()
{
    if (m_stopped)
        QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
}

// An event is ignored within 50 ms of the last restart: with a 10000 ms interval, while 9950 ms or
// more remain. It is never consumed here.
bool CursorBlinkTimeout::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
        // One input reaches several receivers: the timer is restarted once.
        if (m_stopped || m_idle.remainingTime() < m_idle.interval() - 50)
            resumeBlinking();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void CursorBlinkTimeout::stopBlinking()
{
    QStyleHints* hints = QGuiApplication::styleHints();
    // With blinking already off there is nothing to save.
    if (m_stopped || hints->cursorFlashTime() == 0)
        return;
    // Read again here, so a value changed since construction is the one restored.
    m_flashTime = hints->cursorFlashTime();
    m_stopped = true;
    hints->setCursorFlashTime(0);
}

void CursorBlinkTimeout::resumeBlinking()
{
    if (m_stopped) {
        m_stopped = false;
        QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
    }
    m_idle.start();
}
