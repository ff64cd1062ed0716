/*
 * Answers the agent's e-mail tool calls, reading over IMAP and sending over SMTP or through an
 * alternate sender. execute copies the account, checks its ports, reads the password from the
 * keyring and passes both to run, which picks a branch by tool name. Reading branches give
 * withMailbox a lambda to carry out inside one session; sending branches fill an OutgoingMail for
 * submit. email_reply does both, one after the other. The "seq" that listings print is a UID,
 * which email_read and email_reply take back. saveAccount and removeAccount change keyring,
 * m_config and settings together.
 */
#include "integrations/tools/EmailToolProvider.h"

#include "core/Logging.h"
#include "integrations/email/IMAPClient.h"
#include "integrations/email/IMAPParse.h"
#include "integrations/email/MimeText.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include <QTextBoundaryFinder>

#include <cmath>

namespace {

// A missing limit means 20, and a larger one than 200 is lowered to 200. kSearchListed bounds how
// many hits email_search fetches, while its heading still gives the full number found.
constexpr int kDefaultListLimit = 20;
constexpr int kMaxListLimit = 200;
constexpr int kSearchListed = 20;
// Read fetches at most this much of a message: enough for its text.
constexpr int kReadFetchBytes = 1 << 20;

const QString kNotConfigured = QStringLiteral("Email not configured. Go to Settings > Email to add your account.");
const QString kNoPassword = QStringLiteral("Email password not found in the keyring. Re-enter in Settings.");

// A value of another kind reads as absent, so a messageSeq sent as a JSON number is answered with
// "Missing 'messageSeq'".
std::optional<QString> textArgument(const ToolCall& call, const QString& name)
{
    const auto it = call.arguments.constFind(name);
    if (it == call.arguments.constEnd() || it->kind() != ToolValue::Kind::string)
        return std::nullopt;
    return it->stringPayload();
}

// The counterpart for numbers: a limit sent as the text "5" reads as absent, and email_list uses
// its default.
std::optional<double> numberArgument(const ToolCall& call, const QString& name)
{
    const auto it = call.arguments.constFind(name);
    if (it == call.arguments.constEnd() || it->kind() != ToolValue::Kind::number)
        return std::nullopt;
    return it->numberPayload();
}

// Success is the default, so each failing branch passes true. The answer is tied to its request by
// the call's id.
ToolResultPayload result(const ToolCall& call, QString content, bool isError = false)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

// The first `limit` characters as a reader counts them (a CR LF pair is one).
QString cut(const QString& text, int limit)
{
    // Grapheme boundaries keep an emoji of several code points or a letter with a combining accent
    // whole; cutting by QChar could leave half a surrogate pair. For "a\r\nb" and a limit of 2 the
    // boundaries are 1 and 3, so the result is "a\r\n".
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (count < limit) {
        // A negative answer means the text ended before the limit, so it is returned whole.
        if (finder.toNextBoundary() < 0)
            return text;
        ++count;
    }
    const qsizetype at = finder.position();
    return at < 0 || at >= text.size() ? text : text.left(at);
}

// Prepares a value for listLine, whose fields are parted by "|". A bar inside a subject becomes a
// broken bar, so mail from outside cannot add a field such as a second "seq:", and simplified
// turns runs of white space into single blanks.
QString valueSafe(QString value)
{
    value.replace(QLatin1Char('|'), QChar(0x00A6));
    return MimeText::headerSafe(value).simplified();
}

QString addressList(const QList<IMAPParse::Address>& addresses)
{
    QStringList out;
    for (const IMAPParse::Address& address : addresses)
        out << address.display();
    return out.join(QStringLiteral(", "));
}

// Empty pieces are dropped, so "a, , b," gives two recipients and a text of commas gives none.
// Every comma separates, so the addresses have to come bare, without names that contain one.
QStringList splitRecipients(const QString& text)
{
    QStringList out;
    for (const QString& piece : text.split(QLatin1Char(','))) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty())
            out << trimmed;
    }
    return out;
}

// The prefix is added only when it is not there yet, so errors that bring their own and errors
// from elsewhere read alike.
QString imapFailure(const std::exception& error)
{
    const QString text = QString::fromUtf8(error.what());
    return text.startsWith(QLatin1String("IMAP error: ")) ? text : QStringLiteral("IMAP error: ") + text;
}

