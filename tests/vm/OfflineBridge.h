#pragma once

#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A bridge over an image folder of the test's own, empty at first: nothing
// boots unless the test puts images there. Its workspace state is attached
// unless asked otherwise; its shared folder is made inside `sharedIn` when
// one is given.
struct OfflineBridge {
    QTemporaryDir images;
    QTemporaryDir shared;
    VMState state;
    std::unique_ptr<LinuxBridge> bridge;

    explicit OfflineBridge(bool attachState = true, const QString& sharedIn = QString())
        : shared((sharedIn.isEmpty() ? QDir::tempPath() : sharedIn) + QStringLiteral("/shared-XXXXXX"))
    {
        LinuxVMOptions options;
        options.vmDirectory = images.path();
        bridge = std::make_unique<LinuxBridge>(new LinuxVM(shared.path(), options), shared.path(),
                                               new LinuxBootManager(images.path()));
        if (attachState) {
            bridge->setVMState(&state);
            state.setLinuxBridge(bridge.get());
        }
    }

    void writeImage(const char* name, qint64 size)
    {
        QFile file(QDir(images.path()).filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(size));
    }
};
