#pragma once

#include <QList>
#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>

#include <mutex>

// Collects every log line (from any thread) while it lives, so a test can
// check what a component logged and under which category. Each line goes on
// to the handler before it as well (QtTest's), so QTest::ignoreMessage still
// takes the lines it expects and every other one is shown as without it.
class LogCapture {
public:
    struct Line {
        QtMsgType type;
        QString category;
        QString message;
    };

    LogCapture()
    {
        std::lock_guard guard(lock());
        m_outer = current();
        current() = this;
        m_previous = qInstallMessageHandler(&handle);
        // One inside another passes lines on where the outer one does.
        m_passOn = m_previous == &handle && m_outer ? m_outer->m_passOn : m_previous;
    }
    ~LogCapture()
    {
        std::lock_guard guard(lock());
        qInstallMessageHandler(m_previous);
        current() = m_outer;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QList<Line> lines() const
    {
        std::lock_guard guard(lock());
        return m_lines;
    }

    // Lines of the category (full name) whose message begins with `prefix`.
    int count(const QString& category, const QString& prefix) const
    {
        int found = 0;
        for (const Line& line : lines()) {
            if (line.category == category && line.message.startsWith(prefix))
                ++found;
        }
        return found;
    }

    void clear()
    {
        std::lock_guard guard(lock());
        m_lines.clear();
    }

private:
    static std::mutex& lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        QtMessageHandler passOn = nullptr;
        {
            std::lock_guard guard(lock());
            if (LogCapture* capture = current()) {
                capture->m_lines.append(Line{type, QString::fromUtf8(context.category), message});
                passOn = capture->m_passOn;
            }
        }
        // Outside the lock: that handler may log in turn.
        if (passOn && passOn != &handle)
            passOn(type, context, message);
    }

    QtMessageHandler m_previous = nullptr;
    QtMessageHandler m_passOn = nullptr;
    LogCapture* m_outer = nullptr;
    QList<Line> m_lines;
};
