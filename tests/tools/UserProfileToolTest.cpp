/*
 * Checks the user profile tool together with the store it writes through, against real files in a
 * temporary folder. A tool call goes through the fixture to the tool, on to the store and into
 * "memories.md"; the tests then compare the reply, the store's text in memory and the bytes on
 * disk, since the three can drift apart. Restarting the fixture drops the text in memory and keeps
 * the files, which shows what was really written. Refusals are checked for leaving the file as it
 * was as well as for their wording.
 */
#include "memory/UserProfileTool.h"

#include "storage/PrivacyRegistry.h"
#include "memory/UserProfileFileStore.h"

#include "AwaitTask.h"
#include "FullFileSystem.h"
#include "TestRegistry.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

// Makes the argument map known to Qt's meta-type system, on which test data columns and QFETCH
// rely.
Q_DECLARE_METATYPE(ToolValueObject)

namespace {

// A file that cannot be opened gives a marker and not empty bytes, so a missing file and an empty
// one do not compare equal.
QByteArray profileFileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A store and its tool over one folder; `restart()` builds both anew over
// the same folder, as the next launch does.
struct ProfileFixture {
    // Members are initialised in the order they are declared, so `dir` must stay above
    // `directory`, which takes its path from it. A given folder replaces the temporary one, as the
    // test with the full disk needs.
    explicit ProfileFixture(QString folder = {}) : directory(folder.isEmpty() ? dir.path() : folder) { restart(); }

    void restart()
    {
        // The store gets a plain pointer to `privacy`, so that member must be declared before
        // `store` and be destroyed after it. Privacy settings carry over a restart, as the
        // registry is not rebuilt.
        store = std::make_shared<UserProfileFileStore>(directory, &privacy);
        tool = std::make_shared<UserProfileTool>(store);
    }

    AgentToolOutput call(const QString& toolName, ToolValueObject arguments = {})
    {
        return awaitTask(tool->execute(AgentToolInput{toolName, std::move(arguments), {}}, CancelToken()), 10000);
    }
    // Folds both outcomes into one string, so a test can compare a success or a refusal in one
    // line. A failed output must carry an error, because it is read without a check.
    QString reply(const QString& toolName, ToolValueObject arguments = {})
    {
        const AgentToolOutput output = call(toolName, std::move(arguments));
        return output.success ? output.data.textValue() : u"FAILED: "_s + output.error->message;
    }
    QString remember(const QString& fact, const QString& section)
    {
        return reply(u"user_profile_remember"_s,
                     {{u"fact"_s, ToolValue::string(fact)}, {u"section"_s, ToolValue::string(section)}});
    }
    QString forget(const QString& text)
    {
        return reply(u"user_profile_forget"_s, {{u"contains"_s, ToolValue::string(text)}});
    }
    // Reads the disk and not the store, so text that was changed in memory but never written
    // cannot pass.
    QByteArray memoriesFile() const { return profileFileBytes(store->memoriesPath()); }

    QTemporaryDir dir;
    QString directory;
    PrivacyRegistry privacy;
    std::shared_ptr<UserProfileFileStore> store;
    std::shared_ptr<UserProfileTool> tool;
};

// The default memories with `facts` in place of the placeholder of "Facts".
QByteArray memoriesWithFacts(const QString& facts)
{
    // The facts must bring their own bullet marks and line breaks, such as "- Lives in Tokyo.\n".
    // The placeholder line goes, because the first fact takes its place.
    QString text = UserProfileFileStore::defaultMemories();
    text.replace(u"## Facts\n_(unknown yet)_\n"_s, u"## Facts\n"_s + facts);
    return text.toUtf8();
}

} // namespace

