/*
 * Turns the raw data of tool calls, namely JSON arguments, result text and logged events, into the
 * texts, icons and rows that the chat's cards show. The rules work on parsed values and keep no
 * state; much of the QML face only parses the argument string and hands it to them. ChildEventFeed
 * is the part with state: a change of scope, store or activity restarts its follower, which reads
 * the log in the background and also passes on live events. Both paths go through isChildEvent
 * before a row enters the list. Views can take the rows one by one or grouped by slot through
 * slotBoxes.
 */
#include "chat/ToolCallCards.h"
#include "core/FileNames.h"

#include "chat/ChatRecords.h"

#include "core/ConfusableText.h"
#include "core/Logging.h"
#include "core/Saturating.h"
#include "core/Text.h"
#include "cost/CostGovernor.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "storage/SqliteDatabase.h"
#include "vm/bridge/GuestPath.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>
#include <map>

using namespace Qt::StringLiterals;

namespace {

// The closing slash matters for the prefix tests below: a sibling such as "/root/Workspace2/a.txt"
// does not match.
const QString kWorkspaceFolder = u"/root/Workspace/"_s;

// Malformed JSON, or JSON whose top level is not an object, yields an empty object. Callers then
// see every key as missing and take their defaults, so there is no error path to handle.
QJsonObject argumentsOf(const QString& json)
{
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

QString trimmedOfWhitespace(const QString& text)
{
    return text.trimmed();
}

// Built once on first use. A result line becomes a rich card only if its path has one of these
// extensions; see richToolResult.
const QSet<QString>& previewableExtensions()
{
    static const QSet<QString> extensions{
        u"png"_s, u"jpg"_s, u"jpeg"_s, u"gif"_s,  u"webp"_s, u"bmp"_s,      u"heic"_s,
        u"tiff"_s, u"pdf"_s, u"svg"_s,  u"md"_s,   u"markdown"_s, u"txt"_s, u"log"_s,
        u"mp4"_s, u"mov"_s, u"m4v"_s,  u"mp3"_s,  u"m4a"_s,  u"wav"_s,
    };
    return extensions;
}

QString extensionOf(const QString& path)
{
    return FileNames::extensionOf(path);
}

// The map has the same five keys for every event. Missing values turn into "?" or an empty string,
// and a missing or zero duration gives an empty text instead of "0ms".
QVariantMap eventRow(const AgentEvent& event)
{
    return {
        {u"eventID"_s, event.id},
        {u"toolName"_s, event.toolName.value_or(u"?"_s)},
        {u"status"_s, ToolCallCardRules::eventStatusText(event)},
        {u"durationText"_s, event.durationMs && *event.durationMs > 0
                                ? ToolCallCardRules::formatEventDuration(*event.durationMs)
                                : QString()},
        {u"errorCode"_s, event.errorCode.value_or(QString())},
    };
}

// The newest `limit` tool calls of one conversation (of the whole log when
// none is named), newest first. Runs on a worker thread.
QList<AgentEvent> readToolCalls(const std::shared_ptr<AgentDatabase>& db, const QString& conversationID, int limit)
{
    if (!db)
        return {};
    try {
        return db->dbPool().read([&](SqliteDatabase& connection) {
            if (conversationID.isEmpty())
                return AgentEventStore::selectEvents(connection, AgentEventType::toolCall, std::nullopt,
                                                     std::nullopt, limit);
            // The conversation is filtered in SQL, so `limit` counts only its own rows. Filtering
            // after a limited read of the whole log would let other conversations use up the
            // limit.
            SqliteStatement select = connection.prepare(
                u"SELECT "_s + AgentEvent::columnList()
                + u" FROM events WHERE conversationID = ? AND type = ? ORDER BY timestamp DESC LIMIT ?"_s);
            select.bindAll(conversationID, toString(AgentEventType::toolCall), limit);
            QList<AgentEvent> events;
            while (select.step()) {
                // The inner try covers a single row, so an unreadable one is skipped and the loop
                // goes on. Other exceptions reach the outer catch, and then the rows read so far
                // are dropped too.
                try {
                    events.append(AgentEvent::fromRow(select));
                } catch (const AgentEventError&) {
                    // A row written by a newer build; it is no child of ours.
                }
            }
            return events;
        });
    } catch (const std::exception& error) {
        // The caller gets an empty list here, the same as for a log without matching calls; only
        // the warning tells the two apart.
        qCWarning(lcStorage, "Failed to query events: %s", error.what());
        return {};
    }
}

} // namespace

// MARK: Rules

bool ToolCallCardRules::isChildEvent(const AgentEvent& event, const ChildEventScope& scope)
{
    // The parent call's ID is stored in the metadata, so an event without metadata can't be tied
    // to a call.
    if (event.type != AgentEventType::toolCall || !event.metadata)
        return false;
    // An empty scope field means no restriction. Once a conversation is named, though, an event
    // that carries no conversation ID is refused.
    if (!scope.conversationID.isEmpty()
        && (!event.conversationID || event.conversationID->compare(scope.conversationID, Qt::CaseInsensitive) != 0))
        return false;
    // Looser than the conversation test: an event without a message ID passes, and only a
    // differing ID rules it out.
    if (!scope.messageID.isEmpty() && event.messageID
        && event.messageID->compare(scope.messageID, Qt::CaseInsensitive) != 0)
        return false;
    const AgentEventMetadata metadata = decodeEventMetadata(event.metadata);
    // The call ID has to match exactly, including case, unlike the conversation and message IDs
    // above. An empty callID in the scope is no wildcard either.
    const auto parent = metadata.constFind(u"parentToolCallID"_s);
    if (parent == metadata.constEnd() || *parent != scope.callID)
        return false;
    // An event without an "origin" entry yields an empty string here, so it fails whenever the
    // scope names an origin.
    if (!scope.origin.isEmpty() && metadata.value(u"origin"_s) != scope.origin)
        return false;
    return true;
}

QString ToolCallCardRules::eventStatusText(const AgentEvent& event)
{
    // The status has three states: an absent outputStatus means the call has no outcome yet, which
    // differs from a stored false.
    return !event.outputStatus ? u"pending"_s : *event.outputStatus ? u"success"_s : u"failure"_s;
}

QString ToolCallCardRules::formatEventDuration(double milliseconds)
{
    // The unit is chosen before rounding: 999 gives "999ms", 1000 gives "1.0s" and 1540 gives
    // "1.5s". There is no minute step, so 90000 gives "90.0s".
    if (milliseconds < 1000)
        return QString::number(saturatingInt64(milliseconds)) + u"ms"_s;
    return QString::asprintf("%.1fs", milliseconds / 1000);
}

QString ToolCallCardRules::taskDescription(const QJsonObject& arguments)
{
    const QJsonValue description = arguments.value(u"description"_s);
    return description.isString() ? description.toString() : u"Sub-agent task"_s;
}

QString ToolCallCardRules::promptPreview(const QJsonObject& arguments)
{
    const QJsonValue prompt = arguments.value(u"prompt"_s);
    const QString text = trimmedOfWhitespace(prompt.isString() ? prompt.toString() : QString());
    // The limit applies after trimming and is measured by characterCount, matching the
    // prefixCharacters cut below. The ellipsis comes on top of the 140, so text of exactly 140
    // stays whole and longer text ends up one longer than the limit.
    if (characterCount(text) <= 140)
        return text;
    return prefixCharacters(text, 140) + u"…"_s;
}

// A missing key or a value that is no array counts as an empty array, and elements that are not
// strings are dropped. The result can therefore be shorter than the JSON array.
QStringList ToolCallCardRules::stringListArgument(const QJsonObject& arguments, const QString& key)
{
    QStringList list;
    for (const QJsonValue& element : arguments.value(key).toArray()) {
        if (element.isString())
            list.append(element.toString());
    }
    return list;
}

// A non-empty "focus" array decides the count and "fanout" is then ignored. The size covers all
// elements, strings or not. The result isn't bounded here: a fanout of 0, a negative one or a huge
// one comes back as it is, so code that creates slots from it must clamp it as slotLabels does.
qint64 ToolCallCardRules::wideResearchFanout(const QJsonObject& arguments)
{
    const QJsonValue focus = arguments.value(u"focus"_s);
    if (focus.isArray() && !focus.toArray().isEmpty())
        return focus.toArray().size();
    const QJsonValue fanout = arguments.value(u"fanout"_s);
    // The fraction is cut off, so 5.9 gives 5. A value that doesn't fit falls back to 8, the same
    // count as for a missing or non-numeric fanout.
    if (fanout.isDouble()) {
        // Outside 64 bits the count is only shown, never used for slots.
        return exactInteger<qint64>(std::trunc(fanout.toDouble())).value_or(8);
    }
    return 8;
}

// Focus strings serve as the labels themselves, at most 32 of them. A focus array without any
// strings falls through to numbered labels but still sets their count: [1, 2] gives "Slot 1/2" and
// "Slot 2/2".
QStringList ToolCallCardRules::slotLabels(const QJsonObject& arguments)
{
    const QStringList focus = stringListArgument(arguments, u"focus"_s);
    if (!focus.isEmpty())
        return focus.mid(0, 32);
    // The clamp keeps at least one label and bounds the loop whatever the arguments say: 0 becomes
    // 1 and 1000 becomes 32.
    const qint64 n = std::clamp<qint64>(wideResearchFanout(arguments), 1, 32);
    QStringList labels;
    for (qint64 d = 1; d <= n; ++d)
        labels.append(u"Slot %1/%2"_s.arg(d).arg(n));
    return labels;
}

// Takes the number after the last hyphen: "slot-3" and "pending-3" both give 3, which lets
// slotBoxes sort real and pending slots together. An ID without a trailing number gives 0 and so
// sorts with the first slot.
qint64 ToolCallCardRules::slotNumber(const QString& slotID)
{
    const QStringList pieces = slotID.split(u'-', Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return 0;
    bool ok = false;
    const qint64 number = pieces.last().toLongLong(&ok);
    return ok ? number : 0;
}

QString ToolCallCardRules::codeLineCountLabel(const QString& code)
{
    // Trimming first keeps leading and trailing line breaks out of the count: "\na\nb\n" gives "2
    // lines".
    const qsizetype n = code.trimmed().split(u'\n').size();
    return QString::number(n) + (n == 1 ? u" line"_s : u" lines"_s);
}

namespace {

// Whether the character would not show as itself in plain text.
bool hidesItself(char32_t c)
{
    // This has to come before the switch, since tab is a control character and the plain space a
    // space separator; both would otherwise be reported as hidden. Other space characters, such as
    // the no-break space, still are.
    if (c == u'\t' || c == u' ')
        return false;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Separator_Space:
        return true;
    default:
        return false;
    }
}

// An empty line is blank too, as all_of holds for an empty range. Just space and tab count, so a
// line made of other invisible characters goes on to be marked character by character.
bool isBlank(QStringView line)
{
    return std::all_of(line.begin(), line.end(), [](QChar c) { return c == u' ' || c == u'\t'; });
}

QString countText(qsizetype n, const QString& one, const QString& many)
{
    return QString::number(n) + u' ' + (n == 1 ? one : many);
}

} // namespace

// Rewrites a value so that what plain text would hide becomes visible: long runs of blank lines,
// whitespace at line ends and invisible characters. `marked` counts the characters replaced by a
// sign, while `lines` and `characters` describe the original value rather than the rewritten text.
ToolCallCardRules::ShownArgument ToolCallCardRules::shownArgument(const QString& value)
{
    ShownArgument shown;
    const QList<QStringView> lines = QStringView(value).split(u'\n');
    // A value that ends in a line break has no line after it.
    const qsizetype count = value.isEmpty() ? 0 : lines.size() - (value.endsWith(u'\n') ? 1 : 0);
    shown.lines = count;
    QStringList out;
    // Runs over all pieces, not just `count`, so the empty piece after a final line break is kept
    // and the joined text ends in that break as well.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QStringView line = lines.at(i);
        if (isBlank(line)) {
            qsizetype end = i;
            // Bounded by `count`, so the empty piece after a final line break is not taken for one
            // more blank line.
            while (end < count && isBlank(lines.at(end)))
                ++end;
            // Three or more blank lines fold into one note; shorter runs go on below and keep
            // their lines. Each folded line adds its length plus one for its line break:
            // "a\n\n\n\nb" shows "⟨3 blank lines⟩" and adds 3 to `marked`.
            if (end - i >= 3) {
                for (qsizetype j = i; j < end; ++j)
                    shown.marked += lines.at(j).size() + 1;
                out.append(u"⟨"_s + QString::number(end - i) + u" blank lines⟩"_s);
                // The loop's own increment then moves on to the first line after the run.
                i = end - 1;
                continue;
            }
        }
        // Finds where the trailing spaces and tabs start. From `ending` on, each becomes a visible
        // sign; spaces and tabs further left stay as they are.
        qsizetype ending = line.size();
        while (ending > 0 && (line.at(ending - 1) == u' ' || line.at(ending - 1) == u'\t'))
            --ending;
        QString text;
        // Steps by whole code points, as a character outside the basic plane takes two units and
        // must be neither split nor tested by halves.
        for (qsizetype at = 0; at < line.size();) {
            const char32_t c = ConfusableText::codePointAt(line, at);
            if (at >= ending) {
                text += c == u' ' ? u"·"_s : u"⇥"_s;
                ++shown.marked;
            } else if (hidesItself(c)) {
                // The code is padded to four digits: a carriage return shows as "⟨U+000D⟩", a zero
                // width space as "⟨U+200B⟩". Text with CRLF line ends thus gets one mark per line.
                text += u"⟨U+"_s + QString::number(quint32(c), 16).toUpper().rightJustified(4, u'0') + u"⟩"_s;
                ++shown.marked;
            } else {
                text += line.mid(at, ConfusableText::unitCount(c));
            }
            at += ConfusableText::unitCount(c);
        }
        out.append(text);
    }
    shown.text = out.join(u'\n');
    // Counts code points, so a surrogate pair is one character; line breaks count as well.
    shown.characters = value.toUcs4().size();
    // A short single line with nothing marked gets no summary. For "a\n\n\n\nb" it reads "5 lines
    // · 6 characters · 3 marked".
    if (shown.lines > 1 || shown.marked > 0 || shown.characters > plainLength) {
        shown.summary = countText(shown.lines, u"line"_s, u"lines"_s) + u" · "_s
            + countText(shown.characters, u"character"_s, u"characters"_s);
        if (shown.marked > 0)
            shown.summary += u" · "_s + QString::number(shown.marked) + u" marked"_s;
    }
    return shown;
}

