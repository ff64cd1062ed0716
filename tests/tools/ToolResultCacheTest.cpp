/*
 * Exercises the tool result cache through its public calls: a result goes in under a tool name and
 * an argument map, and is looked up again after time has passed, a turn has begun, a file was
 * written or entries were dropped by hand. The tests about expiry hand the cache a clock they move
 * themselves, so they need no sleeping. No test shares a cache with another. A lookup is itself an
 * event for the cache, as it moves the counters and the order of use, so the sequence of calls
 * matters wherever stats or eviction are checked.
 */
#include "tools/ToolResultCache.h"

#include "TestRegistry.h"

#include <QTest>

#include <chrono>

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

namespace {

// A clock the test moves by hand.
struct ManualClock {
    // The time sits behind a shared pointer so that this struct and the callable given to the
    // cache see the same value. A time point copied into the callable would stand still.
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    ToolResultCache::Clock clock() const
    {
        // Copies the pointer, not the time, so the callable follows later advance() calls and
        // stays valid even after the ManualClock is gone.
        return [now = now] { return *now; };
    }
    // Takes seconds as a double, so 1800s and 0.5s both convert. The cast is needed because a
    // floating duration does not turn into the clock's whole ticks by itself.
    void advance(std::chrono::duration<double> by)
    {
        *now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
    }
};

// The last member, the cached flag, starts as false, so a hit that reports true shows that the
// lookup set it. The fixed id lets a test check that a hit still carries the id of the stored
// call.
ToolResultPayload result(const QString& content, bool isError = false)
{
    return ToolResultPayload{u"original-id"_s, content, isError, false};
}

ToolValueObject pathArgument(const QString& path)
{
    return {{u"path"_s, ToolValue::string(path)}};
}

} // namespace

class ToolResultCacheTest : public QObject {
    Q_OBJECT

private slots:
    // Two maps with the same members, filled in opposite order and with 5 written once as an
    // integer and once as 5.0, must share one entry: what is stored under the first is found under
    // the second.
    void argumentOrderDoesNotMatter()
    {
        ToolResultCache cache;
        ToolValueObject first;
        first.insert(u"query"_s, ToolValue::string(u"qt"_s));
        first.insert(u"count"_s, ToolValue::number(5));
        ToolValueObject second;
        second.insert(u"count"_s, ToolValue::number(5.0));
        second.insert(u"query"_s, ToolValue::string(u"qt"_s));
        QCOMPARE(ToolResultCache::key(u"web_search"_s, first), ToolResultCache::key(u"web_search"_s, second));
        cache.store(u"web_search"_s, first, result(u"hits"_s), ToolCachePolicy::ttl(1800));
        const std::optional<ToolResultPayload> hit = cache.lookup(u"web_search"_s, second);
        QVERIFY(hit);
        QCOMPARE(hit->content, u"hits"_s);
        QVERIFY(hit->cached);
        QCOMPARE(hit->toolCallID, u"original-id"_s);
        QVERIFY(ToolResultCache::key(u"web_search"_s, first).startsWith(u"web_search:"_s));
        // "web_search:" is 11 characters long, the name's ten and the colon, which leaves 64 for
        // the part made from the arguments.
        QCOMPARE(ToolResultCache::key(u"web_search"_s, first).size(), 11 + 64);
    }

    // Argument maps that differ never share a key: keys and texts are
    // escaped as JSON does it.
    void differentArgumentsNeverCollide_data()
    {
        QTest::addColumn<ToolValueObject>("first");
        QTest::addColumn<ToolValueObject>("second");
        // Read the same when keys are not escaped: {"a":"x","b":"y"}.
        QTest::newRow("a key that spells two members")
            << ToolValueObject{{u"a"_s, ToolValue::string(u"x"_s)}, {u"b"_s, ToolValue::string(u"y"_s)}}
            << ToolValueObject{{u"a\":\"x\",\"b"_s, ToolValue::string(u"y"_s)}};
        // The number 1 is written as 1.0 in canonical text, so the quotes alone keep it apart from
        // the text "1.0".
        QTest::newRow("a text that looks like a number")
            << ToolValueObject{{u"n"_s, ToolValue::number(1)}}
            << ToolValueObject{{u"n"_s, ToolValue::string(u"1.0"_s)}};
        // The first text holds a real line break, the second a backslash and the letter n. If the
        // backslash were not escaped as well, both would read a\nb; escaped, the second reads
        // a\\nb.
        QTest::newRow("a control character")
            << ToolValueObject{{u"t"_s, ToolValue::string(u"a\nb"_s)}}
            << ToolValueObject{{u"t"_s, ToolValue::string(u"a\\nb"_s)}};
    }
    void differentArgumentsNeverCollide()
    {
        QFETCH(ToolValueObject, first);
        QFETCH(ToolValueObject, second);
        // Checks the row itself: two equal maps would rightly share a key, so such a row could not
        // test anything.
        QVERIFY(!(first == second));
        QVERIFY(ToolResultCache::key(u"t"_s, first) != ToolResultCache::key(u"t"_s, second));
        // Repeats the check through a whole store and lookup, where a shared key would hand the
        // caller the result of another call.
        ToolResultCache cache;
        cache.store(u"web_search"_s, first, result(u"first"_s), ToolCachePolicy::ttl(60));
        QVERIFY(!cache.lookup(u"web_search"_s, second));
    }

