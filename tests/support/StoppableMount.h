#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <csignal>

// Whether fuse2fs can mount images here.
inline bool fuseMounts()
{
    return QFileInfo::exists(QStringLiteral("/dev/fuse")) && !QStandardPaths::findExecutable(QStringLiteral("fuse2fs")).isEmpty();
}

// Skips only where the app's shared folder could not mount either (no
// /dev/fuse or no fuse2fs); where it could, a disk that did not mount fails.
#define STOPPABLE_MOUNT_OR_SKIP(disk)                                                      \
    do {                                                                                   \
        if (!(disk).isMounted()) {                                                         \
            if (fuseMounts())                                                              \
                QFAIL("fuse2fs is here but could not mount a small disk");                 \
            QSKIP("needs /dev/fuse and fuse2fs");                                          \
        }                                                                                  \
    } while (false)

// An ext4 image of `mebibytes` made at `image`.
inline bool makeExt4Image(const QString& image, qint64 mebibytes)
{
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(mebibytes << 20))
        return false;
    file.close();
    return QProcess::execute(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-O"),
                                                           QStringLiteral("^has_journal"), image})
        == 0;
}

// Runs `action` on a thread of its own once released, or by itself after a
// minute: what a test stopped (a folder's server, a tool) goes on then, so
// a test that would hang on it ends, failing, instead. Released at the
// latest as it goes.
class Rescue {
public:
    explicit Rescue(std::function<void()> action)
        : m_thread([this, action = std::move(action)] {
              {
                  std::unique_lock lock(m_lock);
                  if (!m_wake.wait_for(lock, std::chrono::seconds(60), [this] { return m_released; }))
                      m_rescued = true;
              }
              action();
          })
    {
    }
    ~Rescue() { release(); }

    // The action runs now, and has run once this returns.
    void release()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard lock(m_lock);
            m_released = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    // The minute passed before the release.
    bool rescued() const { return m_rescued; }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_released = false;
    std::atomic<bool> m_rescued{false};
    std::thread m_thread;  // last: it uses the members above
};

// A small disk of the test's own: an ext4 image fuse2fs serves at path().
// Stopped, it answers no file call there, as a stalled disk does, until it
// goes on again: when told to, or by itself after a minute, so a test whose
// main thread waits on it ends (failing) instead of hanging.
class StoppableMount {
public:
    StoppableMount()
    {
        const QString image = m_scratch.filePath(QStringLiteral("disk.img"));
        m_path = m_scratch.filePath(QStringLiteral("disk"));
        if (!fuseMounts() || !makeExt4Image(image, 8) || !QDir().mkpath(m_path))
            return;
        // In the foreground: its process is the server.
        m_server.start(QStringLiteral("fuse2fs"), {QStringLiteral("-f"), image, m_path});
        m_mounted = m_server.waitForStarted()
            && QTest::qWaitFor(
                   [&] {
                       return QStorageInfo(m_path).rootPath() == m_path || m_server.state() != QProcess::Running;
                   },
                   60000)
            && QStorageInfo(m_path).rootPath() == m_path;
    }
    ~StoppableMount()
    {
        goOn();
        if (m_mounted)
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_path});
        if (m_server.state() != QProcess::NotRunning && !m_server.waitForFinished(30000)) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }

    // False where fuse2fs cannot mount (no /dev/fuse, no fuse2fs).
    bool isMounted() const { return m_mounted; }
    QString path() const { return m_path; }

    void stop()
    {
        const auto server = pid_t(m_server.processId());
        if (::kill(server, SIGSTOP) == 0)
            m_rescue.emplace([server] { ::kill(server, SIGCONT); });
    }
    void goOn()
    {
        if (!m_rescue)
            return;
        m_rescue->release();
        m_wentOnByItself = m_wentOnByItself || m_rescue->rescued();
        m_rescue.reset();
    }
    // A stop lasted the minute: what the test did waited on the disk.
    bool wentOnByItself() const { return m_wentOnByItself || (m_rescue && m_rescue->rescued()); }

private:
    QTemporaryDir m_scratch;
    QString m_path;
    QProcess m_server;
    bool m_mounted = false;
    bool m_wentOnByItself = false;
    std::optional<Rescue> m_rescue;
};