// Returns the resolved path, or an empty string if the path is relative, leads outside the
// workspace or is the workspace folder itself. The prefix is tested after resolving, so callers
// should go on with the returned path and not with the one they passed in.
QString ToolCallCardRules::confinedWorkspacePath(const QString& path)
{
    if (!path.startsWith(u'/'))
        return {};
    const QString resolved = GuestPath::resolve(path);
    if (!resolved.startsWith(kWorkspaceFolder) || resolved.size() == kWorkspaceFolder.size())
        return {};
    return resolved;
}

std::optional<ToolCallCardRules::RichToolResult> ToolCallCardRules::richToolResult(const QString& content,
                                                                                    bool isError)
{
    if (isError)
        return std::nullopt;
    const QString trimmed = content.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    QStringList lines;
    // Splits at the Unicode line and paragraph separators and the older control breaks too, not
    // just at "\n". Static, so the pattern is compiled once.
    static const QRegularExpression lineBreak(u"[\\n\\r\\x{2028}\\x{2029}\\x0B\\x0C\\x{85}]"_s);
    for (const QString& piece : trimmed.split(lineBreak, Qt::SkipEmptyParts)) {
        qsizetype start = 0, end = piece.size();
        while (start < end && (piece[start] == u' ' || piece[start] == u'\t'))
            ++start;
        while (end > start && (piece[end - 1] == u' ' || piece[end - 1] == u'\t'))
            --end;
        if (end > start)
            lines.append(piece.mid(start, end - start));
    }
    auto qualifying = [](const QString& line) -> QString {
        // The line as written must already start with the workspace folder. This passes over
        // ordinary prose before any resolving, and also a path that would only resolve into the
        // workspace.
        if (!line.startsWith(kWorkspaceFolder))
            return {};
        const QString confined = confinedWorkspacePath(line);
        if (confined.isEmpty() || !previewableExtensions().contains(extensionOf(confined)))
            return {};
        return confined;
    };
    if (lines.isEmpty())
        return std::nullopt;
    // A path on the first line makes the next non-blank line its subtitle:
    // "/root/Workspace/plot.png" followed by "Sales by month" gives a card with both.
    if (const QString first = qualifying(lines.first()); !first.isEmpty()) {
        std::optional<QString> subtitle;
        if (lines.size() > 1)
            subtitle = lines[1];
        return RichToolResult{first, subtitle};
    }
    // With other text first, the earliest line that qualifies is used. The lines around it are
    // then no caption, so the subtitle stays empty.
    for (const QString& line : lines) {
        if (const QString path = qualifying(line); !path.isEmpty())
            return RichToolResult{path, std::nullopt};
    }
    return std::nullopt;
}