    void canonicalTextIsCompactAndExact()
    {
        // The members are given as b, a, z and come out sorted, with no spaces between them. Whole
        // numbers keep a ".0", a default ToolValue is null, and -0.0 loses its sign, so two
        // numbers that compare equal do not get different texts.
        const ToolValue value = ToolValue::object({
            {u"b"_s, ToolValue::array({ToolValue::number(1), ToolValue::number(0.5), ToolValue::boolean(false), ToolValue()})},
            {u"a"_s, ToolValue::string(u"say \"hi\"\\"_s)},
            {u"z"_s, ToolValue::number(-0.0)},
        });
        QCOMPARE(ToolResultCache::canonicalJSON(value),
                 u"{\"a\":\"say \\\"hi\\\"\\\\\",\"b\":[1.0,0.5,false,null],\"z\":0.0}"_s);
        QCOMPARE(ToolResultCache::canonicalJSON(ToolValue::string(u"\u0001"_s)), u"\"\\u0001\""_s);
        QVERIFY(ToolResultCache::canonicalJSON(ToolValue::number(1)) != ToolResultCache::canonicalJSON(ToolValue::string(u"1.0"_s)));
    }

    // The limit is inclusive: at an age of exactly 1800 seconds the entry is still served, at
    // 1800.5 it is gone.
    void ttlEntriesLiveTheirSeconds()
    {
        ManualClock time;
        ToolResultCache cache(time.clock());
        const ToolValueObject arguments{{u"query"_s, ToolValue::string(u"news"_s)}};
        cache.store(u"web_search"_s, arguments, result(u"old"_s), ToolCachePolicy::ttl(1800));
        time.advance(1800s);
        QVERIFY(cache.lookup(u"web_search"_s, arguments));
        time.advance(0.5s);
        QVERIFY(!cache.lookup(u"web_search"_s, arguments));
        // One hit and one miss, then the number of entries and the capacity. The size of 0 shows
        // that the expired entry was removed and not just passed over.
        QCOMPARE(cache.stats(), (ToolResultCache::Stats{1, 1, 0, 512}));
        // A new turn keeps ttl entries.
        cache.store(u"calendar_list"_s, {}, result(u"events"_s), ToolCachePolicy::ttl(60));
        // Ten seconds is well within the 60 of this entry, so if it were missing, the new turn
        // would be the cause.
        time.advance(10s);
        cache.beginTurn();
        QVERIFY(cache.lookup(u"calendar_list"_s, {}));
    }

    // A per-turn entry has two ends, and each half of the test reaches one: first a new turn with
    // the clock standing still, then the clock alone with no new turn. An age of 300 seconds is
    // still a hit, 301 is not.
    void perTurnEntriesEndWithTheTurnOrAfterFiveMinutes()
    {
        ManualClock time;
        ToolResultCache cache(time.clock());
        cache.store(u"files_read"_s, pathArgument(u"/root/a.txt"_s), result(u"A"_s), ToolCachePolicy::perTurn());
        QVERIFY(cache.lookup(u"files_read"_s, pathArgument(u"/root/a.txt"_s)));
        cache.beginTurn();
        QVERIFY(!cache.lookup(u"files_read"_s, pathArgument(u"/root/a.txt"_s)));

        cache.store(u"files_read"_s, pathArgument(u"/root/a.txt"_s), result(u"A"_s), ToolCachePolicy::perTurn());
        time.advance(300s);
        QVERIFY(cache.lookup(u"files_read"_s, pathArgument(u"/root/a.txt"_s)));
        time.advance(1s);
        QVERIFY(!cache.lookup(u"files_read"_s, pathArgument(u"/root/a.txt"_s)));
    }

