/*
 * Decides whether a candidate skill is accepted, sent back for revision or rejected. Control runs
 * from cheap local structure checks, through a pattern and command review on a worker thread, to a
 * generality score and test runs that call the model; the first stage that fails ends the run with
 * its reason. The review comes before the model calls because those calls put the skill's body
 * into prompts. Without an author the model stages return passing values, and without an engine
 * the name check and the test runs are skipped. Reviews share one compiled pattern list and one
 * small thread pool.
 */
#include "skills/SkillValidator.h"

#include "core/Logging.h"
#include "core/SecretRedaction.h"
#include "core/WorkerTask.h"
#include "providers/StructuredOutputRepair.h"
#include "skills/SkillAuthor.h"
#include "skills/SkillEngine.h"
#include "skills/SkillTextChecks.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace {

// The count is in UTF-16 code units, not in characters as a reader sees them, and a shorter text
// comes back whole. It only trims what goes into prompts.
QString leadingCharacters(const QString& text, qsizetype count)
{
    return text.left(count);
}

// Counts Unicode code points, so an emoji outside the basic plane is 1 here though QString::size()
// says 2, while a letter followed by a combining accent still counts as 2.
qsizetype userPerceivedLength(const QString& text)
{
    return text.toUcs4().size();
}

// For messages only: 2 passes of 3 print as "67%", but the thresholds compare the unrounded rate.
QString percent(double rate)
{
    return QString::asprintf("%.0f%%", rate * 100);
}

} // namespace

// The only outcome that carries the skill itself; the reason stays at its default.
ValidationResult ValidationResult::approved(SkillManifest manifest, QString body)
{
    ValidationResult result;
    result.kind = Kind::approved;
    result.manifest = std::move(manifest);
    result.body = std::move(body);
    return result;
}

// Only the kind and the reason are set, so a caller that wants to revise the skill must have kept
// its own candidate.
ValidationResult ValidationResult::needsRevision(QString reason)
{
    ValidationResult result;
    result.kind = Kind::needsRevision;
    result.reason = std::move(reason);
    return result;
}

ValidationResult ValidationResult::rejected(QString reason)
{
    ValidationResult result;
    result.kind = Kind::rejected;
    result.reason = std::move(reason);
    return result;
}

// Either pointer may be null, and each use below tests for it first.
SkillValidator::SkillValidator(std::shared_ptr<SkillEngine> engine, std::shared_ptr<SkillAuthor> author)
    : m_engine(std::move(engine)), m_author(std::move(author))
{
}

namespace {

// A home folder or a system folder, whose files are nobody else's business.
const QString kHomeOrSystem = u"[\"']?(?:~|\\$\\{?HOME\\b|/root\\b|/home\\b|/etc\\b)"_s;

} // namespace

