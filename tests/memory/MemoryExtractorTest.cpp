#include "memory/MemoryExtractor.h"
#include "memory/MemoryRetrievalEngine.h"
#include "memory/MemoryServices.h"
#include "memory/UserProfileFileStore.h"

#include "storage/PrivacyRegistry.h"
#include "storage/AgentEventStore.h"

#include "../assistant/TurnTestSupport.h"
#include "LogCapture.h"
#include "MemoryTestSupport.h"
#include "TestRegistry.h"

#include <QTest>

namespace {

// A turn engine against a fake provider, a profile store in a temporary
// folder with its own privacy registry, and an extractor between them.
struct ExtractorFixture {
    explicit ExtractorFixture(ModelProvider provider = ModelProvider::deepseek)
        : turns(provider, false), store(std::make_shared<UserProfileFileStore>(folder.path(), &privacy)),
          extractor(&turns.service, store, turns.settings.store)
    {
        store->bootstrap();
    }

    void setMode(MemoryUpdateMode mode)
    {
        turns.settings.store.editSettings([&](TovimbleSettings& s) { s.memoryUpdateMode = mode; });
    }
    void answer(const QString& text) { turns.server.enqueue(turns.answer({text})); }
    void handle(const QString& user, std::optional<QUuid> conversation = std::nullopt)
    {
        awaitTask(extractor.handleTurn(user, QStringLiteral("ok"), conversation), 20000);
    }
    QString section(UserProfileSection which) const
    {
        const QString memories = store->memories();
        const QString heading = QStringLiteral("## ") + userProfileSectionTitle(which) + QLatin1Char('\n');
        const qsizetype start = memories.indexOf(heading) + heading.size();
        const qsizetype end = memories.indexOf(QStringLiteral("\n## "), start);
        return memories.mid(start, end < 0 ? -1 : end - start);
    }

    int bullets(UserProfileSection which) const
    {
        int count = 0;
        for (const QString& line : section(which).split(QLatin1Char('\n')))
            count += line.startsWith(QStringLiteral("- ")) ? 1 : 0;
        return count;
    }

    TurnFixture turns;
    QTemporaryDir folder;
    PrivacyRegistry privacy;
    std::shared_ptr<UserProfileFileStore> store;
    MemoryExtractor extractor;
};

} // namespace

class MemoryExtractorTest : public QObject {
    Q_OBJECT

private slots:
    void aTurnAddsItsEventAndTheModelsFacts_data() { addProviderFamilies(); }
    void aTurnAddsItsEventAndTheModelsFacts()
    {
        QFETCH(ModelProvider, provider);
        ExtractorFixture f(provider);
        f.answer(QStringLiteral("```json\n{\"identity\": [\"Is a nurse.\", \"  \", 7], \"projects\": \"not a list\", "
                                "\"people\": [\"Has a sister, Mia.\"], \"facts\": [\"Lives in Tokyo.\"]}\n```"));
        f.handle(QStringLiteral("I'm a nurse in Tokyo and my sister Mia visits"));
        QCOMPARE(f.turns.server.requests().size(), 1);
        const QByteArray body = f.turns.server.requests().first().body;
        QVERIFY(body.contains("You are a memory extraction assistant."));
        QVERIFY(body.contains("New conversation turn:"));
        QCOMPARE(f.section(UserProfileSection::identity), QStringLiteral("- Is a nurse.\n"));
        QCOMPARE(f.section(UserProfileSection::people), QStringLiteral("- Has a sister, Mia.\n"));
        QVERIFY(f.section(UserProfileSection::facts).contains(QStringLiteral("- Lives in Tokyo.")));
        QVERIFY(f.section(UserProfileSection::projects).contains(QStringLiteral("_(unknown yet)_")));
        QVERIFY(f.section(UserProfileSection::events).contains(QStringLiteral(": I'm a nurse in Tokyo and my sister Mia visits")));
    }

