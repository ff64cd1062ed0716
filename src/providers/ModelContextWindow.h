#pragma once

#include "settings/ModelProvider.h"

#include <QString>

// How many tokens a model reads in one request, by provider and model
// name. A model the table does not know gets a conservative figure: far
// below what today's cloud models read, what local servers load by
// default, so a conversation is compacted too early rather than refused.
qint64 modelContextWindow(ModelProvider provider, const QString& modelName);

inline constexpr qint64 kUnknownCloudContextWindow = 32'000;
inline constexpr qint64 kUnknownLocalContextWindow = 4'096;