class UserProfileToolTest : public QObject {
    Q_OBJECT

private slots:
    void aFreshFolderGetsTheDefaultFilesAndKeepsEditedOnes()
    {
        ProfileFixture profile;
        profile.store->bootstrap();
        // These are the byte sizes of the default files, so a change to either default text needs
        // its number changed here too.
        QCOMPARE(profileFileBytes(profile.store->soulPath()).size(), 850);
        QCOMPARE(profile.memoriesFile().size(), 293);
        QCOMPARE(profile.store->soul(), UserProfileFileStore::defaultSoul());
        QVERIFY(profile.store->memoriesCache().endsWith(u"\n## Facts\n_(unknown yet)_\n\n## Recent events\n"_s));

        // One file is now missing and the other edited. The second bootstrap must bring back the
        // first and leave the second alone, and the restart makes sure it judges by the files and
        // not by text in memory.
        QVERIFY(QFile::remove(profile.store->soulPath()));
        profile.store->saveMemories(u"# Mine\n"_s);
        profile.restart();
        profile.store->bootstrap();
        QCOMPARE(profile.memoriesFile(), QByteArray("# Mine\n"));
        QCOMPARE(profileFileBytes(profile.store->soulPath()).size(), 850);
    }

    // What the model remembers is in "memories.md" and still there for the
    // next launch's store.
    void aRememberedFactSurvivesARestart()
    {
        ProfileFixture profile;
        // No bootstrap comes first: remembering in an empty folder starts from the default text.
        // The reply repeats the fact with its spaces, hence the two after the colon, while the
        // file gets it trimmed.
        QCOMPARE(profile.remember(u" Lives in Tokyo. "_s, u"Facts"_s), u"Remembered under Facts:  Lives in Tokyo. "_s);
        QCOMPARE(profile.memoriesFile(), memoriesWithFacts(u"- Lives in Tokyo.\n"_s));
        QCOMPARE(profile.remember(u"Uses Gmail."_s, u"preferences"_s), u"Remembered under Preferences: Uses Gmail."_s);

        profile.restart();
        // Proves that the read below has to fetch the text from disk, as the new store holds
        // nothing yet.
        QVERIFY(!profile.store->isLoaded());
        const QString read = profile.reply(u"user_profile_read"_s);
        QVERIFY(read.contains(u"## Preferences\n- Uses Gmail.\n\n## People"_s));
        QVERIFY(read.contains(u"## Facts\n- Lives in Tokyo.\n\n## Recent events"_s));
        QCOMPARE(read.toUtf8(), profile.memoriesFile());
        QCOMPARE(profile.store->memoriesCache(), read);

        // A second fact follows the first; the same fact again, in other
        // letter case, changes nothing; another section may hold it too.
        QCOMPARE(profile.remember(u"Has a cat."_s, u"FACTS"_s), u"Remembered under Facts: Has a cat."_s);
        // Matches the stored fact once the outer whitespace and the letter case are ignored, so no
        // bullet is added. The reply is still that of a success.
        QCOMPARE(profile.remember(u"  lives in tokyo.\n"_s, u"facts"_s), u"Remembered under Facts:   lives in tokyo.\n"_s);
        QVERIFY(profile.store->memories().contains(u"## Facts\n- Lives in Tokyo.\n- Has a cat.\n\n## Recent events"_s));
        // The argument "identity" stands for the heading "Who the user is". Duplicates are looked
        // for within one section, so the fact is stored a second time here.
        QVERIFY(profile.remember(u"Lives in Tokyo."_s, u"identity"_s).startsWith(u"Remembered under Who the user is"_s));
        QVERIFY(profile.store->memories().contains(u"## Who the user is\n- Lives in Tokyo.\n\n"_s));
    }