// MARK: QML face

QString ToolCallCards::taskDescription(const QString& argumentsJson)
{
    return ToolCallCardRules::taskDescription(argumentsOf(argumentsJson));
}

QString ToolCallCards::promptPreview(const QString& argumentsJson)
{
    return ToolCallCardRules::promptPreview(argumentsOf(argumentsJson));
}

QStringList ToolCallCards::stringListArgument(const QString& argumentsJson, const QString& key)
{
    return ToolCallCardRules::stringListArgument(argumentsOf(argumentsJson), key);
}

// A value that is not a string, such as a number, gives an empty string just like a missing key;
// it isn't converted.
QString ToolCallCards::textArgument(const QString& argumentsJson, const QString& key)
{
    const QJsonValue value = argumentsOf(argumentsJson).value(key);
    return value.isString() ? value.toString() : QString();
}

qint64 ToolCallCards::wideResearchFanout(const QString& argumentsJson)
{
    return ToolCallCardRules::wideResearchFanout(argumentsOf(argumentsJson));
}

QStringList ToolCallCards::slotLabels(const QString& argumentsJson)
{
    return ToolCallCardRules::slotLabels(argumentsOf(argumentsJson));
}

QString ToolCallCards::codeLineCountLabel(const QString& code)
{
    return ToolCallCardRules::codeLineCountLabel(code);
}

