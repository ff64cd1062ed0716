#pragma once

#include "core/CancelToken.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class LinuxBridge;

enum class IDEWorkspaceErrorCode {
    // The guest could not answer (not running, refused, shadow mode).
    workspaceUnavailable,
};

class IDEWorkspaceError : public ComponentError<IDEWorkspaceErrorCode> {
public:
    using ComponentError::ComponentError;
};

// The project open in the workspace, as far as its test suite goes: which
// runner its marker files name, and the guest command that runs it. The
// IDE app's editor, tabs and tools come later; this is its test-command
// detection. Main thread.
class IDEWorkspace {
public:
    struct DetectedTestCommand {
        enum class Flavour { swift, node, pytest, cargo, go, ruby, generic };

        QString command;
        Flavour flavour = Flavour::generic;
        QString markerFile;

        bool operator==(const DetectedTestCommand&) const = default;
    };

    // The project's folder in the guest, asked at each detection; empty
    // when no project is open.
    using RootSource = std::function<QString()>;

    IDEWorkspace(LinuxBridge* bridge, RootSource root);

    QString rootPath() const;

    // Probes the marker files in their fixed order and returns the first
    // hit; nothing when no marker exists or there is no root. A probe the
    // guest cannot answer throws IDEWorkspaceError, so a workspace that is
    // down is never taken for one without tests; a cancelled token throws
    // OperationCancelledError.
    QCoro::Task<std::optional<DetectedTestCommand>> detectTestCommand(CancelToken cancel = {});

    static QString flavourName(DetectedTestCommand::Flavour flavour);
    // The guest command that runs a project's suite: the root quoted.
    static QString testCommand(const QString& root, const QString& runner);

private:
    QPointer<LinuxBridge> m_bridge;
    RootSource m_root;
};
