#pragma once

#include "assistant/VMAgentState.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>

// The records of one workspace desktop session: its windows, clipboard,
// agent status, dock settings, activity log and notifications. Plain values
// with strict JSON: every required key must be there with its type, and an
// unknown case name anywhere fails the whole record. Dates are ISO 8601.

// A rectangle on the desktop, in points, origin top-left, y downwards.
struct VMWindowFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const VMWindowFrame&) const = default;

    QJsonObject toJson() const;
    static VMWindowFrame fromJson(const QJsonValue& json);
};

enum class VMWindowState { normal, minimized, maximized };
QString toString(VMWindowState state);
std::optional<VMWindowState> vmWindowStateFromString(QStringView text);

struct VMWindow {
    QUuid id;
    QString appID;
    QString title;
    VMWindowFrame frame;
    VMWindowState state = VMWindowState::normal;
    bool isActive = false;
    qint64 zIndex = 0;
    QDateTime openedAt;

    bool operator==(const VMWindow&) const = default;

    QJsonObject toJson() const;
    static VMWindow fromJson(const QJsonValue& json);
};

struct VMDesktopConfig {
    enum class DockPosition { bottom, left };

    DockPosition dockPosition = DockPosition::bottom;
    bool dockAutoHide = false;
    bool showDesktopIcons = true;
    QString wallpaperColorHex = QStringLiteral("#F5F0E8");

    bool operator==(const VMDesktopConfig&) const = default;

    QJsonObject toJson() const;
    static VMDesktopConfig fromJson(const QJsonValue& json);
};
QString toString(VMDesktopConfig::DockPosition position);
std::optional<VMDesktopConfig::DockPosition> vmDockPositionFromString(QStringView text);

struct VMClipboard {
    QString text;
    QDateTime updatedAt = QDateTime::currentDateTimeUtc();
    QString source;  // empty, or "host" when copied from the host's clipboard

    bool operator==(const VMClipboard&) const = default;

    QJsonObject toJson() const;
    static VMClipboard fromJson(const QJsonValue& json);
};

struct VMNotification {
    QUuid id;
    QString appID;
    QString title;
    QString body;
    QDateTime timestamp;
    bool isRead = false;

    bool operator==(const VMNotification&) const = default;

    QJsonObject toJson() const;
    static VMNotification fromJson(const QJsonValue& json);
};

// The JSON forms of the agent's state and of an activity entry, whose
// records the turn engine owns. Activity kinds are stored in snake case
// ("app_opened"), unlike their case names.
QJsonObject vmAgentStateToJson(const VMAgentState& state);
VMAgentState vmAgentStateFromJson(const QJsonValue& json);
QString vmActivityKindJsonName(VMActivityKind kind);
std::optional<VMActivityKind> vmActivityKindFromJsonName(QStringView text);
QJsonObject vmActivityEntryToJson(const VMActivityEntry& entry);
VMActivityEntry vmActivityEntryFromJson(const QJsonValue& json);

struct VMSession {
    QUuid id;
    QList<VMWindow> openWindows;  // in opening order
    VMClipboard clipboard;
    VMAgentState agentState;
    VMDesktopConfig desktopConfig;
    QList<VMActivityEntry> activityLog;   // oldest first
    QList<VMNotification> notifications;  // newest first
    QDateTime createdAt;
    QDateTime updatedAt;

    bool operator==(const VMSession&) const = default;

    // A fresh session: new id, no windows, idle agent, default settings.
    static VMSession makeNew();

    QJsonObject toJson() const;
    // Throws JsonDecodeError, naming the path of the first bad value.
    static VMSession fromJson(const QJsonValue& json);
};
