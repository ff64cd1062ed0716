/*
 * Holds what the platform adapters share: enum names, time parsing, the credential check and the
 * detached hand-over of messages. The credential check moves the status to connecting and, on
 * failure, to error; on success it leaves connecting in place for its caller to change. The
 * hand-over wraps the handler in a coroutine that logs standard exceptions, then runs it detached
 * so the caller can continue.
 */
#include "gateway/PlatformAdapter.h"

#include "core/CancelToken.h"
#include "core/DetachedTask.h"
#include "core/EnumNames.h"
#include "core/Logging.h"

#include <QPointer>

#include <cmath>

namespace {

constexpr std::array<EnumName<PlatformAdapterStatus>, 4> kStatusNames{{
    {PlatformAdapterStatus::disconnected, "disconnected"},
    {PlatformAdapterStatus::connecting, "connecting"},
    {PlatformAdapterStatus::connected, "connected"},
    {PlatformAdapterStatus::error, "error"},
}};

constexpr std::array<EnumName<PlatformAttachment::AttachmentType>, 4> kAttachmentNames{{
    {PlatformAttachment::AttachmentType::image, "image"},
    {PlatformAttachment::AttachmentType::file, "file"},
    {PlatformAttachment::AttachmentType::audio, "audio"},
    {PlatformAttachment::AttachmentType::video, "video"},
}};

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(PlatformAdapterStatus, kStatusNames, platformAdapterStatusFromString,
                             allPlatformAdapterStatuses)

QString toString(PlatformAttachment::AttachmentType type)
{
    return enumText(kAttachmentNames, type);
}

std::optional<PlatformAttachment::AttachmentType> platformAttachmentTypeFromString(QStringView text)
{
    return enumFromText(kAttachmentNames, text);
}

std::optional<QDateTime> platformTimeFromSeconds(const QString& text)
{
    bool isNumber = false;
    const double seconds = text.toDouble(&isNumber);
    // Checked before the conversion: a double beyond the integer's range
    // does not convert.
    constexpr double kEarliest = -62135596800.0;  // 0001-01-01
    constexpr double kLatest = 253402300799.0;    // 9999-12-31 23:59:59
    // NaN compares false against both bounds, so the range tests alone would let it through;
    // isfinite stops it.
    if (!isNumber || !std::isfinite(seconds) || seconds < kEarliest || seconds > kLatest)
        return std::nullopt;
    // "1700000000.25" becomes 1700000000250 ms; the cast drops anything finer than a millisecond.
    return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000), Qt::UTC);
}

QCoro::Task<void> PlatformAdapter::checkCredentials(std::exception_ptr refused, QString refusedDetail)
{
    // The adapter may be destroyed while the check is awaited, so self is tested after it before
    // any member is touched.
    QPointer<PlatformAdapter> self(this);
    setStatus(PlatformAdapterStatus::connecting);
    bool works = false;
    try {
        QCoro::Task<bool> testing = testConnection();
        works = co_await testing;
    } catch (...) {
        if (self)
            setStatus(PlatformAdapterStatus::error);
        throw;
    }
    if (!self)
        throw OperationCancelledError();
    if (!works) {
        setStatus(PlatformAdapterStatus::error, refusedDetail);
        std::rethrow_exception(refused);
    }
}

namespace {

// Parameters are taken by value so the coroutine frame owns them after handOverDetached has
// returned.
QCoro::Task<void> platformHandOver(PlatformMessage message, PlatformAdapter::MessageHandler handler,
                                   QString displayName)
{
    try {
        QCoro::Task<void> handling = handler(std::move(message));
        co_await handling;
    } catch (const std::exception& error) {
        // Only exceptions derived from std::exception end here; others propagate to the detached
        // runner.
        qCWarning(lcGateway, "%s message handler failed: %s", qPrintable(displayName), error.what());
    }
}

} // namespace

void handOverDetached(PlatformMessage message, PlatformAdapter::MessageHandler handler, const QString& displayName)
{
    runDetached(platformHandOver(std::move(message), std::move(handler), displayName), lcGateway,
                displayName + QStringLiteral(" message"));
}
