// The chat feeds the training-data miner: a finished, well-rated reply is
// kept once the person's next message shows no frustration; a private
// conversation, a low rating or a frustrated follow-up keeps nothing.

#include "skills/training/TrainingDataMiner.h"

#include "ChatTestSupport.h"
#include "FakeCritic.h"
#include "TestRegistry.h"

#include <QDir>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

// Each row runs two full turns against the fake provider, with scripted critic scores. The first
// exchange waits in the miner until the second message decides whether it is written to the folder
// or dropped.
class ChatTrainingDataTest : public QObject {
    Q_OBJECT

private slots:
    // Every other row differs from "kept" in a single value, so a failing row points to one
    // condition.
    void theNextMessageDecidesWhatIsKept_data()
    {
        QTest::addColumn<QString>("privacy");
        QTest::addColumn<double>("score");
        QTest::addColumn<QString>("followUp");
        QTest::addColumn<int>("lines");
        QTest::newRow("kept") << u"normal"_s << 9.0 << u"Thanks, now the chart"_s << 1;
        QTest::newRow("rated below 8") << u"normal"_s << 7.5 << u"Thanks, now the chart"_s << 0;
        QTest::newRow("frustrated") << u"normal"_s << 9.0 << u"That didn't work at all"_s << 0;
        QTest::newRow("incognito") << u"incognito"_s << 9.0 << u"Thanks, now the chart"_s << 0;
        QTest::newRow("ephemeral") << u"ephemeral"_s << 9.0 << u"Thanks, now the chart"_s << 0;
    }

    void theNextMessageDecidesWhatIsKept()
    {
        QFETCH(QString, privacy);
        QFETCH(double, score);
        QFETCH(QString, followUp);
        QFETCH(int, lines);
        ChatFixture chat;
        // Both first-turn scores, 7.5 and 9.0, clear the pass threshold of 7, so a 7.5 reply
        // passes the critique and is still not kept.
        chat.settings.store.editSettings([](TovimbleSettings& s) {
            s.collectTrainingData = true;
            s.selfCritiqueMode = SelfCritiqueMode::autoContinue;
            s.critiquePassThreshold = 7;
        });
        auto critic = std::make_shared<FakeCritic>();
        // The row's score is for the first reply; the second gets 9.0 in every row.
        critic->scores = {score, 9.0};
        chat.vm->setCritiqueService(critic);
        QTemporaryDir folder;
        auto miner = std::make_shared<TrainingDataMiner>(chat.settings.store, folder.path(), chat.privacy);
        chat.vm->setTrainingDataMiner(miner);

        chat.vm->newConversation(privacy);
        chat.server.enqueue(chat.answer({u"The total is 42."_s}));
        chat.type(u"Sum the sales column"_s);
        chat.waitForIdle();
        // A private conversation is left out already here, while the 7.5 reply still counts as
        // pending and is dropped later.
        QCOMPARE(miner->pendingCount(), qsizetype(privacy == u"normal"_s ? 1 : 0));
        chat.server.enqueue(chat.answer({u"Here is the chart."_s}));
        chat.type(followUp);
        chat.waitForIdle();
        // The turn's end does not cover the miner's own work, so that is awaited before counting
        // examples and listing files.
        awaitTask(miner->idle());
        QTRY_COMPARE(miner->collectedExampleCount(), qint64(lines));
        const QStringList files = QDir(folder.path()).entryList(QDir::Files);
        QCOMPARE(files.size(), lines);
        if (lines) {
            QFile file(QDir(folder.path()).filePath(files.first()));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray line = file.readAll();
            QVERIFY(line.contains("\"content\":\"Sum the sales column\""));
            QVERIFY(line.contains("\"content\":\"The total is 42.\""));
            // Both the follow-up and the second reply mention the chart, so its absence shows that
            // the example holds the first exchange alone.
            QVERIFY(!line.contains("chart"));
        }
    }
};

TOVIMBLE_TEST(ChatTrainingDataTest)
#include "ChatTrainingDataTest.moc"