    void theModeDecidesWhichTurnsAskTheModel()
    {
        ExtractorFixture f;
        f.setMode(MemoryUpdateMode::hybrid);
        for (int turn = 1; turn <= 6; ++turn) {
            if (turn % 3 == 0)
                f.answer(QStringLiteral("{\"facts\": []}"));
            f.handle(QStringLiteral("message number %1").arg(turn));
        }
        QCOMPARE(f.turns.server.requests().size(), 2);
        f.setMode(MemoryUpdateMode::toolOnly);
        f.handle(QStringLiteral("message number 7"));
        QCOMPARE(f.turns.server.requests().size(), 2);
        QCOMPARE(f.bullets(UserProfileSection::events), 7);
        f.handle(QStringLiteral("   \n "));
        QCOMPARE(f.extractor.turnCounter(), 8);
        QCOMPARE(f.bullets(UserProfileSection::events), 7);
    }

    void eventLinesAreOneBoundedLine()
    {
        const QDateTime when(QDate(2025, 3, 5), QTime(14, 7));
        QCOMPARE(MemoryExtractor::eventLine(QStringLiteral("two\nlines "), when), QStringLiteral("2025-03-05 14:07: two lines"));
        QCOMPARE(MemoryExtractor::eventLine(QString(121, u'a'), when), QStringLiteral("2025-03-05 14:07: ") + QString(120, u'a') + QStringLiteral("…"));
        QCOMPARE(MemoryExtractor::eventLine(QString(120, u'a'), when), QStringLiteral("2025-03-05 14:07: ") + QString(120, u'a'));
    }

