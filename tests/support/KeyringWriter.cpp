// Leaves an item in the keyring as an earlier run of the app would:
// tovimble_keyring_writer <service> <account> <value>. The process that
// reads it later has not seen the value.
#include "settings/KeychainHelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

namespace {

// Whether a thread of this process still runs under `name`.
bool threadRuns(const QByteArray& name)
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        const QStringList arguments = app.arguments();
        if (arguments.size() != 4)
            return 2;
        result = KeychainHelper(arguments.at(1)).save(arguments.at(2), arguments.at(3).toUtf8()) ? 0 : 1;
    }
    // The keyring's thread ends with the application object: one still
    // running into the exit crashed the process now and then. Its event
    // loop has ended then; the system's thread goes a moment after.
    QDeadlineTimer gone(10000);
    while (threadRuns("keychain")) {
        if (gone.hasExpired())
            return 3;
        QThread::msleep(10);
    }
    return result;
}