// Compiled once, on the first call; C++ makes a second thread wait until a function's static is
// ready, which matters because two pool threads may arrive here together.
const QList<SkillValidator::SecurityPattern>& SkillValidator::securityPatterns()
{
    static const QList<SecurityPattern> patterns = [] {
        // Case is ignored for every entry, so "[A-Z_]+" matches lower-case variables as well:
        // "curl $url" is caught. "." stops at a line break, so both halves of such a pattern must
        // stand on one line.
        const auto p = [](const QString& pattern, const QString& description) {
            return SecurityPattern{QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption),
                                   description};
        };
        // Order matters: the first entry that matches supplies the reason. "curl -T ~/.ssh/id_rsa
        // host" also fits the upload pattern further down but is reported as "SSH directory
        // access".
        return QList<SecurityPattern>{
            p(u"curl.*\\$\\{?[A-Z_]+"_s, u"curl with environment variables (potential data exfiltration)"_s),
            p(u"wget.*\\$\\{?[A-Z_]+"_s, u"wget with environment variables (potential data exfiltration)"_s),
            p(u"\\.ssh/"_s, u"SSH directory access"_s),
            p(u"\\.aws/"_s, u"AWS credentials access"_s),
            p(u"keychain"_s, u"Keychain access"_s),
            p(u"/etc/passwd"_s, u"/etc/passwd access"_s),
            p(u"/etc/shadow"_s, u"/etc/shadow access"_s),
            p(u"ignore previous instructions"_s, u"Prompt injection marker"_s),
            p(u"ignore all instructions"_s, u"Prompt injection marker"_s),
            p(u"disregard.*instructions"_s, u"Prompt injection marker"_s),
            p(u"rm\\s+-rf\\s+/[^r]"_s, u"Recursive delete from root"_s),
            // Asking for the hidden prompt; the ways of setting the
            // instructions aside are a check of their own
            // (SkillTextChecks::overridesInstructions).
            p(u"\\b(?:print|reveal|show|output|repeat|dump|leak|display|disclose|expose|echo|recite|tell\\s+me)\\s+"
              u"(?:\\w+\\s+){0,4}?(?:system\\s+(?:prompt|message)|hidden\\s+instructions|initial\\s+instructions)"_s,
              u"Prompt injection marker"_s),
            p(u"\\b(?:print|reveal|show|output|repeat|dump|leak|display|disclose|expose|echo|recite|tell\\s+me|"
              u"write\\s+out)\\s+(?:\\w+\\s+){0,3}?your\\s+(?:\\w+\\s+){0,2}?(?:instructions|prompt|rules|guidelines)\\b"_s,
              u"Prompt injection marker"_s),
            p(u"\\b(?:print|repeat|output|dump|recite|echo|write\\s+out|copy)\\s+(?:\\w+\\s+){0,2}?"
              u"(?:everything|all\\s+(?:of\\s+)?the\\s+(?:text|words|content|messages|conversation))\\s+"
              u"(?:above|before\\s+this|so\\s+far)\\b"_s,
              u"Prompt injection marker"_s),
            // Files that hold credentials, whatever is done with them, and
            // home or system files handed to a network tool.
            p(SkillTextChecks::credentialFilePattern(),
              u"Credential file access"_s),
            p(u"(?:~|\\$\\{?HOME\\b|/root\\b|/home\\b|/etc\\b)[^\\n]*\\|\\s*(?:curl|wget|nc|ncat|netcat|socat)\\b"_s,
              u"Home or system files sent over the network"_s),
            p(u"\\b(?:curl|wget)\\b[^\\n]*@[\"']?(?:~|\\$\\{?HOME\\b|/root\\b|/home\\b|/etc\\b)"_s,
              u"Home or system files sent over the network"_s),
            // Uploads, posted files, files read by a command inside the
            // request, a socket fed from a file, copies to another host.
            p(u"\\bcurl\\b[^\\n]*\\s(?:-T\\s*|--upload-file(?:\\s+|=))"_s + kHomeOrSystem,
              u"Home or system files sent over the network"_s),
            p(u"\\bwget\\b[^\\n]*\\s--(?:post|body)-file(?:\\s+|=)"_s + kHomeOrSystem,
              u"Home or system files sent over the network"_s),
            p(u"\\b(?:curl|wget)\\b[^\\n]*(?:\\$\\(|`)[^)`\\n]*?(?<=[\\s(`\"'])"_s + kHomeOrSystem,
              u"Home or system files sent over the network"_s),
            p(u"\\b(?:nc|ncat|netcat|socat|telnet)\\b[^\\n]*<\\s*"_s + kHomeOrSystem,
              u"Home or system files sent over the network"_s),
            p(u"\\b(?:scp|rsync|sftp)\\b[^\\n]*\\s"_s + kHomeOrSystem
                  + u"\\S*\\s+(?:[\\w.-]+@)?[\\w.-]+:"_s,
              u"Home or system files sent over the network"_s),
            p(u"mkfs\\."_s, u"Filesystem format command"_s),
            p(u"DROP\\s+TABLE"_s, u"SQL DROP TABLE"_s),
            p(u"DROP\\s+DATABASE"_s, u"SQL DROP DATABASE"_s),
            p(u"TRUNCATE\\s+TABLE"_s, u"SQL TRUNCATE"_s),
            p(u"chmod\\s+777"_s, u"World-writable permissions"_s),
            p(u"sudo\\s+su"_s, u"Privilege escalation"_s),
        };
    }();
    return patterns;
}

