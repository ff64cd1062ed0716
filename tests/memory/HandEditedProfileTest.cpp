#include "memory/UserProfileFileStore.h"

#include "storage/PrivacyRegistry.h"

#include "../assistant/TurnTestSupport.h"
#include "TestRegistry.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A person's edit in their own editor: the file rewritten in place.
void editProfileFile(const QString& path, const QString& text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.write(text.toUtf8()) > 0);
}

QString profileFileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The system prompt an OpenAI-style request carried.
QString systemPromptOf(const FakeHttpServer::Request& request)
{
    return request.json().value("messages"_L1).toArray().first().toObject().value("content"_L1).toString();
}

} // namespace

// soul.md and memories.md edited by hand while the app runs: the next turn
// and the store's own writes go from the edited text.
class HandEditedProfileTest : public QObject {
    Q_OBJECT

    struct Fixture {
        Fixture() : turns(ModelProvider::openAI, false), store(std::make_shared<UserProfileFileStore>(folder.path(), &privacy))
        {
            store->bootstrap();
            turns.service.collaborators().userProfileStore = store;
        }
        // A turn long enough for the prompt to carry the profile.
        void turn()
        {
            turns.server.enqueue(turns.answer({u"Done."_s}));
            QCOMPARE(turns.send(u"Please write a short poem about the sea for my friend"_s), std::optional<QString>());
        }

        TurnFixture turns;
        QTemporaryDir folder;
        PrivacyRegistry privacy;
        std::shared_ptr<UserProfileFileStore> store;
    };

private slots:
    void anEditReachesTheNextTurnsRequest_data()
    {
        QTest::addColumn<bool>("soul");
        QTest::newRow("memories.md") << false;
        QTest::newRow("soul.md") << true;
    }
    void anEditReachesTheNextTurnsRequest()
    {
        QFETCH(bool, soul);
        Fixture fixture;
        const QString path = soul ? fixture.store->soulPath() : fixture.store->memoriesPath();
        const QString marker = soul ? u"- Voice: answers in rhyming couplets."_s : u"- Plays the cello on Sundays."_s;
        fixture.turn();
        QVERIFY(!systemPromptOf(fixture.turns.server.requests().at(0)).contains(marker));

        editProfileFile(path, profileFileText(path).replace(u"_(unknown yet)_"_s, marker) + u'\n' + marker + u'\n');
        fixture.turn();
        QCOMPARE(fixture.turns.server.requests().size(), 2);
        QVERIFY(systemPromptOf(fixture.turns.server.requests().at(1)).contains(marker));
    }

    // A fact remembered after the edit is filed into the edited text, which
    // stays whole.
    void aRememberKeepsTheEdit()
    {
        Fixture fixture;
        QVERIFY(fixture.store->memories().contains(u"## Facts"_s));
        const QString path = fixture.store->memoriesPath();
        editProfileFile(path, profileFileText(path).replace(u"## People\n_(unknown yet)_"_s, u"## People\n- Ana, a sister"_s));
        fixture.store->append(u"Lives in Tokyo"_s, UserProfileSection::facts);
        const QString file = profileFileText(path);
        QVERIFY2(file.contains(u"## People\n- Ana, a sister\n"_s), qPrintable(file));
        QVERIFY(file.contains(u"## Facts\n- Lives in Tokyo\n"_s));
    }
};

TOVIMBLE_TEST(HandEditedProfileTest)
#include "HandEditedProfileTest.moc"
