/*
 * Converts a plan to the Markdown of plan.md and back. renderMarkdown writes five headed sections,
 * and parse walks the lines, using the latest heading to decide how each one is read and handing
 * subtask and decision bullets to their own parsers. The two directions must change together:
 * markers, placeholders, the completion stamp and the em dash separator are written by one and
 * recognised by the other. The round trip is not exact, as long notes are shortened and line
 * breaks become spaces.
 */
#include "assistant/PlanFileManager.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/RedactedPreview.h"
#include "core/Text.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace {

using SubtaskStatus = PlanFileManager::SubtaskStatus;

constexpr std::array<EnumName<SubtaskStatus>, 5> kSubtaskStatusNames{{
    {SubtaskStatus::pending, "pending"},
    {SubtaskStatus::inProgress, "in_progress"},
    {SubtaskStatus::completed, "completed"},
    {SubtaskStatus::failed, "failed"},
    {SubtaskStatus::skipped, "skipped"},
}};

constexpr QChar kEmDash = QChar(0x2014);

// Each marker must be exactly three characters long, because parseSubtaskLine takes that many from
// the start of the line, and each must be known to statusOfMarker.
QString subtaskMarker(SubtaskStatus status)
{
    switch (status) {
    case SubtaskStatus::pending:
        return u"[ ]"_s;
    case SubtaskStatus::inProgress:
        return u"[-]"_s;
    case SubtaskStatus::completed:
        return u"[x]"_s;
    case SubtaskStatus::failed:
        return u"[!]"_s;
    case SubtaskStatus::skipped:
        return u"[~]"_s;
    }
    return u"[ ]"_s;
}

// Also accepts a capital X, which subtaskMarker never writes. Any other text gives nothing, and
// parseSubtaskLine then drops the line.
std::optional<SubtaskStatus> statusOfMarker(QStringView text)
{
    if (text == u"[x]" || text == u"[X]")
        return SubtaskStatus::completed;
    if (text == u"[-]")
        return SubtaskStatus::inProgress;
    if (text == u"[!]")
        return SubtaskStatus::failed;
    if (text == u"[~]")
        return SubtaskStatus::skipped;
    if (text == u"[ ]")
        return SubtaskStatus::pending;
    return std::nullopt;
}

// A label, note or decision is one line of plan.md: a model's multi-line
// reply as a note would otherwise add lines that read back as headings,
// subtasks or decisions.
QString singlePlanLine(const QString& text)
{
    // Text without a line break comes back untouched, outer spaces included; only joined text is
    // trimmed. "a \n\n b" becomes "a b", since the pattern takes the whole run of breaks and the
    // space around it.
    if (!text.contains(u'\n') && !text.contains(u'\r'))
        return text;
    static const QRegularExpression lineBreaks(u"\\s*[\\r\\n]+\\s*"_s);
    return QString(text).replace(lineBreaks, u" "_s).trimmed();
}

// A task's whole reply can be its note; plan.md goes into every prompt of
// the run, so a note shows only its beginning there.
constexpr qsizetype kNoteCharacterLimit = 300;

QString shownNote(const QString& note)
{
    // Lines are joined before counting, so the limit applies to the text as shown. The ellipsis
    // comes on top of the limit, and a plan read back from the file holds this shortened note.
    const QString line = singlePlanLine(note);
    if (characterCount(line) <= kNoteCharacterLimit)
        return line;
    return RedactedPreview::prefix(line, kNoteCharacterLimit) + QChar(0x2026);
}

QString planStamp(const QDateTime& date)
{
    return isoDateStringWholeSeconds(date);
}

void appendPlanList(QStringList& lines, const QString& heading, const QStringList& items)
{
    lines.append(heading);
    // The placeholder has no bullet, so parse does not take it for an item.
    if (items.isEmpty())
        lines.append(u"(none)"_s);
    for (const QString& item : items)
        lines.append(u"- "_s + singlePlanLine(item));
}