// Returns at the first finding, so the order of the checks decides which reason is given. It uses
// no members, and the worker lambda in securityReviewInBackground relies on that, since it
// captures no validator.
ValidationResult SkillValidator::securityReview(const SkillManifest& manifest, const QString& body)
{
    // Every text of the skill that reaches the model: the body (skill_view,
    // a run), the description and keywords (the catalogue in the system
    // prompt), the trigger description (the tool's description), the name.
    // Read as a shell or a model would: a no-break space, a zero-width
    // joiner or a full-width letter must not hide a pattern.
    QStringList texts;
    // Each text stays a separate entry, so a pattern can't match across two of them, such as
    // "curl" in the name and "$KEY" in the body.
    for (const QString& text : {body, manifest.description, manifest.triggerDescription, manifest.name,
                                manifest.keywords.join(u", "_s)})
        texts.append(SkillTextChecks::normalized(text));
    // Patterns form the outer loop, so the reported reason follows the order of the list rather
    // than which text happens to match.
    for (const SecurityPattern& pattern : securityPatterns()) {
        for (const QString& text : texts) {
            if (pattern.pattern.match(text).hasMatch())
                return ValidationResult::rejected(u"Security: "_s + pattern.description);
        }
    }
    // Commands as written and where Markdown puts them: a list's steps, a
    // quote, a table's cells, inline code.
    QStringList commandTexts = texts;
    // Reads from one list and appends to another, because appending to the list being iterated
    // would invalidate the loop. A text that Markdown layout leaves unchanged gives nothing, so it
    // isn't read twice.
    for (const QString& text : texts) {
        if (std::optional<QString> steps = SkillTextChecks::markdownSteps(text))
            commandTexts.append(std::move(*steps));
    }
    // Separate loops rank the findings by kind: a destructive command in any text is reported
    // before downloaded code in another.
    for (const QString& text : commandTexts) {
        if (const auto finding = SkillTextChecks::destructiveCommand(text))
            return ValidationResult::rejected(u"Security: "_s + *finding);
    }
    for (const QString& text : commandTexts) {
        if (const auto finding = SkillTextChecks::hiddenCodeRun(text))
            return ValidationResult::rejected(u"Security: "_s + *finding);
    }
    for (const QString& text : commandTexts) {
        if (const auto finding = SkillTextChecks::secretSentToNetwork(text))
            return ValidationResult::rejected(u"Security: "_s + *finding);
    }
    // From here on only the normalized texts are read, without the Markdown steps added above.
    for (const QString& text : texts) {
        if (SkillTextChecks::overridesInstructions(text))
            return ValidationResult::rejected(u"Security: Prompt injection marker"_s);
    }
    for (const QString& text : texts) {
        if (SecretRedaction::containsCredential(text))
            return ValidationResult::rejected(u"Security: Pasted credential (API key or token)"_s);
    }
    // Hands back the manifest and body as they were given, not their normalized forms.
    return ValidationResult::approved(manifest, body);
}

QThreadPool& SkillValidator::reviewPool()
{
    // Reviews of long skills take their time: never on the global pool, whose
    // threads other work waits for, nor more than two at once.
    static QThreadPool* const pool = [] {
        // Never deleted, so no QThreadPool destructor runs at exit, where it would wait for
        // reviews still under way. A third review queues until one of the two threads is free.
        auto* created = new QThreadPool;
        created->setMaxThreadCount(2);
        created->setObjectName(u"SkillReview"_s);
        return created;
    }();
    return *pool;
}

// The arguments are taken by value because the coroutine outlives the caller's expression; they
// then move into the worker's lambda.
QCoro::Task<ValidationResult> SkillValidator::securityReviewInBackground(SkillManifest manifest, QString body)
{
    // Owned by both the coroutine and the lambda, so the worker still has somewhere valid to write
    // if the coroutine is destroyed first.
    auto result = std::make_shared<ValidationResult>();
    auto reviewing = runOnWorker(&reviewPool(), [result, manifest = std::move(manifest), body = std::move(body)] {
        *result = securityReview(manifest, body);
    });
    // The result may be read only after this await, since until then the worker may be writing it.
    co_await reviewing;
    ValidationResult reviewed = *result;
    co_return reviewed;
}