// Does the same for sending; failures of the alternate sender also pass through here and get the
// SMTP prefix.
QString smtpFailure(const std::exception& error)
{
    const QString text = QString::fromUtf8(error.what());
    return text.startsWith(QLatin1String("SMTP error: ")) ? text : QStringLiteral("SMTP error: ") + text;
}

// A missing or blank folder means INBOX. The trimming serves the test alone; a real name goes on
// exactly as given.
QString folderArgument(const ToolCall& call)
{
    const std::optional<QString> folder = textArgument(call, QStringLiteral("folder"));
    return folder && !folder->trimmed().isEmpty() ? *folder : QStringLiteral("INBOX");
}

// A message number from email_list: digits only, at least 1.
std::optional<qint64> messageNumber(const QString& text)
{
    // Twelve digits at most keep toLongLong far from overflow. " 42 " gives 42, while "0", "-1"
    // and "4.2" give nothing.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 12)
        return std::nullopt;
    for (QChar c : trimmed) {
        // isDigit also accepts the digits of other scripts, so the ASCII bound is needed besides
        // it.
        if (!c.isDigit() || c.unicode() > 0x7f)
            return std::nullopt;
    }
    const qint64 number = trimmed.toLongLong();
    return number >= 1 ? std::optional(number) : std::nullopt;
}

// An IMAP session for one tool call: connect, login, the work, logout on
// every path.
template <class Work>
QCoro::Task<QString> withMailbox(EmailAccountConfig config, QString password, MailConnectionOptions options,
                                 CancelToken cancel, Work work)
{
    IMAPClient client(config.imapHost, quint16(config.imapPort), config.imapSecurity(), options, cancel);
    // C++ forbids co_await inside a catch block. The failure is therefore kept here, the logout
    // awaited after the try, and the exception thrown again once the session is closed.
    std::exception_ptr failure;
    QString text;
    try {
        co_await client.connect();
        co_await client.login(config.username, password);
        // `work` is a parameter and so lives in this coroutine's frame. The coroutine its lambda
        // returns reaches the captures through that closure, which must therefore outlive the
        // await.
        text = co_await work(client);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await client.logout();
    if (failure)
        std::rethrow_exception(failure);
    co_return text;
}

// Opens the folder read-only, so nothing the tools do marks mail read.
QCoro::Task<qint64> examine(IMAPClient& client, QString folder)
{
    // The folder name goes through astring as a part of its own instead of being pasted into the
    // command, so blanks or quotes in it cannot change the command.
    QList<IMAPCommandPart> parts{{"EXAMINE ", false}, IMAPClient::astring(folder)};
    const IMAPResponse answer = co_await client.sendCommand(parts);
    // This test has to come before the count: a folder that could not be opened would otherwise
    // yield 0 and be reported as empty.
    if (!answer.ok())
        throw IMAPError::commandFailed(QStringLiteral("cannot open folder \"%1\": %2").arg(folder, answer.statusText()));
    co_return IMAPParse::existsCount(answer.untagged).value_or(0);
}

// The list is taken by value because it is sorted in place. UIDs grow as mail arrives in a folder,
// so the highest comes first; the replies themselves carry no promise of that order.
QString summaryLines(QList<IMAPParse::MessageSummary> summaries)
{
    std::sort(summaries.begin(), summaries.end(),
              [](const IMAPParse::MessageSummary& a, const IMAPParse::MessageSummary& b) { return a.uid > b.uid; });
    QStringList lines;
    for (const IMAPParse::MessageSummary& summary : summaries) {
        // A FETCH line the server sent on its own (a flag change) is not a listed message.
        if (summary.uid > 0)
            lines << EmailToolProvider::listLine(summary.uid, addressList(summary.from), summary.subject, summary.date,
                                                 !summary.seen());
    }
    return lines.join(QLatin1Char('\n'));
}

// The message the tools name by number: its UID, which a later session
// finds again even when mail before it was deleted (a sequence number
// would then name another message). One UID FETCH, its own line picked.
QCoro::Task<IMAPParse::MessageSummary> fetchByUID(IMAPClient& client, QString folder, qint64 uid, QString items)
{
    // A server answers OK to a UID FETCH for a UID that does not exist and just sends no line for
    // it. An OK status is thus not enough, and the throw after the loop covers that case.
    const IMAPResponse fetch = co_await client.sendCommand(QStringLiteral("UID FETCH %1 (UID %2)").arg(uid).arg(items));
    if (!fetch.ok())
        throw IMAPError::commandFailed(fetch.statusText());
    for (const IMAPParse::MessageSummary& summary : IMAPParse::fetchSummaries(fetch.untagged)) {
        // The reply can also hold FETCH lines about other messages, such as a flag change, so the
        // first line is not taken blindly.
        if (summary.uid == uid)
            co_return summary;
    }
    throw IMAPError::commandFailed(QStringLiteral("there is no message %1 in %2").arg(QString::number(uid), folder));
}

// Builds an IMAP set such as "57,42,8". An empty list would give no valid set; email_search
// returns before calling this when nothing was found.
QString setOf(const QList<qint64>& numbers)
{
    QStringList parts;
    for (qint64 number : numbers)
        parts << QString::number(number);
    return parts.join(QLatin1Char(','));
}

}  // namespace

