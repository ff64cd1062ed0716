// Every shape of credential of the shared table, through every way a text
// leaves the app's keeping, for real: the conversation export (Markdown,
// JSON, and the PDF as poppler reads it), the workspace's copy of a chat
// (its Markdown, its JSON copy and its file name), the training examples
// (their file and their export), a replay's export file and the text log
// lines are given. Texts
// without a secret come out as written.
#include "assistant/ReplayStore.h"
#include "conversation/ConversationExporter.h"
#include "conversation/ConversationTranscript.h"
#include "core/SecretRedaction.h"
#include "providers/OAuthToken.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "skills/training/TrainingDataMiner.h"
#include "storage/PrivacyRegistry.h"
#include "tools/custom/CustomHTTPToolBridge.h"
#include "workspace/ChatAutoSaver.h"
#include "workspace/WorkspaceOrganizer.h"

#include "AwaitTask.h"
#include "SecretShapes.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The guest's side of the chat copies: what would be written, by name.
class CopyRecordingOrganizer : public WorkspaceOrganizer {
public:
    CopyRecordingOrganizer() : WorkspaceOrganizer(nullptr, nullptr) {}

    QCoro::Task<QString> stageText(WorkspaceKind, QString fileName, QString text, StageMode) override
    {
        transcriptName = fileName;
        transcript = text;
        co_return u"/root/Workspace/Chats/"_s + fileName;
    }
    QCoro::Task<QString> stageChatJSON(QString fileName, QString text) override
    {
        jsonCopy = text;
        co_return u"/root/Workspace/Chats/.json/"_s + fileName;
    }

    QString transcriptName;
    QString transcript;
    QString jsonCopy;
};

QString pdfText(const QByteArray& pdf)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"export.pdf"_s);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return u"<not written>"_s;
    file.close();
    QProcess process;
    process.start(u"pdftotext"_s, {path, u"-"_s});
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return u"<pdftotext failed>"_s;
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The Title of a PDF's document information, as poppler reads it.
QString pdfTitle(const QByteArray& pdf)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"export.pdf"_s);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return {};
    file.close();
    QProcess process;
    process.start(u"pdfinfo"_s, {path});
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return {};
    for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split(u'\n')) {
        if (line.startsWith(u"Title:"_s))
            return line.mid(6).trimmed();
    }
    return {};
}

// Without any white space: a line the PDF wrapped still reads whole.
QString unbroken(QString text)
{
    return text.remove(QRegularExpression(u"\\s+"_s));
}

// The secrets of the row found in an exit's text, as "<exit>: <secret>".
QStringList leaks(const QString& exit, const QString& text, const QStringList& secrets)
{
    QStringList found;
    for (const QString& secret : secrets) {
        if (text.contains(secret))
            found.append(exit + u": "_s + secret);
    }
    return found;
}

// The kept texts of the row missing from an exit's text.
QStringList losses(const QString& exit, const QString& text, const QStringList& kept)
{
    QStringList missing;
    for (const QString& piece : kept) {
        if (!text.contains(piece))
            missing.append(exit + u" lost: "_s + piece);
    }
    return missing;
}

