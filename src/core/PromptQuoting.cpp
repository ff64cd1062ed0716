#include "core/PromptQuoting.h"

#include <array>

using namespace Qt::Literals::StringLiterals;

namespace {

// The blocks the prompts are made of: any marker of these is escaped.
constexpr std::array<QStringView, 8> kBlockNames{
    u"user_memories",  u"agent_soul",      u"memory_context",        u"plan_reminder",
    u"active_persona", u"history_summary", u"prior_context_summary", u"collaboration_agent",
};

bool isKnownBlock(QStringView name)
{
    for (const QStringView known : kBlockNames) {
        if (name.compare(known, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// "<" and the forms a model reads as one.
bool isLessThan(QChar c)
{
    return c == u'<' || c == QChar(0xFF1C) || c == QChar(0xFE64);
}

// Characters a reader does not see: white space and format characters
// (zero-width space and joiners, the byte-order mark, soft hyphen).
bool isUnseen(QChar c)
{
    return c.isSpace() || c.category() == QChar::Other_Format;
}

bool isNameStart(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

bool isNameCharacter(QChar c)
{
    return isNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u':' || c == u'.';
}

// Whether the "<" at `at` begins a block marker: spaces, an optional "/",
// spaces, then one of the app's block names; or a marker of another
// snake_case name that ends or goes on with an attribute ("<name>",
// "</name >", "<name kind=…"). Code such as "i<max_len" is no marker.
bool opensMarker(QStringView text, qsizetype at)
{
    qsizetype i = at + 1;
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    if (i < text.size() && (text.at(i) == u'/' || text.at(i) == QChar(0xFF0F)))
        ++i;
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    if (i >= text.size() || !isNameStart(text.at(i)))
        return false;
    // The name as it reads: format characters inside it do not count.
    QString name;
    while (i < text.size() && (isNameCharacter(text.at(i)) || text.at(i).category() == QChar::Other_Format)) {
        if (isNameCharacter(text.at(i)))
            name.append(text.at(i));
        ++i;
    }
    if (isKnownBlock(name))
        return true;
    if (!name.contains(u'_'))
        return false;
    const qsizetype nameEnd = i;
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    if (i < text.size() && (text.at(i) == u'>' || text.at(i) == QChar(0xFF1E)))
        return true;
    // An attribute: a name and "=" after a space.
    if (i == nameEnd || i >= text.size() || !isNameStart(text.at(i)))
        return false;
    while (i < text.size() && isNameCharacter(text.at(i)))
        ++i;
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    return i < text.size() && text.at(i) == u'=';
}

} // namespace

namespace PromptQuoting {

QString quoted(QStringView text)
{
    QString result;
    result.reserve(text.size());
    qsizetype copied = 0;
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (!isLessThan(text.at(at)) || !opensMarker(text, at))
            continue;
        result.append(text.sliced(copied, at - copied));
        result.append(u"&lt;"_s);
        copied = at + 1;
    }
    result.append(text.sliced(copied));
    return result;
}

QString quotedAttribute(QStringView text)
{
    QString result = quoted(text);
    result.replace(u'"', u"&quot;"_s);
    return result;
}

QString escapedMarkup(QStringView text)
{
    QString result = text.toString();
    result.replace(u'&', u"&amp;"_s);
    result.replace(u'<', u"&lt;"_s);
    result.replace(u'>', u"&gt;"_s);
    // The forms a model reads as "<" go too.
    return quoted(result);
}

QString block(QStringView name, QStringView text)
{
    return u'<' + name.toString() + u">\n"_s + quoted(text.trimmed()) + u"\n</"_s + name.toString() + u'>';
}

} // namespace PromptQuoting
