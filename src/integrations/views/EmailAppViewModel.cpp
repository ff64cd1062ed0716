/*
 * Backs a mailbox list and a compose form by turning user actions into email tool calls and the
 * text replies into rows, folders, a message body or a send result. The list side loads folders,
 * then messages, and fetches a body when a row is selected; starting a list load clears the
 * selection and body. Network work runs as detached coroutines, so after a tool call they check
 * that the view model still exists before touching it. Generation counters let a newer list or
 * body request overrule an older one whose reply arrives late.
 */
#include "integrations/views/EmailAppViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "integrations/tools/EmailToolProvider.h"

#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotimer.h>

namespace {

// Gives every call a fresh random ID, so two calls with the same name and arguments still have
// different IDs.
ToolCall emailCall(const QString& name, ToolValueObject arguments = {})
{
    return ToolCall{QUuid::createUuid().toString(QUuid::WithoutBraces), name, std::move(arguments)};
}

// Accepts tabs and Unicode space separators, such as the no-break space, but not line breaks or
// carriage returns.
bool isHorizontalBlank(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// Narrows a start and end index towards each other and copies once. The start < end checks keep an
// all-blank text from running past its bounds; it yields an empty string.
QString trimHorizontal(const QString& text)
{
    qsizetype start = 0, end = text.size();
    while (start < end && isHorizontalBlank(text[start]))
        ++start;
    while (end > start && isHorizontalBlank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

}  // namespace

EmailAppViewModel::EmailAppViewModel(QObject* parent) : QAbstractListModel(parent) {}

int EmailAppViewModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_emails.size());
}

QVariant EmailAppViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_emails.size())
        return {};
    const EmailListItem& item = m_emails[index.row()];
    switch (role) {
    case IdRole:
        return item.id;
    case SeqRole:
        return item.seq;
    case FromRole:
        return item.from;
    case SubjectRole:
        return item.subject;
    case DateRole:
        return item.date;
    case SnippetRole:
        return item.snippet.value_or(QString());
    case UnreadRole:
        return item.unread;
    default:
        return {};
    }
}

QHash<int, QByteArray> EmailAppViewModel::roleNames() const
{
    return {{IdRole, "emailID"},       {SeqRole, "seq"},         {FromRole, "sender"}, {SubjectRole, "subject"},
            {DateRole, "date"},        {SnippetRole, "snippet"}, {UnreadRole, "unread"}};
}

void EmailAppViewModel::setProvider(EmailToolProvider* provider)
{
    if (m_provider == provider)
        return;
    if (m_provider)
        disconnect(m_provider, nullptr, this, nullptr);
    m_provider = provider;
    // The account name and configured state are read live from the provider's config, so a config
    // change only has to be passed on as accountChanged.
    if (m_provider)
        connect(m_provider, &EmailToolProvider::configChanged, this, &EmailAppViewModel::accountChanged);
    emit providerChanged();
    emit accountChanged();
}

bool EmailAppViewModel::isConfigured() const
{
    return m_provider && m_provider->config().isConfigured();
}

QString EmailAppViewModel::accountName() const
{
    return m_provider ? m_provider->config().username : QString();
}

QVariantMap EmailAppViewModel::selectedEmail() const
{
    // The index is -1 while nothing is selected, and a reload can leave fewer rows than before, so
    // both ends are checked; the result is then an empty map.
    if (m_selectedIndex < 0 || m_selectedIndex >= m_emails.size())
        return {};
    const EmailListItem& item = m_emails[m_selectedIndex];
    return {{QStringLiteral("seq"), item.seq},
            {QStringLiteral("from"), item.from},
            {QStringLiteral("subject"), item.subject},
            {QStringLiteral("date"), item.date}};
}

// Reads one message per line as key: value pieces separated by '|'. For example "seq: 12 | from:
// Ann | subject: Re: hi | flags: unread" as the first message gives seq 12, sender Ann, subject
// "Re: hi", unread true and id "12_0".
QList<EmailListItem> EmailAppViewModel::parseEmailList(const QString& text)
{
    QList<EmailListItem> rows;
    int position = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (trimHorizontal(line).isEmpty())
            continue;
        QHash<QString, QString> fields;
        for (const QString& rawPiece : line.split(QLatin1Char('|'))) {
            const QString piece = trimHorizontal(rawPiece);
            // Only the first colon splits key from value, so later colons, as in "Re: hi" or a
            // time of day, stay in the value.
            const qsizetype colon = piece.indexOf(QLatin1Char(':'));
            if (colon < 0)
                continue;
            // Keys are lowercased so that "From" and "from" match the lookups below. If a key
            // occurs twice on a line, the last value replaces the earlier one.
            fields.insert(piece.left(colon).trimmed().toLower(), piece.mid(colon + 1).trimmed());
        }
        // A line without any key is a note for the agent, not a message.
        if (fields.isEmpty())
            continue;
        // Returns the value of the first key present, in the order given. A key that is present
        // but empty still counts: "from:" gives an empty sender, not "Unknown".
        auto first = [&fields](std::initializer_list<const char*> keys) -> std::optional<QString> {
            for (const char* key : keys) {
                const auto it = fields.constFind(QString::fromLatin1(key));
                if (it != fields.constEnd())
                    return *it;
            }
            return std::nullopt;
        };
        EmailListItem item;
        // Without a sequence number the row's place among the kept messages is used, counted from
        // 1; skipped lines do not advance it.
        item.seq = first({"seq", "#"}).value_or(QString::number(position + 1));
        item.from = first({"from", "sender"}).value_or(QStringLiteral("Unknown"));
        item.subject = first({"subject", "subj"}).value_or(QStringLiteral("(no subject)"));
        item.date = first({"date"}).value_or(QString());
        item.snippet = first({"snippet", "preview"});
        item.unread = first({"flags"}).value_or(QString()).contains(QLatin1String("unread"));
        // The position suffix keeps ids distinct even when sequence numbers repeat: two rows with
        // seq 7 at positions 0 and 1 become "7_0" and "7_1".
        item.id = item.seq + QLatin1Char('_') + QString::number(position);
        rows << item;
        ++position;
    }
    return rows;
}