EmailToolProvider::EmailToolProvider(EmailAccountConfig config, TovimbleSettingsStore* settingsStore,
                                     const KeychainHelper& keychain)
    : m_config(std::move(config)), m_settingsStore(settingsStore), m_keychain(keychain)
{
    // Both limits apply to the IMAP sessions and to SMTPClient. The alternate sender is not given
    // them.
    m_connectionOptions.connectTimeout = std::chrono::seconds(20);
    m_connectionOptions.stepTimeout = std::chrono::seconds(40);
}

// The names must agree with the branches in run, the definitions and the labels.
QStringList EmailToolProvider::providedToolNames() const
{
    return {QStringLiteral("email_list"),   QStringLiteral("email_read"),  QStringLiteral("email_send"),
            QStringLiteral("email_search"), QStringLiteral("email_reply"), QStringLiteral("email_folders")};
}

QList<QJsonObject> EmailToolProvider::toolDefinitions(ToolDefinitionFormat format) const
{
    auto text = [](const char* description) {
        return schemaProperty(QStringLiteral("string"), QString::fromUtf8(description));
    };
    // Shared by list, read and reply. All of them, and search, resolve the argument through
    // folderArgument, where the INBOX default promised here is set.
    const QJsonObject folder = text("Mailbox folder. Default: INBOX");
    // What these texts call a sequence number is the UID that summaryLines prints as "seq". The
    // agent just hands it back, together with the same folder, because a UID means something only
    // within its folder.
    return {
        toolDefinition(format, QStringLiteral("email_list"),
                       QStringLiteral("List the newest emails of a mailbox folder, newest first. Returns one line per "
                                      "email with its sequence number, sender, subject, date and whether it is "
                                      "unread."),
                       objectSchema({{QStringLiteral("folder"), folder},
                                     {QStringLiteral("limit"),
                                      schemaProperty(QStringLiteral("integer"),
                                                     QStringLiteral("Max number of emails to return. Default: 20"))}})),
        toolDefinition(format, QStringLiteral("email_read"),
                       QStringLiteral("Read the full text of an email by its sequence number. The email stays "
                                      "unread."),
                       objectSchema({{QStringLiteral("messageSeq"), text("Message sequence number from email_list")},
                                     {QStringLiteral("folder"), folder}},
                                    {QStringLiteral("messageSeq")})),
        toolDefinition(format, QStringLiteral("email_send"), QStringLiteral("Send an email."),
                       objectSchema({{QStringLiteral("to"), text("Recipient email address (comma-separated for multiple)")},
                                     {QStringLiteral("subject"), text("Email subject line")},
                                     {QStringLiteral("body"), text("Email body text")},
                                     {QStringLiteral("cc"), text("CC recipients (comma-separated). Optional.")},
                                     {QStringLiteral("bcc"), text("BCC recipients (comma-separated). Optional.")}},
                                    {QStringLiteral("to"), QStringLiteral("subject"), QStringLiteral("body")})),
        toolDefinition(format, QStringLiteral("email_search"),
                       QStringLiteral("Search emails whose subject, addresses or body contain the text. Returns the "
                                      "matching emails, newest first."),
                       objectSchema({{QStringLiteral("query"), text("Search text to match in subject or body")},
                                     {QStringLiteral("folder"), text("Mailbox folder to search. Default: INBOX")}},
                                    {QStringLiteral("query")})),
        toolDefinition(format, QStringLiteral("email_reply"),
                       QStringLiteral("Reply to the sender of an email by its sequence number."),
                       objectSchema({{QStringLiteral("messageSeq"), text("Message sequence number to reply to")},
                                     {QStringLiteral("body"), text("Reply body text")},
                                     {QStringLiteral("folder"), folder}},
                                    {QStringLiteral("messageSeq"), QStringLiteral("body")})),
        toolDefinition(format, QStringLiteral("email_folders"), QStringLiteral("List all mailbox folders."),
                       objectSchema({})),
    };
}