// An optional sign and digits only.
std::optional<qint64> planDecimalInteger(QStringView text)
{
    // The pattern is needed because toLongLong by itself also accepts surrounding whitespace. The
    // check of ok then catches digits that do not fit in 64 bits.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(u"[+-]?[0-9]+"_s));
    if (!pattern.match(text.toString()).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

QString trimmedPlanLine(QStringView text)
{
    return trimmedSpacesAndTabs(text).toString();
}

enum class PlanSection { none, goal, subtasks, constraints, questions, decisions };

// Looks for a word anywhere in the heading, ignoring case, so "Open questions" and "Question list"
// open the same section. The first match in table order wins: "Goal decisions" is a goal section.
// An unknown heading gives none, and parse skips the lines below it.
PlanSection sectionOfHeading(const QString& heading)
{
    const QString lower = heading.toLower();
    const std::array<std::pair<const char16_t*, PlanSection>, 5> words{{
        {u"goal", PlanSection::goal},
        {u"subtask", PlanSection::subtasks},
        {u"constraint", PlanSection::constraints},
        {u"question", PlanSection::questions},
        {u"decision", PlanSection::decisions},
    }};
    for (const auto& [word, section] : words) {
        if (lower.contains(QStringView(word)))
            return section;
    }
    return PlanSection::none;
}

} // namespace

QString toString(PlanFileManager::SubtaskStatus status)
{
    return enumText(kSubtaskStatusNames, status);
}

std::optional<PlanFileManager::SubtaskStatus> subtaskStatusFromString(QStringView text)
{
    return enumFromText(kSubtaskStatusNames, text);
}

const std::array<PlanFileManager::SubtaskStatus, 5>& allSubtaskStatuses()
{
    static const auto cases = enumCases(kSubtaskStatusNames);
    return cases;
}

// Constraints, questions and decisions do not count: a plan holding only those is still empty.
bool PlanFileManager::PlanState::isEmpty() const
{
    return !trimmedNonEmpty(goal) && subtasks.isEmpty();
}

QString PlanFileManager::renderMarkdown(const PlanState& plan)
{
    QStringList lines{u"# Goal"_s};
    if (plan.goal.isEmpty()) {
        lines.append(u"(no goal set)"_s);
    } else {
        // A heading inside the person's goal is escaped, so reading the
        // file back keeps it in the goal instead of starting a section.
        for (const QString& goalLine : plan.goal.split(u'\n')) {
            const QString trimmed = trimmedPlanLine(goalLine);
            // "# Subtasks" inside a goal is written as "\# Subtasks", and parse drops the
            // backslash again. The test uses the trimmed line because parse trims before it looks
            // for headings, so an indented one would count as well.
            lines.append(trimmed.startsWith(u"# "_s) ? u'\\' + trimmed : goalLine);
        }
    }
    lines.append(QString());

    lines.append(u"# Subtasks"_s);
    if (plan.subtasks.isEmpty())
        lines.append(u"(no subtasks)"_s);
    for (const Subtask& subtask : plan.subtasks) {
        QString line = u"- "_s + subtaskMarker(subtask.status) + u" ("_s + QString::number(subtask.id) + u") "_s
            + singlePlanLine(subtask.label);
        // The stamp goes before the note, and only on a completed subtask whose time is known.
        if (subtask.status == SubtaskStatus::completed && subtask.completedAt)
            line += u"  (completed: "_s + planStamp(*subtask.completedAt) + u')';
        if (subtask.note && !subtask.note->isEmpty())
            line += u"  "_s + kEmDash + u' ' + shownNote(*subtask.note);
        lines.append(line);
    }
    lines.append(QString());

    appendPlanList(lines, u"# Constraints"_s, plan.constraints);
    lines.append(QString());
    appendPlanList(lines, u"# Open questions"_s, plan.openQuestions);
    lines.append(QString());

    lines.append(u"# Decisions log"_s);
    if (plan.decisions.isEmpty())
        lines.append(u"(none)"_s);
    for (const DecisionEntry& entry : plan.decisions) {
        lines.append(u"- ["_s + planStamp(entry.timestamp) + u"] "_s + singlePlanLine(entry.decision) + u' ' + kEmDash + u' '
                     + singlePlanLine(entry.rationale));
    }
    return lines.join(u'\n');
}

std::optional<PlanFileManager::PlanState> PlanFileManager::parse(const QString& text)
{
    if (!trimmedNonEmpty(text))
        return std::nullopt;
    PlanState plan;
    QStringList goalLines;
    PlanSection section = PlanSection::none;
    // Trimming removes only spaces and tabs, so a carriage return left at the end of a line would
    // stop the placeholders from being recognised and would end up in labels and items.
    const QStringList rawLines = QString(text).replace(u"\r\n"_s, u"\n"_s).split(u'\n');
    for (const QString& rawLine : rawLines) {
        const QString line = trimmedPlanLine(rawLine);
        // Only a single hash and a space open a section; a line such as "## Details" belongs to
        // the section it stands in.
        if (line.startsWith(u"# "_s)) {
            section = sectionOfHeading(line.mid(2));
            continue;
        }
        const bool bullet = line.startsWith(u"- "_s);
        const QString item = bullet ? line.mid(2) : QString();
        switch (section) {
        case PlanSection::none:
            break;
        case PlanSection::goal:
            // The placeholder written for a missing goal must not come back as the goal itself.
            if (!line.isEmpty() && line != u"(no goal set)"_s)
                goalLines.append(line.startsWith(u"\\# "_s) ? line.mid(1) : line);
            break;
        case PlanSection::subtasks:
            if (bullet) {
                if (std::optional<Subtask> subtask = parseSubtaskLine(item))
                    plan.subtasks.append(std::move(*subtask));
            }
            break;
        case PlanSection::constraints:
            // Catches a bulleted placeholder; the one appendPlanList writes already fails the
            // bullet test.
            if (bullet && item != u"(none)"_s)
                plan.constraints.append(item);
            break;
        case PlanSection::questions:
            if (bullet && item != u"(none)"_s)
                plan.openQuestions.append(item);
            break;
        case PlanSection::decisions:
            if (bullet) {
                if (std::optional<DecisionEntry> entry = parseDecisionLine(item))
                    plan.decisions.append(std::move(*entry));
            }
            break;
        }
    }
    // Goal lines are joined with spaces, so a goal of several lines comes back as one: "a\nb" is
    // read as "a b".
    plan.goal = goalLines.join(u' ');
    if (plan.goal.isEmpty() && plan.subtasks.isEmpty())
        return std::nullopt;
    // The file records neither time, so both become the moment of reading.
    plan.createdAt = plan.updatedAt = QDateTime::currentDateTimeUtc();
    return plan;
}

std::optional<PlanFileManager::Subtask> PlanFileManager::parseSubtaskLine(const QString& line)
{
    // For "[x] (3) Label" the marker is "[x]" and the rest is "(3) Label"; its closing bracket is
    // at index 2, so one character, "3", is read as the id and "Label" remains. A line without a
    // known marker or a whole number in brackets is dropped.
    const std::optional<SubtaskStatus> status = statusOfMarker(QStringView(line).left(3));
    if (!status || line.size() < 3)
        return std::nullopt;
    const QString rest = trimmedPlanLine(QStringView(line).mid(3));
    const qsizetype close = rest.indexOf(u')');
    if (!rest.startsWith(u'(') || close < 0)
        return std::nullopt;
    const std::optional<qint64> id = planDecimalInteger(QStringView(rest).mid(1, close - 1));
    if (!id)
        return std::nullopt;

    Subtask subtask;
    subtask.id = *id;
    subtask.status = *status;
    QString remainder = trimmedPlanLine(QStringView(rest).mid(close + 1));
    const QString completedMark = u"(completed:"_s;
    // The stamp is cut out before the split at the em dash, or it would stay in the label. It is
    // removed even when its date cannot be read, which leaves the completion time empty. It is
    // read whatever the marker says.
    if (const qsizetype mark = remainder.indexOf(completedMark); mark >= 0) {
        const qsizetype end = remainder.indexOf(u')', mark + completedMark.size());
        if (end >= 0) {
            const qsizetype from = mark + completedMark.size();
            subtask.completedAt = parseIsoDate(QStringView(remainder).mid(from, end - from).trimmed());
            remainder.remove(mark, end - mark + 1);
            remainder = trimmedPlanLine(remainder);
        }
    }
    // The first em dash ends the label and later ones stay in the note. A dash with nothing after
    // it gives an empty note, not a missing one.
    if (const qsizetype dash = remainder.indexOf(kEmDash); dash >= 0) {
        subtask.label = trimmedPlanLine(QStringView(remainder).left(dash));
        subtask.note = trimmedPlanLine(QStringView(remainder).mid(dash + 1));
    } else {
        subtask.label = remainder;
    }
    return subtask;
}

std::optional<PlanFileManager::DecisionEntry> PlanFileManager::parseDecisionLine(const QString& line)
{
    DecisionEntry entry;
    // The current time stands in when the line has no bracketed date or the date cannot be read.
    // In the latter case the bracketed text is still removed from the decision.
    entry.timestamp = QDateTime::currentDateTimeUtc();
    QString text = line;
    const qsizetype close = line.indexOf(u']');
    if (line.startsWith(u'[') && close >= 0) {
        if (const std::optional<QDateTime> date = parseIsoDate(QStringView(line).mid(1, close - 1)))
            entry.timestamp = *date;
        text = trimmedPlanLine(QStringView(line).mid(close + 1));
    }
    // Only the first em dash separates: "A — b — c" gives the decision "A" and, with the other
    // pieces joined again, the rationale "b — c". Without a dash the rationale is empty.
    QStringList pieces = text.split(kEmDash);
    entry.decision = trimmedPlanLine(pieces.takeFirst());
    entry.rationale = trimmedPlanLine(pieces.join(kEmDash));
    if (entry.decision.isEmpty())
        return std::nullopt;
    // plan.md holds no entry ids, so reading the same file twice gives entries that compare
    // unequal.
    entry.id = QUuid::createUuid();
    return entry;
}

PlanFileManager::SubtaskStatus PlanFileManager::parseStatus(const QString& text)
{
    // Case is ignored but spaces are not trimmed, so " done" falls through to pending like any
    // unknown word.
    const QString lower = text.toLower();
    if (lower == u"in_progress"_s || lower == u"in-progress"_s || lower == u"inprogress"_s || lower == u"running"_s)
        return SubtaskStatus::inProgress;
    if (lower == u"done"_s || lower == u"complete"_s || lower == u"completed"_s)
        return SubtaskStatus::completed;
    if (lower == u"fail"_s || lower == u"failed"_s || lower == u"error"_s)
        return SubtaskStatus::failed;
    if (lower == u"skip"_s || lower == u"skipped"_s)
        return SubtaskStatus::skipped;
    return SubtaskStatus::pending;
}
