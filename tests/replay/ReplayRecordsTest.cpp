/*
 * Checks the records that a turn is stored as: the fingerprint over the names of the available
 * tools, and a snapshot's way from its builder into JSON and back. The fingerprints are pinned as
 * exact text. The round trip collects two tool calls in a builder, closes it with the conversation
 * as it stands after the turn, and compares chosen fields, since not everything is meant to
 * survive storage.
 */
#include "assistant/ReplaySnapshot.h"

#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTest>

using namespace Qt::StringLiterals;

class ReplayRecordsTest : public QObject {
    Q_OBJECT

private slots:
    void theCatalogueFingerprint_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("hash");
        QTest::newRow("empty") << QStringList() << u"14650fb0739d0383"_s;
        QTest::newRow("abc") << QStringList{u"abc"_s} << u"e16801510db89efd"_s;
        // This value has fifteen digits where the other two have sixteen: the number is written
        // without padding. Adding a zero would make it differ from fingerprints already stored as
        // text.
        QTest::newRow("no leading zero") << QStringList{u"daa"_s} << u"cbacc5126437817"_s;
    }
    void theCatalogueFingerprint()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, hash);
        QCOMPARE(ReplayContext::computeToolCatalogHash(names), hash);
    }

    // The same tools listed in another order are the same catalogue and must not look like a
    // change.
    void theFingerprintIgnoresOrder()
    {
        QCOMPARE(ReplayContext::computeToolCatalogHash({u"b"_s, u"a"_s}),
                 ReplayContext::computeToolCatalogHash({u"a"_s, u"b"_s}));
    }

    void aSnapshotRoundTripsThroughJson()
    {
        Conversation before = Conversation::make();
        before.appendMessage(AssistantMessage::make(MessageRole::user, u"hi"_s));
        ReplayContext context;
        context.toolNames = {u"a"_s};
        context.toolCatalogHash = ReplayContext::computeToolCatalogHash(context.toolNames);
        // Set, but to an empty text, which is not the same as left unset; the JSON has to keep the
        // two apart.
        context.soulContent = QString();
        ReplaySnapshotBuilder builder(before.id, u"hi"_s, before, context);
        ToolResultPayload result{u"c1"_s, u"out"_s, false, true};
        builder.recordToolCall(ToolCall{u"c1"_s, u"a"_s, {}}, result, 12.5);
        builder.recordToolCall(ToolCall{u"c2"_s, u"a"_s, {}}, result, 3);
        Conversation after = before;
        after.appendMessage(AssistantMessage::make(MessageRole::assistant, u"reply"_s));
        // A blank message at the very end: finalAssistantMessage() has to pass over it and pick
        // the reply before it.
        after.appendMessage(AssistantMessage::make(MessageRole::assistant, u"  \n"_s));
        // Of the two token counts, 0 is taken as unknown and leaves the field empty, while 1 is
        // kept.
        const ReplaySnapshot snapshot =
            builder.build(after, ReplaySnapshotBuilder::finalAssistantMessage(after), 0, 1);

        QCOMPARE(snapshot.finalAssistantMessage->text, u"reply"_s);
        // The identity joins the position in the list, from 0, with the call's ID, so the second
        // call gives 1-c2.
        QCOMPARE(snapshot.recordedToolCalls.at(1).identity(), u"1-c2"_s);
        QVERIFY(!snapshot.inputTokens);
        QCOMPARE(snapshot.outputTokens, std::optional<qint64>(1));
        const QJsonObject json = snapshot.toJson();
        // Fields without a value get no key at all, rather than a null.
        QVERIFY(!json.contains("inputTokens"_L1) && !json.contains("note"_L1));
        QVERIFY(!json.value("context"_L1).toObject().contains("activePersonaID"_L1));
        // The fallback text tells a missing key from an empty value: only a key that is present
        // gives the empty text.
        QCOMPARE(json.value("context"_L1).toObject().value("soulContent"_L1).toString(u"absent"_s), QString());

        const ReplaySnapshot read = ReplaySnapshot::fromJson(json);
        QCOMPARE(read.turnID, snapshot.turnID);
        QCOMPARE(read.recordedToolCalls.size(), 2);
        QVERIFY(!read.recordedToolCalls.first().result.cached);  // never stored
        QCOMPARE(read.context, snapshot.context);
        QCOMPARE(read.finalAssistantMessage->text, u"reply"_s);
    }
};

TOVIMBLE_TEST(ReplayRecordsTest)
#include "ReplayRecordsTest.moc"
