/*
 * Checks an assistant reply against the workspace and the log of tool calls. verify has a utility
 * model extract the reply's claims as JSON, decodes them, sends each through check and folds the
 * results into one verdict. The results keep three outcomes apart: confirmed, refuted, and unknown
 * for whatever could not be looked up, so an unreachable workspace does not count against the
 * reply. Refuted claims give the verdict its text and are also appended to the lessons file.
 */
#include "agent/WorkspaceGroundingChecker.h"

#include "assistant/UtilityCompletion.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/Saturating.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentEventStore.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace {

// The kinds and field names asked for here must match claimKind and decodeClaims. A kind added
// only to this text would make decodeClaims reject every answer that uses it, along with the other
// claims in that answer.
constexpr char16_t kExtractorSystemText[] =
    u"You are a claim extractor. Your job is to read an assistant message and extract verifiable factual claims "
    u"about filesystem and VM state.\n\n"
    u"Return ONLY a JSON array of claim objects. No prose. No markdown fence. No explanations. If there are zero "
    u"claims, return [].\n\n"
    u"Each claim object has:\n"
    u"  \"kind\": one of \"file_path\", \"line_number\", \"command_output\", \"url\"\n"
    u"  \"path\": absolute or relative file path (for kind=file_path or kind=line_number)\n"
    u"  \"line\": integer line number (only for kind=line_number)\n"
    u"  \"symbol\": function/class/identifier name claimed to be at that line (only for kind=line_number)\n"
    u"  \"url\": the URL claimed (only for kind=url)\n"
    u"  \"snippet\": short snippet of the command output claimed (only for kind=command_output)\n"
    u"  \"detail\": short human description of what was claimed\n\n"
    u"Extract:\n"
    u"  - Claims that a specific file exists, was created, modified, or read.\n"
    u"  - Claims that a specific symbol is on a specific line of a specific file.\n"
    u"  - Claims that a command produced a specific output.\n"
    u"  - Claims that a specific URL was visited or returned specific data.\n\n"
    u"Skip:\n"
    u"  - Hypothetical examples (\"you could write\u2026\", \"for instance\u2026\").\n"
    u"  - Pure code blocks meant as illustration.\n"
    u"  - General knowledge (\"Python uses indentation\").\n"
    u"  - Suggestions, instructions, or future tense.";

// The match is exact. A missing or non-text kind arrives as an empty string and gives nothing, as
// an unknown one does.
std::optional<GroundingClaimKind> claimKind(const QString& raw)
{
    if (raw == u"file_path"_s)
        return GroundingClaimKind::filePath;
    if (raw == u"line_number"_s)
        return GroundingClaimKind::lineNumber;
    if (raw == u"command_output"_s)
        return GroundingClaimKind::commandOutput;
    if (raw == u"url"_s)
        return GroundingClaimKind::url;
    return std::nullopt;
}

// A present field of the wrong type makes the whole claim unreadable.
bool readText(const QJsonObject& object, const QString& key, std::optional<QString>& into)
{
    const QJsonValue value = object.value(key);
    // Absent and null both succeed and leave the target unset; the checks decide later whether
    // they can do without the field.
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    into = value.toString();
    return true;
}

// Accepts an answer wrapped in a Markdown fence although the prompt forbids one. The whole first
// line goes, with any language tag on it: "```json", "[]" and "```" on three lines become "[]". A
// missing closing fence is tolerated.
QString stripFence(const QString& answer)
{
    const QString text = answer.trimmed();
    if (!text.startsWith(u"```"_s))
        return text;
    QStringList lines = text.split(u'\n');
    lines.removeFirst();
    if (!lines.isEmpty() && lines.last().trimmed() == u"```"_s)
        lines.removeLast();
    return lines.join(u'\n');
}

GroundingResult resultOf(const GroundingClaim& claim, GroundingResultStatus status, const QString& message)
{
    return GroundingResult{claim, status, message};
}

// Every code but fileNotFound means the workspace gave no answer about the file, which is no
// evidence against the claim.
bool unreachable(const LinuxBridgeError& error)
{
    return error.code() != LinuxBridgeError::Code::fileNotFound;
}

} // namespace

WorkspaceGroundingChecker::WorkspaceGroundingChecker(TovimbleSettingsStore& settingsStore,
                                                     QNetworkAccessManager& session, ProviderCredentials credentials,
                                                     QString lessonsPath)
    : m_settingsStore(&settingsStore), m_session(session), m_credentials(std::move(credentials)),
      m_lessonsPath(std::move(lessonsPath))
{
}