// A name missing from the table is shown unchanged.
QString EmailToolProvider::activityLabel(const QString& toolName)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("email_list"), QStringLiteral("Listing emails")},
        {QStringLiteral("email_read"), QStringLiteral("Reading email")},
        {QStringLiteral("email_send"), QStringLiteral("Sending email")},
        {QStringLiteral("email_search"), QStringLiteral("Searching emails")},
        {QStringLiteral("email_reply"), QStringLiteral("Replying to email")},
        {QStringLiteral("email_folders"), QStringLiteral("Listing folders")},
    };
    return labels.value(toolName, toolName);
}

QString EmailToolProvider::listLine(qint64 seq, const QString& from, const QString& subject, const QString& date,
                                    bool unread)
{
    // The four texts go in through one arg call, which replaces all its markers in a single pass.
    // With chained calls a subject containing "%4" would itself be filled with the next value.
    return QStringLiteral("seq: %1 | from: %2 | subject: %3 | date: %4 | flags: %5")
        .arg(seq)
        .arg(valueSafe(from), valueSafe(subject), valueSafe(date),
             unread ? QStringLiteral("unread") : QStringLiteral("read"));
}

// An equal config returns early, so listeners of configChanged hear of real changes only. The
// member is set before the signal, so a listener already reads the new account.
void EmailToolProvider::setConfig(const EmailAccountConfig& config)
{
    if (config == m_config)
        return;
    m_config = config;
    emit configChanged();
}

bool EmailToolProvider::saveAccount(const EmailAccountConfig& config, const QString& password)
{
    // The password is stored first: if the keyring refuses it, config, settings and the old
    // password all stay as they were.
    if (!m_keychain.saveAPIKey(password, EmailAccountConfig::passwordKeyName(config.username))) {
        qCWarning(lcEmail) << "EmailToolProvider: the keyring refused the e-mail password";
        return false;
    }
    // Another address: the old one's password has nothing left to serve.
    const QString previous = m_config.username;
    // The names must differ before anything is deleted. For an unchanged username the key is the
    // one written a few lines above, and deleting it would lose the new password. `previous` is
    // read before setConfig replaces the member.
    if (!previous.isEmpty() && previous != config.username)
        m_keychain.delete_(KeychainHelper::apiKeyAccount(EmailAccountConfig::passwordKeyName(previous)));
    setConfig(config);
    // Without a settings store the account still changes, but in this object alone and not on
    // disk.
    if (m_settingsStore) {
        m_settingsStore->editSettings([&config](TovimbleSettings& settings) { settings.emailConfig = config; });
        m_settingsStore->save();
    }
    return true;
}

void EmailToolProvider::removeAccount()
{
    // The keyring entry goes first because its name is built from m_config.username, which
    // setConfig clears on the next step.
    if (!m_config.username.isEmpty())
        m_keychain.delete_(KeychainHelper::apiKeyAccount(EmailAccountConfig::passwordKeyName(m_config.username)));
    setConfig(EmailAccountConfig());
    if (m_settingsStore) {
        m_settingsStore->editSettings([](TovimbleSettings& settings) { settings.emailConfig = EmailAccountConfig(); });
        m_settingsStore->save();
    }
}