    // The rows fix which complaint comes first: with both arguments missing, the message is about
    // the fact. Values of the wrong type and empty texts count as missing.
    void argumentsAreCheckedFactFirst_data()
    {
        QTest::addColumn<QString>("toolName");
        QTest::addColumn<ToolValueObject>("arguments");
        QTest::addColumn<QString>("message");
        const QString noFact = u"Missing required parameter: 'fact'"_s;
        const QString badSection =
            u"Missing or invalid 'section'. Must be one of: identity, projects, preferences, people, facts."_s;
        // An empty optional leaves the argument out altogether, which is a different case from
        // passing a value of the wrong type.
        const auto args = [](std::optional<ToolValue> fact, std::optional<ToolValue> section) {
            ToolValueObject arguments;
            if (fact)
                arguments.insert(u"fact"_s, *fact);
            if (section)
                arguments.insert(u"section"_s, *section);
            return arguments;
        };
        const ToolValue fact = ToolValue::string(u"Uses Gmail."_s);
        QTest::newRow("neither") << u"user_profile_remember"_s << ToolValueObject{} << noFact;
        QTest::newRow("numeric fact") << u"user_profile_remember"_s
                                      << args(ToolValue::number(3), ToolValue::string(u"facts"_s)) << noFact;
        QTest::newRow("empty fact") << u"user_profile_remember"_s
                                    << args(ToolValue::string(QString()), ToolValue::string(u"facts"_s)) << noFact;
        QTest::newRow("no section") << u"user_profile_remember"_s << args(fact, std::nullopt) << badSection;
        // The store has an events section, but the tool does not offer it, so the name is refused
        // like an unknown one.
        QTest::newRow("events") << u"user_profile_remember"_s << args(fact, ToolValue::string(u"events"_s))
                                << badSection;
        QTest::newRow("a heading") << u"user_profile_remember"_s
                                   << args(fact, ToolValue::string(u"Recent events"_s)) << badSection;
        // Section names may differ in letter case, as "FACTS" does above, but they are not
        // trimmed: one trailing space is enough for a refusal.
        QTest::newRow("padded") << u"user_profile_remember"_s << args(fact, ToolValue::string(u"identity "_s))
                                << badSection;
        QTest::newRow("no contains") << u"user_profile_forget"_s << ToolValueObject{}
                                     << u"Missing required parameter: 'contains'"_s;
        // The arguments are valid for remembering, so the tool name is the one thing wrong.
        QTest::newRow("unknown tool") << u"user_profile_erase"_s << args(fact, ToolValue::string(u"facts"_s))
                                      << u"Unknown tool: user_profile_erase"_s;
    }
    void argumentsAreCheckedFactFirst()
    {
        QFETCH(QString, toolName);
        QFETCH(ToolValueObject, arguments);
        QFETCH(QString, message);
        ProfileFixture profile;
        // Without this the file would not exist yet, and the comparison at the end would set one
        // missing file against another.
        profile.store->bootstrap();
        const QByteArray before = profile.memoriesFile();
        const AgentToolOutput output = profile.call(toolName, arguments);
        QVERIFY(!output.success);
        // A bad argument is a permanent error: the same call would fail again, so it is not marked
        // as retryable.
        QCOMPARE(output.error->code, u"PERMANENT"_s);
        QVERIFY(!output.error->retryable);
        QVERIFY(!output.error->suggestedFix);
        QCOMPARE(output.error->message, message);
        QCOMPARE(output.data.textValue(), QString());
        QCOMPARE(profile.memoriesFile(), before);
        // The model sees the message as an error result.
        const ToolResultPayload payload = awaitTask(profile.tool->execute(ToolCall{u"c1"_s, toolName, arguments}, {}));
        QCOMPARE(payload.content, message);
        QVERIFY(payload.isError);
    }

    void recentEventsKeepTheLastTwenty()
    {
        ProfileFixture profile;
        // The default text ends with the heading "Recent events", so the added line falls into
        // that section. It is no bullet, and it is gone once the section has been cut to its
        // limit.
        profile.store->saveMemories(UserProfileFileStore::defaultMemories() + u"a note, not a bullet\n"_s);
        // 21 events are one more than the section keeps, so exactly the oldest must go.
        for (int i = 1; i <= 21; ++i)
            profile.store->append(u"Event %1"_s.arg(i), UserProfileSection::events);
        const QString memories = profile.store->memories();
        const QString events = memories.mid(memories.indexOf(u"## Recent events"_s));
        QCOMPARE(events.count(u"\n- "_s), 20);
        // The line break in the search text matters: without it "- Event 1" would also be found in
        // Event 10 to 19.
        QVERIFY(!events.contains(u"- Event 1\n"_s));
        QVERIFY(events.endsWith(u"- Event 21\n"_s));
        QVERIFY(!events.contains(u"a note"_s));
        QCOMPARE(profile.memoriesFile(), memories.toUtf8());
    }