// Each file or line check copies the pointer when it starts, so a new bridge set during verify is
// used from the next claim on. With no bridge those claims end as unknown.
void WorkspaceGroundingChecker::setLinuxBridge(LinuxBridge* bridge)
{
    m_bridge = bridge;
}

// All or nothing: one malformed claim discards the whole answer. Nothing differs from an empty
// list, which verify takes to mean that the reply made no claims and counts as verified.
std::optional<QList<GroundingClaim>> WorkspaceGroundingChecker::decodeClaims(const QString& answer)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(stripFence(answer).toUtf8(), &parseError);
    // Also true for valid JSON of another shape, such as {}. The parser reports no error then, so
    // the log line needs its own wording.
    if (!document.isArray()) {
        qCWarning(lcAssistant, "Grounding: claim extraction JSON decode failed: %s",
                  qUtf8Printable(parseError.error == QJsonParseError::NoError ? u"not an array"_s
                                                                               : parseError.errorString()));
        return std::nullopt;
    }
    QList<GroundingClaim> claims;
    for (const QJsonValue& entry : document.array()) {
        const QJsonObject object = entry.toObject();
        const std::optional<GroundingClaimKind> kind = claimKind(object.value(u"kind"_s).toString());
        GroundingClaim claim;
        const QJsonValue line = object.value(u"line"_s);
        // Keeps a line that was not given apart from one that is present but no exact integer;
        // only the second rejects the answer. The range is left to checkLine.
        const bool lineOk = line.isUndefined() || line.isNull() || exactInteger<qint64>(line);
        // The readText calls fill the claim while the condition is evaluated. A failure part way
        // leaves it half filled, which does no harm because the function returns without it.
        if (!entry.isObject() || !kind || !lineOk || !readText(object, u"path"_s, claim.path)
            || !readText(object, u"symbol"_s, claim.symbol) || !readText(object, u"url"_s, claim.url)
            || !readText(object, u"snippet"_s, claim.snippet) || !readText(object, u"detail"_s, claim.detail)) {
            qCWarning(lcAssistant, "Grounding: claim extraction JSON decode failed: %s", "a claim is malformed");
            return std::nullopt;
        }
        claim.kind = *kind;
        claim.line = exactInteger<qint64>(line);
        claims.append(claim);
    }
    return claims;
}

QCoro::Task<GroundingVerdict> WorkspaceGroundingChecker::verify(QString replyText, QUuid conversationID)
{
    const QString reply = replyText.trimmed();
    // Nothing suspends between this test and the use of the store for the request below.
    if (reply.isEmpty() || !m_settingsStore)
        co_return GroundingVerdict{};

    // A model that could not be asked, or answered unreadably, leaves the
    // reply unverified: no claims found is not the same as none made.
    std::optional<QList<GroundingClaim>> claims;
    try {
        UtilityCompletionOptions options;
        options.timeLimit = std::chrono::seconds(60);
        options.meter = m_meter;
        options.conversationID = conversationID;
        QCoro::Task<QString> completion = requestUtilityCompletion(
            m_settingsStore->settings(), &m_session, m_credentials, QString::fromUtf16(kExtractorSystemText),
            u"Message to analyze:\n\n\"\"\"\n"_s + reply + u"\n\"\"\""_s, std::move(options));
        // A failed request throws here and is caught below, leaving claims unset just as an
        // unreadable answer does.
        const QString answer = co_await completion;
        claims = decodeClaims(answer);
    } catch (const std::exception& error) {
        qCWarning(lcAssistant, "Grounding: claim extraction failed: %s", error.what());
    }
    if (!claims)
        co_return GroundingVerdict{};
    // Nothing was claimed, so nothing can be refuted.
    if (claims->isEmpty())
        co_return GroundingVerdict{GroundingResultStatus::verified, std::nullopt};

    // Claims are checked one after another, which keeps the results, and later the bullets, in the
    // order of the claims.
    QList<GroundingResult> results;
    for (const GroundingClaim& claim : std::as_const(*claims)) {
        QCoro::Task<GroundingResult> checking = check(claim);
        results.append(co_await checking);
    }
    QList<GroundingResult> failures;
    bool allVerified = true;
    // One refuted claim decides the verdict; otherwise a single unknown is enough to withhold
    // verified. Verified and unknown give unknown; verified, unknown and failed give failed, with
    // a bullet for the failed one only.
    for (const GroundingResult& result : std::as_const(results)) {
        if (result.status == GroundingResultStatus::failed)
            failures.append(result);
        allVerified = allVerified && result.status == GroundingResultStatus::verified;
    }
    if (failures.isEmpty())
        co_return GroundingVerdict{allVerified ? GroundingResultStatus::verified : GroundingResultStatus::unknown,
                                   std::nullopt};
    QStringList lines;
    for (const GroundingResult& failure : std::as_const(failures))
        lines.append(u"\u2022 "_s + failure.message);
    appendLesson(reply, failures);
    co_return GroundingVerdict{GroundingResultStatus::failed, lines.join(u'\n')};
}