    void errorsAndUncachedPoliciesAreNeverStored()
    {
        ToolResultCache cache;
        cache.store(u"web_search"_s, {}, result(u"good"_s), ToolCachePolicy::ttl(60));
        // Uses the same key as the good result: an error must neither replace nor remove what is
        // already there.
        cache.store(u"web_search"_s, {}, result(u"failed"_s, true), ToolCachePolicy::ttl(60));
        QCOMPARE(cache.lookup(u"web_search"_s, {})->content, u"good"_s);
        cache.store(u"notes_create"_s, {}, result(u"made"_s), ToolCachePolicy::none());
        QVERIFY(!cache.lookup(u"notes_create"_s, {}));
        // The stored payload keeps the flags it was given.
        cache.store(u"email_list"_s, {}, ToolResultPayload{u"id"_s, u"mail"_s, false, true}, ToolCachePolicy::ttl(30));
        QVERIFY(cache.lookup(u"email_list"_s, {})->cached);
    }

    void theLeastRecentlyUsedEntryGoesFirst()
    {
        ToolResultCache cache;
        const auto argumentsOf = [](int i) { return ToolValueObject{{u"i"_s, ToolValue::number(i)}}; };
        // Fills the cache exactly to its capacity with the keys 0 to 511, so nothing has been
        // evicted yet and 0 is the oldest.
        for (int i = 0; i < 512; ++i)
            cache.store(u"web_search"_s, argumentsOf(i), result(QString::number(i)), ToolCachePolicy::ttl(1800));
        QVERIFY(cache.lookup(u"web_search"_s, argumentsOf(0)));  // now the most recent
        // One entry too many. The lookup above moved 0 to the front, which leaves 1 as the least
        // recently used, so 1 goes and the size stays at 512.
        cache.store(u"web_search"_s, argumentsOf(512), result(u"512"_s), ToolCachePolicy::ttl(1800));
        QCOMPARE(cache.stats().size, qint64(512));
        QVERIFY(cache.lookup(u"web_search"_s, argumentsOf(0)));
        QVERIFY(!cache.lookup(u"web_search"_s, argumentsOf(1)));
        QVERIFY(cache.lookup(u"web_search"_s, argumentsOf(512)));
    }

    // A write to a file makes stale the read of that file and the listings of the folders above
    // it, up to "/". The entries below are chosen to fall on either side of that rule.
    void aWriteDropsTheReadsItMakesStale()
    {
        ToolResultCache cache;
        const auto read = [&](const QString& path) {
            cache.store(u"files_read"_s, pathArgument(path), result(path), ToolCachePolicy::perTurn());
        };
        // Without a path the argument map is empty; such a listing is dropped by the write as
        // well.
        const auto list = [&](const std::optional<QString>& path) {
            cache.store(u"files_list"_s, path ? pathArgument(*path) : ToolValueObject(), result(path.value_or(u"~"_s)),
                        ToolCachePolicy::perTurn());
        };
        read(u"/root/docs/notes.txt"_s);
        // A read, not a listing, of the parent folder: it stays, since a parent's path counts for
        // files_list alone.
        read(u"/root/docs"_s);
        list(u"/root/docs"_s);
        list(u"/root/docs/"_s);
        list(u"/root"_s);
        list(u"/"_s);
        list(std::nullopt);
        // "/root/doc" is the beginning of the written path as text but not a folder above it, so
        // plain prefix matching would wrongly drop it.
        list(u"/root/doc"_s);
        cache.store(u"web_search"_s, pathArgument(u"/root/docs/notes.txt"_s), result(u"web"_s), ToolCachePolicy::ttl(60));

        // The doubled slash must still match the entry stored with a single one, so paths are
        // compared in a normalised form.
        cache.invalidateAfterWrite(u"/root/docs//notes.txt"_s);

        QVERIFY(!cache.lookup(u"files_read"_s, pathArgument(u"/root/docs/notes.txt"_s)));
        for (const QString& gone : {u"/root/docs"_s, u"/root/docs/"_s, u"/root"_s, u"/"_s})
            QVERIFY2(!cache.lookup(u"files_list"_s, pathArgument(gone)), qPrintable(gone));
        QVERIFY(!cache.lookup(u"files_list"_s, {}));
        QVERIFY(cache.lookup(u"files_read"_s, pathArgument(u"/root/docs"_s)));
        QVERIFY(cache.lookup(u"files_list"_s, pathArgument(u"/root/doc"_s)));
        QVERIFY(cache.lookup(u"web_search"_s, pathArgument(u"/root/docs/notes.txt"_s)));
    }

