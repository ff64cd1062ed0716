/*
 * Turns the text of an agent's Markdown file into a CollaborationAgent. The parse function splits
 * it into the front matter between "---" marks and the body, reads the front matter into key and
 * value pairs, and has the body cut into sections by its headings. Section headings are reduced to
 * a few fixed keys, so differently worded files fill the same fields. The trimming and line
 * helpers above it define what counts as a blank and a line end throughout.
 */
#include "collab/AgentDefinition.h"

#include <unicode/uchar.h>

#include <array>

using namespace Qt::StringLiterals;

namespace {

// Covers the tab and Unicode's space separators, the no-break space among them, but no line
// breaks.
bool isDefinitionBlank(char32_t c)
{
    return c == U'\t' || QChar::category(c) == QChar::Separator_Space;
}

bool isDefinitionLineBreak(char32_t c)
{
    switch (c) {
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0x2028:
    case 0x2029: return true;
    default: return false;
    }
}

// Works on whole code points, so a character stored as a surrogate pair is tested once. If
// everything is dropped, begin meets end and the result is empty.
template <class Predicate>
QString trimmedBy(const QString& text, Predicate drop)
{
    const QList<uint> codePoints = text.toUcs4();
    qsizetype begin = 0;
    qsizetype end = codePoints.size();
    while (begin < end && drop(char32_t(codePoints[begin])))
        ++begin;
    while (end > begin && drop(char32_t(codePoints[end - 1])))
        --end;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()) + begin, end - begin);
}

QString trimBlanks(const QString& text)
{
    return trimmedBy(text, isDefinitionBlank);
}

QString trimBlanksAndBreaks(const QString& text)
{
    return trimmedBy(text, [](char32_t c) { return isDefinitionBlank(c) || isDefinitionLineBreak(c); });
}

