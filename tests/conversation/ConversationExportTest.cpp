/*
 * Checks what a conversation looks like once exported: credentials redacted, long tool results
 * cut, file names built from the title and creation time, and the Markdown, JSON and PDF forms
 * themselves. Small helpers build conversations with fixed times, which the tests pass to
 * ConversationExporter directly or save in a ConversationStore and export from there. The results
 * are read back by independent readers, poppler's tools for PDF and Qt's Markdown parser, so the
 * exporter is not judged by its own code. PDF page breaks are also checked as ranges of text
 * before they are compared with the drawn pages.
 */
#include "workspace/ChatAutoSaver.h"
#include "conversation/ConversationExporter.h"
#include "conversation/ConversationFile.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "storage/PrivacyRegistry.h"

#include "AwaitTask.h"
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
#include <QTextBlock>
#include <QTextDocument>

using namespace Qt::StringLiterals;

namespace {

// As a turn writes it: the output is the message's text and its result.
AssistantMessage toolMessage(const QString& content, bool isError = false)
{
    // The output is stored twice, as the message's text and as the result's content, so redaction
    // has to change both. Tests that alter one in an expected value must alter the other.
    AssistantMessage message = AssistantMessage::make(MessageRole::tool, content);
    message.timestamp = QDateTime(QDate(2025, 3, 1), QTime(14, 6), Qt::UTC);
    message.toolResult = ToolResultPayload{QStringLiteral("call_1"), content, isError, false};
    return message;
}

// The creation time of 14:05 UTC is the one that shows up in file names and in the PDF's "Started"
// line. Times are fixed so that expected output can be written out in full.
Conversation conversationWith(const QList<AssistantMessage>& messages, const QString& title = QStringLiteral("Trip"))
{
    Conversation conversation = Conversation::make();
    conversation.title = title;
    conversation.createdAt = QDateTime(QDate(2025, 3, 1), QTime(14, 5), Qt::UTC);
    conversation.updatedAt = QDateTime(QDate(2025, 3, 1), QTime(15, 0), Qt::UTC);
    conversation.messages = messages;
    return conversation;
}

AssistantMessage textMessage(MessageRole role, const QString& text)
{
    AssistantMessage message = AssistantMessage::make(role, text);
    // This is 30 seconds after the conversation's creation time, which the last test uses to work
    // back from one to the other.
    message.timestamp = QDateTime(QDate(2025, 3, 1), QTime(14, 5, 30), Qt::UTC);
    return message;
}

// What poppler, a reader of its own, finds in a PDF.
struct PdfFacts {
    // The counts start at -1 so that a PDF that could not be read is not mistaken for one without
    // pages or images.
    int pages = -1;
    QString pageSize;
    QString text;
    QString fonts;
    int images = -1;
    qsizetype size = 0;
};

// A tool that is missing, exits with an error or takes longer than two minutes gives a text naming
// it instead of its output. The caller's checks then fail with that text in view.
QString runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return QStringLiteral("<%1 failed: %2>").arg(program, QString::fromLocal8Bit(process.readAllStandardError()));
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The tools take a path, so the bytes go to a temporary file that is gone when this returns. If it
// cannot be written, the default facts come back, and their -1 fails the tests that compare
// counts.
PdfFacts readPdf(const QByteArray& pdf)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("export.pdf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return {};
    // Closing writes out what QFile still buffers; without it the tools could read a shortened
    // PDF.
    file.close();
    PdfFacts facts;
    const QString info = runTool(QStringLiteral("pdfinfo"), {path});
    const QRegularExpressionMatch pages = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info);
    if (pages.hasMatch())
        facts.pages = pages.captured(1).toInt();
    // The match stops at a line end or an opening bracket, so "612 x 792 pts (letter)" becomes
    // "612 x 792 pts" after trimming.
    const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Page size:\\s+([^\\n(]+)")).match(info);
    if (size.hasMatch())
        facts.pageSize = size.captured(1).trimmed();
    facts.text = runTool(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
    facts.fonts = runTool(QStringLiteral("pdffonts"), {path});
    const QStringList imageLines = runTool(QStringLiteral("pdfimages"), {QStringLiteral("-list"), path})
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A PDF without images lists just the two header lines and gives 0, while a one-line failure
    // text gives -1, so a failed tool does not pass as "no images".
    facts.images = int(imageLines.size()) - 2;  // below two header lines
    facts.size = pdf.size();
    return facts;
}

// The blocks of Markdown as a CommonMark reader (Qt's, md4c) makes them:
// "h2:" headings, "code:" lines of code blocks, "p:" other text.
QStringList markdownBlocks(const QString& markdown)
{
    QTextDocument document;
    document.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
    QStringList blocks;
    // Qt makes each line of a code block a block of its own, with nonBreakableLines set. That is
    // why tests can look for single code lines, and why text that escapes its fence shows up under
    // another prefix.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat format = block.blockFormat();
        const QString kind = format.headingLevel() > 0 ? QStringLiteral("h%1:").arg(format.headingLevel())
                             : format.nonBreakableLines()  ? QStringLiteral("code:")
                                                           : QStringLiteral("p:");
        blocks << kind + block.text();
    }
    return blocks;
}

} // namespace

class ConversationExportTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other tests, so text that follows the default locale has
    // the same form on every machine.
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // A result loses its credentials in place (every shape is in
    // SecretExitsTest); only its content changes.
    void toolResultsAreRedactedInPlace()
    {
        const AssistantMessage message =
            toolMessage(QStringLiteral("Password: hunter2\nkey sk-proj-4fG7hJ2kL9mN3pQ8rS1tU6vW, 42 files"), true);
        const AssistantMessage clean = ConversationExporter::sanitizedMessage(message);
        // Starting from a copy of the input means that only the two assignments below may differ;
        // the error flag and the harmless "42 files" must come through unchanged.
        AssistantMessage expected = message;
        expected.toolResult->content = QStringLiteral("Password: [redacted]\nkey [redacted], 42 files");
        expected.text = expected.toolResult->content;
        QCOMPARE(clean, expected);
    }

    // Every text goes through the rules (a message's, a summary's, a
    // hand-off's); ids, times and texts without a secret stay as they are.
    void everyTextIsSanitisedAndNothingElse()
    {
        const AssistantMessage user = textMessage(MessageRole::user, QStringLiteral("my password is hunter2"));
        const AssistantMessage harmless = toolMessage(QStringLiteral("42 files"));
        Conversation conversation = conversationWith({user, harmless});
        // The compacted history holds secrets at two depths, in a segment's summary and in a
        // message it replaced, so sanitising the visible messages alone would fail here.
        conversation.compactedHistory = QList<CompactedSegment>{
            CompactedSegment{QUuid::createUuid(), conversation.createdAt, QStringLiteral("They used key sk-proj-4fG7hJ2kL9mN3pQ8rS1tU6vW"),
                             {textMessage(MessageRole::user, QStringLiteral("token: abc123"))}}};
        // Qt's lists share their data until one is written to, so editing this copy leaves the
        // input with its secrets still in it.
        Conversation expected = conversation;
        expected.messages[0].text = QStringLiteral("my password is [redacted]");
        expected.compactedHistory->first().summary = QStringLiteral("They used key [redacted]");
        expected.compactedHistory->first().originalMessages.first().text = QStringLiteral("token: [redacted]");
        QCOMPARE(ConversationExporter::sanitized(conversation), expected);
    }

    void longToolResultsAreCut_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("exported");
        const QString exact(2000, QLatin1Char('a'));
        QTest::newRow("2000 kept") << exact << exact;
        // The limit is 2000 characters: the final "b" is dropped, and the notice gives the length
        // before the cut. The notice is added after the 2000, so the exported text is longer than
        // the limit.
        QTest::newRow("2001 cut") << exact + QLatin1Char('b')
                                  << exact + QStringLiteral("\n... [truncated for export \u2014 2001 chars total]");
        // A letter with its accent is one character.
        const QString accented = QString(2001, QLatin1Char('x')).replace(0, 1, QStringLiteral("e\u0301"));
        // Replacing the first x with an e and a combining accent gives 2002 code units but 2001
        // characters. The 2000 characters kept are therefore 2001 code units, which is why left
        // takes 2001. A cut by code units would lose one x too many and report 2002.
        QTest::newRow("characters, not code units")
            << accented << accented.left(2001) + QStringLiteral("\n... [truncated for export \u2014 2001 chars total]");
    }
    void longToolResultsAreCut()
    {
        QFETCH(QString, content);
        QFETCH(QString, exported);
        QCOMPARE(ConversationExporter::sanitizedMessage(toolMessage(content)).toolResult->content, exported);
    }

    void fileNamesFollowTheTranscriptRule_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("name");
        // The creation time of 14:05 UTC appears as 15-05 in the zone set by the test. Spaces in
        // the title become underscores, while the colon and question mark disappear.
        QTest::newRow("markdown") << "Trip plan: Rome?" << int(ConversationExportFormat::markdown)
                                  << "2025-03-01_15-05_Trip_plan_Rome.md";
        QTest::newRow("json") << "Trip plan: Rome?" << int(ConversationExportFormat::json)
                              << "2025-03-01_15-05_Trip_plan_Rome.json";
        // Nothing of this title survives the rule, so the name falls back to "conversation".
        QTest::newRow("pdf, punctuation only") << "?!…" << int(ConversationExportFormat::pdf)
                                               << "2025-03-01_15-05_conversation.pdf";
    }
    void fileNamesFollowTheTranscriptRule()
    {
        QFETCH(QString, title);
        QFETCH(int, format);
        QFETCH(QString, name);
        const QByteArray zone = qgetenv("TZ");
        // In this notation the offset counts westwards, so -1 means ahead of UTC. tzset makes the
        // C library read the changed variable.
        qputenv("TZ", "CET-1");  // the user's zone: one hour east of UTC in March
        tzset();
        const QString made =
            ConversationExporter::filename(conversationWith({}, title), ConversationExportFormat(format));
        // The zone is put back before the comparison, because a failing QCOMPARE returns at once
        // and would leave the later tests in the wrong zone.
        qputenv("TZ", zone);
        tzset();
        QCOMPARE(made, name);
    }

    void markdownIsTheTranscript()
    {
        const Conversation conversation =
            conversationWith({textMessage(MessageRole::user, QStringLiteral("hi")), toolMessage(QStringLiteral("token=1"))});
        // The expected text comes from the transcript renderer applied to the sanitised
        // conversation, so a change of layout there must reach the export too. It also fixes the
        // order: sanitise first, then render.
        QCOMPARE(ConversationExporter::export_(conversation, ConversationExportFormat::markdown),
                 ChatAutoSaver::renderMarkdown(ConversationExporter::sanitized(conversation)).toUtf8());
    }

    void storeExportsTheSavedFile()
    {
        QTemporaryDir dir;
        // The index and registry are declared before the store that is given them, so they are
        // destroyed after it.
        ConversationSearchIndex index(dir.path());
        PrivacyRegistry privacy;
        ConversationStore store(dir.path(), index, privacy);
        Conversation conversation = conversationWith(
            {textMessage(MessageRole::user, QStringLiteral("see https://example.org/x")),
             textMessage(MessageRole::assistant, QStringLiteral("ok"))},
            QStringLiteral("Trip plan: Rome?"));
        store.save(conversation);
        // JSON of a conversation without tool results: the stored file itself.
        QFile file(store.filePath(conversation.id));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const ConversationExport json = store.export_(conversation.id, ConversationStore::ExportFormat::json);
        QCOMPARE(json.data, file.readAll());
        // Only the end of the name is checked, since the date and time in front depend on the
        // machine's time zone.
        QVERIFY(json.filename.endsWith(QLatin1String("_Trip_plan_Rome.json")));
        // The second export goes through the asynchronous call, so that path is covered too; the
        // leading "%PDF" is the signature of the format.
        const ConversationExport pdf =
            awaitTask(store.exportAsync(conversation.id, ConversationStore::ExportFormat::pdf));
        QVERIFY(pdf.data.startsWith("%PDF"));
    }

    void storeExportFailsForWhatIsNotSaved_data()
    {
        // Three different causes must end in the same notFound error: no file at all, a
        // conversation that save does not keep, and a file that cannot be read whole. A damaged
        // file must not give an export with a message left out.
        QTest::addColumn<QString>("setup");
        QTest::newRow("never saved") << "none";
        QTest::newRow("incognito") << "incognito";
        QTest::newRow("a message without its timestamp") << "damaged";
    }
    void storeExportFailsForWhatIsNotSaved()
    {
        QFETCH(QString, setup);
        QTemporaryDir dir;
        ConversationSearchIndex index(dir.path());
        PrivacyRegistry privacy;
        ConversationStore store(dir.path(), index, privacy);
        Conversation conversation = conversationWith({textMessage(MessageRole::user, QStringLiteral("hi")),
                                                      textMessage(MessageRole::assistant, QStringLiteral("hello"))});
        if (setup == QLatin1String("incognito")) {
            conversation.privacy = ConversationPrivacy::incognito;
            store.save(conversation);
        } else if (setup == QLatin1String("damaged")) {
            // The damaged file is written directly to the store's path, because save could only
            // write a complete message.
            QJsonObject json = conversation.toJson();
            QJsonArray messages = json.value(QStringLiteral("messages")).toArray();
            QJsonObject second = messages[1].toObject();
            second.remove(QStringLiteral("timestamp"));
            // QJsonObject and QJsonArray hand out copies, so the changed message has to be put
            // back into the array and the array back into the object.
            messages[1] = second;
            json.insert(QStringLiteral("messages"), messages);
            QFile file(store.filePath(conversation.id));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QJsonDocument(json).toJson());
        }
        try {
            store.export_(conversation.id, ConversationStore::ExportFormat::markdown);
            QFAIL("exported a conversation that is not saved whole");
        } catch (const ConversationStore::ExportError& error) {
            QCOMPARE(error.code(), ConversationStore::ExportError::Code::notFound);
            QCOMPARE(error.message(), QStringLiteral("Conversation not found"));
        }
    }

    void shortConversationIsOnePageOfText()
    {
        const Conversation conversation = conversationWith(
            {textMessage(MessageRole::user, QStringLiteral("What is the capital of Italy?")),
             textMessage(MessageRole::assistant, QStringLiteral("Rome.")), toolMessage(QStringLiteral("ls: 3 files"))});
        const PdfFacts facts = readPdf(ConversationExporter::export_(conversation, ConversationExportFormat::pdf));
        QCOMPARE(facts.pages, 1);
        // At 72 points to the inch this is US Letter, 8.5 by 11 inches.
        QCOMPARE(facts.pageSize, QStringLiteral("612 x 792 pts"));
        // Text, not pictures of it: a reader finds every line.
        for (const char* line : {"Trip", "What is the capital of Italy?", "Rome.", "Tool result:", "ls: 3 files"})
            QVERIFY2(facts.text.contains(QLatin1String(line)), qPrintable(facts.text));
        QCOMPARE(facts.images, 0);
        QVERIFY2(facts.size < 100'000, qPrintable(QString::number(facts.size)));
    }

    void anExportKeepsEveryScriptAndNoSecret()
    {
        const QString key = QStringLiteral("sk-proj-4fG7hJ2kL9mN3pQ8rS1tU6vW");
        AssistantMessage user = textMessage(MessageRole::user, QStringLiteral("東京の天気は？ 서울도 알려줘 😀"));
        AssistantMessage calls = textMessage(MessageRole::assistant, QStringLiteral("Checking 🌤 now."));
        // The key is hidden in a command's header and at the end of a file's content, where its
        // form gives it away. The other secret is an ordinary word, so only the argument name
        // api_key marks it. The backticks, the heading mark and the line breaks try to upset the
        // Markdown around them.
        calls.toolCalls = QList<ToolCall>{
            ToolCall{QStringLiteral("c1"), QStringLiteral("terminal_run"),
                     {{QStringLiteral("command"),
                       ToolValue::string(QStringLiteral("curl -H 'Authorization: Bearer ") + key + QStringLiteral("' x"))},
                      {QStringLiteral("api_key"), ToolValue::string(QStringLiteral("hunter2"))},
                      {QStringLiteral("note"), ToolValue::string(QStringLiteral("a `tick` and ``` three"))}}},
            ToolCall{QStringLiteral("c2"), QStringLiteral("files_write"),
                     {{QStringLiteral("content"), ToolValue::string(QStringLiteral("# not a heading\n\n```\nkey=") + key)}}}};
        // The result contains fences of its own, so a plain three-backtick fence around it would
        // be closed early by its first line.
        AssistantMessage result = toolMessage(QStringLiteral("```\nfenced ``` inside\n```"));
        AssistantMessage reply = textMessage(MessageRole::assistant, QStringLiteral("晴れです ☀ — done."));
        const Conversation conversation = conversationWith({user, calls, result, reply}, QStringLiteral("天気 ✈"));

        const QString markdown =
            QString::fromUtf8(ConversationExporter::export_(conversation, ConversationExportFormat::markdown));
        const QString json = QString::fromUtf8(ConversationExporter::export_(conversation, ConversationExportFormat::json));
        for (const QString& exported : {markdown, json}) {
            QVERIFY2(!exported.contains(key) && !exported.contains(QLatin1String("hunter2")), qPrintable(exported));
            QVERIFY(exported.contains(QLatin1String("[redacted]")));
        }
        // Every message keeps its heading, whatever its calls and results
        // hold, and the code shows as written.
        const QStringList blocks = markdownBlocks(markdown);
        // Four messages give four second-level headings. The single first-level heading must be
        // the title; "# not a heading" would appear as another if it escaped its code block.
        QCOMPARE(blocks.filter(QRegularExpression(QStringLiteral("^h2:"))).size(), 4);
        QCOMPARE(blocks.filter(QRegularExpression(QStringLiteral("^h1:"))), QStringList{QStringLiteral("h1:天気 ✈")});
        // The arguments come out sorted by name, api_key before command, although they were given
        // the other way round. A call on one line reads as ordinary text with its backticks
        // intact, while the call with line breaks is found among the code lines below.
        QVERIFY2(blocks.contains(QStringLiteral("p:terminal_run(api_key: [redacted], command: curl -H 'Authorization: "
                                                "[redacted]' x, note: a `tick` and ``` three)")),
                 qPrintable(blocks.join(QLatin1Char('\n'))));
        const QString code = blocks.filter(QRegularExpression(QStringLiteral("^code:"))).join(QLatin1Char('\n'));
        for (const char* text : {"# not a heading", "key=[redacted])", "fenced ``` inside"})
            QVERIFY2(code.contains(QLatin1String(text)), qPrintable(blocks.join(QLatin1Char('\n'))));
        // The reply comes after all the fences, so finding it as ordinary text shows that none of
        // them was left open.
        QVERIFY(blocks.contains(QStringLiteral("p:晴れです ☀ — done.")));

        const QByteArray pdf = ConversationExporter::export_(conversation, ConversationExportFormat::pdf);
        const PdfFacts facts = readPdf(pdf);
        QCOMPARE(facts.images, 0);
        // The missing spaces and emoji are deliberate: the fragment "Checking" stops before its
        // emoji, which cannot be found as text in the PDF.
        for (const char* text : {"天気 ✈", "東京の天気は？", "서울도 알려줘", "Checking", "晴れです ☀", "fenced ``` inside"})
            QVERIFY2(facts.text.contains(QString::fromUtf8(text)), qPrintable(facts.text));
        // Emoji past the first 65,536 code points are drawn from the outline
        // emoji font (Qt writes no text for them: they are not searchable).
        QVERIFY2(facts.fonts.contains(QLatin1String("Symbola")), qPrintable(facts.fonts));
        QVERIFY(!facts.text.contains(key));
    }

    void longConversationRunsOnWithoutGapsOrRepeats()
    {
        QList<AssistantMessage> messages;
        for (int i = 0; i < 120; ++i) {
            // Every ten letters become nine and a space, so the 300 characters can wrap between
            // words. The colon after the number keeps "Message 1: " from also matching "Message
            // 11: " when the lines are counted at the end.
            messages << textMessage(i % 2 ? MessageRole::assistant : MessageRole::user,
                                    QStringLiteral("Message %1: ").arg(i) + QString(300, QLatin1Char('w')).replace(
                                        QRegularExpression(QStringLiteral("w{10}")), QStringLiteral("wwwwwwwww ")));
        }
        const Conversation conversation = conversationWith(messages);
        const ConversationExporter::PdfPagination pagination = ConversationExporter::pdfPagination(conversation);
        QVERIFY(pagination.pages.size() > 3);
        // Each page is a start and a length within the text. A page must begin where the one
        // before ended: if the first covers 0 to 2999, the second starts at 3000. A gap would lose
        // text and an overlap would repeat it, and the last page has to end exactly at the end of
        // the text.
        qsizetype next = 0;
        for (const auto& [start, length] : pagination.pages) {
            QCOMPARE(start, next);
            QVERIFY(length > 0);
            next = start + length;
        }
        QCOMPARE(next, pagination.text.size());
        QVERIFY(pagination.text.contains(QStringLiteral("Message 119: ")));
        const PdfFacts facts = readPdf(ConversationExporter::export_(conversation, ConversationExportFormat::pdf));
        // The ranges and the drawing must agree, so poppler has to count as many pages as
        // pdfPagination planned.
        QCOMPARE(facts.pages, int(pagination.pages.size()));
        QCOMPARE(facts.images, 0);
        // Each line once, on its own page: none is drawn twice at a page's edge.
        for (int i = 0; i < 120; ++i)
            QCOMPARE(facts.text.count(QStringLiteral("Message %1: ").arg(i)), 1);
    }

    void veryLongConversationStopsAtPage500()
    {
        // About 50 lines a page: 30,000 lines need some 600 pages.
        QStringList lines;
        for (int i = 0; i < 30000; ++i)
            lines << QStringLiteral("line %1").arg(i);
        const Conversation conversation =
            conversationWith({textMessage(MessageRole::assistant, lines.join(QLatin1Char('\n')))});
        const ConversationExporter::PdfPagination pagination = ConversationExporter::pdfPagination(conversation);
        // At about 50 lines a page the limit is reached after some 25,000 of the 30,000 lines. The
        // text itself is not shortened, so the last page ends before the text does.
        QCOMPARE(pagination.pages.size(), ConversationExporter::pdfPageLimit);
        const auto& [start, length] = pagination.pages.last();
        QVERIFY(start + length < pagination.text.size());
        QCOMPARE(readPdf(ConversationExporter::export_(conversation, ConversationExportFormat::pdf)).pages,
                 ConversationExporter::pdfPageLimit);
    }

    void toolCallsAloneShowAHeaderAndTheSpacer()
    {
        // A text of spaces counts as empty: the expected output goes from the message's header
        // straight to "Tool calls:", with no blank body line between them.
        AssistantMessage calls = textMessage(MessageRole::assistant, QStringLiteral("  "));
        calls.toolCalls = QList<ToolCall>{ToolCall{QStringLiteral("c1"), QStringLiteral("files_list"), {}}};
        const ConversationExporter::PdfPagination pagination =
            ConversationExporter::pdfPagination(conversationWith({calls}, QStringLiteral("T")));
        // Taking 30 seconds off the message's 14:05:30 gives 14:05:00, the conversation's creation
        // time. A call without arguments still shows its brackets, and the text ends with a line
        // break.
        QCOMPARE(pagination.text, QStringLiteral("T\nStarted %1\n\nASSISTANT \u00B7 %2\nTool calls:\nfiles_list()\n")
                                      .arg(ChatAutoSaver::displayDateTime(calls.timestamp.addSecs(-30)),
                                           ChatAutoSaver::displayDateTime(calls.timestamp)));
    }
};

// The class is declared in a .cpp file, so the code that moc generates for Q_OBJECT has to be
// included after it; without it the test would not link.
TOVIMBLE_TEST(ConversationExportTest)
#include "ConversationExportTest.moc"