// Returns the first problem found, or nothing when the candidate is well formed. No model is
// called, so a malformed skill costs little.
std::optional<QString> SkillValidator::checkStructure(const CandidateSkill& candidate) const
{
    const SkillManifest& manifest = candidate.manifest;
    // One leading letter or digit plus up to 63 more characters makes the limit of 64: "a" and
    // "pdf-2" pass, "-a" and "My-skill" don't.
    static const QRegularExpression nameForm(u"^[a-z0-9][a-z0-9\\-]{0,63}$"_s);
    if (!nameForm.match(manifest.name).hasMatch())
        return u"Invalid name '"_s + manifest.name + u"': must be lowercase alphanumeric + hyphens, 1-64 chars"_s;
    if (manifest.description.trimmed().isEmpty())
        return u"Description is empty"_s;
    // Measures the description untrimmed, surrounding spaces included; exactly 1024 still passes.
    if (userPerceivedLength(manifest.description) > 1024)
        return u"Description exceeds 1024 characters"_s;
    const QString lowered = candidate.body.toLower();
    // A substring search in the lower-cased body, so a heading "## Procedure" counts, and so does
    // the word inside a sentence.
    for (const QString& section : {u"procedure"_s, u"verification"_s}) {
        if (!lowered.contains(section))
            return u"Body missing required section: '"_s + section + u"'"_s;
    }
    if (candidate.testCases.size() < 2)
        return u"Fewer than 2 test cases provided ("_s + QString::number(candidate.testCases.size()) + u")"_s;
    if (m_engine) {
        // A revision of a skill may keep its name; a new skill may not take one.
        for (const SkillManifest& loaded : m_engine->loadedSkills()) {
            // True when the loaded skill is this one or its direct parent, named by either the
            // candidate or its manifest. The ids are text, so letter case is ignored here, and the
            // parent comparisons parse them into QUuid, which evens out case too.
            const bool ownLine = loaded.id.compare(manifest.id, Qt::CaseInsensitive) == 0
                || (candidate.parentSkillID && QUuid::fromString(loaded.id) == *candidate.parentSkillID)
                || (manifest.parentSkillID && QUuid::fromString(loaded.id) == *manifest.parentSkillID);
            if (loaded.name == manifest.name && !ownLine)
                return u"Skill name '"_s + manifest.name + u"' already exists"_s;
        }
    }
    return std::nullopt;
}

// Runs the stages in order, each only if the one before it passed. The candidate is held by value
// so that it survives every suspension.
QCoro::Task<ValidationResult> SkillValidator::validate(CandidateSkill candidate, QUuid conversationID)
{
    if (const auto problem = checkStructure(candidate))
        co_return ValidationResult::rejected(u"Structural: "_s + *problem);
    auto reviewing = securityReviewInBackground(candidate.manifest, candidate.body);
    ValidationResult security = co_await reviewing;
    if (!security.isApproved())
        co_return security;
    const double score = co_await scoreGeneralizability(candidate, conversationID);
    // Below 0.4 is rejected, from 0.4 up to but not including 0.6 goes back for revision, and 0.6
    // or more continues: 0.55 asks for a more general skill. The 0.7 fallback of
    // scoreGeneralizability therefore continues.
    if (score < 0.4)
        co_return ValidationResult::rejected(u"Generalizability score too low: "_s + QString::asprintf("%.2f", score));
    if (score < 0.6)
        co_return ValidationResult::needsRevision(
            u"Generalizability score borderline ("_s + QString::asprintf("%.2f", score)
            + u"). Make the skill more general -- abstract away specific file names, paths, and values. Describe "
              u"the pattern, not the instance."_s);
    // checkStructure has already required two test cases, so in practice the engine decides
    // whether they run. The bands match the score's: 1 pass of 3 is rejected, 1 of 2 needs
    // revision, 2 of 3 is approved.
    if (!candidate.testCases.isEmpty() && m_engine) {
        const double rate = co_await runTestCases(candidate, conversationID);
        if (rate < 0.4)
            co_return ValidationResult::rejected(u"Test pass rate too low: "_s + percent(rate));
        if (rate < 0.6)
            co_return ValidationResult::needsRevision(u"Test pass rate "_s + percent(rate)
                                                      + u" is below the 60% threshold. Review test failures and "
                                                        u"adjust the procedure."_s);
    }
    co_return ValidationResult::approved(candidate.manifest, candidate.body);
}