    // The memories go into every model call: however many facts of their
    // own a block's calls file, the file stays at its bound and a fact past
    // it is refused with words that say so; a forget makes room again.
    void theMemoriesStayBounded()
    {
        ProfileFixture profile;
        // One arg() call fills all six places, as it replaces each occurrence of %1. The number
        // within the text lets the forget below pick out a single fact.
        const QString filler = u" likes the colour of item %1 on the shelf."_s.repeated(6);
        // The filler is 252 characters long and a stored fact is longer still: Fact 0 takes 255
        // with its bullet mark and line break. Dividing the limit by 252 therefore gives at least
        // as many facts as can fit, and the 20 on top must meet a refusal.
        const int requests = int(UserProfileFileStore::kMemoriesCharacterLimit / filler.size()) + 20;
        int refused = 0;
        for (int i = 0; i < requests; ++i) {
            const QString answer = profile.remember(u"Fact %1"_s.arg(i) + filler.arg(i), u"facts"_s);
            if (!answer.startsWith(u"FAILED"_s))
                continue;
            ++refused;
            QVERIFY2(answer.contains(u"the memories hold at most %1 characters"_s
                                         .arg(UserProfileFileStore::kMemoriesCharacterLimit)),
                     qPrintable(answer));
        }
        // Needs both outcomes: without a refusal the limit was never reached, and with nothing but
        // refusals nothing was stored.
        QVERIFY(refused > 0 && refused < requests);
        const QString memories = QString::fromUtf8(profile.memoriesFile());
        QVERIFY2(memories.size() <= UserProfileFileStore::kMemoriesCharacterLimit, qPrintable(QString::number(memories.size())));
        QCOMPARE(profile.store->memories(), memories);
        // The first fact is still there, so a full file turns new facts away and does not push out
        // old ones.
        QVERIFY(memories.contains(u"- Fact 0 "_s));

        // The words around the number keep 17 or 70 from matching. The text occurs six times in
        // Fact 7, but that is one bullet, so no confirmation is asked for.
        QCOMPARE(profile.forget(u"of item 7 on"_s), u"Forgot any memories matching: of item 7 on"_s);
        // The forgotten fact left far more room than this short one needs, so it is accepted.
        QVERIFY(!profile.remember(u"Uses Gmail."_s, u"facts"_s).startsWith(u"FAILED"_s));
    }

    void aDeletedHeadingComesBackAtTheEnd()
    {
        ProfileFixture profile;
        profile.store->saveMemories(u"# User Memories\n\n## Facts\n- Old.\n"_s);
        QCOMPARE(profile.remember(u"Knows Rust."_s, u"people"_s), u"Remembered under People: Knows Rust."_s);
        // The old text already ends in a line break, and the new heading is put after two more,
        // which gives the two empty lines before "## People".
        QCOMPARE(profile.memoriesFile(), QByteArray("# User Memories\n\n## Facts\n- Old.\n\n\n## People\n- Knows Rust.\n"));
        // A blank fact passes the tool and the store writes nothing for it.
        QCOMPARE(profile.remember(u" "_s, u"facts"_s), u"Remembered under Facts:  "_s);
        QCOMPARE(profile.memoriesFile(), QByteArray("# User Memories\n\n## Facts\n- Old.\n\n\n## People\n- Knows Rust.\n"));
    }