// Every line-break character ends a line, so CR LF gives an empty line
// between the two.
QStringList definitionLines(const QString& text)
{
    QStringList lines;
    QString current;
    // Going by UTF-16 units is enough: each line break fits in one unit, and a surrogate never
    // equals one.
    for (const QChar c : text) {
        if (isDefinitionLineBreak(c.unicode())) {
            lines.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    // The last line is added even when empty, so "a\n" gives two lines and an empty text gives
    // one.
    lines.append(current);
    return lines;
}

} // namespace

namespace AgentDefinition {

std::optional<CollaborationAgent> parse(const QString& content, const QString& id, const QString& division)
{
    const QString trimmed = trimBlanksAndBreaks(content);
    if (!trimmed.startsWith("---"_L1))
        return std::nullopt;
    const QString rest = trimmed.mid(3);
    // For "---\nname: A\n---\nHi" the rest is "\nname: A\n---\nHi" and the closing mark is found
    // at 8. The front matter is the 8 characters before it, and the body starts at 12, past the
    // line break and three dashes.
    const qsizetype close = rest.indexOf("\n---"_L1);
    if (close < 0)
        return std::nullopt;
    const QMap<QString, QString> front = parseFrontMatter(rest.left(close));
    const QString body = trimBlanksAndBreaks(rest.mid(close + 4));
    // A name is the one required key; without it, or with an empty one, the file is no agent. Keys
    // are case-sensitive, so "Name" does not count.
    const auto name = front.constFind(u"name"_s);
    if (name == front.constEnd() || name->isEmpty())
        return std::nullopt;
    const QMap<QString, QString> sections = splitSections(body);

    CollaborationAgent agent;
    agent.id = id;
    agent.division = division;
    agent.name = *name;
    agent.description = front.value(u"description"_s);
    // The fallback applies only when the key is absent; a "color:" line with nothing after it
    // gives an empty colour.
    agent.color = front.value(u"color"_s, u"gray"_s);
    agent.emoji = front.value(u"emoji"_s, u"🤖"_s);
    agent.vibe = front.value(u"vibe"_s);
    // The prompt keeps the whole body; the sections below are extracts from it, not parts taken
    // out.
    agent.systemPromptBody = body;
    agent.sourceFile = id + ".md"_L1;
    agent.identitySection = sections.value(u"identity"_s);
    agent.missionSection = sections.value(u"mission"_s);
    agent.rulesSection = sections.value(u"rules"_s);
    agent.communicationStyle = sections.value(u"communication"_s);
    return agent;
}

QMap<QString, QString> parseFrontMatter(const QString& text)
{
    QMap<QString, QString> values;
    for (const QString& raw : definitionLines(text)) {
        const QString line = trimBlanks(raw);
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // Only the first colon separates, so "vibe: calm: kind" gives the value "calm: kind".
        // Lines without a colon are ignored.
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        const QString key = trimBlanks(line.left(colon));
        QString value = trimBlanks(line.mid(colon + 1));
        // A matching pair of quotes is removed: "Ada" in quotes has 5 characters, of which the
        // middle 3 stay. A lone quote both starts and ends the value, hence the size check, which
        // makes it empty.
        if ((value.startsWith(u'"') && value.endsWith(u'"')) || (value.startsWith(u'\'') && value.endsWith(u'\'')))
            value = value.size() >= 2 ? value.mid(1, value.size() - 2) : QString();
        // A repeated key replaces the earlier value.
        values.insert(key, value);
    }
    return values;
}

QMap<QString, QString> splitSections(const QString& body)
{
    QMap<QString, QString> sections;
    std::optional<QString> key;
    bool inSection = false;
    QStringList current;
    // Files the collected lines under the current key. Text before the first heading and text
    // under an unrecognised heading are dropped, and a second section with the same key replaces
    // the first.
    auto store = [&] {
        if (inSection && key)
            sections.insert(*key, trimBlanksAndBreaks(current.join(u'\n')));
    };
    for (const QString& line : definitionLines(body)) {
        // Only second-level headings match; a "### " line stays in the text of its section.
        if (line.startsWith("## "_L1)) {
            store();
            key = canonicalSection(trimBlanks(line.mid(3)).toLower());
            inSection = true;
            current.clear();
        } else {
            current.append(line);
        }
    }
    // No heading follows the last section, so it is stored here.
    store();
    return sections;
}

std::optional<QString> canonicalSection(const QString& heading)
{
    QString kept;
    for (const char32_t c : heading.toUcs4()) {
        // Unicode gives digits, "#" and "*" the emoji property too, so they also go: "3. rules"
        // becomes ". rules", which the substring match below still recognises.
        if (u_hasBinaryProperty(UChar32(c), UCHAR_EMOJI) || u_hasBinaryProperty(UChar32(c), UCHAR_EMOJI_PRESENTATION))
            continue;
        kept.append(QString::fromUcs4(&c, 1));
    }
    const QString text = trimBlanks(kept).toLower();
    struct Row {
        std::array<QLatin1StringView, 2> words;
        QLatin1StringView key;
    };
    // Single-word rows repeat their word because an empty second entry would be contained in every
    // heading.
    static constexpr Row rows[] = {
        {{"identity"_L1, "memory"_L1}, "identity"_L1},
        {{"core mission"_L1, "mission"_L1}, "mission"_L1},
        {{"critical rules"_L1, "rules"_L1}, "rules"_L1},
        {{"communication"_L1, "style"_L1}, "communication"_L1},
        {{"deliverable"_L1, "deliverable"_L1}, "deliverables"_L1},
        {{"workflow"_L1, "workflow"_L1}, "workflow"_L1},
        {{"success"_L1, "metric"_L1}, "metrics"_L1},
        {{"advanced"_L1, "capabilities"_L1}, "advanced"_L1},
        {{"learning"_L1, "learning"_L1}, "learning"_L1},
    };
    // The first matching row wins, so order matters: "communication rules" gives "rules", as that
    // row comes before "communication".
    for (const Row& row : rows) {
        for (const QLatin1StringView word : row.words) {
            if (text.contains(word))
                return QString(row.key);
        }
    }
    return std::nullopt;
}

} // namespace AgentDefinition
