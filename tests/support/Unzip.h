#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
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

// An entry name as unzip's patterns match it literally: "[" is the start
// of a character class there.
inline QString unzipLiteral(QString name)
{
    return name.replace(QStringLiteral("["), QStringLiteral("[[]"));
}