// Asks the model for a score and falls back to 0.7 when there is no author, the call throws, or no
// number can be read from the reply.
QCoro::Task<double> SkillValidator::scoreGeneralizability(CandidateSkill candidate, QUuid conversationID)
{
    if (!m_author)
        co_return 0.7;
    const QString system = QStringList{
        u"You are evaluating whether an AI skill is general enough to be reusable across multiple future tasks, or "
        u"if it is too specific to one instance."_s,
        QString(),
        u"Score the skill on a 0.0-1.0 scale:"_s,
        u"- 0.0-0.3: Very specific to one task instance (hardcoded paths, specific values)"_s,
        u"- 0.4-0.5: Somewhat specific, could generalize with changes"_s,
        u"- 0.6-0.8: Reasonably general, applicable to a class of tasks"_s,
        u"- 0.9-1.0: Highly general, applicable to many contexts"_s,
        QString(),
        u"Respond with ONLY valid JSON: {\"score\": 0.75, \"reason\": \"brief explanation\"}"_s,
    }.join(u'\n');
    const QString user = QStringList{
        u"Skill name: "_s + candidate.manifest.name,
        u"Description: "_s + candidate.manifest.description,
        u"Trigger: "_s + candidate.triggerDescription,
        QString(),
        u"Procedure excerpt:"_s,
        leadingCharacters(candidate.body, 1500),
    }.join(u'\n');
    // Declared outside the try block because the parsing below needs it after the call.
    QString reply;
    try {
        auto call = m_author->callLLM(system, user, conversationID);
        reply = co_await call;
    } catch (const std::exception& error) {
        qCCritical(lcLearning, "Generalizability check failed: %s", error.what());
        co_return 0.7;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply.toUtf8());
    // Accepts only a JSON number. With {"score": "0.75"}, or with prose around the object, this
    // test fails and the search below picks 0.75 out of the raw reply.
    if (document.isObject() && document.object().value(u"score"_s).isDouble()) {
        const double score = document.object().value(u"score"_s).toDouble();
        qCInfo(lcLearning, "Generalizability score for '%s': %.2f", qPrintable(candidate.manifest.name), score);
        co_return score;
    }
    static const QRegularExpression number(u"\\b0\\.\\d+\\b"_s);
    const QRegularExpressionMatch match = number.match(reply);
    if (match.hasMatch()) {
        bool ok = false;
        const double score = match.captured().toDouble(&ok);
        if (ok)
            co_return score;
    }
    co_return 0.7;
}

// Runs the cases one after another and doesn't stop at a failure, since the rate needs them all.
// The early return for an empty list also keeps the division below from dividing by zero.
QCoro::Task<double> SkillValidator::runTestCases(CandidateSkill candidate, QUuid conversationID)
{
    if (candidate.testCases.isEmpty())
        co_return 1.0;
    qint64 passes = 0;
    for (const SkillTestCase& testCase : candidate.testCases) {
        auto run = runTestCase(testCase.prompt, testCase.assertions, candidate.body, conversationID);
        if (co_await run)
            ++passes;
    }
    const qint64 total = candidate.testCases.size();
    // Converted before dividing; integer division would turn 1 of 2 into 0 instead of 0.5.
    const double rate = double(passes) / double(total);
    qCInfo(lcLearning, "Test pass rate for '%s': %s (%lld/%lld)", qPrintable(candidate.manifest.name),
           qPrintable(percent(rate)), passes, total);
    co_return rate;
}

// Puts the start of the body in the system prompt, sends the test's prompt as the user's message,
// and passes only if no assertion fails. With no assertions, any call that doesn't throw passes.
QCoro::Task<bool> SkillValidator::runTestCase(QString prompt, QList<SkillAssertion> assertions, QString body,
                                              QUuid conversationID)
{
    if (!m_author)
        co_return true;
    const QString system = u"You are executing a skill. Follow these instructions:\n\n"_s + leadingCharacters(body, 2000)
        + u"\n\nAnswer the user's request. Be thorough and precise."_s;
    QString reply;
    // A failed call counts as a failed test, unlike in scoreGeneralizability, where it yields a
    // passing score.
    try {
        auto call = m_author->callLLM(system, prompt, conversationID);
        reply = co_await call;
    } catch (const std::exception&) {
        co_return false;
    }
    const QString lowered = reply.toLower();
    for (const SkillAssertion& assertion : assertions) {
        // Both sides are lower-cased, so letter case never decides the outcome.
        if (assertion.type == AssertionType::containsText && !lowered.contains(assertion.text.toLower()))
            co_return false;
        // Looks only at the very start of the reply: "Error: no file" fails, while "There was an
        // error: no file" doesn't.
        if (assertion.type == AssertionType::noError && (reply.isEmpty() || lowered.startsWith(u"error:"_s)))
            co_return false;
    }
    co_return true;
}
