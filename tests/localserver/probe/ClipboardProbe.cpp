// A window-less Qt app on the test's X display that runs the clipboard sync
// against a workspace clipboard of its own. stdin: "VM <text>" sets the
// workspace's clipboard; stdout: "READY", then "VMCLIP <source>|<text>" at
// every change of the workspace's clipboard.
#include "localserver/ClipboardSyncManager.h"
#include "vm/desktop/VMState.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    VMState vm;
    ClipboardSyncManager sync;
    sync.setEnabled(true);
    sync.attach(&vm);
    QObject::connect(&vm, &VMState::clipboardChanged, [&vm] {
        std::printf("VMCLIP %s|%s\n", qPrintable(vm.clipboard().source), qPrintable(vm.clipboard().text));
        std::fflush(stdout);
    });
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            app.quit();
            return;
        }
        if (line.rfind("VM ", 0) == 0)
            vm.setClipboard(QString::fromStdString(line.substr(3)), QStringLiteral("guest"));
    });
    std::printf("READY\n");
    std::fflush(stdout);
    return app.exec();
}
