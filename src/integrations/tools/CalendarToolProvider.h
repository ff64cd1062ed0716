#pragma once

#include "integrations/calendar/CalendarStore.h"
#include "tools/VMAppToolProvider.h"

#include <functional>
#include <memory>

// The agent's five calendar tools over the calendar store: list, create,
// update, delete and search events. The person's consent is a setting
// (asked by `allowed` on every call), not a system prompt; without it
// every call is refused. The router offers the tools only while
// "calendar" is among the enabled apps.
//
// Event lines: "- Title | 2025-01-15T09:00:00Z — 2025-01-15T10:00:00Z |
// Location | calendar: Work | id: <uid>", times in UTC as the tools take
// them back.
class CalendarToolProvider : public VMAppToolProvider {
public:
    using StoreSource = std::function<std::shared_ptr<CalendarStore>()>;

    CalendarToolProvider(StoreSource store, std::function<bool()> allowed);

    QString appID() const override { return QStringLiteral("calendar"); }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override { return activityLabel(call.name); }

    static QString activityLabel(const QString& toolName);
    // An ISO 8601 date and time with seconds and a zone ("Z" or "+02:00");
    // nothing for a date alone, a time without zone or anything else.
    static std::optional<QDateTime> parseDateTime(const QString& text);
    static QString formatEvent(const CalendarEvent& event);

    static inline const QString kRefused =
        QStringLiteral("Calendar access is off. Turn on \"Let the agent manage my calendar\" in Settings > Tools, "
                       "then try again.");

private:
    QCoro::Task<ToolResultPayload> run(ToolCall call, std::shared_ptr<CalendarStore> store);

    StoreSource m_store;
    std::function<bool()> m_allowed;
};
