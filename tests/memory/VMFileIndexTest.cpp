#include "AwaitTask.h"
#include "FakeGuestFiles.h"
#include "FullFileSystem.h"
#include "FakeHttpServer.h"
#include "MemoryTestSupport.h"
#include "ProviderFixtures.h"
#include "TestRegistry.h"

#include "assistant/UtilityCompletion.h"
#include "core/JsonFile.h"
#include "providers/ProviderCredentials.h"
#include "settings/KeychainHelper.h"
#include "vm/guest/GuestDiskGuard.h"
#include "workspace/index/VMFileIndex.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString kWorkspace = u"/root/Workspace"_s;

// Wide vectors, as a remote model's: a block of a file (about 2,000
// characters) takes 16 KiB in the store.
class WideBlockEmbedder final : public VMFileEmbeddingProvider {
public:
    QString modelName() const override { return u"wide-test"_s; }
    int dimensions() const override { return 4096; }
    QCoro::Task<QList<EmbeddingVector>> embed(QStringList texts) override
    {
        co_return QList<EmbeddingVector>(texts.size(), EmbeddingVector(4096, 0.25f));
    }
};

QString configText()
{
    QStringList lines;
    for (int i = 1; i <= 30; ++i)
        lines.append(u"# filler line %1 about nothing in particular"_s.arg(i));
    lines.append(u"def parse_config(path):"_s);
    lines.append(u"    \"\"\"Parse the YAML config file into settings.\"\"\""_s);
    lines.append(u"    return yaml.safe_load(open(path))"_s);
    return lines.join(u'\n');
}

// One index over a real agent database and a guest in memory.
struct FileIndexFixture {
    MemoryDatabaseFixture database;
    std::shared_ptr<FakeGuestFiles> guest = std::make_shared<FakeGuestFiles>();
    std::shared_ptr<CountingFileEmbedder> provider = std::make_shared<CountingFileEmbedder>();
    std::unique_ptr<VMFileIndex> index;

    FileIndexFixture()
    {
        guest->put(kWorkspace + u"/code/config_loader.py"_s, configText());
        guest->put(kWorkspace + u"/Notes/groceries.md"_s, u"Buy apples, pears and bread.\nMilk too."_s);
        guest->put(kWorkspace + u"/Notes/trip.txt"_s, u"Train to the mountains on Friday."_s);
        reopen();
    }

    // A new index over the same stores, as after a restart.
    void reopen()
    {
        index = std::make_unique<VMFileIndex>(guest, database.vectors, database.kv, provider);
        index->start();
    }

    void scan() { awaitTask(index->scan()); }

    qint64 chunkRows() { return database.count(u"SELECT COUNT(*) FROM vectors WHERE sourceType = 'vm_file_chunk'"_s); }
};

} // namespace