    void forgettingDropsMatchingBulletsEverywhere()
    {
        ProfileFixture profile;
        profile.store->bootstrap();
        profile.store->append(u"Works at ACME Corp."_s, UserProfileSection::facts);
        profile.store->append(u"Acme badge number 7"_s, UserProfileSection::identity);
        profile.store->append(u"Likes tea."_s, UserProfileSection::preferences);
        // The text is trimmed and letter case ignored, so " acme " finds "ACME Corp." under Facts
        // and "Acme badge" under the identity heading. Two matches go without a confirmation.
        QCOMPARE(profile.forget(u" acme "_s), u"Forgot any memories matching:  acme "_s);
        const QString memories = profile.store->memories();
        QVERIFY(!memories.contains(u"ACME"_s, Qt::CaseInsensitive));
        QVERIFY(memories.contains(u"- Likes tea."_s));
        QVERIFY(memories.startsWith(u"# User Memories\n\n_This file is auto-updated"_s));
        // The first fact had replaced the placeholder, and forgetting the last one does not bring
        // it back: the section is left empty.
        QVERIFY(memories.contains(u"## Facts\n\n## Recent events"_s));

        // Headings and the title are never bullets.
        QCOMPARE(profile.forget(u"memories"_s), u"Forgot any memories matching: memories"_s);
        // "memories" occurs in the title, yet nothing changes. The reply is worded as for a
        // success even when no bullet matched.
        QCOMPARE(profile.store->memories(), memories);
        // Blank or too short: refused, the file left as it is.
        QVERIFY(QFile::remove(profile.store->memoriesPath()));
        // Three spaces are three characters, so the length must be taken after trimming for this
        // to be refused.
        QCOMPARE(profile.forget(u"   "_s), u"FAILED: The text to forget must be at least 3 characters long."_s);
        QCOMPARE(profile.forget(u"a"_s), u"FAILED: The text to forget must be at least 3 characters long."_s);
        QVERIFY(!QFile::exists(profile.store->memoriesPath()));

        // The old store may still hold the text in memory; a new one has to meet the missing file.
        profile.restart();
        QCOMPARE(profile.reply(u"user_profile_read"_s), QString());  // a missing file reads as empty
    }

    // A short needle used to wipe most of the file in one call.
    void forgettingManyEntriesWaitsForConfirmation()
    {
        ProfileFixture profile;
        profile.store->bootstrap();
        // Four bullets share "Has a", more than a single call may remove unasked; the two matches
        // of the test before went straight through.
        for (const QString& fact : {u"Has a cat."_s, u"Has a dog."_s, u"Has a car."_s, u"Has a boat."_s})
            profile.store->append(fact, UserProfileSection::facts);
        const QByteArray before = profile.memoriesFile();
        const AgentToolOutput refused = profile.call(u"user_profile_forget"_s, {{u"contains"_s, ToolValue::string(u"has a"_s)}});
        QVERIFY(!refused.success);
        QCOMPARE(refused.error->code, u"PERMANENT"_s);
        // The refusal gives the number of matches and lists them, so the caller can see what a
        // confirmed call would remove.
        QVERIFY(refused.error->message.startsWith(u"Nothing was removed: 4 memories contain \"has a\":\n- Has a cat."_s));
        QCOMPARE(profile.memoriesFile(), before);
        // The same text with `confirm` set removes all four at once.
        QCOMPARE(profile.reply(u"user_profile_forget"_s,
                               {{u"contains"_s, ToolValue::string(u"has a"_s)}, {u"confirm"_s, ToolValue::boolean(true)}}),
                 u"Forgot any memories matching: has a"_s);
        QVERIFY(!profile.store->memories().contains(u"Has a"_s));
    }

    void nothingIsRememberedWhileIncognito()
    {
        ProfileFixture profile;
        profile.store->bootstrap();
        const QByteArray before = profile.memoriesFile();
        const QUuid conversation = QUuid::createUuid();
        // Incognito belongs to a conversation and takes effect here once that conversation is the
        // active one, so both calls are needed. The store sees them through the registry pointer
        // it was given.
        profile.privacy.setMode(conversation, ConversationPrivacy::incognito);
        profile.privacy.setActive(conversation);
        // The reply is the usual one although nothing is kept, so it cannot be taken as proof of a
        // write; the file and the text in memory are checked for that.
        QCOMPARE(profile.remember(u"Secret."_s, u"facts"_s), u"Remembered under Facts: Secret."_s);
        QCOMPARE(profile.memoriesFile(), before);
        QVERIFY(!profile.store->memories().contains(u"Secret."_s));
    }

