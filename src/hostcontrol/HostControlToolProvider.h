#pragma once

#include "tools/VMAppToolProvider.h"

#include <QPointer>

class HostControlService;
struct HostAXNode;
struct HostWindow;

// The eight host_* tools over HostControlService. Approval of the app (or
// of "applescript") is tested here before anything reads or acts; the
// router asks the person before each call as well (the tools are rated
// "confirm"). Every outcome is a text result; nothing throws.
class HostControlToolProvider : public VMAppToolProvider {
public:
    explicit HostControlToolProvider(HostControlService* service);

    QString appID() const override { return QStringLiteral("host_control"); }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override { return activityLabel(call.name); }

    static QString activityLabel(const QString& toolName);
    // One line of host_read_window: indent, [path], role, "title", = "value",
    // [clickable]. Quotes, backslashes and line breaks in the texts are
    // escaped, so another app's text cannot forge rows.
    static QString outlineRow(const HostAXNode& node);
    static QString windowLine(const HostWindow& window);
    // Keeps the first 6,000 characters, then "\n…(truncated)".
    static QString truncated(const QString& text);

private:
    ToolResultPayload listApps(const ToolCall& call) const;
    ToolResultPayload listWindows(const ToolCall& call) const;
    ToolResultPayload readWindow(const ToolCall& call) const;
    ToolResultPayload click(const ToolCall& call) const;
    ToolResultPayload type(const ToolCall& call) const;
    ToolResultPayload runAppleScript(const ToolCall& call) const;
    ToolResultPayload openURL(const ToolCall& call) const;
    ToolResultPayload openFile(const ToolCall& call) const;
    std::optional<QString> owningBundleID(const QString& windowID) const;

    QPointer<HostControlService> m_service;
};