// The semantic index of the workspace's files: blocks, scans that keep the
// index while the guest is down, and search and ask over it.
class VMFileIndexTest : public QObject {
    Q_OBJECT

private slots:
    void blocksOverlapByOneLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("ranges");  // start, end of each block
        QTest::newRow("three short lines") << u"aaaaaaaaaa\nbbbbbbbbbb\ncccccccccc"_s << QList<int>{1, 3};
        QTest::newRow("final line feed") << u"aaaaaaaaaa\nbbbbbbbbbb\ncccccccccc\n"_s << QList<int>{1, 4};
        QTest::newRow("empty") << QString() << QList<int>{1, 1};
        QTest::newRow("exactly at the limit") << QString(999, u'a') + u'\n' + QString(998, u'b')
                                              << QList<int>{1, 2};
        QTest::newRow("one past the limit") << QString(999, u'a') + u'\n' + QString(999, u'b')
                                            << QList<int>{1, 2, 2, 2};
        QTest::newRow("one long line") << QString(5000, u'x') + u"\nshort"_s << QList<int>{1, 1, 1, 2, 2, 2};
    }
    void blocksOverlapByOneLine()
    {
        QFETCH(QString, text);
        QFETCH(QList<int>, ranges);
        QList<int> found;
        const QList<VMFileIndex::Block> blocks = VMFileIndex::chunkText(text);
        for (const VMFileIndex::Block& block : blocks)
            found << block.startLine << block.endLine;
        QCOMPARE(found, ranges);
        if (blocks.size() > 1)
            QCOMPARE(blocks.at(1).text.section(u'\n', 0, 0), blocks.at(0).text.section(u'\n', -1));
    }

    void whichFilesAreIndexed_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("indexable");
        QTest::newRow("README") << u"/root/Workspace/README"_s << true;
        QTest::newRow("Readme") << u"/root/Workspace/Readme"_s << true;
        QTest::newRow("Makefile") << u"/root/Workspace/Makefile"_s << false;
        QTest::newRow("upper-case extension") << u"/root/Workspace/Notes.MD"_s << true;
        QTest::newRow("image") << u"/root/Workspace/photo.png"_s << false;
        QTest::newRow("dotted folder, plain file") << u"/root/Workspace/a.b/TODO"_s << true;
    }
    void whichFilesAreIndexed()
    {
        QFETCH(QString, path);
        QFETCH(bool, indexable);
        QCOMPARE(VMFileIndex::isIndexable(path), indexable);
    }

    void aPhraseFindsTheFileWithItsLines()
    {
        FileIndexFixture fixture;
        fixture.scan();
        QCOMPARE(fixture.index->indexedPaths().size(), 3);
        const QList<VMFileSearchHit> hits = awaitTask(fixture.index->searchHits(u"where do we parse the config?"_s, 3));
        QVERIFY(!hits.isEmpty());
        const VMFileSearchHit& best = hits.first();
        QCOMPARE(best.path, kWorkspace + u"/code/config_loader.py"_s);
        QCOMPARE(best.startLine, 1);
        QCOMPARE(best.endLine, 33);
        QVERIFY(best.snippet.contains(u"def parse_config(path):"_s));

        // The Files app's tool text carries the file, lines and snippet.
        const QList<WorkspaceFileIndex::Hit> toolHits = awaitTask(fixture.index->search(u"parse the config"_s, 1));
        QCOMPARE(toolHits.size(), 1);
        QCOMPARE(toolHits.first().path, best.path);

        // Blank queries and missing providers find nothing without embedding.
        const int calls = fixture.provider->calls;
        QVERIFY(awaitTask(fixture.index->searchHits(u" \n\t"_s, 3)).isEmpty());
        QCOMPARE(fixture.provider->calls, calls);
        VMFileIndex none(fixture.guest, fixture.database.vectors, fixture.database.kv, nullptr);
        QVERIFY(awaitTask(none.searchHits(u"config"_s, 3)).isEmpty());
        QCOMPARE(awaitTask(none.ask(u"config"_s, 5)), u"No relevant files found in /root/Workspace/."_s);
    }

    void aStoppedGuestChangesNothingAndUnchangedFilesAreNotEmbeddedAgain()
    {
        FileIndexFixture fixture;
        fixture.scan();
        const QStringList indexed = fixture.index->indexedPaths();
        const qint64 rows = fixture.chunkRows();
        const int embedded = fixture.provider->texts;

        fixture.guest->running = false;
        fixture.scan();
        fixture.scan();
        QCOMPARE(fixture.index->indexedPaths(), indexed);
        QCOMPARE(fixture.chunkRows(), rows);

        fixture.guest->running = true;
        fixture.scan();
        QCOMPARE(fixture.provider->texts, embedded);
        // Nor after a restart of the app.
        fixture.reopen();
        fixture.scan();
        QCOMPARE(fixture.provider->texts, embedded);
        QCOMPARE(fixture.index->indexedPaths().size(), 3);
    }

    void changesAreSeenBySizeAndTime()
    {
        FileIndexFixture fixture;
        fixture.scan();
        const QString trip = kWorkspace + u"/Notes/trip.txt"_s;
        auto embeddedAfter = [&](auto change) {
            const int before = fixture.provider->calls;
            change();
            fixture.scan();
            return fixture.provider->calls - before;
        };
        QCOMPARE(embeddedAfter([&] { fixture.guest->files[trip].mtime += 0.5; }), 0);
        QCOMPARE(embeddedAfter([&] { fixture.guest->files[trip].mtime += 0.5; }), 1);
        // Same time, other size: a write within the same second.
        QCOMPARE(embeddedAfter([&] { fixture.guest->files[trip].text += u" And back on Sunday."_s; }), 1);

        // A deleted file loses its vectors, blocks and saved time.
        fixture.guest->files.remove(trip);
        fixture.scan();
        QVERIFY(!fixture.index->indexedPaths().contains(trip));
        QCOMPARE(fixture.database.count(u"SELECT COUNT(*) FROM vectors WHERE sourceID LIKE '%trip.txt%'"_s), 0);
        QVERIFY(!fixture.database.kv->value(VMFileIndex::kStateNamespace, u"file:"_s + trip));
        QVERIFY(!fixture.database.kv->value(VMFileIndex::kChunkNamespace, VMFileIndex::chunkID(trip, 0)));
    }

    // A file that must leave the index (a deleted conversation's
    // transcript) goes at once; a scan that was embedding it stores none of
    // it, and scans pass it by while the guest still holds it, until it is
    // released.
    void aWithheldFileStaysOutUntilReleased()
    {
        FileIndexFixture fixture;
        fixture.scan();
        const QString trip = kWorkspace + u"/Notes/trip.txt"_s;
        auto tripRows = [&] {
            return fixture.database.count(u"SELECT COUNT(*) FROM vectors WHERE sourceID LIKE '%trip.txt%'"_s);
        };
        auto found = [&] {
            const QList<VMFileSearchHit> hits = awaitTask(fixture.index->searchHits(u"train to the mountains"_s, 3));
            return std::any_of(hits.cbegin(), hits.cend(), [&](const VMFileSearchHit& hit) { return hit.path == trip; });
        };
        QVERIFY(found());
        fixture.guest->files[trip].text += u" Back on Sunday."_s;  // written again
        fixture.provider->holding = true;
        QCoro::Task<void> scanning = fixture.index->scan();
        waitUntil([&] { return fixture.provider->waiting > 0; }, "the scan to embed the file");
        fixture.index->withhold({trip});
        QVERIFY(!fixture.index->indexedPaths().contains(trip));
        QCOMPARE(tripRows(), 0);
        fixture.provider->holding = false;
        awaitTask(std::move(scanning));
        QVERIFY(!fixture.index->indexedPaths().contains(trip));
        QCOMPARE(tripRows(), 0);
        QVERIFY(!found());

        fixture.scan();
        QVERIFY(!fixture.index->indexedPaths().contains(trip));
        QVERIFY(!found());
        QCOMPARE(fixture.index->indexedPaths().size(), 2);

        fixture.index->release({trip});
        fixture.scan();
        QVERIFY(fixture.index->indexedPaths().contains(trip));
        QVERIFY(found());
    }

    void aFileThatFailedIsTriedAgainAlsoAfterARestart()
    {
        FileIndexFixture fixture;
        fixture.scan();
        const QString groceries = kWorkspace + u"/Notes/groceries.md"_s;
        fixture.guest->files[groceries].mtime += 10;
        fixture.provider->failing = true;
        fixture.scan();
        QVERIFY(!fixture.index->indexedPaths().contains(groceries));

        fixture.provider->failing = false;
        fixture.reopen();
        fixture.scan();
        QVERIFY(fixture.index->indexedPaths().contains(groceries));
        QCOMPARE(fixture.index->chunkIDs(groceries), QStringList{VMFileIndex::chunkID(groceries, 0)});

        // An unreadable file too.
        fixture.guest->files[groceries].mtime += 10;
        fixture.guest->unreadable.insert(groceries);
        fixture.scan();
        QVERIFY(!fixture.index->indexedPaths().contains(groceries));
        fixture.guest->unreadable.clear();
        fixture.scan();
        QVERIFY(fixture.index->indexedPaths().contains(groceries));
    }

    void skippedFoldersHiddenEntriesDepthAndSize()
    {
        FileIndexFixture fixture;
        const QString seven = kWorkspace + u"/1/2/3/4/5/6/7/deep.md"_s;
        const QString eight = kWorkspace + u"/1/2/3/4/5/6/7/8/deeper.md"_s;
        fixture.guest->put(seven, u"seven"_s);
        fixture.guest->put(eight, u"eight"_s);
        fixture.guest->put(kWorkspace + u"/node_modules/x/readme.md"_s, u"dep"_s);
        fixture.guest->put(kWorkspace + u"/.hidden/notes.md"_s, u"hidden"_s);
        fixture.guest->put(kWorkspace + u"/limit.txt"_s, QString(int(VMFileIndex::kMaxFileBytes), u'a'));
        fixture.guest->put(kWorkspace + u"/over.txt"_s, QString(int(VMFileIndex::kMaxFileBytes) + 1, u'a'));
        fixture.scan();
        const QStringList paths = fixture.index->indexedPaths();
        QVERIFY(paths.contains(seven));
        QVERIFY(!paths.contains(eight));
        QVERIFY(paths.contains(kWorkspace + u"/limit.txt"_s));
        QVERIFY(!paths.contains(kWorkspace + u"/over.txt"_s));
        QCOMPARE(paths.size(), 5);
    }

    // The index grows with the guest's files, however many there are: it
    // stores nothing that would leave its disk less than the floor kept for
    // the person's files (GuestDiskGuard), and leaves the rest for a later
    // scan.
    void theIndexStopsAboveItsDisksFloor()
    {
        FullFileSystem disk(40 * 1024);
        if (!disk.isTmpfs())
            QSKIP("cannot mount a small disk (needs root)");
        auto database = std::make_shared<AgentDatabase>(disk.path() + u"/agent.db"_s);
        auto guest = std::make_shared<FakeGuestFiles>();
        for (int i = 0; i < 40; ++i)
            guest->put(kWorkspace + u"/notes%1.txt"_s.arg(i), (QString::number(i) + u' ').repeated(60).append(u'\n').repeated(1000));
        VMFileIndex index(guest, std::make_shared<MemoryVectorStore>(database, nullptr), std::make_shared<MemoryKVStore>(database),
                          std::make_shared<WideBlockEmbedder>());
        awaitTask(index.scan());
        QVERIFY(index.outOfRoom());
        QVERIFY2(index.filesEmbedded() > 0 && index.filesEmbedded() < 40, qPrintable(QString::number(index.filesEmbedded())));
        QCOMPARE(index.indexedPaths().size(), index.filesEmbedded());
        const qint64 floor = GuestDiskGuard::floorBytes(disk.path());
        QVERIFY2(GuestDiskGuard::freeBytes(disk.path()) >= floor,
                 qPrintable(u"%1 free, the floor is %2"_s.arg(GuestDiskGuard::freeBytes(disk.path())).arg(floor)));
        // The person's conversation is saved.
        QString error;
        QVERIFY2(writeJsonFile(disk.path() + u"/kept.json"_s, QJsonObject{{u"title"_s, 1}}, &error), qPrintable(error));
        // A later scan forgets nothing it holds for want of room.
        const int embedded = index.filesEmbedded();
        awaitTask(index.scan());
        QCOMPARE(index.indexedPaths().size(), embedded);
    }

    void aNewModelReindexesEverythingOnce()
    {
        FileIndexFixture fixture;
        fixture.scan();
        const int calls = fixture.provider->calls;
        fixture.provider->name = u"other_model"_s;
        fixture.reopen();
        QVERIFY(fixture.index->indexedPaths().isEmpty());
        QCOMPARE(fixture.chunkRows(), 0);
        fixture.scan();
        QCOMPARE(fixture.provider->calls - calls, 3);
        fixture.reopen();
        fixture.scan();
        QCOMPARE(fixture.provider->calls - calls, 3);
    }

    void askAnswersWithCitedExcerptsFromTheModel()
    {
        FileIndexFixture fixture;
        fixture.scan();
        FakeHttpServer server;
        server.enqueue(FakeHttpServer::Response::json(
            200, ProviderFixtures::openAIResponse(u"The config is parsed by parse_config [1]."_s)));
        QNetworkAccessManager session;
        TovimbleSettings settings;
        ProviderFixtures::useFakeProvider(settings, ModelProvider::openAI, server.baseURL(), false);
        fixture.index->setCompletion(
            [&settings, &session](QString systemText, QString userText) -> QCoro::Task<std::optional<QString>> {
                QCoro::Task<QString> asking = requestUtilityCompletion(
                    settings, &session, ProviderCredentials(KeychainHelper::shared(), nullptr), systemText, userText);
                co_return co_await asking;
            });

        const QString answer = awaitTask(fixture.index->ask(u"where do we parse the config?"_s, 2));
        const QString path = kWorkspace + u"/code/config_loader.py"_s;
        QVERIFY2(answer.startsWith(u"The config is parsed by parse_config [1].\n\nSources:\n  [1] "_s + path + u":1-33\n"_s),
                 qPrintable(answer));
        const QString asked = server.requests().first().json().value("messages"_L1).toArray().at(1).toObject()
                                  .value("content"_L1).toString();
        QVERIFY(asked.contains(u"Question: where do we parse the config?\n\nExcerpts:\n[1] "_s + path + u" (lines 1-33)\n"_s));
        QVERIFY(asked.contains(u"def parse_config(path):"_s));

        // No reply falls back to the list of matches.
        fixture.index->setCompletion([](QString, QString) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
        const QString listed = awaitTask(fixture.index->ask(u"parse the config"_s, 1));
        QVERIFY2(listed.startsWith(u"Top matches for \"parse the config\":\n[1] "_s + path + u":1-33 (score "_s),
                 qPrintable(listed));
        QVERIFY(listed.contains(u"…\n\n\nSources:\n  [1] "_s + path + u":1-33\n"_s));
    }
};

TOVIMBLE_TEST(VMFileIndexTest)
#include "VMFileIndexTest.moc"