QString ToolCallCards::formatEventDuration(double milliseconds)
{
    return ToolCallCardRules::formatEventDuration(milliseconds);
}

QString ToolCallCards::formatUSD(double amount)
{
    return CostGovernor::formatUSD(amount);
}

// The timestamp is converted to local time before the date is dropped, so the hour shown is the
// reader's own.
QString ToolCallCards::timeText(const QDateTime& timestamp)
{
    return QLocale().toString(timestamp.toLocalTime().time(), u"h:mm AP"_s);
}

int ToolCallCards::codeActTailLimit()
{
    return int(CodeActLiveOutput::tailLimit);
}

namespace {
constexpr int kApprovalArmingDelay = 600;  // above the usual double-click interval
// A negative value means no override. Zero is a real override and removes the delay, and setting
// -1 brings the default back.
int approvalArmingOverride = -1;
} // namespace

int ToolCallCards::approvalArmingDelay()
{
    return approvalArmingOverride >= 0 ? approvalArmingOverride : kApprovalArmingDelay;
}

void ToolCallCards::setApprovalArmingDelay(int milliseconds)
{
    approvalArmingOverride = milliseconds;
}

// `tone` passes the status on unchanged, while `word` is what the reader sees: "unknown" shows as
// "unverified". A status other than these three gives an empty map, which means no badge.
QVariantMap ToolCallCards::groundingBadge(const QString& status, const QVariant& note)
{
    if (status == u"verified")
        return {{u"symbol"_s, u"checkmark.seal.fill"_s}, {u"word"_s, u"verified"_s}, {u"tone"_s, status},
                {u"help"_s, u"Grounding check passed: every factual claim was verified."_s}};
    // Here the caller's note replaces the general help text; the other two badges don't use
    // `note`.
    if (status == u"corrected")
        return {{u"symbol"_s, u"exclamationmark.triangle.fill"_s}, {u"word"_s, u"corrected"_s}, {u"tone"_s, status},
                {u"help"_s, note.isNull() || !note.isValid() ? u"One or more factual claims failed verification."_s
                                                          : note.toString()}};
    if (status == u"unknown")
        return {{u"symbol"_s, u"questionmark.circle"_s}, {u"word"_s, u"unverified"_s}, {u"tone"_s, status},
                {u"help"_s, u"Grounding check could not run (no bridge or extractor available)."_s}};
    return {};
}

