#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

// Runs Debian's unzip, a reader of zip archives independent of ours, and
// answers what it printed; `exitCode` (when given) gets its status.
inline QByteArray runUnzip(const QStringList& arguments, int* exitCode = nullptr)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), arguments);
    if (!unzip.waitForFinished(120000))
        return {};
    if (exitCode)
        *exitCode = unzip.exitCode();
    return unzip.readAllStandardOutput();
}
