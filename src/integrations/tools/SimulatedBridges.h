#pragma once

#include "tools/AgentToolProvider.h"

#include <QObject>

#include <memory>

// Stand-ins for outside services Tovimble does not reach: shopping,
// bookings and travel, a smart home, and paper mail. Every answer is
// "[SIMULATED] " and one line of JSON with some of the call's arguments
// (escaped) copied in; nothing is ordered, booked, switched or sent, and
// place_order and physical_mail_send only ask for confirmation. Built at
// start and kept, but registered with no router: the model is not
// offered them.
class SimulatedBridge : public AgentToolProvider {
public:
    using AgentToolProvider::execute;

    QString appID() const override { return m_appID; }
    QStringList providedToolNames() const override { return m_tools; }
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    QString displayLabel(const ToolCall& call) const override { return m_labelPrefix + call.name; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;

    // A JSON string literal of `text`, quotes and control characters escaped.
    static QString jsonString(const QString& text);

protected:
    struct Definition {
        QString name;
        QString description;
        QJsonObject properties;
        QStringList required;
    };
    SimulatedBridge(QString appID, QString labelPrefix, QString unknownMessage, QList<Definition> definitions);
    // The JSON object of one answer, or nothing for a tool not ours.
    virtual std::optional<QString> answer(const AgentToolInput& input) const = 0;

    static QString text(const AgentToolInput& input, const QString& name, const QString& fallback);
    static std::optional<QString> optionalText(const AgentToolInput& input, const QString& name);
    static qint64 count(const AgentToolInput& input, const QString& name, qint64 fallback);

private:
    QString m_appID;
    QString m_labelPrefix;
    QString m_unknownMessage;
    QList<Definition> m_definitions;
    QStringList m_tools;
};

class ECommerceBridge : public SimulatedBridge {
public:
    ECommerceBridge();
    std::optional<QString> answer(const AgentToolInput& input) const override;
};

class BookingBridge : public SimulatedBridge {
public:
    BookingBridge();
    std::optional<QString> answer(const AgentToolInput& input) const override;
};

class SmartHomeBridge : public SimulatedBridge {
public:
    SmartHomeBridge();
    std::optional<QString> answer(const AgentToolInput& input) const override;
};

class MailBridge : public SimulatedBridge {
public:
    MailBridge();
    std::optional<QString> answer(const AgentToolInput& input) const override;
};

// The four bridges, built once and kept by the coordinator.
struct SimulatedBridges {
    std::shared_ptr<ECommerceBridge> ecommerceBridge = std::make_shared<ECommerceBridge>();
    std::shared_ptr<BookingBridge> bookingBridge = std::make_shared<BookingBridge>();
    std::shared_ptr<SmartHomeBridge> smartHomeBridge = std::make_shared<SmartHomeBridge>();
    std::shared_ptr<MailBridge> mailBridge = std::make_shared<MailBridge>();
};