// Keeps the order of the calls and adds one entry per matching call, so a file written twice is
// listed twice. Just the name and arguments are read, not the outcome of the call.
QVariantList ToolCallCards::fileDeliverables(const QVariantList& toolCalls)
{
    static const QSet<QString> producers{u"files_write"_s, u"notes_create"_s, u"code_create_file"_s};
    QVariantList deliverables;
    for (const QVariant& entry : toolCalls) {
        const QVariantMap call = entry.toMap();
        if (!producers.contains(call.value(u"name"_s).toString()))
            continue;
        const QJsonValue path = argumentsOf(call.value(u"arguments"_s).toString()).value(u"path"_s);
        if (!path.isString())
            continue;
        deliverables.append(QVariantMap{{u"name"_s, fileName(path.toString())}, {u"path"_s, path.toString()}});
    }
    return deliverables;
}

// An empty map stands for no rich result. When there is one, `subtitle` is always present and
// empty if none was found, so QML needn't test for the key.
QVariantMap ToolCallCards::richToolResult(const QString& content, bool isError)
{
    const auto found = ToolCallCardRules::richToolResult(content, isError);
    if (!found)
        return {};
    return {{u"path"_s, found->path}, {u"subtitle"_s, found->subtitle.value_or(QString())}};
}

QString ToolCallCards::workspaceKindSymbol(const QString& path)
{
    switch (classifyWorkspaceKind(path)) {
    case WorkspaceKind::chat: return u"text.bubble"_s;
    case WorkspaceKind::chart: return u"chart.bar"_s;
    case WorkspaceKind::code: return u"chevron.left.forwardslash.chevron.right"_s;
    case WorkspaceKind::document: return u"doc.text"_s;
    case WorkspaceKind::image: return u"photo"_s;
    case WorkspaceKind::export_: return u"square.and.arrow.up"_s;
    }
    // Reached only for a value outside the cases above. The switch has no default, which lets the
    // compiler warn when a new kind is added without a symbol.
    return u"doc.text"_s;
}

