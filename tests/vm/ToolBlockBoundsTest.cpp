#include "AwaitTask.h"
#include "BlockReachSupport.h"
#include "OfflineBridge.h"
#include "TestRegistry.h"

#include "vm/apps/VMNotesApp.h"
#include "vm/shell/VMShellSession.h"
#include "vm/terminal/VMTerminalApp.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QString requestID(int i)
{
    return u"r%1"_s.arg(i, 5, 10, QChar(u'0'));
}

// The answer to request `id`; a card the block's call waits on is
// answered for the conversation, as a person who allowed the tool for it.
QJsonObject awaitAllowedAnswer(BlockReachSupport::BlockRouter& f, BlockReachSupport::SignedBlock& block,
                               const QString& id)
{
    for (;;) {
        waitUntil([&] { return !block.answer(id).isEmpty() || f.approvals->count() > 0; }, "the answer or a card");
        if (!block.answer(id).isEmpty())
            return block.answer(id);
        if (!f.approvals->answer(f.card().value(u"requestID"_s).toString(), u"allowForConversation"_s))
            return {};
    }
}

// Guest root answering for a block drops `count` signed requests at once,
// each with arguments of its own, and reads every answer.
QList<QJsonObject> sendMany(BlockReachSupport::BlockRouter& f, BlockReachSupport::SignedBlock& block, int count,
                            const QString& tool, const std::function<QJsonObject(int)>& arguments)
{
    for (int i = 0; i < count; ++i)
        block.send(requestID(i), tool, arguments(i));
    QList<QJsonObject> answers;
    for (int i = 0; i < count; ++i)
        answers.append(awaitAllowedAnswer(f, block, requestID(i)));
    return answers;
}

qsizetype environmentCharacters(const QMap<QString, QString>& environment)
{
    qsizetype characters = 0;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        characters += it.key().size() + it.value().size();
    return characters;
}

}  // namespace

// What a block's calls of the workspace's in-memory tools make the app
// hold, whatever guest root sends for the block: bounded, and a call past
// the bound is refused with words that say so.
class ToolBlockBoundsTest : public QObject {
    Q_OBJECT

private slots:
    // Every variable a tab keeps goes with each of its later commands; a
    // block setting them by computed names and values leaves the tab at
    // its bound, and what it keeps still runs.
    void aTabKeepsABoundedEnvironment_data()
    {
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("valueCharacters");
        QTest::newRow("many names") << VMShellSession::kEnvironmentVariableLimit + 100 << 8;
        QTest::newRow("long values") << 40 << 20'000;
    }
    void aTabKeepsABoundedEnvironment()
    {
        QFETCH(int, requests);
        QFETCH(int, valueCharacters);
        OfflineBridge offline;
        BlockReachSupport::BlockRouter f;
        auto app = std::make_shared<VMTerminalApp>(&offline.state, offline.bridge.get());
        f.add(app);
        BlockReachSupport::SignedBlock block(
            f, u"for k, v in pairs:\n    terminal_env(action='set', key=k, value=v)\n    terminal_env(action='unset', key=k)"_s);
        const QList<QJsonObject> answers = sendMany(f, block, requests, u"terminal_env"_s, [&](int i) {
            return QJsonObject{{u"action"_s, u"set"_s},
                               {u"key"_s, u"V%1"_s.arg(i)},
                               {u"value"_s, QString(valueCharacters, u'x')}};
        });
        int kept = 0;
        for (const QJsonObject& answer : answers) {
            const QString content = answer.value(u"content"_s).toString();
            if (!answer.value(u"isError"_s).toBool()) {
                ++kept;
                continue;
            }
            QVERIFY2(content.contains(u"the session keeps at most %1 variables"_s.arg(VMShellSession::kEnvironmentVariableLimit)),
                     qPrintable(content.left(300)));
        }
        const QMap<QString, QString>& environment = app->shell(app->activeSessionID())->environment();
        QCOMPARE(environment.size(), kept);
        QVERIFY(kept > 0 && kept < requests);
        QVERIFY(environment.size() <= VMShellSession::kEnvironmentVariableLimit);
        QVERIFY2(environmentCharacters(environment) <= VMShellSession::kEnvironmentCharacterLimit,
                 qPrintable(QString::number(environmentCharacters(environment))));

        // A variable already kept takes a new value, and one unset makes room.
        const QString first = environment.firstKey();
        block.send(u"s1"_s, u"terminal_env"_s, {{u"action"_s, u"set"_s}, {u"key"_s, first}, {u"value"_s, u"y"_s}});
        QVERIFY(!block.awaitAnswer(u"s1"_s).value(u"isError"_s).toBool());
        block.send(u"s2"_s, u"terminal_env"_s, {{u"action"_s, u"unset"_s}, {u"key"_s, first}});
        QVERIFY(!block.awaitAnswer(u"s2"_s).value(u"isError"_s).toBool());
        block.send(u"s3"_s, u"terminal_env"_s, {{u"action"_s, u"set"_s}, {u"key"_s, u"NEW"_s}, {u"value"_s, u"1"_s}});
        const QJsonObject again = block.awaitAnswer(u"s3"_s);
        QVERIFY2(!again.value(u"isError"_s).toBool(), qPrintable(again.value(u"content"_s).toString().left(300)));
    }