QCoro::Task<GroundingResult> WorkspaceGroundingChecker::check(GroundingClaim claim)
{
    switch (claim.kind) {
    case GroundingClaimKind::filePath:
        co_return co_await checkFile(claim);
    case GroundingClaimKind::lineNumber:
        co_return co_await checkLine(claim);
    case GroundingClaimKind::commandOutput:
    case GroundingClaimKind::url:
        co_return checkToolTrace(claim);
    }
    // Reached only if kind holds none of the listed values. The coroutine must still return
    // something, since running off its end without a value is undefined behaviour.
    co_return resultOf(claim, GroundingResultStatus::unknown, QString());
}

QCoro::Task<GroundingResult> WorkspaceGroundingChecker::checkFile(GroundingClaim claim)
{
    QPointer<LinuxBridge> bridge = m_bridge;
    // A claim without a path says nothing that could be refuted, so it is unknown and not failed.
    if (!bridge || !claim.path || claim.path->isEmpty())
        co_return resultOf(claim, GroundingResultStatus::unknown, u"No bridge or path; cannot verify file existence"_s);
    try {
        QCoro::Task<LinuxFileInfo> statting = bridge->stat(*claim.path);
        const LinuxFileInfo info = co_await statting;
        co_return resultOf(claim, GroundingResultStatus::verified,
                           u"Path %1 exists (%2 bytes)"_s.arg(info.path).arg(info.size));
    } catch (const LinuxBridgeError& error) {
        // fileNotFound passes this test, leaves the handler and reaches the failed result at the
        // end of the function. Every other code ends here.
        if (unreachable(error))
            co_return resultOf(claim, GroundingResultStatus::unknown,
                               u"Could not reach the workspace to check %1: %2"_s.arg(*claim.path, error.description()));
    } catch (const std::exception& error) {
        co_return resultOf(claim, GroundingResultStatus::unknown,
                           u"Could not check %1: %2"_s.arg(*claim.path, QString::fromUtf8(error.what())));
    }
    co_return resultOf(claim, GroundingResultStatus::failed, u"Path %1 does not exist on the VM"_s.arg(*claim.path));
}

// Tests go from cheap to specific: the file can be read, the line is in range, the symbol is on
// that line, the symbol is elsewhere. The first one that settles the claim returns.
QCoro::Task<GroundingResult> WorkspaceGroundingChecker::checkLine(GroundingClaim claim)
{
    QPointer<LinuxBridge> bridge = m_bridge;
    // Line numbers count from 1. A 0 or a negative number must stop here, because it would become
    // a negative index in lines.at(line - 1).
    if (!bridge || !claim.path || !claim.line || *claim.line < 1)
        co_return resultOf(claim, GroundingResultStatus::unknown, u"Missing bridge / path / line number"_s);
    const QString path = *claim.path;
    const qint64 line = *claim.line;
    QString content;
    try {
        QCoro::Task<QString> reading = bridge->readFile(path);
        content = co_await reading;
    } catch (const LinuxBridgeError& error) {
        // A missing file refutes the claim about its line; any other bridge error leaves it open.
        co_return resultOf(claim,
                           unreachable(error) ? GroundingResultStatus::unknown : GroundingResultStatus::failed,
                           u"Could not read %1: %2"_s.arg(path, error.description()));
    } catch (const std::exception& error) {
        co_return resultOf(claim, GroundingResultStatus::unknown,
                           u"Could not read %1: %2"_s.arg(path, QString::fromUtf8(error.what())));
    }
    // A final newline adds an empty last element, so "a\nb\n" counts as 3 lines, and an empty file
    // counts as 1.
    const QStringList lines = content.split(u'\n');
    // Also guards the index below: past this test, line - 1 is a valid position.
    if (lines.size() < line)
        co_return resultOf(claim, GroundingResultStatus::failed,
                           u"%1 only has %2 lines; %3 is out of range"_s.arg(path).arg(lines.size()).arg(line));
    if (!claim.symbol || claim.symbol->isEmpty())
        co_return resultOf(claim, GroundingResultStatus::verified, u"%1:%2 exists"_s.arg(path).arg(line));
    const QString symbol = *claim.symbol;
    // A plain, case-sensitive substring test: "run" is also found in a line that holds only
    // "rerun".
    if (lines.at(line - 1).contains(symbol))
        co_return resultOf(claim, GroundingResultStatus::verified, u"`%1` is at %2:%3"_s.arg(symbol, path).arg(line));
    for (qsizetype k = 0; k < lines.size(); ++k) {
        if (lines.at(k).contains(symbol))
            co_return resultOf(claim, GroundingResultStatus::failed,
                               u"`%1` is actually at %2:%3, not %4"_s.arg(symbol, path).arg(k + 1).arg(line));
    }
    co_return resultOf(claim, GroundingResultStatus::failed, u"`%1` is not present in %2"_s.arg(symbol, path));
}