// Trailing slashes are dropped first, so "/a/b/" gives "b" and not an empty name. A path without a
// slash comes back whole, because lastIndexOf gives -1 and the cut then starts at 0. For "/" the
// result is empty.
QString ToolCallCards::fileName(const QString& path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    return trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
}

void ToolCallCards::copyText(const QString& text)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}

// Looks for the words anywhere in the lower-cased name, and the first group that matches wins.
// "terminal_write" is therefore "EXEC" although it also contains "write". A name with none of the
// words falls to "READ".
QString ToolCallCards::toolKind(const QString& toolName)
{
    const QString name = toolName.toLower();
    auto containsAny = [&](std::initializer_list<const char16_t*> words) {
        return std::any_of(words.begin(), words.end(),
                           [&](const char16_t* word) { return name.contains(QStringView(word)); });
    };
    if (containsAny({u"terminal", u"exec", u"run", u"install", u"delete", u"destroy"}))
        return u"EXEC"_s;
    if (containsAny({u"write", u"create", u"update", u"send", u"save", u"edit", u"move", u"rename", u"upload"}))
        return u"WRITE"_s;
    return u"READ"_s;
}

// The first match wins, so the order of the tests is part of the rule. Narrow prefixes must stay
// above wide ones, and a name such as "files_image" gets the folder because its prefix is tested
// before the looser "image" search.
QVariantMap ToolCallCards::toolIcon(const QString& toolName)
{
    const QString name = toolName.toLower();
    auto icon = [](const char* symbol, const char* colour) {
        return QVariantMap{{u"symbol"_s, QString::fromLatin1(symbol)}, {u"color"_s, QString::fromLatin1(colour)}};
    };
    if (name.startsWith(u"files_"))
        return icon("folder", "#007AFF");
    if (name.startsWith(u"browser_") || name.contains(u"web_search"))
        return icon("globe", "#32ADE6");
    if (name.startsWith(u"notes_"))
        return icon("note.text", "#D4A800");
    if (name.startsWith(u"code_") || name.startsWith(u"ide_"))
        return icon("chevron.left.forwardslash.chevron.right", "#AF52DE");
    if (name.startsWith(u"terminal_"))
        return icon("terminal", "#FF9500");
    // Has to stay above the general "mcp__" test, which would otherwise give mail tools the puzzle
    // piece.
    if (name.startsWith(u"email_") || name.startsWith(u"mcp__email"))
        return icon("envelope", "#007AFF");
    if (name.startsWith(u"calendar_"))
        return icon("calendar", "#FF3B30");
    if (name.startsWith(u"mcp__"))
        return icon("puzzlepiece.extension", "#5856D6");
    if (name.startsWith(u"custom__"))
        return icon("wrench.and.screwdriver", "#30B0C7");
    if (name.contains(u"memory"))
        return icon("brain", "#FF2D55");
    if (name.startsWith(u"preview_") || name.contains(u"image"))
        return icon("eye", "#00C7BE");
    return icon("wrench", "#8E8E93");
}

