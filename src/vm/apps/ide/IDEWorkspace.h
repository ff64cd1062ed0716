#pragma once

#include "core/CancelToken.h"

#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>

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

// The code editor's settings for its workspace. Kept in memory only.
struct IDEWorkspaceSettings {
    int indentSize = 4;  // 1 to 8
    bool useTabs = false;
    QString encoding = QStringLiteral("utf-8");
    QString lineEnding = QStringLiteral("lf");
    QStringList excludePatterns{QStringLiteral(".git"), QStringLiteral("node_modules"), QStringLiteral(".DS_Store"),
                                QStringLiteral("__pycache__"), QStringLiteral(".build")};
    QMap<QString, QString> fileAssociations;

    bool operator==(const IDEWorkspaceSettings&) const = default;

    QJsonObject toJson() const;
    // All six keys required; throws JsonDecodeError.
    static IDEWorkspaceSettings fromJson(const QJsonValue& json);
    // "Indent: …", "Encoding: …", "Line ending: …", "Exclude: …".
    QString summary() const;
};

// The project the code editor works on: the guest folder opened as its
// root, the editor settings, the recent files, and which test runner the
// project's marker files name. Main thread.
class IDEWorkspace {
public:
    static constexpr int kMaxRecentFiles = 20;

    struct DetectedTestCommand {
        enum class Flavour { swift, node, pytest, cargo, go, ruby, generic };

        QString command;
        Flavour flavour = Flavour::generic;
        QString markerFile;

        bool operator==(const DetectedTestCommand&) const = default;
    };

    // The project's folder in the guest when no folder was opened in the
    // editor, asked at each detection; empty for none.
    using RootSource = std::function<QString()>;

    explicit IDEWorkspace(LinuxBridge* bridge, RootSource fallbackRoot = {});

    void setFallbackRoot(RootSource fallbackRoot) { m_fallbackRoot = std::move(fallbackRoot); }
    // The folder opened in the editor; none before the first open.
    const std::optional<QString>& rootPath() const { return m_rootPath; }
    // The opened folder, else the fallback's; what detection probes.
    QString projectRoot() const;
    void open(const QString& path);
    // "No workspace open. …", or the root, settings, recent files and bookmarks.
    QString info() const;
    // Applies the given values (indent kept within 1 to 8; the exclude
    // text split on commas) and answers what changed and the settings.
    QString updateSettings(std::optional<qint64> indentSize, std::optional<bool> useTabs,
                           std::optional<QString> encoding, std::optional<QString> excludePatterns);
    const IDEWorkspaceSettings& settings() const { return m_settings; }
    const QStringList& recentFiles() const { return m_recentFiles; }
    // Puts `path` first among the recent files (once, at most kMaxRecentFiles).
    void noteRecentFile(const QString& path);
    const QStringList& bookmarks() const { return m_bookmarks; }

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
    RootSource m_fallbackRoot;
    std::optional<QString> m_rootPath;
    IDEWorkspaceSettings m_settings;
    QStringList m_recentFiles;
    QStringList m_bookmarks;
};
