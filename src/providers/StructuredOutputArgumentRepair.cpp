/*
 * Adapts the repair service to the tool router's interface by forwarding the call and wrapping the
 * repaired object as a QJsonValue.
 */
#include "providers/StructuredOutputArgumentRepair.h"

#include "providers/StructuredOutputRepair.h"

StructuredOutputArgumentRepair::StructuredOutputArgumentRepair(std::weak_ptr<StructuredOutputRepair> repair)
    : m_repair(std::move(repair))
{
}

QCoro::Task<std::optional<QJsonValue>> StructuredOutputArgumentRepair::validateAndRepair(
    QString text, std::optional<QJsonObject> schema, QString label)
{
    // The shared pointer lives in the coroutine frame and keeps the service alive until the
    // awaited repair is done.
    const std::shared_ptr<StructuredOutputRepair> repair = m_repair.lock();
    if (!repair)
        co_return std::nullopt;
    QCoro::Task<std::optional<QJsonObject>> repairing =
        repair->validateAndRepair(std::move(text), std::move(schema), std::move(label));
    const std::optional<QJsonObject> object = co_await repairing;
    if (!object)
        co_return std::nullopt;
    co_return QJsonValue(*object);
}
