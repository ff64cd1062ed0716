/*
 * Renders the prompt blocks either as a JSON array with a cache marker or as plain text. Both
 * forms draw on stableBlocks() and volatileBlocks(), which drop blank blocks and fix the order.
 */
#include "assistant/SystemPromptBlocks.h"

#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace {

void appendPresent(QStringList& blocks, const QString& block)
{
    if (!block.trimmed().isEmpty())
        blocks.append(block);
}

void appendPresent(QStringList& blocks, const std::optional<QString>& block)
{
    if (block)
        appendPresent(blocks, *block);
}

QJsonObject textBlock(const QString& text)
{
    return QJsonObject{{"type"_L1, "text"_L1}, {"text"_L1, text}};
}

} // namespace

QStringList SystemPromptBlocks::stableBlocks() const
{
    // The order here is the order in the prompt. Moving a block changes the prefix a provider has
    // cached.
    QStringList blocks;
    appendPresent(blocks, baseInstructions);
    appendPresent(blocks, persona);
    appendPresent(blocks, toolCatalog);
    appendPresent(blocks, soul);
    appendPresent(blocks, memories);
    return blocks;
}

QStringList SystemPromptBlocks::volatileBlocks() const
{
    QStringList blocks;
    appendPresent(blocks, retrievedMemories);
    appendPresent(blocks, dynamicContext);
    appendPresent(blocks, planReminder);
    return blocks;
}

QJsonArray SystemPromptBlocks::anthropicSystemArray() const
{
    QJsonArray array;
    const QStringList stable = stableBlocks();
    for (qsizetype i = 0; i < stable.size(); ++i) {
        QJsonObject block = textBlock(stable.at(i));
        // Everything up to here is the cached prefix.
        if (i == stable.size() - 1)
            block.insert("cache_control"_L1, QJsonObject{{"type"_L1, "ephemeral"_L1}});
        array.append(block);
    }
    for (const QString& text : volatileBlocks())
        array.append(textBlock(text));
    return array;
}

QString SystemPromptBlocks::plainText() const
{
    return (stableBlocks() + volatileBlocks()).join(u"\n\n"_s);
}