// The event log keeps which tools ran, not what they printed or fetched: a
// missing call refutes the claim, a present one cannot confirm its content.
GroundingResult WorkspaceGroundingChecker::checkToolTrace(GroundingClaim claim) const
{
    const bool command = claim.kind == GroundingClaimKind::commandOutput;
    // Holding the store through the shared pointer keeps it alive for the query below.
    const std::shared_ptr<AgentEventStore> store = m_eventStore.lock();
    if (!store)
        return resultOf(claim, GroundingResultStatus::unknown,
                        command ? u"No event store; cannot trace command outputs"_s
                                : u"No event store; cannot trace URL provenance"_s);
    // The window is in seconds and is turned into negative milliseconds to step back from now: 300
    // would give -300000.
    const QDateTime since =
        QDateTime::currentDateTimeUtc().addMSecs(qint64(-m_recentEventWindowSeconds * 1000));
    const QList<AgentEvent> events = store->query(AgentEventType::toolCall, std::nullopt, since, 100);
    // One matching event is enough. Tools are recognised by parts of their names, so a new tool
    // whose name has none of these parts leaves no trace here, and true claims based on it would
    // be refuted. An event without a tool name matches nothing.
    const bool traced = std::any_of(events.cbegin(), events.cend(), [command](const AgentEvent& event) {
        const QString name = event.toolName.value_or(QString());
        if (command)
            return name.contains(u"terminal"_s) || name.contains(u"run"_s) || name.contains(u"exec"_s)
                || name.contains(u"shell"_s);
        return name.startsWith(u"browser_"_s) || name.contains(u"search"_s) || name.contains(u"fetch"_s)
            || name.contains(u"web_"_s);
    });
    if (!traced)
        return resultOf(claim, GroundingResultStatus::failed,
                        command ? u"No recent terminal_run produced any output to back this claim"_s
                                : u"No recent browser_* or web_search produced any URL to back this claim"_s);
    // The best outcome for these two kinds, so a reply with a command or URL claim can end as
    // unknown or failed but not as verified.
    return resultOf(claim, GroundingResultStatus::unknown,
                    command ? u"A recent terminal/run tool call ran, but its output is not on record to compare"_s
                            : u"A recent browser/search tool call ran, but the URLs it saw are not on record to compare"_s);
}

void WorkspaceGroundingChecker::appendLesson(const QString& reply, const QList<GroundingResult>& failures) const
{
    QString original = RedactedPreview::leftElided(reply, 280);
    // Keeps the quoted reply on one line of the entry, so its own line breaks cannot be read as
    // headings or list items of the lessons file.
    original.replace(u'\n', u' ');
    QString entry = u"## "_s + QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + u" \u2014 corrected\n"_s
        + u"**Original:** "_s + original + u'\n';
    for (const GroundingResult& failure : failures)
        entry += u"- "_s + failure.message + u'\n';
    entry += u"---\n\n"_s;

    // Each branch leaves its failure here to be logged once at the end. A lesson that cannot be
    // saved does not change the verdict, which verify returns as failed either way.
    QString error;
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(QFileInfo(m_lessonsPath).absolutePath())) {
        error = u"cannot create the folder"_s;
    } else if (QFile::exists(m_lessonsPath)) {
        // Append mode keeps the earlier lessons and adds the new entry after them.
        QFile file(m_lessonsPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(entry.toUtf8()) < 0)
            error = file.errorString();
    } else {
        // Taken only when no file exists yet, so there are no earlier entries to keep.
        writeFileAtomically(m_lessonsPath, entry.toUtf8(), &error);
    }
    if (!error.isEmpty())
        qCWarning(lcAssistant, "Grounding: failed to append lesson: %s", qUtf8Printable(error));
}
