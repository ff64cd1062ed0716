#pragma once

#include <QList>
#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>

#include <mutex>

// Collects every log line (from any thread) while it lives, so a test can
// check what a component logged and under which category.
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
        current() = this;
        m_previous = qInstallMessageHandler(&handle);
    }
    ~LogCapture()
    {
        std::lock_guard guard(lock());
        qInstallMessageHandler(m_previous);
        current() = nullptr;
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
        std::lock_guard guard(lock());
        if (current())
            current()->m_lines.append(Line{type, QString::fromUtf8(context.category), message});
    }

    QtMessageHandler m_previous = nullptr;
    QList<Line> m_lines;
};
