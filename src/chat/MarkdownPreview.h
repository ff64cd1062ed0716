#pragma once

#include <QString>
#include <QStringView>

// What a reader sees of a Markdown text, on one line, for a preview: the
// marks of headings, quotes, list items, emphasis, inline code, links and
// images dropped, fence and table-rule lines left out, whitespace
// collapsed, at most `maxLength` characters. Not a parser: a reply's
// first words should read as words, not as syntax.
QString markdownPreviewLine(QStringView markdown, qsizetype maxLength = 300);
