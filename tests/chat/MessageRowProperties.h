#pragma once

#include "chat/MarkdownBlockModel.h"

#include <QCoreApplication>
#include <QVariantMap>

// The text properties a message row takes from the message list: the
// person's words as typed, or a reply's Markdown as a block model (kept
// for the test's life, as the list keeps it for the message's).
inline QVariantMap messageRowText(const QString& role, const QString& text)
{
    MarkdownBlockModel* blocks = nullptr;
    if (role == QLatin1String("assistant")) {
        blocks = new MarkdownBlockModel(QCoreApplication::instance());
        blocks->setText(text);
    }
    return {{QStringLiteral("plainText"), role == QLatin1String("assistant") ? QString() : text},
            {QStringLiteral("hasText"), !text.isEmpty()},
            {QStringLiteral("markdown"), QVariant::fromValue(blocks)}};
}
