#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <array>
#include <exception>
#include <functional>
#include <optional>

// The platform ids, the same text everywhere (adapters, settings,
// sessions, a conversation's source platform).
namespace platformids {
inline const QString telegram = QStringLiteral("telegram");
inline const QString discord = QStringLiteral("discord");
inline const QString slack = QStringLiteral("slack");
inline const QString whatsapp = QStringLiteral("whatsapp");
} // namespace platformids

// Where an adapter stands; the text is also what "/status" shows.
enum class PlatformAdapterStatus { disconnected, connecting, connected, error };
QString toString(PlatformAdapterStatus status);
std::optional<PlatformAdapterStatus> platformAdapterStatusFromString(QStringView text);
const std::array<PlatformAdapterStatus, 4>& allPlatformAdapterStatuses();

struct PlatformAttachment {
    enum class AttachmentType { image, file, audio, video };

    AttachmentType type = AttachmentType::file;
    std::optional<QString> url;
    std::optional<QByteArray> data;
    QString mimeType;
    std::optional<QString> fileName;

    bool operator==(const PlatformAttachment&) const = default;
};
QString toString(PlatformAttachment::AttachmentType type);
std::optional<PlatformAttachment::AttachmentType> platformAttachmentTypeFromString(QStringView text);

// One message a person sent to the agent on a platform.
struct PlatformMessage {
    QString platform;
    QString platformUserID;  // allow-list, sessions and queues are keyed by it
    QString platformChatID;  // every answer goes back here
    QString platformMessageID;
    QString text;            // as received
    QList<PlatformAttachment> attachments;  // carried, never passed on
    std::optional<QString> replyToMessageID;
    QDateTime timestamp;
    std::optional<QString> userName;
};

// A platform's time written as seconds since 1970 (fractions kept);
// nothing for text that is no number, or no finite one within the years
// 1 to 9999.
std::optional<QDateTime> platformTimeFromSeconds(const QString& text);

// A message a turn is answering, with its placeholder once sent.
struct ActivePlatformRequest {
    QString platform;
    QString chatID;
    QUuid conversationID;
    std::optional<QString> replyToMessageID;
    std::optional<QString> sentMessageID;
};

// How a platform counts the length of a message against its limit.
enum class PlatformLengthUnit {
    utf16,       // UTF-16 code units (Telegram)
    codePoints,  // Unicode code points
};

// How a platform's signed delivery to the local server's webhook route was
// taken: the server answers 200, 401 or 400 from it.
enum class WebhookVerdict { accepted, unauthorized, malformed };

// Adapters whose messages arrive as HTTP deliveries (requiresWebhook()).
// The check is synchronous and the messages are queued, so the server can
// answer at once and the platform does not deliver again during a turn.
class PlatformWebhookReceiver {
public:
    virtual ~PlatformWebhookReceiver() = default;
    // `headers` are keyed by lower-case names.
    virtual WebhookVerdict handleWebhook(const QByteArray& body, const QHash<QString, QString>& headers) = 0;
};

// One chat platform's connection. The gateway, the settings screen and
// other services share one object; it runs its receiving loop itself and
// reports its own state through status() and statusChanged, which the
// gateway mirrors. Main thread.
class PlatformAdapter : public QObject {
    Q_OBJECT

public:
    // Called once per accepted message; finishes when the gateway has
    // answered it.
    using MessageHandler = std::function<QCoro::Task<void>(PlatformMessage)>;

    ~PlatformAdapter() override = default;

    virtual QString platformID() const = 0;
    virtual QString displayName() const = 0;
    virtual QString markdownFlavor() const { return platformID(); }
    // Messages arrive through an inbound web request, not the adapter's
    // own connection.
    virtual bool requiresWebhook() const = 0;
    virtual bool supportsMessageEditing() const = 0;
    virtual qsizetype maxMessageLength() const = 0;
    virtual PlatformLengthUnit lengthUnit() const = 0;

    PlatformAdapterStatus status() const { return m_status; }
    // Why the adapter stopped on its own (a refused login), for the
    // settings screen; empty otherwise.
    QString statusDetail() const { return m_statusDetail; }

    // Returns once the adapter is receiving; throws its own error with a
    // readable description.
    virtual QCoro::Task<void> start(std::optional<QString> webhookURL, MessageHandler onMessage) = 0;
    // Stops receiving; the handler is not called afterwards. Never throws,
    // and returns only when the receiving loop has ended.
    virtual QCoro::Task<void> stop() = 0;
    // The new message's platform id.
    virtual QCoro::Task<QString> sendMessage(QString chatID, QString text) = 0;
    // Never throws.
    virtual QCoro::Task<void> editMessage(QString messageID, QString chatID, QString text) = 0;
    // Never throws; may do nothing.
    virtual QCoro::Task<void> sendTyping(QString chatID) = 0;
    // Whether the credentials work; throws when the check itself fails.
    virtual QCoro::Task<bool> testConnection() = 0;

    // A new adapter of the same platform taking over from an earlier one
    // (its receiving position), so a restart does not read old messages
    // again.
    virtual void continueFrom(const PlatformAdapter& /*earlier*/) {}

signals:
    void statusChanged();

protected:
    // The first step of every start: sets the status to connecting and
    // checks the credentials with testConnection. When the check fails or
    // the platform refuses them the status turns to error (with
    // `refusedDetail` for a refusal) and this throws: what the check threw,
    // `refused`, or OperationCancelledError when the adapter went meanwhile.
    QCoro::Task<void> checkCredentials(std::exception_ptr refused, QString refusedDetail);

    void setStatus(PlatformAdapterStatus status, const QString& detail = {})
    {
        if (m_status == status && m_statusDetail == detail)
            return;
        m_status = status;
        m_statusDetail = detail;
        emit statusChanged();
    }

private:
    PlatformAdapterStatus m_status = PlatformAdapterStatus::disconnected;
    QString m_statusDetail;
};

// Runs the gateway's handler on a message without waiting for it, so the
// adapter goes on reading while the turn runs; a failure is logged under
// the adapter's name.
void handOverDetached(PlatformMessage message, PlatformAdapter::MessageHandler handler, const QString& displayName);