// Each unit is rounded down: 119 seconds give "1m ago" and 7199 give "1h ago". A timestamp later
// than `now` makes a negative difference and shows as "now".
QString ToolCallCards::relativeAge(const QDateTime& timestamp, const QDateTime& now)
{
    const double seconds = double(timestamp.msecsTo(now)) / 1000.0;
    if (seconds < 1)
        return u"now"_s;
    const qint64 whole = qint64(seconds);
    if (whole < 60)
        return QString::number(whole) + u"s ago"_s;
    if (whole < 3600)
        return QString::number(whole / 60) + u"m ago"_s;
    if (whole < 86400)
        return QString::number(whole / 3600) + u"h ago"_s;
    return QString::number(whole / 86400) + u"d ago"_s;
}

// MARK: Child-event feed

ChildEventFeed::ChildEventFeed(QObject* parent) : QAbstractListModel(parent) {}

int ChildEventFeed::rowCount(const QModelIndex& parent) const
{
    // The list is flat, so a valid parent, meaning a row, has no children.
    return parent.isValid() ? 0 : int(m_events.size());
}

QVariant ChildEventFeed::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const AgentEvent& event = m_events.at(index.row());
    switch (role) {
    case EventIDRole: return event.id;
    case ToolNameRole: return event.toolName.value_or(u"?"_s);
    case StatusRole: return ToolCallCardRules::eventStatusText(event);
    case DurationTextRole:
        return event.durationMs && *event.durationMs > 0 ? ToolCallCardRules::formatEventDuration(*event.durationMs)
                                                         : QString();
    case ErrorCodeRole: return event.errorCode.value_or(QString());
    // Slot ID and label live in the event's metadata, which is decoded anew on each request. An
    // event outside any slot has no such entry.
    case SlotIDRole: return decodeEventMetadata(event.metadata).value(u"slotID"_s);
    case SlotLabelRole: return decodeEventMetadata(event.metadata).value(u"slotLabel"_s);
    default: return {};
    }
}

QHash<int, QByteArray> ChildEventFeed::roleNames() const
{
    return {{EventIDRole, "eventID"},           {ToolNameRole, "toolName"},   {StatusRole, "status"},
            {DurationTextRole, "durationText"}, {ErrorCodeRole, "errorCode"}, {SlotIDRole, "slotID"},
            {SlotLabelRole, "slotLabel"}};
}

// The scope setters all follow this pattern: an unchanged value returns early and so avoids a
// needless reload, and a new one is stored before restart, which reads the members.
void ChildEventFeed::setEventStore(AgentEventStore* store)
{
    if (m_store == store)
        return;
    m_store = store;
    emit scopeChanged();
    restart();
}

void ChildEventFeed::setCallID(const QString& id)
{
    if (m_scope.callID == id)
        return;
    m_scope.callID = id;
    emit scopeChanged();
    restart();
}

void ChildEventFeed::setOrigin(const QString& origin)
{
    if (m_scope.origin == origin)
        return;
    m_scope.origin = origin;
    emit scopeChanged();
    restart();
}

void ChildEventFeed::setConversationID(const QString& id)
{
    if (m_scope.conversationID == id)
        return;
    m_scope.conversationID = id;
    emit scopeChanged();
    restart();
}

void ChildEventFeed::setMessageID(const QString& id)
{
    if (m_scope.messageID == id)
        return;
    m_scope.messageID = id;
    emit scopeChanged();
    restart();
}

// Turning the feed off stops the follower but leaves the rows in place. Turning it on reads the
// log again, which picks up what was logged in between.
void ChildEventFeed::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    emit activeChanged();
    if (active)
        restart();
    else
        stop();
}

void ChildEventFeed::stop()
{
    // Has to be read before the follower stops, so that loadingChanged is sent only when a load
    // was really cut short.
    const bool wasLoading = m_follower.isLoading();
    m_follower.stop();
    if (wasLoading)
        emit loadingChanged();
}

// Stops any running follower first, so two scopes never feed the list at once. Without activity, a
// store or a call ID nothing new starts. The old rows stay until applyLoaded replaces them.
void ChildEventFeed::restart()
{
    stop();
    if (!m_active || !m_store || m_scope.callID.isEmpty())
        return;
    // The database handle, conversation and limit are copied for the reading closure, which then
    // never touches this object from the worker thread. The shared pointer keeps the database
    // alive until the read ends.
    const std::shared_ptr<AgentDatabase> db = m_store->db();
    const QString conversationID = m_scope.conversationID;
    const int limit = m_limit;
    m_follower.start<QList<AgentEvent>>(
        this, m_store, [this](const AgentEvent& event) { receiveLiveEvent(event); },
        [db, conversationID, limit] { return readToolCalls(db, conversationID, limit); },
        [this](QList<AgentEvent> loaded) { applyLoaded(loaded); });
    emit loadingChanged();
}

