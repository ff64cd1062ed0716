#include "chat/TextLayout.h"

#include "chat/MarkdownBlockModel.h"

QString TextLayout::breakable(const QString& text)
{
    return MarkdownBlockModel::breakable(text);
}