QStringList EmailAppViewModel::parseFolders(const QString& text)
{
    QStringList out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString name = line.trimmed();
        if (!name.isEmpty())
            out << name;
    }
    return out;
}

void EmailAppViewModel::appear()
{
    if (!isConfigured())
        return;
    // The lambda captures nothing and takes the pointer as a parameter, because parameters are
    // copied into the coroutine frame while captures would die with the temporary lambda. The
    // guard is tested again after the folders load, since the view model may be destroyed during
    // that wait.
    runDetached(
        [](QPointer<EmailAppViewModel> self) -> QCoro::Task<void> {
            if (!self)
                co_return;
            co_await self->loadFolders();
            if (self)
                co_await self->loadEmails();
        }(this),
        lcEmail, QStringLiteral("EmailAppViewModel: load"));
}

void EmailAppViewModel::refresh()
{
    if (isConfigured())
        runDetached(loadEmails(), lcEmail, QStringLiteral("EmailAppViewModel: refresh"));
}

void EmailAppViewModel::chooseFolder(const QString& folder)
{
    // Choosing the current folder again emits no folderChanged but still reloads the messages.
    if (m_currentFolder != folder) {
        m_currentFolder = folder;
        emit folderChanged();
    }
    refresh();
}

void EmailAppViewModel::select(int index)
{
    // Selecting the current row again does not refetch its body. After a list load has reset the
    // index to -1, the same row can be selected anew.
    if (index == m_selectedIndex || index < 0 || index >= m_emails.size())
        return;
    m_selectedIndex = index;
    emit selectionChanged();
    runDetached(loadBody(m_emails[index]), lcEmail, QStringLiteral("EmailAppViewModel: read"));
}

void EmailAppViewModel::openSettings()
{
    emit settingsRequested();
}

QCoro::Task<void> EmailAppViewModel::loadFolders()
{
    QPointer<EmailAppViewModel> self(this);
    QPointer<EmailToolProvider> provider = m_provider;
    if (!provider)
        co_return;
    auto task = provider->execute(emailCall(QStringLiteral("email_folders")), CancelToken());
    const ToolResultPayload result = co_await task;
    if (!self || result.isError)
        co_return;
    const QStringList folders = parseFolders(result.content);
    // An error or an empty reply keeps the folders already shown, and an unchanged list emits
    // nothing.
    if (!folders.isEmpty() && folders != m_folders) {
        m_folders = folders;
        emit foldersChanged();
    }
}

QCoro::Task<void> EmailAppViewModel::loadEmails()
{
    QPointer<EmailAppViewModel> self(this);
    QPointer<EmailToolProvider> provider = m_provider;
    if (!provider)
        co_return;
    // Taken before the wait and compared after it. If a second load starts while the first waits,
    // the counter goes from 1 to 2; the first reply then sees 1 against 2 and leaves rows, error
    // and loading flag to the second.
    const quint64 generation = ++m_listGeneration;
    m_loading = true;
    m_errorMessage.clear();
    m_emailBody.reset();
    m_selectedIndex = -1;
    emit loadingChanged();
    emit errorChanged();
    emit selectionChanged();
    emit bodyChanged();
    ToolValueObject arguments;
    arguments.insert(QStringLiteral("folder"), ToolValue::string(m_currentFolder));
    arguments.insert(QStringLiteral("limit"), ToolValue::number(30));
    auto task = provider->execute(emailCall(QStringLiteral("email_list"), std::move(arguments)), CancelToken());
    const ToolResultPayload result = co_await task;
    // A later load owns the list now.
    if (!self || generation != m_listGeneration)
        co_return;
    m_loading = false;
    // The rows must change only between the begin and end calls, so that attached views drop their
    // old indexes. An error also empties the list, so old rows are not shown beside the message.
    beginResetModel();
    if (result.isError) {
        m_errorMessage = result.content;
        m_emails.clear();
    } else {
        m_emails = parseEmailList(result.content);
    }
    endResetModel();
    emit loadingChanged();
    emit errorChanged();
}

