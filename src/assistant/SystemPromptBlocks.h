#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <optional>

// The system prompt of one model request as eight blocks. The first five
// change rarely within a conversation and come first, so a provider with
// prompt caching can cache them as a prefix; the last three change from
// message to message. A block that is absent or blank is not present;
// present blocks are rendered as stored, untrimmed.
struct SystemPromptBlocks {
    // Stable.
    QString baseInstructions;
    std::optional<QString> persona;
    std::optional<QString> toolCatalog;
    std::optional<QString> soul;
    std::optional<QString> memories;
    // Volatile.
    std::optional<QString> retrievedMemories;
    std::optional<QString> dynamicContext;
    std::optional<QString> planReminder;

    bool operator==(const SystemPromptBlocks&) const = default;

    QStringList stableBlocks() const;
    QStringList volatileBlocks() const;
    // The "system" field of an Anthropic Messages request: one text block
    // per present block, the last stable one carrying the cache marker.
    QJsonArray anthropicSystemArray() const;
    // Every present block, stable first, with a blank line between blocks.
    QString plainText() const;
};
