#include "conversation/StreamingEvent.h"

double StreamingMetrics::tokensPerSecond(const QDateTime& now) const
{
    if (!firstTokenTime)
        return 0;
    const double elapsedSeconds = double(firstTokenTime->msecsTo(now)) / 1000.0;
    if (elapsedSeconds <= 0)
        return 0;
    return double(outputChunksSoFar) / elapsedSeconds;
}

std::optional<QUuid> StreamingEvent::messageID() const
{
    return std::visit(
        [](const auto& payload) -> std::optional<QUuid> {
            if constexpr (requires { payload.messageID; })
                return payload.messageID;
            else
                return std::nullopt;
        },
        m_payload);
}