QJsonObject jsonObject(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// What every exit keeps of a text that the person and a tool wrote: the
// secrets found in it and the kept pieces lost, as lines.
QStringList exitFaults(const QString& text, const QStringList& secrets, const QStringList& kept)
{
    QStringList faults;

    // The rules themselves: what every log line that shows a command
    // writes.
    const QString logged = SecretRedaction::redacted(text);
    faults << leaks(u"log line"_s, logged, secrets) << losses(u"log line"_s, logged, kept);

    // The export: the text as a tool's output (a tool message carries it
    // as its text and as its result, as a turn writes it) and as a
    // call's argument.
    Conversation conversation = Conversation::make();
    conversation.title = u"Exported"_s;
    AssistantMessage calls = AssistantMessage::make(MessageRole::assistant, u"Running it."_s);
    calls.toolCalls = QList<ToolCall>{ToolCall{u"c1"_s, u"terminal_run"_s, {{u"command"_s, ToolValue::string(text)}}}};
    AssistantMessage result = AssistantMessage::make(MessageRole::tool, text);
    result.toolResult = ToolResultPayload{u"c1"_s, text, false, false};
    conversation.messages = {calls, result};
    const QString markdown =
        QString::fromUtf8(ConversationExporter::export_(conversation, ConversationExportFormat::markdown));
    faults << leaks(u"Markdown export"_s, markdown, secrets) << losses(u"Markdown export"_s, markdown, kept);
    const QString json = QString::fromUtf8(ConversationExporter::export_(conversation, ConversationExportFormat::json));
    const QJsonArray exportedMessages = jsonObject(json).value(u"messages"_s).toArray();
    const QString exportedResult =
        exportedMessages.at(1).toObject().value(u"toolResult"_s).toObject().value(u"content"_s).toString();
    const QString exportedArgument = exportedMessages.at(0)
                                         .toObject()
                                         .value(u"toolCalls"_s)
                                         .toArray()
                                         .at(0)
                                         .toObject()
                                         .value(u"arguments"_s)
                                         .toObject()
                                         .value(u"command"_s)
                                         .toString();
    faults << leaks(u"JSON export"_s, json, secrets) << leaks(u"JSON export"_s, exportedResult, secrets)
           << losses(u"JSON export's result"_s, exportedResult, kept)
           << losses(u"JSON export's call"_s, exportedArgument, kept);
    const QString pdf =
        unbroken(pdfText(ConversationExporter::export_(conversation, ConversationExportFormat::pdf)));
    QStringList unbrokenKept;
    for (const QString& piece : kept)
        unbrokenKept.append(unbroken(piece));
    QStringList unbrokenSecrets;
    for (const QString& secret : secrets)
        unbrokenSecrets.append(unbroken(secret));
    faults << leaks(u"PDF export"_s, pdf, unbrokenSecrets) << losses(u"PDF export"_s, pdf, unbrokenKept);

    // A replay's export file: the turn's conversation and its recorded,
    // uncut tool output.
    {
        ReplaySnapshotBuilder recording(conversation.id, text, Conversation::make(), ReplayContext{});
        recording.recordToolCall(calls.toolCalls->at(0), *result.toolResult, 12);
        Conversation after = conversation;
        after.messages.prepend(AssistantMessage::make(MessageRole::user, text));
        const QString bundle = QString::fromUtf8(
            ReplayStore::bundleBytes(recording.build(after, AssistantMessage::make(MessageRole::assistant, text), 10, 20)));
        faults << leaks(u"replay export"_s, bundle, secrets);
        const QJsonObject snapshot = jsonObject(bundle).value(u"snapshot"_s).toObject();
        const QJsonObject recorded = snapshot.value(u"recordedToolCalls"_s).toArray().at(0).toObject();
        faults << losses(u"replay export's output"_s,
                         recorded.value(u"result"_s).toObject().value(u"content"_s).toString(), kept);
        if (recorded.value(u"call"_s).toObject().value(u"id"_s).toString() != u"c1"_s)
            faults << u"the replay export lost its call's id"_s;
    }

    // The workspace's copy: the text pasted as the first message (the
    // title is made of it) and printed by a tool.
    {
        QTemporaryDir settingsFolder;
        KeychainHelper keychain(u"com.tovimble.app.test.secret-exits"_s);
        TovimbleSettingsStore settings(settingsFolder.path(), keychain);
        PrivacyRegistry privacy;
        auto organizer = std::make_shared<CopyRecordingOrganizer>();
        ChatAutoSaver saver(organizer, &settings, privacy);
        Conversation chat = Conversation::make();
        chat.messages = {AssistantMessage::make(MessageRole::user, text), calls, result};
        chat.autoTitle();
        awaitTask(saver.save(chat));
        faults << leaks(u"chat copy"_s, organizer->transcript, secrets)
               << losses(u"chat copy"_s, organizer->transcript, kept)
               << leaks(u"chat JSON copy"_s, organizer->jsonCopy, secrets);
        const QJsonObject copy = jsonObject(organizer->jsonCopy);
        const QString copiedText = copy.value(u"messages"_s).toArray().at(0).toObject().value(u"text"_s).toString();
        faults << losses(u"chat JSON copy"_s, copiedText, kept) << leaks(u"chat JSON title"_s, copy.value(u"title"_s).toString(), secrets);
        // The file names, of the copy and of an export of the chat: not
        // even the start of a key.
        const QString exportName = ConversationExporter::filename(chat, ConversationExportFormat::pdf);
        for (const QString& secret : secrets) {
            const QString start = ConversationTranscript::safeTitle(secret).left(4);
            for (const QString& name : {organizer->transcriptName, exportName}) {
                if (name.contains(start))
                    faults << u"file name "_s + name + u": "_s + start;
            }
        }
        if (!organizer->transcriptName.endsWith(u".md"_s))
            faults << u"no chat copy: "_s + organizer->transcriptName;
        // The PDF of the chat names it in its Title.
        const QString title = pdfTitle(ConversationExporter::export_(chat, ConversationExportFormat::pdf));
        faults << leaks(u"PDF Title"_s, title, secrets);
        if (title.isEmpty())
            faults << u"the PDF has no Title"_s;
    }

    // The training examples: their file and their export.
    {
        QTemporaryDir folder;
        KeychainHelper keychain(u"com.tovimble.app.test.secret-exits"_s);
        TovimbleSettingsStore settings(folder.filePath(u"v2"_s), keychain);
        settings.editSettings([](TovimbleSettings& s) { s.collectTrainingData = true; });
        PrivacyRegistry privacy;
        TrainingDataMiner miner(settings, folder.filePath(u"v2/TrainingData"_s), privacy);
        Conversation turn = Conversation::make();
        turn.appendMessage(AssistantMessage::make(MessageRole::user, text));
        AssistantMessage reply = AssistantMessage::make(MessageRole::assistant, u"Done."_s);
        reply.toolCalls = calls.toolCalls;
        turn.appendMessage(reply);
        miner.recordTurn(turn, QString(), std::nullopt);
        miner.flushStale(QDateTime::currentDateTime().addSecs(TrainingDataMiner::kPendingTTLSeconds + 1));
        awaitTask(miner.idle());
        QString lines;
        const QDir dir(miner.baseDirectory());
        for (const QString& name : dir.entryList({u"*.jsonl"_s}, QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                lines += QString::fromUtf8(file.readAll());
        }
        const QString exportPath = awaitTask(miner.exportAll());
        QFile exported(exportPath);
        const QString exportedLines = exported.open(QIODevice::ReadOnly) ? QString::fromUtf8(exported.readAll()) : QString();
        exported.close();
        QFile::remove(exportPath);
        const QJsonArray example = jsonObject(lines.section(u'\n', 0, 0)).value(u"messages"_s).toArray();
        faults << leaks(u"training file"_s, lines, secrets) << leaks(u"training export"_s, exportedLines, secrets)
               << losses(u"training file"_s, example.at(0).toObject().value(u"content"_s).toString(), kept);
        if (exportedLines != lines || lines.isEmpty())
            faults << u"the training export is not the file"_s;
    }

    return faults;
}

} // namespace

class SecretExitsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void everyShapeLeavesEveryExitRedacted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("secrets");
        QTest::addColumn<QStringList>("kept");
        for (const SecretShape& shape : secretShapes())
            QTest::newRow(shape.name) << shape.text << shape.secrets << shape.kept;
    }
    void everyShapeLeavesEveryExitRedacted()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, secrets);
        QFETCH(QStringList, kept);
        const QStringList faults = exitFaults(text, secrets, kept);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    }

    void aCommandGivenAsWordsLeavesRedacted_data()
    {
        // A tool's arguments that hold a command as a list of words: an
        // option and its value stand in elements of their own.
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QString>("secret");
        QTest::newRow("mysql -p") << QStringList{u"mysql"_s, u"-u"_s, u"root"_s, u"-pHunter2secret"_s, u"shop"_s}
                                  << u"Hunter2secret"_s;
        QTest::newRow("sshpass -p") << QStringList{u"sshpass"_s, u"-p"_s, u"plainsshword"_s, u"ssh"_s, u"db"_s}
                                    << u"plainsshword"_s;
        QTest::newRow("--password") << QStringList{u"restic"_s, u"--password"_s, u"lettersonly"_s, u"backup"_s}
                                    << u"lettersonly"_s;
        QTest::newRow("curl -u") << QStringList{u"curl"_s, u"-u"_s, u"admin:S3cretPass"_s, u"https://api.example.com"_s}
                                 << u"S3cretPass"_s;
        QTest::newRow("redis-cli -a") << QStringList{u"redis-cli"_s, u"-a"_s, u"harborquartz"_s, u"ping"_s}
                                      << u"harborquartz"_s;
    }
    void aCommandGivenAsWordsLeavesRedacted()
    {
        QFETCH(QStringList, words);
        QFETCH(QString, secret);
        ToolValueArray elements;
        for (const QString& word : words)
            elements.append(ToolValue::string(word));
        Conversation conversation = Conversation::make();
        conversation.title = u"Exported"_s;
        AssistantMessage call = AssistantMessage::make(MessageRole::assistant, u"Running it."_s);
        call.toolCalls = QList<ToolCall>{ToolCall{u"c1"_s, u"process_run"_s, {{u"args"_s, ToolValue::array(elements)}}}};
        conversation.messages = {call};
        const QString json = QString::fromUtf8(ConversationExporter::export_(conversation, ConversationExportFormat::json));
        const QString markdown =
            QString::fromUtf8(ConversationExporter::export_(conversation, ConversationExportFormat::markdown));
        QVERIFY2(!json.contains(secret), qPrintable(json));
        QVERIFY2(!markdown.contains(secret), qPrintable(markdown));
        // The words around it stay, one element each.
        const QJsonArray exported = jsonObject(json)
                                        .value(u"messages"_s)
                                        .toArray()
                                        .at(0)
                                        .toObject()
                                        .value(u"toolCalls"_s)
                                        .toArray()
                                        .at(0)
                                        .toObject()
                                        .value(u"arguments"_s)
                                        .toObject()
                                        .value(u"args"_s)
                                        .toArray();
        QCOMPARE(exported.size(), words.size());
        QCOMPARE(exported.at(0).toString(), words.at(0));
        QCOMPARE(exported.last().toString(), words.last());
    }

    void storedSecretsLeaveNoExit_data()
    {
        // Where the app keeps each kind, with a value that looks like no
        // key: four words joined by "-".
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("value");
        QTest::newRow("provider key typed in Settings") << u"provider"_s << u"tulip-anchor-velvet-orbit"_s;
        QTest::newRow("platform token") << u"platform"_s << u"maple-cobalt-harbor-quartz"_s;
        QTest::newRow("mail password") << u"mail"_s << u"ember-lagoon-saffron-pivot"_s;
        QTest::newRow("custom tool key") << u"tool"_s << u"copper-meadow-lantern-fjord"_s;
        QTest::newRow("OAuth token") << u"oauth"_s << u"willow-granite-comet-basil"_s;
        QTest::newRow("WhatsApp verify token in the settings") << u"verify"_s << u"otter-prairie-nickel-dune"_s;
    }
    void storedSecretsLeaveNoExit()
    {
        QFETCH(QString, kind);
        QFETCH(QString, value);
        QTemporaryDir folder;
        KeychainHelper keychain(u"com.tovimble.app.test.secret-exits"_s);
        TovimbleSettingsStore settings(folder.path(), keychain);
        if (kind == u"provider"_s) {
            settings.editSettings([&value](TovimbleSettings& s) {
                s.modelProvider = ModelProvider::openAI;
                s.apiKey = value;
            });
            QVERIFY(settings.save());
        } else if (kind == u"platform"_s) {
            QVERIFY(keychain.saveAPIKey(value, u"gateway_telegram_token"_s));
        } else if (kind == u"mail"_s) {
            QVERIFY(keychain.saveAPIKey(value, EmailAccountConfig::passwordKeyName(u"me@example.com"_s)));
        } else if (kind == u"tool"_s) {
            QVERIFY(keychain.saveAPIKey(value, CustomHTTPToolBridge::secretName(u"weather"_s)));
        } else if (kind == u"oauth"_s) {
            const QJsonObject token{{u"accessToken"_s, value}, {u"tokenType"_s, u"Bearer"_s}, {u"provider"_s, u"google"_s}};
            QVERIFY(keychain.save(oauthTokenAccount(OAuthProvider::google), QJsonDocument(token).toJson(QJsonDocument::Compact)));
        } else {
            settings.editSettings([&value](TovimbleSettings& s) { s.platformGateway.whatsAppVerifyToken = value; });
        }
        // Pasted as the first message (the title), in a config line and a
        // command, and printed by a tool; in capitals and with each word
        // capitalised too.
        QString capitalised = value;
        for (qsizetype at = 0; at < capitalised.size(); ++at) {
            if (at == 0 || capitalised.at(at - 1) == u'-')
                capitalised[at] = capitalised.at(at).toUpper();
        }
        // Wrapped across two lines, and percent-encoded in an address's
        // query (in part, in lower-case hex).
        const qsizetype half = value.size() / 2;
        const QString wrapped = value.left(half) + u"\n    "_s + value.mid(half);
        const QString encoded = QString(value).replace(u'-', u"%2d"_s);
        const QString text = u"Use "_s + value + u" to sign in.\nconfig: key="_s + value + u" # keep\n"_s
                             + u"curl -H 'X-Key: "_s + value + u"' https://api.example.com/v1\nSHOUTED "_s + value.toUpper()
                             + u", then "_s + capitalised + u" again\nwrapped: "_s + wrapped
                             + u"\nsee https://api.example.com/v2?page=2&k="_s + encoded + u" for more"_s;
        const QStringList faults =
            exitFaults(text, {value, value.toUpper(), capitalised, wrapped, encoded, value.left(half) + u"\n"_s},
                       {u" to sign in."_s, u"https://api.example.com/v1"_s, u" again"_s, u"page=2&k="_s, u" for more"_s});
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    }
};

TOVIMBLE_TEST(SecretExitsTest)
#include "SecretExitsTest.moc"
