#pragma once

#include "providers/ToolArgumentRepair.h"

#include <memory>

class StructuredOutputRepair;

// Lets the tool router have a model's broken tool arguments repaired by the
// structured-output repair service. Holds the service weakly: once it is
// gone, nothing is repaired.
class StructuredOutputArgumentRepair : public ToolArgumentRepair {
public:
    explicit StructuredOutputArgumentRepair(std::weak_ptr<StructuredOutputRepair> repair);

    QCoro::Task<std::optional<QJsonValue>> validateAndRepair(QString text, std::optional<QJsonObject> schema,
                                                             QString label) override;

private:
    std::weak_ptr<StructuredOutputRepair> m_repair;
};
