#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTest>

// A test function that must run in a process of its own (a quit is for
// good; the keyring's reading is one per process): the parent starts this
// test executable again for `testClass`'s `function` (with a data row
// after a colon), with `marker` set in its environment, and checks that it
// passed. True in the parent, which then returns; false in the child, which
// runs the test. `environment` is added to the child's.
inline bool ranInChildProcess(const char* marker, const QString& testClass, const QString& function,
                              const QProcessEnvironment& extra = {}, int limitMs = 180000)
{
    if (qEnvironmentVariableIsSet(marker))
        return false;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(extra);
    environment.insert(QString::fromLatin1(marker), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--class=") + testClass, function});
    const bool finished = child.waitForFinished(limitMs);
    if (!finished)
        child.kill();
    const QByteArray output = child.readAll();
    [&] {
        QVERIFY2(finished, "the child hung");
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        QVERIFY2(output.contains(", 0 failed,"), output.constData());
    }();
    return true;
}
