#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

// One running copy of a small Qt app of the tests on the desktop, with the
// lines it has printed ("READY", …).
struct XvfbTestApp {
    QProcess process;
    QStringList lines;

    void collect()
    {
        while (process.canReadLine())
            lines.append(QString::fromUtf8(process.readLine()).chopped(1));
    }
    bool saw(const QString& line)
    {
        collect();
        return lines.contains(line);
    }
    // The last line that begins with `prefix`, without it; empty when none.
    QString last(const QString& prefix)
    {
        collect();
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (it->startsWith(prefix))
                return it->mid(prefix.size());
        }
        return {};
    }
};

// A private X11 desktop for a test class: Xvfb on a display of its own, a
// private D-Bus session, and a throwaway XDG_DATA_HOME (for desktop files),
// set in this process's environment until the desktop stops, when every
// variable gets its old value back. The apps it starts run on it with the
// xcb platform.
class XvfbDesktop {
public:
    XvfbDesktop() = default;
    XvfbDesktop(const XvfbDesktop&) = delete;
    XvfbDesktop& operator=(const XvfbDesktop&) = delete;
    ~XvfbDesktop() { stop(); }

    // Empty when it runs; else why not.
    QString start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            return QStringLiteral("Xvfb is not installed (scripts/install-deps installs xvfb)");
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return QStringLiteral("dbus-daemon is not installed (scripts/install-deps installs dbus)");
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "WAYLAND_DISPLAY",
                                 "XDG_SESSION_TYPE", "AT_SPI_BUS_ADDRESS"}) {
            m_saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        }
        m_xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                              QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                              QStringLiteral("1024x768x24")});
        const QString display = firstLine(m_xvfb);
        if (display.isEmpty())
            return QStringLiteral("Xvfb could not start a display");
        m_dbus.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        const QString address = firstLine(m_dbus);
        if (address.isEmpty())
            return QStringLiteral("a private D-Bus session could not start");
        if (!m_dataHome.isValid())
            return QStringLiteral("no throwaway data folder");
        qputenv("DISPLAY", (QStringLiteral(":") + display).toUtf8());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        qunsetenv("WAYLAND_DISPLAY");
        qunsetenv("XDG_SESSION_TYPE");
        qunsetenv("AT_SPI_BUS_ADDRESS");
        qputenv("XDG_DATA_HOME", m_dataHome.path().toUtf8());
        return {};
    }

    void stop()
    {
        for (QProcess* process : {&m_dbus, &m_xvfb}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(3000))
                    process->kill();
                process->waitForFinished(3000);
            }
        }
        for (const auto& [name, value, wasSet] : m_saved) {
            if (wasSet)
                qputenv(name, value);
            else
                qunsetenv(name);
        }
        m_saved.clear();
    }

    QString dataHome() const { return m_dataHome.path(); }

    // A desktop file of the throwaway data folder that names `program`
    // run with `name` as its window class.
    bool writeDesktopFile(const QString& program, const QString& name, const QString& title) const
    {
        QDir().mkpath(m_dataHome.path() + QStringLiteral("/applications"));
        QFile file(m_dataHome.path() + QStringLiteral("/applications/") + name + QStringLiteral(".desktop"));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        return file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2 %3\nStartupWMClass=%3\n")
                              .arg(title, program, name)
                              .toUtf8())
            > 0;
    }

    // Starts the app on the desktop (on the accessibility bus too) and
    // waits until it prints "READY" (a sanitized build beside a busy machine
    // takes its time).
    static void startApp(XvfbTestApp& app, const QString& program, const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.remove(QStringLiteral("QT_QUICK_BACKEND"));
        app.process.setProcessEnvironment(environment);
        app.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.process.start(program, arguments);
        QVERIFY2(app.process.waitForStarted(5000), qPrintable(app.process.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(app.saw(QStringLiteral("READY")), 60000);
    }

    static void stopApp(XvfbTestApp& app)
    {
        if (app.process.state() == QProcess::NotRunning)
            return;
        app.process.terminate();
        if (!app.process.waitForFinished(3000))
            app.process.kill();
        app.process.waitForFinished(3000);
    }

private:
    // The first line a helper prints (Xvfb's display number, dbus-daemon's
    // address), waiting for the process itself.
    static QString firstLine(QProcess& process)
    {
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(10000))
                return {};
        }
        return QString::fromUtf8(process.readLine()).trimmed();
    }

    struct SavedVariable {
        const char* name;
        QByteArray value;
        bool wasSet;
    };
    QList<SavedVariable> m_saved;
    QProcess m_xvfb;
    QProcess m_dbus;
    QTemporaryDir m_dataHome;
};