// An empty sender switches the alternate way off. An empty `uses` leaves the choice of hosts to
// isOutlookHost; submit makes that decision anew for each mail.
void EmailToolProvider::setAlternateSender(MailSender sender, std::function<bool(const QString&)> uses)
{
    m_alternateSender = std::move(sender);
    m_usesAlternateSender = std::move(uses);
}

bool EmailToolProvider::isOutlookHost(const QString& smtpHost)
{
    const QString host = smtpHost.trimmed().toLower();
    // The dot at the start of each suffix matters: "smtp.myoutlook.com" does not match, a real
    // subdomain does.
    return host == QLatin1String("smtp.office365.com") || host == QLatin1String("smtp-mail.outlook.com") ||
           host.endsWith(QLatin1String(".outlook.com")) || host.endsWith(QLatin1String(".office365.com"));
}

QCoro::Task<ToolResultPayload> EmailToolProvider::execute(ToolCall call, CancelToken cancel)
{
    // The record as it is now: a writer replacing it later changes only
    // later calls.
    const EmailAccountConfig config = m_config;
    // From here to the password check nothing touches the network, so a half-filled account is
    // answered at once with a hint at the settings.
    if (!config.isConfigured())
        co_return result(call, kNotConfigured, true);
    // This comes before withMailbox and submit cast the ports to quint16, which keeps just the low
    // 16 bits: 66529 would turn into 993. Both ports are tested for every tool, so an unusable
    // SMTP port stops email_list as well.
    if (!isUsableMailPort(config.imapPort) || !isUsableMailPort(config.smtpPort))
        co_return result(call,
                         QStringLiteral("Email account has an unusable port (IMAP %1, SMTP %2). Fix it in Settings > "
                                        "Email.")
                             .arg(config.imapPort)
                             .arg(config.smtpPort),
                         true);
    // The password is read afresh on each call, so one re-entered in the settings counts from the
    // next call on. An empty entry is treated like a missing one.
    const std::optional<QString> password =
        m_keychain.readAPIKey(EmailAccountConfig::passwordKeyName(config.username));
    if (!password || password->isEmpty())
        co_return result(call, kNoPassword, true);
    Account account{config, *password};
    // `call` is moved away here, so no answer can be built from it after this line; run owns it
    // and does that.
    auto task = run(std::move(call), std::move(account), std::move(cancel));
    co_return co_await task;
}

QCoro::Task<void> EmailToolProvider::submit(Account account, OutgoingMail mail, CancelToken cancel)
{
    // Three cases: no alternate sender means SMTP; a sender with its own test asks that test; a
    // sender without one is used for the hosts isOutlookHost knows.
    const bool alternate = m_alternateSender &&
                           (m_usesAlternateSender ? m_usesAlternateSender(account.config.smtpHost)
                                                  : isOutlookHost(account.config.smtpHost));
    if (alternate) {
        // Exceptions from this sender are not caught here. They reach the calling branch in run,
        // just like those rethrown at the end of this method.
        auto task = m_alternateSender(account.config, account.password, std::move(mail), cancel);
        co_await task;
        co_return;
    }
    const EmailAccountConfig& config = account.config;
    SMTPClient client(config.smtpHost, quint16(config.smtpPort), config.smtpSecurity(), m_connectionOptions, cancel);
    // The same pattern as in withMailbox: keep the failure, close the connection, then throw it
    // again.
    std::exception_ptr failure;
    try {
        co_await client.connect();
        co_await client.authenticate(config.username, account.password);
        co_await client.sendMail(std::move(mail));
    } catch (...) {
        failure = std::current_exception();
    }
    // Quit comes after success and failure alike. It does not fail by its contract, so a message
    // the server has accepted is not reported as unsent because of a bad goodbye.
    co_await client.quit();
    if (failure)
        std::rethrow_exception(failure);
}