    // The open document lives in the app until it is saved: however often
    // a block appends to it or edits it, it stays a document notes_open
    // could read back.
    void theOpenDocumentStaysBounded_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::newRow("append") << u"notes_append"_s;
        QTest::newRow("edit") << u"notes_edit"_s;
    }
    void theOpenDocumentStaysBounded()
    {
        QFETCH(QString, tool);
        BlockReachSupport::BlockRouter f;
        auto app = std::make_shared<VMNotesApp>();
        f.add(app);
        QVERIFY(app->openDocument(u"/root/documents/log.md"_s, u"#"_s));
        BlockReachSupport::SignedBlock block(
            f, u"for t in parts:\n    notes_append(text=t)\n    notes_edit(old_text=a, new_text=b)"_s);
        constexpr int kPart = 1 << 20;
        const int requests = int(VMNotesApp::kDocumentCharacterLimit / kPart) + 4;
        const QList<QJsonObject> answers = sendMany(f, block, requests, tool, [&](int i) {
            const QString part = u"#"_s + QString::number(i).rightJustified(8, QChar(u'0')) + QString(kPart, u'.');
            if (tool == "notes_append"_L1)
                return QJsonObject{{u"text"_s, part}};
            // Each edit keeps the marker it replaces, so the next finds it.
            return QJsonObject{{u"old_text"_s, u"#"_s}, {u"new_text"_s, part.mid(1) + u"#"_s}};
        });
        int refused = 0;
        for (const QJsonObject& answer : answers) {
            if (!answer.value(u"isError"_s).toBool())
                continue;
            ++refused;
            const QString content = answer.value(u"content"_s).toString();
            QVERIFY2(content.contains(u"a document holds at most %1 characters"_s.arg(VMNotesApp::kDocumentCharacterLimit)),
                     qPrintable(content.left(300)));
        }
        QVERIFY(refused > 0 && refused < requests);
        QVERIFY2(app->openDocContent().size() <= VMNotesApp::kDocumentCharacterLimit,
                 qPrintable(QString::number(app->openDocContent().size())));
        // What was written in stays.
        QVERIFY(app->openDocContent().contains(u"00000000"_s));
        block.send(u"s1"_s, tool,
                   tool == "notes_append"_L1 ? QJsonObject{{u"text"_s, u"!"_s}}
                                             : QJsonObject{{u"old_text"_s, u"#"_s}, {u"new_text"_s, u"!#"_s}});
        QVERIFY(!awaitAllowedAnswer(f, block, u"s1"_s).value(u"isError"_s).toBool());
    }
};

TOVIMBLE_TEST(ToolBlockBoundsTest)
#include "ToolBlockBoundsTest.moc"