    void anAnswerThatIsNoObjectIsLoggedByItsSizeAlone_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("reason");
        QTest::newRow("prose over lines") << u"I cannot do that.\nThe person lives in Tokyo\nwith Mia."_s
                                          << u"illegal value"_s;
        QTest::newRow("a JSON array") << u"[\"Lives in Tokyo with Mia.\"]"_s << u"another JSON value"_s;
    }
    // The log says why the answer was not used and how long it was, on one
    // line that names the extractor, never what the model said.
    void anAnswerThatIsNoObjectIsLoggedByItsSizeAlone()
    {
        QFETCH(QString, answer);
        QFETCH(QString, reason);
        ExtractorFixture f;
        f.answer(answer);
        LogCapture log;
        f.handle(u"My sister Mia and I live in Tokyo"_s);
        QCOMPARE(f.turns.server.requests().size(), 1);
        QStringList extractor;
        for (const LogCapture::Line& line : log.lines()) {
            QVERIFY2(!line.message.contains(u"Tokyo"_s) && !line.message.contains(u"Mia"_s), qPrintable(line.message));
            if (line.message.contains(u"JSON"_s))
                extractor.append(line.message);
        }
        QCOMPARE(extractor.size(), 1);
        QVERIFY2(extractor.first().startsWith(u"MemoryExtractor: "_s), qPrintable(extractor.first()));
        QVERIFY(!extractor.first().contains(u'\n'));
        QVERIFY2(extractor.first().contains(u"(%1 characters)"_s.arg(answer.size())), qPrintable(extractor.first()));
        QVERIFY2(extractor.first().contains(reason), qPrintable(extractor.first()));
    }

    // Every user message went into memories.md, and from there into every
    // prompt, credentials and all.
    void secretsNeverReachTheMemoriesFile()
    {
        ExtractorFixture f;
        f.answer(QStringLiteral("{\"facts\": [\"Their API key is sk-proj-abcdefghijklmnopqrstu1234.\", "
                                "\"Password is hunter2 for the router.\"]}"));
        f.handle(QStringLiteral("my password: Tr0ub4dor&3 and the token ghp_abcdefghijklmnopqrstuvwxyz0123"));
        const QString memories = f.store->memories();
        for (const char* secret : {"Tr0ub4dor", "ghp_abcdef", "sk-proj", "hunter2"})
            QVERIFY2(!memories.contains(QLatin1String(secret)), secret);
        QVERIFY(memories.contains(QStringLiteral("[redacted]")));
    }

    // The privacy check used to look at whichever conversation was open when
    // the slow extraction finished, not the one the turn came from.
    void privacyFollowsTheConversationTheTurnCameFrom()
    {
        ExtractorFixture f;
        const QUuid incognito = QUuid::createUuid();
        const QUuid normal = QUuid::createUuid();
        f.privacy.setMode(incognito, ConversationPrivacy::incognito);

        f.privacy.setActive(normal);  // the user moved on to a normal chat
        f.answer(QStringLiteral("{\"facts\": [\"Sees a therapist weekly.\"]}"));
        const QByteArray before = f.store->memories().toUtf8();
        f.handle(QStringLiteral("I see my therapist every week"), incognito);
        QCOMPARE(f.store->memories().toUtf8(), before);

        f.privacy.setActive(incognito);  // and back into the incognito one
        f.answer(QStringLiteral("{\"facts\": [\"Plays the cello.\"]}"));
        f.handle(QStringLiteral("I play the cello on weekends"), normal);
        QVERIFY(f.store->memories().contains(QStringLiteral("- Plays the cello.")));
    }

    void aFinishedTurnReachesTheFileTheDatabaseAndTheNextPrompt()
    {
        MemoryDatabaseFixture db;
        TurnFixture turns(ModelProvider::deepseek, false);
        QTemporaryDir folder;
        PrivacyRegistry privacy;
        auto store = std::make_shared<UserProfileFileStore>(folder.path(), &privacy);
        MemoryServices::Inputs inputs;
        inputs.database = db.database;
        inputs.eventStore = std::make_shared<AgentEventStore>(db.database);
        inputs.settingsStore = &turns.settings.store;
        inputs.session = &turns.session;
        inputs.credentials.emplace(turns.settings.keyring, nullptr);
        inputs.privacy = &privacy;
        inputs.profileStore = store;
        MemoryServices memory(inputs);
        memory.attach(&turns.service);
        QCOMPARE(turns.service.collaborators().retrievalEngine.get(),
                 static_cast<MemoryRetrievalSource*>(memory.retrievalEngine().get()));

        turns.settings.store.editSettings([](TovimbleSettings& s) { s.memoryUpdateMode = MemoryUpdateMode::toolOnly; });
        turns.server.setHandler([&](const FakeHttpServer::Request& request) {
            if (request.body.contains("Extract structured information"))
                return turns.answer({QStringLiteral("{\"entities\": [], \"facts\": [{\"subject\": \"User\", \"fact\": "
                                                    "\"owns a red bicycle\", \"confidence\": \"high\"}], "
                                                    "\"preferences\": [], \"events\": [], \"relationships\": []}")});
            return turns.answer({QStringLiteral("That is a lovely bicycle, and red suits it well. ").repeated(6)});
        });
        QVERIFY(!turns.send(QStringLiteral("I just bought a red bicycle for riding around town")));
        QTRY_COMPARE_WITH_TIMEOUT(db.count(QStringLiteral("SELECT COUNT(*) FROM memories")), 1, 10000);
        QTRY_VERIFY(store->memories().contains(QStringLiteral(": I just bought a red bicycle")));

        // A second turn asks the model again and retrieval now finds the memory.
        // More than eight words: a standard turn, which retrieves.
        QVERIFY(!turns.send(QStringLiteral("Which colour was the bicycle that I bought recently for riding")));
        const QByteArray prompt = [&] {
            for (const FakeHttpServer::Request& request : turns.server.requests()) {
                if (request.body.contains("Which colour"))
                    return request.body;
            }
            return QByteArray();
        }();
        QVERIFY2(prompt.contains("<memory_context>"), prompt.constData());
        QVERIFY(prompt.contains("User: owns a red bicycle"));
        // The second turn's ingestion ends before the fixture goes.
        QTRY_COMPARE_WITH_TIMEOUT(db.count(QStringLiteral("SELECT COUNT(*) FROM events WHERE type = 'memoryAccess'")), 2,
                                  10000);
    }
};

TOVIMBLE_TEST(MemoryExtractorTest)
#include "MemoryExtractorTest.moc"
