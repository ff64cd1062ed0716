#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// What the tool router needs of the structured-output repair service: check
// a model's argument text against the tool's input schema and, when it
// fails, have the model repair it. The repair service answers it through a
// small adapter.
class ToolArgumentRepair {
public:
    virtual ~ToolArgumentRepair() = default;

    // The parsed (or repaired) JSON value, or nothing when it gave up.
    // Never throws.
    virtual QCoro::Task<std::optional<QJsonValue>> validateAndRepair(QString text, std::optional<QJsonObject> schema,
                                                                     QString label) = 0;
};