// Each branch checks its arguments before it opens a connection and turns exceptions from the
// session into an error answer, so a mail failure reaches the agent as text.
QCoro::Task<ToolResultPayload> EmailToolProvider::run(ToolCall call, Account account, CancelToken cancel)
{
    const QString& name = call.name;
    const MailConnectionOptions options = m_connectionOptions;

    if (name == QLatin1String("email_list")) {
        const QString folder = folderArgument(call);
        const std::optional<double> given = numberArgument(call, QStringLiteral("limit"));
        // Only values below 1, NaN and infinities are refused. A limit above the maximum is
        // lowered instead, so 500 lists 200.
        if (given && (!std::isfinite(*given) || *given < 1))
            co_return result(call, QStringLiteral("'limit' must be a number from 1 to %1").arg(kMaxListLimit), true);
        // The minimum is taken as a double, before the conversion, so a value like 1e300 cannot
        // overflow the int. Fractions are cut off: 2.9 lists 2.
        const int limit = given ? int(std::min<double>(*given, kMaxListLimit)) : kDefaultListLimit;
        try {
            auto task = withMailbox(account.config, account.password, options, cancel,
                                    [folder, limit](IMAPClient& client) -> QCoro::Task<QString> {
                                        const qint64 count = co_await examine(client, folder);
                                        // An empty folder has to stop here, because the range
                                        // below would become "1:0", and message numbers start at
                                        // 1.
                                        if (count == 0)
                                            co_return QStringLiteral("No messages in %1.").arg(folder);
                                        // Sequence numbers run from 1 to count without gaps, so
                                        // the newest are the last ones: 250 messages and a limit
                                        // of 20 give 231:250. With 5 messages the sum is -14, and
                                        // max raises it to 1.
                                        const qint64 first = std::max<qint64>(1, count - limit + 1);
                                        const IMAPResponse fetch = co_await client.sendCommand(
                                            QStringLiteral("FETCH %1:%2 (UID FLAGS ENVELOPE)").arg(first).arg(count));
                                        if (!fetch.ok())
                                            throw IMAPError::commandFailed(fetch.statusText());
                                        co_return summaryLines(IMAPParse::fetchSummaries(fetch.untagged));
                                    });
            const QString text = co_await task;
            // The lines run newest first, so the cut at 4000 characters drops the oldest.
            co_return result(call, cut(text, 4000));
        } catch (const std::exception& error) {
            co_return result(call, imapFailure(error), true);
        }
    }

    if (name == QLatin1String("email_read")) {
        const std::optional<QString> seqText = textArgument(call, QStringLiteral("messageSeq"));
        if (!seqText)
            co_return result(call, QStringLiteral("Missing 'messageSeq'"), true);
        const std::optional<qint64> seq = messageNumber(*seqText);
        if (!seq)
            co_return result(call, QStringLiteral("'messageSeq' must be a message number from email_list"), true);
        const QString folder = folderArgument(call);
        try {
            auto task = withMailbox(
                account.config, account.password, options, cancel,
                [folder, seq = *seq](IMAPClient& client) -> QCoro::Task<QString> {
                    co_await examine(client, folder);
                    // PEEK fetches the body without setting the seen flag, and <0.1048576> asks
                    // for the first 1 << 20 bytes at most, so a large attachment is not loaded
                    // whole.
                    const IMAPParse::MessageSummary summary = co_await fetchByUID(
                        client, folder, seq, QStringLiteral("FLAGS ENVELOPE BODY.PEEK[]<0.%1>").arg(kReadFetchBytes));
                    const MimeText::Message message = MimeText::parseMessage(summary.body);
                    QStringList lines;
                    // The headers come out in this fixed order, whatever their order in the
                    // message, and those without a value are left out.
                    for (const char* header : {"From", "To", "Cc", "Date", "Subject"}) {
                        const QString value = message.header(QString::fromLatin1(header));
                        if (!value.isEmpty())
                            lines << QString::fromLatin1(header) + QStringLiteral(": ") + MimeText::headerSafe(value);
                    }
                    co_return lines.join(QLatin1Char('\n')) + QStringLiteral("\n\n") + message.text;
                });
            const QString text = co_await task;
            // The 8000 characters include the header lines above the text.
            co_return result(call, cut(text, 8000));
        } catch (const std::exception& error) {
            co_return result(call, imapFailure(error), true);
        }
    }

    if (name == QLatin1String("email_search")) {
        const std::optional<QString> query = textArgument(call, QStringLiteral("query"));
        if (!query)
            co_return result(call, QStringLiteral("Missing 'query'"), true);
        // Stops a blank query before a session is opened, as it names nothing to look for.
        if (query->trimmed().isEmpty())
            co_return result(call, QStringLiteral("'query' is empty"), true);
        const QString folder = folderArgument(call);
        try {
            auto task = withMailbox(
                account.config, account.password, options, cancel,
                [folder, query = *query](IMAPClient& client) -> QCoro::Task<QString> {
                    co_await examine(client, folder);
                    // The text goes as a quoted string (escaped) or, outside
                    // ASCII, as a literal in UTF-8.
                    QList<IMAPCommandPart> parts{{"UID SEARCH CHARSET UTF-8 TEXT ", false},
                                                 IMAPClient::astring(query)};
                    const IMAPResponse search = co_await client.sendCommand(parts);
                    if (!search.ok())
                        throw IMAPError::commandFailed(search.statusText());
                    QList<qint64> found = IMAPParse::searchNumbers(search.untagged);
                    // Sorting downwards before the cut makes the listed hits the newest ones; UID
                    // SEARCH returns UIDs, which grow with arrival.
                    std::sort(found.begin(), found.end(), std::greater<>());
                    if (found.isEmpty())
                        co_return QStringLiteral("No messages matching \"%1\" in %2.").arg(query, folder);
                    const QList<qint64> listed = found.mid(0, kSearchListed);
                    // The search yields bare numbers, so a second command fetches flags and
                    // envelopes for the chosen ones. Their lines may come in another order, and
                    // summaryLines sorts them again.
                    const IMAPResponse fetch =
                        co_await client.sendCommand(QStringLiteral("UID FETCH %1 (UID FLAGS ENVELOPE)").arg(setOf(listed)));
                    if (!fetch.ok())
                        throw IMAPError::commandFailed(fetch.statusText());
                    // With 57 hits the heading says 57 and adds "(the first 20 listed)"; with 20
                    // or fewer the addition is empty. Query and folder go in through one arg call,
                    // so a "%3" typed in the query stays as typed.
                    QString text = QStringLiteral("%1 messages match \"%2\" in %3, newest first%4\n")
                                       .arg(found.size())
                                       .arg(query, folder,
                                            found.size() > listed.size()
                                                ? QStringLiteral(" (the first %1 listed)").arg(listed.size())
                                                : QString());
                    co_return text + summaryLines(IMAPParse::fetchSummaries(fetch.untagged));
                });
            const QString text = co_await task;
            co_return result(call, cut(text, 4000));
        } catch (const std::exception& error) {
            co_return result(call, imapFailure(error), true);
        }
    }

    if (name == QLatin1String("email_folders")) {
        try {
            auto task = withMailbox(account.config, account.password, options, cancel,
                                    [](IMAPClient& client) -> QCoro::Task<QString> {
                                        // The "*" wildcard matches across hierarchy levels, so
                                        // nested folders are listed too.
                                        const IMAPResponse list =
                                            co_await client.sendCommand(QStringLiteral("LIST \"\" \"*\""));
                                        if (!list.ok())
                                            throw IMAPError::commandFailed(list.statusText());
                                        co_return IMAPParse::listNames(list.untagged).join(QLatin1Char('\n'));
                                    });
            const QString text = co_await task;
            co_return result(call, cut(text, 4000));
        } catch (const std::exception& error) {
            co_return result(call, imapFailure(error), true);
        }
    }

    if (name == QLatin1String("email_send")) {
        const std::optional<QString> to = textArgument(call, QStringLiteral("to"));
        const std::optional<QString> subject = textArgument(call, QStringLiteral("subject"));
        const std::optional<QString> body = textArgument(call, QStringLiteral("body"));
        if (!to || !subject || !body)
            co_return result(call, QStringLiteral("Missing required: to, subject, body"), true);
        OutgoingMail mail;
        // The username doubles as the sender, so it has to be a full mail address.
        mail.from = account.config.username;
        mail.to = splitRecipients(*to);
        mail.cc = splitRecipients(textArgument(call, QStringLiteral("cc")).value_or(QString()));
        mail.bcc = splitRecipients(textArgument(call, QStringLiteral("bcc")).value_or(QString()));
        mail.subject = *subject;
        mail.body = *body;
        // A "to" made of commas and blanks passes the presence test above but leaves no recipient.
        // Cc or Bcc alone are not enough either.
        if (mail.to.isEmpty())
            co_return result(call, QStringLiteral("Missing required: to, subject, body"), true);
        // Kept for the answer, since `mail` is moved into submit. It holds the To addresses alone,
        // so Cc and Bcc are not named in the answer.
        const QStringList recipients = mail.to;
        try {
            auto task = submit(account, std::move(mail), cancel);
            co_await task;
        } catch (const std::exception& error) {
            co_return result(call, smtpFailure(error), true);
        }
        co_return result(call, QStringLiteral("Email sent to ") + recipients.join(QStringLiteral(", ")));
    }

    if (name == QLatin1String("email_reply")) {
        const std::optional<QString> seqText = textArgument(call, QStringLiteral("messageSeq"));
        const std::optional<QString> body = textArgument(call, QStringLiteral("body"));
        if (!seqText || !body)
            co_return result(call, QStringLiteral("Missing 'messageSeq' or 'body'"), true);
        const std::optional<qint64> seq = messageNumber(*seqText);
        if (!seq)
            co_return result(call, QStringLiteral("'messageSeq' must be a message number from email_list"), true);
        const QString folder = folderArgument(call);
        // Filled by reference from inside the session's lambda. That works because the task is
        // awaited below, within this variable's lifetime; withMailbox itself can return text only.
        IMAPParse::MessageSummary original;
        try {
            auto task = withMailbox(account.config, account.password, options, cancel,
                                    [folder, seq = *seq, &original](IMAPClient& client) -> QCoro::Task<QString> {
                                        co_await examine(client, folder);
                                        // Envelope and flags suffice here, since the reply quotes
                                        // nothing from the original's body.
                                        original = co_await fetchByUID(client, folder, seq,
                                                                       QStringLiteral("FLAGS ENVELOPE"));
                                        co_return QString();
                                    });
            co_await task;
        } catch (const std::exception& error) {
            // The extra prefix tells the agent that the failure came while looking up the
            // original, before anything was sent.
            co_return result(call, QStringLiteral("Failed to fetch original message: ") + imapFailure(error), true);
        }
        // The reply goes where the sender asked replies to go, else to the
        // sender; with neither there is nobody to answer.
        QString recipient;
        // Reply-To is walked first. The isEmpty test makes the first usable address stick, so with
        // two Reply-To addresses just the first gets the answer.
        for (const auto* list : {&original.replyTo, &original.from}) {
            for (const IMAPParse::Address& address : *list) {
                if (recipient.isEmpty() && !address.email.isEmpty())
                    recipient = address.email;
            }
        }
        if (recipient.isEmpty())
            co_return result(call,
                             QStringLiteral("Message %1 has no sender address to reply to; nothing was sent.").arg(*seq),
                             true);
        OutgoingMail mail;
        mail.from = account.config.username;
        mail.to = {recipient};
        const QString subject = original.subject.trimmed();
        // An existing prefix in any case is kept, so "RE: plan" does not become "Re: RE: plan";
        // "plan" becomes "Re: plan".
        mail.subject = subject.startsWith(QLatin1String("re:"), Qt::CaseInsensitive) ? subject
                                                                                      : QStringLiteral("Re: ") + subject;
        mail.body = *body;
        // Both fields carry the original's Message-ID, by which mail programs place the reply in
        // its thread.
        mail.inReplyTo = original.messageID;
        mail.references = original.messageID;
        try {
            // `mail` is copied here, not moved as in email_send, because the answer below still
            // reads its subject.
            auto task = submit(account, mail, cancel);
            co_await task;
        } catch (const std::exception& error) {
            co_return result(call, smtpFailure(error), true);
        }
        co_return result(call, QStringLiteral("Reply sent to %1 (%2)").arg(recipient, mail.subject));
    }

    // No branch matched the name. This point is reached only with a complete account, since
    // execute answers the other cases before.
    co_return result(call, QStringLiteral("Unknown tool: ") + name, true);
}
