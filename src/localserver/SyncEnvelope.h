#pragma once

#include "conversation/Conversation.h"
#include "conversation/StreamingEvent.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>
#include <variant>

// The messages between the app and its paired devices: one JSON object
// {"data": …, "type": …}, pretty-printed with sorted keys, dates in whole
// seconds, absent members left out.
struct SyncEnvelope {
    struct AgentStatusPayload {
        bool isProcessing = false;
        std::optional<QString> currentTask;
        std::optional<QString> assistantName;
        QJsonValue toJson() const;
    };
    struct PairingResponsePayload {
        bool success = false;
        QString deviceName;
        std::optional<QString> token;
        QJsonValue toJson() const;
    };
    struct ErrorPayload {
        QString message;
        QJsonValue toJson() const;
    };

    // What a device's message asks for.
    struct SendMessage {
        std::optional<QUuid> conversationID;
        QString text;
    };
    struct PairingRequest {
        QString pin;
        QString deviceName;
    };
    struct SelectConversation {
        QUuid conversationID;
    };
    struct CancelRequest {};
    struct RequestConversationList {};
    using IncomingAction =
        std::variant<SendMessage, PairingRequest, SelectConversation, CancelRequest, RequestConversationList>;

    // Every envelope but the pairing answer (the device's own token) is
    // redacted (SecretRedaction::redactedRecord) as it is built.
    static QByteArray build(const QString& type, const QJsonValue& data);
    // An envelope built before the keyring's secrets were known, redacted
    // again with them.
    static QByteArray redactedAgain(const QByteArray& envelope);
    static QByteArray buildConversationList(const QList<Conversation>& conversations);
    static QByteArray buildConversationDetail(const Conversation& conversation);
    static QByteArray buildAgentStatus(const AgentStatusPayload& payload);
    static QByteArray buildPairingResponse(const PairingResponsePayload& payload);
    static QByteArray buildError(const QString& message);
    // `now` only for tests.
    static QByteArray buildStreamingDelta(const QString& text, const std::optional<StreamingMetrics>& metrics,
                                          const QDateTime& now = QDateTime::currentDateTimeUtc());
    // The same of a text redacted already (StreamRedactor), which goes as it is.
    static QByteArray buildRedactedStreamingDelta(const QString& redactedText,
                                                  const std::optional<StreamingMetrics>& metrics,
                                                  const QDateTime& now = QDateTime::currentDateTimeUtc());
    // Nothing for anything but a well-formed envelope of the five kinds.
    static std::optional<IncomingAction> parseIncoming(const QByteArray& bytes);
};