    // The write path may name a folder, here with a trailing slash. Reads and listings at any
    // depth under it go too, as they describe files that may no longer be there.
    void aDeletedOrMovedFolderTakesWhatLiesUnderIt()
    {
        ToolResultCache cache;
        const auto read = [&](const QString& path) {
            cache.store(u"files_read"_s, pathArgument(path), result(path), ToolCachePolicy::perTurn());
        };
        const auto list = [&](const QString& path) {
            cache.store(u"files_list"_s, pathArgument(path), result(path), ToolCachePolicy::perTurn());
        };
        read(u"/root/docs/notes.txt"_s);
        read(u"/root/docs/deep/er/plan.md"_s);
        read(u"/root/docsx/other.txt"_s);
        list(u"/root/docs/deep"_s);
        list(u"/root/docsx"_s);

        cache.invalidateAfterWrite(u"/root/docs/"_s);

        QVERIFY(!cache.lookup(u"files_read"_s, pathArgument(u"/root/docs/notes.txt"_s)));
        QVERIFY(!cache.lookup(u"files_read"_s, pathArgument(u"/root/docs/deep/er/plan.md"_s)));
        QVERIFY(!cache.lookup(u"files_list"_s, pathArgument(u"/root/docs/deep"_s)));
        // A neighbour whose name only begins alike stays.
        QVERIFY(cache.lookup(u"files_read"_s, pathArgument(u"/root/docsx/other.txt"_s)));
        QVERIFY(cache.lookup(u"files_list"_s, pathArgument(u"/root/docsx"_s)));
    }

    void workspaceFileEntriesCanAllGoAtOnce()
    {
        ToolResultCache cache;
        cache.store(u"files_read"_s, pathArgument(u"/tmp/x"_s), result(u"x"_s), ToolCachePolicy::perTurn());
        cache.store(u"files_list"_s, pathArgument(u"/etc"_s), result(u"etc"_s), ToolCachePolicy::perTurn());
        cache.store(u"web_search"_s, {}, result(u"web"_s), ToolCachePolicy::ttl(60));
        // The two file entries lie in unrelated folders, so they go by their tool and not by their
        // path. The web result is the one entry left.
        cache.invalidateWorkspaceFiles();
        QCOMPARE(cache.stats().size, qint64(1));
        QVERIFY(cache.lookup(u"web_search"_s, {}));
    }

    void invalidationLeavesTheCountersAlone()
    {
        ToolResultCache cache;
        cache.store(u"web_search"_s, {}, result(u"web"_s), ToolCachePolicy::ttl(60));
        cache.store(u"email_list"_s, {}, result(u"mail"_s), ToolCachePolicy::ttl(30));
        QVERIFY(cache.lookup(u"web_search"_s, {}));
        QVERIFY(!cache.lookup(u"calendar_list"_s, {}));
        // A name with no entries changes nothing: one hit, one miss and two entries remain.
        cache.invalidate(u"no_such_tool"_s);
        QCOMPARE(cache.stats(), (ToolResultCache::Stats{1, 1, 2, 512}));
        cache.invalidate(u"web_search"_s);
        QCOMPARE(cache.stats(), (ToolResultCache::Stats{1, 1, 1, 512}));
        cache.invalidateAll();
        QCOMPARE(cache.stats(), (ToolResultCache::Stats{1, 1, 0, 512}));
        // The entries are already gone here, so this shows the two counters going back to zero
        // while the capacity stays.
        cache.resetCounters();
        QCOMPARE(cache.stats(), (ToolResultCache::Stats{0, 0, 0, 512}));
    }
};

// The moc include below is needed because the Q_OBJECT class is defined in this source file; the
// meta-object code in it is what lets QTest find the slots.
TOVIMBLE_TEST(ToolResultCacheTest)
#include "ToolResultCacheTest.moc"
