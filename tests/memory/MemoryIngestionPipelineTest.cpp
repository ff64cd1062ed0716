#include "memory/MemoryIngestionPipeline.h"

#include "storage/PrivacyRegistry.h"
#include "core/UuidText.h"
#include "storage/AgentEventStore.h"

#include "../tools/RouterTestSupport.h"
#include "AwaitTask.h"
#include "MemoryTestSupport.h"
#include "ProviderFixtures.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTest>

namespace {

const char* kFullExtraction = R"({
  "entities": [
    {"name": "Ann", "type": "person", "attributes": {"role": "designer"}},
    {"name": "Acme", "type": "organisation"},
    {"name": "Atlas", "type": "project", "attributes": null}
  ],
  "facts": [
    {"subject": "Ann", "fact": "leads the Atlas redesign", "confidence": "high"},
    {"subject": "Acme", "fact": "is based in Lyon", "confidence": "High"}
  ],
  "preferences": [{"preference": "Prefers short status reports", "isExplicit": true}],
  "events": [{"description": "Atlas launch review", "date": "2024-05-01", "participants": ["Ann"]}],
  "relationships": [
    {"from": "Ann", "to": "Atlas", "type": "worksOn"},
    {"from": "Ann", "to": "Acme", "type": "likes"},
    {"from": "Ann", "to": "Zed", "type": "knows"}
  ],
  "summary": "ignored"
})";

// A pipeline over a real database, asking a fake provider of one family.
struct IngestionFixture {
    explicit IngestionFixture(ModelProvider provider = ModelProvider::deepseek)
    {
        settings.store.editSettings([&](TovimbleSettings& s) {
            ProviderFixtures::useFakeProvider(s, provider, server.baseURL(), false);
        });
    }

    void answerWith(const QString& text)
    {
        server.enqueue(ProviderFixtures::answer(settings.store.settings().modelProvider, false, {text}));
    }

    Conversation conversation(const QStringList& texts)
    {
        Conversation c = Conversation::make();
        for (qsizetype i = 0; i < texts.size(); ++i)
            c.appendMessage(AssistantMessage::make(i % 2 ? MessageRole::assistant : MessageRole::user, texts.at(i)));
        return c;
    }

    void ingest(const Conversation& c) { awaitTask(pipeline.ingest(c), 20000); }

    QString column(const QString& sql)
    {
        return db.pool().read([&](SqliteDatabase& d) {
            SqliteStatement s = d.prepare(sql);
            return s.step() ? s.text(0) : QString();
        });
    }

    MemoryDatabaseFixture db;
    TestSettings settings;
    QNetworkAccessManager session;
    FakeHttpServer server;
    PrivacyRegistry privacy;
    std::shared_ptr<AgentEventStore> events = std::make_shared<AgentEventStore>(db.database);
    MemoryIngestionPipeline pipeline{db.graph,       db.vectors, db.kv, events, settings.store, session,
                                     ProviderCredentials(settings.keyring, nullptr), &privacy};
};

} // namespace

class MemoryIngestionPipelineTest : public QObject {
    Q_OBJECT

private slots:
    void aConversationBecomesEntitiesMemoriesAndEdges_data() { addProviderFamilies(); }
    void aConversationBecomesEntitiesMemoriesAndEdges()
    {
        QFETCH(ModelProvider, provider);
        IngestionFixture f(provider);
        f.answerWith(QStringLiteral("Here you go:\n```json\n") + QString::fromUtf8(kFullExtraction) + QStringLiteral("\n```"));
        const Conversation conversation = f.conversation(
            {QStringLiteral("Ann leads Atlas at Acme"), QStringLiteral("Noted."), QStringLiteral("Short reports please")});
        f.ingest(conversation);

        QCOMPARE(f.server.requests().size(), 1);
        const QByteArray body = f.server.requests().first().body;
        QVERIFY(body.contains("Extract structured information from this conversation transcript."));
        QVERIFY(body.contains("User: Ann leads Atlas at Acme\\nAssistant: Noted.\\nUser: Short reports please"));
        if (provider != ModelProvider::google)  // Gemini's request carries no output cap
            QVERIFY(body.contains("2048"));

        MemoryDatabaseFixture& db = f.db;
        QCOMPARE(db.count(QStringLiteral("SELECT COUNT(*) FROM entities")), 3);
        QCOMPARE(f.column(QStringLiteral("SELECT type FROM entities WHERE name = 'Acme'")), QStringLiteral("topic"));
        QCOMPARE(f.column(QStringLiteral("SELECT attributes FROM entities WHERE name = 'Ann'")),
                 QStringLiteral("{\"role\":\"designer\"}"));
        QCOMPARE(db.count(QStringLiteral("SELECT COUNT(*) FROM memories WHERE type = 'semantic'")), 2);
        QCOMPARE(f.column(QStringLiteral("SELECT source || ' ' || confidence FROM memories WHERE content = 'Acme: is "
                                         "based in Lyon'")),
                 QStringLiteral("strongImplication 0.5"));
        QCOMPARE(f.column(QStringLiteral("SELECT source FROM memories WHERE content LIKE 'Ann:%'")),
                 QStringLiteral("explicitStatement"));
        QCOMPARE(f.column(QStringLiteral("SELECT metadata FROM memories WHERE type = 'episodic'")),
                 QStringLiteral("{\"date\":\"2024-05-01\"}"));
        QCOMPARE(f.column(QStringLiteral("SELECT conversationID FROM memories WHERE type = 'procedural'")),
                 uuidText(conversation.id));
        QCOMPARE(db.count(QStringLiteral("SELECT COUNT(*) FROM edges")), 2);
        QCOMPARE(db.count(QStringLiteral("SELECT COUNT(*) FROM edges WHERE type = 'relatedTo' AND strength = 0.8")), 1);
        QCOMPARE(db.count(QStringLiteral("SELECT COUNT(*) FROM vectors WHERE sourceType = 'entity'")), 3);
        QCOMPARE(db.count(QStringLiteral("SELECT COUNT(*) FROM vectors WHERE sourceType = 'memory'")), 4);
        const QJsonObject metadata = QJsonDocument::fromJson(
            f.column(QStringLiteral("SELECT metadata FROM events WHERE type = 'memoryAccess'")).toUtf8()).object();
        QCOMPARE(metadata.value(QStringLiteral("action")).toString(), QStringLiteral("ingestion"));
        QCOMPARE(metadata.value(QStringLiteral("entities")).toString(), QStringLiteral("3"));
        QCOMPARE(metadata.value(QStringLiteral("facts")).toString(), QStringLiteral("2"));
        QCOMPARE(metadata.value(QStringLiteral("conversationID")).toString(), uuidText(conversation.id));
    }

