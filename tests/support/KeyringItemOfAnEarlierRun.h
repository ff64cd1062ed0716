/*
 * Runs a helper program that stores one keyring item, records whether that worked, and deletes the
 * item when the object goes.
 */
#pragma once

#include "core/SecretRedaction.h"
#include "settings/KeychainHelper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QString>
#include <QUuid>

// An item left in `service` by another process, as by an earlier run:
// this process has not seen its value. Gone with the scope.
struct KeyringItemOfAnEarlierRun {
    KeyringItemOfAnEarlierRun(QString service, const QString& value,
                              QString account = QStringLiteral("earlier_") + QUuid::createUuid().toString(QUuid::WithoutBraces))
        : keychain(std::move(service)), account(std::move(account))
    {
        QProcess writer;
        // `this->account` is the member: the parameter of the same name has already been moved
        // from.
        writer.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tovimble_keyring_writer"),
                     {keychain.service(), this->account, value});
        // The exit code counts only after a normal exit. The last check keeps the premise: a value
        // this process already remembers would not be new to it.
        saved = writer.waitForFinished(60000) && writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0
                && !SecretRedaction::rememberedSecrets().contains(value);
        if (!saved)
            qWarning().noquote() << "KeyringItemOfAnEarlierRun: the item was not left in the keyring:" << writer.exitCode()
                                 << writer.readAllStandardError();
    }
    // Deletes even when `saved` is false, because the writer can store the item and still exit
    // with an error.
    ~KeyringItemOfAnEarlierRun() { keychain.delete_(account); }
    KeyringItemOfAnEarlierRun(const KeyringItemOfAnEarlierRun&) = delete;
    KeyringItemOfAnEarlierRun& operator=(const KeyringItemOfAnEarlierRun&) = delete;

    KeychainHelper keychain;
    QString account;
    bool saved = false;
};
