#pragma once

#include "core/Crypto.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTest>

// A Python block's side of its run's folder, as its helper module writes
// and reads it: a request signed with the run's key, renamed into the
// inbox whole, and the host's answer in the outbox.
inline void dropBlockRequest(const QString& runDirectory, const QByteArray& key, const QString& id, const QString& tool,
                             const QJsonObject& args)
{
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("id"), id},
                                                      {QStringLiteral("tool"), tool},
                                                      {QStringLiteral("args"), args}})
                                .toJson(QJsonDocument::Compact);
    const QByteArray envelope =
        QJsonDocument(QJsonObject{{QStringLiteral("body"), QString::fromUtf8(body)},
                                  {QStringLiteral("mac"), QString::fromLatin1(hmacSha256(key, body).toHex())}})
            .toJson();
    const QString path = runDirectory + QStringLiteral("/inbox/") + id + QStringLiteral(".req.json");
    QFile file(path + QStringLiteral(".tmp"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(envelope), envelope.size());
    file.close();
    QVERIFY(QFile::rename(path + QStringLiteral(".tmp"), path));
}

// The host's answer to the request `id`; empty while there is none.
inline QJsonObject blockAnswer(const QString& runDirectory, const QString& id)
{
    QFile file(runDirectory + QStringLiteral("/outbox/") + id + QStringLiteral(".resp.json"));
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}