// The log arrives newest first and is walked backwards, so m_events runs from oldest to newest and
// live events can simply be appended. The limit was applied before this filter, so children older
// than the newest `limit` tool calls are not found.
void ChildEventFeed::applyLoaded(const QList<AgentEvent>& loaded)
{
    QList<AgentEvent> children;
    for (auto it = loaded.crbegin(); it != loaded.crend(); ++it) {
        if (ToolCallCardRules::isChildEvent(*it, m_scope))
            children.append(*it);
    }
    // Taken before the reset, so that countChanged is sent only if the number of rows really
    // differs.
    const int before = count();
    beginResetModel();
    m_events = std::move(children);
    endResetModel();
    emit loadingChanged();
    if (before != count())
        emit countChanged();
    bump();
}

void ChildEventFeed::receiveLiveEvent(const AgentEvent& event)
{
    if (!ToolCallCardRules::isChildEvent(event, m_scope))
        return;
    // An event with a known ID replaces its row in place, so a call that goes from pending to
    // finished keeps its position and isn't listed twice.
    for (qsizetype i = 0; i < m_events.size(); ++i) {
        if (m_events[i].id == event.id) {
            m_events[i] = event;
            emit dataChanged(index(int(i)), index(int(i)));
            bump();
            return;
        }
    }
    beginInsertRows({}, count(), count());
    m_events.append(event);
    endInsertRows();
    emit countChanged();
    bump();
}

// Signals every change of content, including an event replaced in place, for which countChanged
// stays silent. Views that call slotBoxes can use it to know when to ask again.
void ChildEventFeed::bump()
{
    ++m_revision;
    emit revisionChanged();
}

// Groups the events into one box per slot and adds an empty box for each label whose slot has not
// reported yet. Events without a slot ID are left out.
QVariantList ChildEventFeed::slotBoxes(const QStringList& labels) const
{
    struct Bucket {
        QString slotID;
        QString label;
        QVariantList events;
    };
    std::map<QString, Bucket> buckets;
    for (const AgentEvent& event : m_events) {
        const AgentEventMetadata metadata = decodeEventMetadata(event.metadata);
        const auto slot = metadata.constFind(u"slotID"_s);
        if (slot == metadata.constEnd())
            continue;
        auto [it, inserted] = buckets.try_emplace(*slot);
        if (inserted) {
            it->second.slotID = *slot;
            // The label comes from the slot's first event, or is the slot ID if that event names
            // none; later events don't change it.
            it->second.label = metadata.value(u"slotLabel"_s, *slot);
        }
        it->second.events.append(eventRow(event));
    }
    for (qsizetype i = 0; i < labels.size(); ++i) {
        // Slot IDs count from 0 while the default labels count from 1, so "Slot 1/3" belongs to
        // "slot-0". Testing the end of the ID allows for a prefix, and "slot-1" does not match
        // "slot-11", as that ends in another digit.
        const QString suffix = u"slot-"_s + QString::number(i);
        const bool reached = std::any_of(buckets.begin(), buckets.end(),
                                         [&](const auto& entry) { return entry.first.endsWith(suffix); });
        if (reached)
            continue;
        const QString pending = u"pending-"_s + QString::number(i);
        if (!buckets.contains(pending))
            buckets[pending] = Bucket{pending, labels[i], {}};
    }
    std::vector<const Bucket*> sorted;
    for (const auto& entry : buckets)
        sorted.push_back(&entry.second);
    // Sorts by number because the map's text order would put "slot-10" before "slot-2". With three
    // labels and only slot 1 heard from, the boxes come out as "pending-0", "slot-1", "pending-2".
    // Equal numbers keep the map's order. The pointers stay valid because the map no longer
    // changes.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Bucket* a, const Bucket* b) {
        return ToolCallCardRules::slotNumber(a->slotID) < ToolCallCardRules::slotNumber(b->slotID);
    });
    QVariantList result;
    for (const Bucket* bucket : sorted)
        result.append(QVariantMap{{u"slotID"_s, bucket->slotID}, {u"label"_s, bucket->label},
                                  {u"events"_s, bucket->events}});
    return result;
}