    void aFailedWriteIsReportedAndTheFileKept()
    {
        // Declared before the fixture, so that the store and tool are destroyed first and the file
        // system they work in last.
        FullFileSystem disk;
        ProfileFixture profile(disk.path());
        profile.store->bootstrap();
        // Something for the forget to match: one that matches nothing writes nothing.
        profile.store->append(u"Collects xyz stamps."_s, UserProfileSection::facts);
        const QByteArray before = profile.memoriesFile();
        QString error;
        // The disk is filled after the files exist, because bootstrap and append need room to
        // write.
        QVERIFY2(disk.fill(&error), qPrintable(error));

        // Remembering and forgetting both write the file, so each has to report the failure, with
        // its own prefix.
        for (const bool remembering : {true, false}) {
            const AgentToolOutput output =
                remembering ? profile.call(u"user_profile_remember"_s, {{u"fact"_s, ToolValue::string(u"A fact."_s)},
                                                                         {u"section"_s, ToolValue::string(u"facts"_s)}})
                            : profile.call(u"user_profile_forget"_s, {{u"contains"_s, ToolValue::string(u"xyz"_s)}});
            QVERIFY(!output.success);
            // Unlike a bad argument, a failed write may succeed later, so the error is transient
            // and marked as retryable.
            QCOMPARE(output.error->code, u"TRANSIENT"_s);
            QVERIFY(output.error->retryable);
            const QString prefix = remembering ? u"Failed to write memory: "_s : u"Failed to forget: "_s;
            QVERIFY2(output.error->message.startsWith(prefix), qPrintable(output.error->message));
            // Something must follow the prefix, so the reason for the failure is not lost.
            QVERIFY(output.error->message.size() > prefix.size());
        }
        disk.release();
        QCOMPARE(profile.memoriesFile(), before);
        // The text in memory must not run ahead of the file: after a failed write it still matches
        // the old bytes, and later reads do not show a fact that was never saved.
        QCOMPARE(profile.store->memoriesCache().toUtf8(), before);
    }

    void labelsShowTheFactCut()
    {
        ProfileFixture profile;
        const auto label = [&](const QString& name, ToolValueObject arguments) {
            return profile.tool->displayLabel(ToolCall{u"c"_s, name, std::move(arguments)});
        };
        // Sixty characters is the longest fact shown whole. The 61st makes the label keep the
        // first 60 and add an ellipsis.
        const QString sixty(60, u'f');
        QCOMPARE(label(u"user_profile_remember"_s, {{u"fact"_s, ToolValue::string(sixty)}}), u"Remember: "_s + sixty);
        QCOMPARE(label(u"user_profile_remember"_s, {{u"fact"_s, ToolValue::string(sixty + u'g')}}),
                 u"Remember: "_s + sixty + u'…');
        // A label may be asked for before the arguments are checked, so a value of the wrong type
        // gives an empty text and no error.
        QCOMPARE(label(u"user_profile_remember"_s, {{u"fact"_s, ToolValue::number(1)}}), u"Remember: "_s);
        QCOMPARE(label(u"user_profile_forget"_s, {{u"contains"_s, ToolValue::string(u"tea"_s)}}),
                 u"Forget anything containing: tea"_s);
        QCOMPARE(label(u"user_profile_read"_s, {}), u"Read user profile"_s);
        // A name the tool does not know is used as its own label.
        QCOMPARE(label(u"other"_s, {}), u"other"_s);
    }
};

TOVIMBLE_TEST(UserProfileToolTest)
#include "UserProfileToolTest.moc"