    // "Ann" used to merge into a stored "Annabel" (the lookup matched any
    // name containing the text); only the same whole name is one entity.
    void entitiesMergeOnlyByTheirWholeName()
    {
        IngestionFixture f;
        const GraphEntity annabel = makeEntity(QStringLiteral("Annabel"));
        const GraphEntity ann = makeEntity(QStringLiteral("ann"));
        f.db.graph->saveEntity(annabel);
        f.answerWith(QStringLiteral(R"({"entities": [{"name": "Ann", "type": "person", "attributes": {"team": "web"}},
            {"name": "Annabel Lee", "type": "person"}],
            "facts": [], "preferences": [], "events": [], "relationships": [{"from": "Annabel", "to": "Ann", "type": "knows"}]})"));
        f.ingest(f.conversation({QStringLiteral("Ann and Annabel met")}));
        QCOMPARE(f.db.count(QStringLiteral("SELECT COUNT(*) FROM entities")), 3);
        QCOMPARE(f.column(QStringLiteral("SELECT attributes FROM entities WHERE name = 'Annabel'")), QString());
        QCOMPARE(f.db.count(QStringLiteral("SELECT COUNT(*) FROM edges e JOIN entities a ON a.id = e.fromEntityID "
                                           "JOIN entities b ON b.id = e.toEntityID WHERE a.name = 'Annabel' AND b.name = 'Ann'")),
                 1);

