#pragma once

#include "settings/KeychainHelper.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QtGlobal>

#include <mutex>

// A keyring service of its own for each test, so tests never see each
// other's items in the shared test keyring.
inline QString uniqueTestService()
{
    return QStringLiteral("com.tovimble.app.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Every log line written while it lives, from any thread; the lines are
// still passed on to the previous handler.
class LogCapture {
public:
    LogCapture()
    {
        std::lock_guard lock(mutex());
        current() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        std::lock_guard lock(mutex());
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        std::lock_guard lock(mutex());
        return m_lines;
    }
    QString text() const { return lines().join(QLatin1Char('\n')); }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        QtMessageHandler previous = nullptr;
        {
            std::lock_guard lock(mutex());
            if (LogCapture* capture = current()) {
                capture->m_lines.append(QString::fromLatin1(context.category ? context.category : "") + QLatin1String(": ")
                                        + message);
                previous = capture->m_previous;
            }
        }
        if (previous)
            previous(type, context, message);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }

    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

// A real keyring that refuses every write, as a locked collection does.
class RefusingKeychain : public KeychainHelper {
public:
    using KeychainHelper::KeychainHelper;
    void store(const QString&, const QByteArray&) const override
    {
        throw KeychainError(KeychainError::Code::unavailable,
                            QStringLiteral("The keyring is unavailable or locked (Cannot create an item in a locked collection)"));
    }
};

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// What a locked collection of the real keyring does (measured with
// gnome-keyring): reads answer "no such item", writes are refused.
class LockedKeychain : public RefusingKeychain {
public:
    using RefusingKeychain::RefusingKeychain;
    std::optional<QByteArray> fetch(const QString&) const override { return std::nullopt; }
};
