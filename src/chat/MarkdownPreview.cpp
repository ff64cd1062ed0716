/*
 * Boils a Markdown text down to one line of plain words. Blank, rule and fence lines are left out,
 * the others lose the marks at their start, and the joined rest loses its links and emphasis marks
 * before whitespace is collapsed and the length cut.
 */
#include "chat/MarkdownPreview.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace {

// Looked at: enough for any preview, however long the reply.
constexpr qsizetype kReadCharacters = 2000;

bool isRuleOrFence(QStringView line)
{
    static const QRegularExpression rule(u"^(```|~~~|[-*_ ]{3,}$|\\|?[ :|-]*-[ :|-]*$)"_s);
    return rule.match(line).hasMatch();
}

QString withoutLineMarks(QString line)
{
    // "#", ">", "-", "*", "+", "1." or "1)" and a task box, at the start.
    static const QRegularExpression marks(u"^(?:\\s*(?:#{1,6}|>|[-*+]|\\d{1,9}[.)])(?=\\s|$)\\s*)*(?:\\[[ xX]\\]\\s+)?"_s);
    // The marks repeat within one match, so "> - [x] done" becomes "done", while "#tag" stays
    // whole because a mark needs a blank or the line's end after it.
    return line.remove(marks);
}

QString withoutInlineMarks(QString text)
{
    static const QRegularExpression link(u"!?\\[([^\\]]*)\\]\\([^)]*\\)"_s);
    static const QRegularExpression emphasis(u"\\*+|`+|~~|(?<![\\p{L}\\p{N}])_+|_+(?![\\p{L}\\p{N}])"_s);
    text.replace(link, u"\\1"_s);
    text.remove(emphasis);
    text.replace(u'|', u' ');
    return text;
}

}  // namespace

QString markdownPreviewLine(QStringView markdown, qsizetype maxLength)
{
    QStringList kept;
    for (QStringView line : markdown.left(kReadCharacters).split(u'\n')) {
        const QStringView trimmed = line.trimmed();
        if (trimmed.isEmpty() || isRuleOrFence(trimmed))
            continue;
        kept.append(withoutLineMarks(trimmed.toString()));
    }
    return withoutInlineMarks(kept.join(u' ')).simplified().left(maxLength);
}