        // The same name again, in other letter case, is the same entity.
        f.db.graph->saveEntity(ann);
        f.answerWith(QStringLiteral(R"({"entities": [{"name": "ANN ", "type": "person", "attributes": {"a": "1"}}],
            "facts": [], "preferences": [], "events": [], "relationships": []})"));
        f.ingest(f.conversation({QStringLiteral("ANN again")}));
        QCOMPARE(f.db.count(QStringLiteral("SELECT COUNT(*) FROM entities")), 4);
    }

    // Every turn used to send the whole conversation again, so each event
    // was stored once per later turn.
    void onlyWhatWasNotIngestedIsSent()
    {
        IngestionFixture f;
        const QString oneEvent = QStringLiteral(R"({"entities": [], "facts": [], "preferences": [],
            "events": [{"description": "Booked the flight to Oslo"}], "relationships": []})");
        Conversation conversation = f.conversation({QStringLiteral("I booked the flight to Oslo"), QStringLiteral("Great.")});
        f.answerWith(oneEvent);
        f.ingest(conversation);
        f.ingest(conversation);  // nothing new: no request
        QCOMPARE(f.server.requests().size(), 1);

        conversation.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("Also, I moved to Bergen")));
        conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, QStringLiteral("Congrats.")));
        f.answerWith(oneEvent);  // the model repeats the event anyway
        f.ingest(conversation);
        QCOMPARE(f.server.requests().size(), 2);
        const QByteArray second = f.server.requests().last().body;
        QVERIFY(second.contains("User: Also, I moved to Bergen\\nAssistant: Congrats."));
        QVERIFY(!second.contains("flight to Oslo"));
        QCOMPARE(f.db.count(QStringLiteral("SELECT COUNT(*) FROM memories WHERE type = 'episodic'")), 1);
        QCOMPARE(f.db.count(QStringLiteral("SELECT COUNT(*) FROM events WHERE type = 'memoryAccess'")), 2);
    }

    void aRefusedRequestLeavesTheMessagesForNextTime()
    {
        IngestionFixture f;
        f.server.enqueue(FakeHttpServer::Response::json(500, QJsonObject{{QStringLiteral("error"), QStringLiteral("busy")}}));
        const Conversation conversation = f.conversation({QStringLiteral("Remember that I use Vim")});
        f.ingest(conversation);
        QCOMPARE(f.db.count(QStringLiteral("SELECT COUNT(*) FROM events WHERE type = 'memoryAccess'")), 1);
        f.answerWith(QStringLiteral(R"({"entities": [], "facts": [], "preferences": [{"preference": "Uses Vim",
            "isExplicit": true}], "events": [], "relationships": []})"));
        f.ingest(conversation);
        QCOMPARE(f.server.requests().size(), 2);
        QCOMPARE(f.db.count(QStringLiteral("SELECT COUNT(*) FROM memories")), 1);
    }

    // Ephemeral and incognito conversations used to be read like any other.
    void privateConversationsAreNeverRead_data()
    {
        QTest::addColumn<int>("privacy");
        QTest::addColumn<bool>("throughRegistry");
        QTest::newRow("ephemeral") << int(ConversationPrivacy::ephemeral) << false;
        QTest::newRow("incognito") << int(ConversationPrivacy::incognito) << false;
        QTest::newRow("incognito, known to the registry only") << int(ConversationPrivacy::incognito) << true;
    }
    void privateConversationsAreNeverRead()
    {
        QFETCH(int, privacy);
        QFETCH(bool, throughRegistry);
        IngestionFixture f;
        Conversation conversation = f.conversation({QStringLiteral("My bank PIN is 4321, keep it secret")});
        if (throughRegistry)
            f.privacy.setMode(conversation.id, ConversationPrivacy(privacy));
        else
            conversation.privacy = ConversationPrivacy(privacy);
        f.ingest(conversation);
        QVERIFY(f.server.requests().isEmpty());
        QCOMPARE(f.db.count(QStringLiteral("SELECT COUNT(*) FROM events")), 0);
        QCOMPARE(f.db.count(QStringLiteral("SELECT COUNT(*) FROM kv_store")), 0);
    }

    void answersThatAreNotAnExtractionStoreNothing_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::newRow("no relationships") << R"({"entities": [{"name": "X", "type": "tool"}], "facts": [], "preferences": [], "events": []})";
        QTest::newRow("number confidence") << R"({"entities": [], "facts": [{"subject": "a", "fact": "b", "confidence": 1}], "preferences": [], "events": [], "relationships": []})";
        QTest::newRow("string flag") << R"({"entities": [], "facts": [], "preferences": [{"preference": "p", "isExplicit": "yes"}], "events": [], "relationships": []})";
        QTest::newRow("number attribute") << R"({"entities": [{"name": "X", "type": "tool", "attributes": {"v": 2}}], "facts": [], "preferences": [], "events": [], "relationships": []})";
        QTest::newRow("participants as text") << R"({"entities": [], "facts": [], "preferences": [], "events": [{"description": "d", "participants": "Ann"}], "relationships": []})";
        QTest::newRow("prose") << "Nothing to extract here.";
    }
    void answersThatAreNotAnExtractionStoreNothing()
    {
        QFETCH(QString, reply);
        IngestionFixture f;
        f.answerWith(reply);
        f.ingest(f.conversation({QStringLiteral("Some message worth reading")}));
        QCOMPARE(f.db.count(QStringLiteral("SELECT COUNT(*) FROM memories")) + f.db.count(QStringLiteral("SELECT COUNT(*) FROM entities")), 0);
        QCOMPARE(f.column(QStringLiteral("SELECT metadata FROM events")).contains(QStringLiteral("\"facts\":\"0\"")), true);
    }

    void theExtractionDecodesOptionalKeysAndUnknownTypes()
    {
        const std::optional<ConversationExtraction> decoded = ConversationExtraction::fromJson(
            R"({"entities": [{"name": "S", "type": "skill", "description": "x"}], "facts": [],
                "preferences": [], "events": [{"description": "d", "date": null}],
                "relationships": [{"from": "a", "to": "b", "type": "dependsOn"}]})");
        QVERIFY(decoded);
        QVERIFY(!decoded->entities.first().attributes);
        QVERIFY(!decoded->events.first().date && !decoded->events.first().participants);
        QCOMPARE(decoded->relationships.first().type, QStringLiteral("dependsOn"));
        QCOMPARE(ConversationExtraction::fromJson(QJsonDocument(decoded->toJson()).toJson()), decoded);
        QVERIFY(ConversationExtraction::fromJson(
                    R"({"entities": [], "facts": [], "preferences": [], "events": [], "relationships": []})")
                    ->isEmpty());
    }

    void messagesWithoutTextSendNothing()
    {
        IngestionFixture f;
        Conversation conversation = Conversation::make();
        conversation.appendMessage(AssistantMessage::make(MessageRole::system, QStringLiteral("note")));
        conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, QString()));
        f.ingest(conversation);
        QVERIFY(f.server.requests().isEmpty());
    }
};

TOVIMBLE_TEST(MemoryIngestionPipelineTest)
#include "MemoryIngestionPipelineTest.moc"