// Takes the item by value: the coroutine keeps its own copy even if the list is replaced while the
// reply is pending.
QCoro::Task<void> EmailAppViewModel::loadBody(EmailListItem item)
{
    QPointer<EmailAppViewModel> self(this);
    QPointer<EmailToolProvider> provider = m_provider;
    if (!provider)
        co_return;
    // Selecting another message raises the counter, so a slow reply for the earlier one cannot
    // overwrite the newer body.
    const quint64 generation = ++m_bodyGeneration;
    m_emailBody.reset();
    emit bodyChanged();
    ToolValueObject arguments;
    arguments.insert(QStringLiteral("messageSeq"), ToolValue::string(item.seq));
    arguments.insert(QStringLiteral("folder"), ToolValue::string(m_currentFolder));
    auto task = provider->execute(emailCall(QStringLiteral("email_read"), std::move(arguments)), CancelToken());
    const ToolResultPayload result = co_await task;
    if (!self || generation != m_bodyGeneration)
        co_return;
    // Errors are shown in place of the body, and an empty message gets a visible text, which sets
    // it apart from the unset body during loading.
    if (result.isError)
        m_emailBody = QStringLiteral("Error loading email: ") + result.content;
    else
        m_emailBody = result.content.isEmpty() ? QStringLiteral("(empty)") : result.content;
    emit bodyChanged();
}

ComposeEmailViewModel::ComposeEmailViewModel(QObject* parent) : QObject(parent) {}

void ComposeEmailViewModel::setProvider(EmailToolProvider* provider)
{
    if (m_provider == provider)
        return;
    if (m_provider)
        disconnect(m_provider, nullptr, this, nullptr);
    m_provider = provider;
    if (m_provider)
        connect(m_provider, &EmailToolProvider::configChanged, this, &ComposeEmailViewModel::fromAddressChanged);
    emit providerChanged();
    emit fromAddressChanged();
}

// Generates the four field setters. Returning early on an equal value avoids needless signals and
// stops a two-way binding from looping.
#define TOVIMBLE_COMPOSE_SETTER(Setter, member) \
    void ComposeEmailViewModel::Setter(const QString& text) \
    { \
        if (member == text) \
            return; \
        member = text; \
        emit fieldsChanged(); \
    }
TOVIMBLE_COMPOSE_SETTER(setToAddress, m_to)
TOVIMBLE_COMPOSE_SETTER(setCcAddress, m_cc)
TOVIMBLE_COMPOSE_SETTER(setSubject, m_subject)
TOVIMBLE_COMPOSE_SETTER(setEmailBody, m_body)
#undef TOVIMBLE_COMPOSE_SETTER

bool ComposeEmailViewModel::canSend() const
{
    // A light plausibility check, not address validation: the recipient needs an '@' and a '.',
    // and the subject must not be blank. The body may be empty.
    const QString to = m_to.trimmed();
    return to.contains(QLatin1Char('@')) && to.contains(QLatin1Char('.')) && !m_subject.trimmed().isEmpty();
}

QString ComposeEmailViewModel::fromAddress() const
{
    return m_provider ? m_provider->config().username : QString();
}

void ComposeEmailViewModel::send()
{
    // Ignores a second request while one is in flight. This works because a QCoro task runs at
    // once up to its first wait, so sendNow has set m_sending before this method returns.
    if (m_sending || !canSend() || !m_provider)
        return;
    runDetached(sendNow(), lcEmail, QStringLiteral("ComposeEmailViewModel: send"));
}

QCoro::Task<void> ComposeEmailViewModel::sendNow()
{
    QPointer<ComposeEmailViewModel> self(this);
    QPointer<EmailToolProvider> provider = m_provider;
    m_sending = true;
    m_failed = false;
    m_sendResult.clear();
    emit stateChanged();
    ToolValueObject arguments{{QStringLiteral("to"), ToolValue::string(m_to.trimmed())},
                              {QStringLiteral("subject"), ToolValue::string(m_subject.trimmed())},
                              {QStringLiteral("body"), ToolValue::string(m_body)}};
    // The cc argument is left out altogether when the field is blank. Addresses and subject are
    // trimmed, while the body goes out exactly as typed.
    if (!m_cc.trimmed().isEmpty())
        arguments.insert(QStringLiteral("cc"), ToolValue::string(m_cc.trimmed()));
    auto task = provider->execute(emailCall(QStringLiteral("email_send"), std::move(arguments)), CancelToken());
    const ToolResultPayload result = co_await task;
    if (!self)
        co_return;
    m_sending = false;
    m_failed = result.isError;
    m_sendResult = result.isError ? QStringLiteral("Error: ") + result.content
                                  : (result.content.isEmpty() ? QStringLiteral("Sent") : result.content);
    emit stateChanged();
    // A failed send stops here, so the form stays open with its text and the error.
    if (result.isError)
        co_return;
    // Keeps the result visible for a moment before asking to close. The timer lives in the
    // coroutine frame and must be started before the wait, since awaiting an inactive timer
    // returns immediately.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(m_closeDelayMs);
    co_await timer;
    if (self)
        emit closeRequested();
}
