#include "chat/TextLayout.h"

#include "chat/MarkdownBlockModel.h"

#include <QTextCursor>
#include <QTextDocument>

QString TextLayout::breakable(const QString& text)
{
    return MarkdownBlockModel::breakable(text);
}

void TextLayout::setMarkdown(QQuickTextDocument* document, const QString& text)
{
    QTextDocument* shown = document ? document->textDocument() : nullptr;
    if (!shown)
        return;
    // The views are read-only: no undo steps for what they are given.
    shown->setUndoRedoEnabled(false);
    QTextCursor edit(shown);
    edit.beginEditBlock();
    shown->setMarkdown(text);
    edit.endEditBlock();
}
