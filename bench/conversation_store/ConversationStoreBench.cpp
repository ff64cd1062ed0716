// Fills a conversation store with 10,000 conversations of 20 messages and
// times listing them, saving one 1,000-message conversation, deleting one,
// and prefix searches with snippets; then the folder copied with `cp -a`
// (a new disk, a restored backup): its first listing and catch-up, and a
// quit while a folder without an index is being indexed.
//
// Aims: listing < 0.5 s (the first in a process too), one save < 20 ms,
// a search < 10 ms (median) and < 50 ms (p95), a copied folder's first
// listing < 2 s and catch-up < 2 s (nothing read again), a quit during
// indexing < 1 s.

#include "conversation/ConversationFile.h"
#include "BenchAim.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "storage/PrivacyRegistry.h"

#include "AwaitTask.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The fill loop tops the folder up to this count. The report texts below spell out 10,000 as
// words, so a change here must be made there too.
constexpr int conversationCount = 10000;
constexpr int messagesPerConversation = 20;
// Also written out as 1,000 in the texts printed for the single-conversation saves.
constexpr int bigConversationMessages = 1000;

// A Zipf-like vocabulary, so a few words are everywhere and most are rare,
// as in real chats.
class TextMaker {
public:
    // The fixed seed gives the same words and sentences in the same order on each run. A run that
    // reuses a filled folder starts the sequence afresh, so its big conversation differs in text
    // from that of a run which filled the folder first.
    TextMaker() : m_random(20240611)
    {
        static const char* const syllables[] = {"ka", "lo", "mi", "ran", "te", "vos", "pel", "dri", "sun", "gar",
                                                "ber", "tol", "nix", "qua", "zen", "fo", "hul", "ip", "jex", "wa"};
        // Each word is i written in base 20 with a syllable per digit, lowest digit first: i = 20
        // has the digits 0 and 1 and gives "kalo", i = 507 has 7, 5 and 1 and gives "drivoslo".
        for (int i = 0; m_words.size() < 20000; ++i) {
            QString word;
            int n = i;
            do {
                word += QLatin1String(syllables[n % 20]);
                n /= 20;
            } while (n > 0);
            // Drops the seven two-letter syllables standing alone, so from "kalo" on a word's
            // index is i - 7. The loop runs until 20,000 words are kept, not until i reaches
            // 20,000.
            if (word.size() >= 3)
                m_words << word;
        }
        double total = 0;
        // Running sums of 1/rank: 1, 1.5, 1.83 and so on up to about 10.5. The gap before each
        // entry is that word's weight, so the first word takes nearly a tenth of the draws. The
        // sums must stay ascending for the binary search in word().
        for (int rank = 1; rank <= int(m_words.size()); ++rank) {
            total += 1.0 / rank;
            m_cumulative.push_back(total);
        }
    }

    QString word()
    {
        // Picks a point on the summed weights and takes the first entry not below it: x = 1.2 lies
        // past 1 and before 1.5, so it gives index 1. As generateDouble() stays below 1, x can't
        // pass the last sum and the search finds an entry.
        const double x = m_random.generateDouble() * m_cumulative.back();
        const auto it = std::lower_bound(m_cumulative.begin(), m_cumulative.end(), x);
        return m_words.at(qsizetype(it - m_cumulative.begin()));
    }

    QString sentence(int minWords, int maxWords)
    {
        // bounded() excludes its argument, so the + 1 lets maxWords itself come up: (2, 5) adds 0
        // to 3 to 2. maxWords must not be less than minWords.
        const int count = minWords + int(m_random.bounded(maxWords - minWords + 1));
        QStringList words;
        for (int i = 0; i < count; ++i)
            words << word();
        return words.join(QLatin1Char(' ')) + QLatin1Char('.');
    }

    const QStringList& words() const { return m_words; }
    // Shared with makeConversation for its dates, so an extra draw there shifts all the text that
    // follows.
    QRandomGenerator& random() { return m_random; }

private:
    QRandomGenerator m_random;
    QStringList m_words;
    std::vector<double> m_cumulative;
};

// Builds an alternating chat: even positions are short user questions, odd ones longer assistant
// replies with model metadata. Messages lie 20 seconds apart, so 20 of them span 400 seconds.
Conversation makeConversation(TextMaker& text, int messageCount)
{
    Conversation conversation = Conversation::make();
    conversation.title = text.sentence(2, 5);
    // Start times are scattered over about 347 days, so the order in which conversations are saved
    // is not their order by date.
    QDateTime time = QDateTime::fromSecsSinceEpoch(1700000000 + qint64(text.random().bounded(30000000)), Qt::UTC);
    conversation.createdAt = time;
    for (int i = 0; i < messageCount; ++i) {
        const bool user = i % 2 == 0;
        AssistantMessage message = AssistantMessage::make(user ? MessageRole::user : MessageRole::assistant,
                                                          user ? text.sentence(8, 25) : text.sentence(30, 90));
        time = time.addSecs(20);
        message.timestamp = time;
        if (!user) {
            MessageMetadata metadata;
            metadata.modelUsed = QStringLiteral("claude-sonnet-4");
            metadata.inputTokens = 1200 + i;
            metadata.outputTokens = 300;
            metadata.costUSD = 0.0042;
            message.metadata = metadata;
        }
        conversation.messages.append(message);
    }
    // By now time is that of the last message, or still createdAt if there were none.
    conversation.updatedAt = time;
    return conversation;
}

// All values are in milliseconds.
struct Figures {
    double median = 0;
    double p90 = 0;
    double p95 = 0;
    double min = 0;
};

// Times each call of body on its own and passes it the run number, so that a caller can use
// another title, id or query each time. runs must be at least 1, as the figures are read from the
// sorted times.
Figures measure(int runs, const std::function<void(int)>& body)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        body(i);
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    // With 20 runs p90 is index 18 and p95 index 19, the slowest. With 5 or 3 runs both fall on
    // the slowest. The min() keeps the index inside the list for any percentage.
    const auto at = [&](std::size_t percent) { return ms[std::min(ms.size() - 1, ms.size() * percent / 100)]; };
    // For an even number of runs this is the upper of the two middle times: index 10 of 20.
    return {ms[ms.size() / 2], at(90), at(95), ms.front()};
}

// Only the median is held against the aim; the other figures are just printed. A limit on p95
// needs a judge call of its own, as the searches have in main.
void report(const char* what, const Figures& f, double aimMs)
{
    BenchAim::judge(f.median < aimMs, "%-44s median %9.2f ms   p90 %9.2f ms   p95 %9.2f ms   min %9.2f ms   aim < %g ms",
                    what, f.median, f.p90, f.p95, f.min, aimMs);
}

// The resident set of the process, from /proc (Linux).
double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    // Without /proc both readings are 0, and the growth printed in main is 0 as well.
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // mid(6) cuts off "VmRSS:". The kernel gives the figure in kB, so 204800 becomes 200 MiB.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Counts only the conversation files directly in the folder; the index database beside them is
// left out.
qint64 folderBytes(const QString& dir)
{
    qint64 total = 0;
    for (const QFileInfo& info : QDir(dir).entryInfoList({QStringLiteral("*.json")}, QDir::Files))
        total += info.size();
    return total;
}

} // namespace

// Usage: bench_conversation_store [folder]
// With a folder, a store filled by an earlier run there is reused (handy
// when profiling one measurement); without, a temporary one is filled.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Needed even when a folder is given, because the copy made further down goes here. It is
    // deleted with its contents at the end.
    QTemporaryDir scratch;
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : scratch.filePath(QStringLiteral("Conversations"));
    // The registry and the index are handed to the store, so they are declared before it and
    // destroyed after it.
    PrivacyRegistry registry;
    ConversationSearchIndex index(dir);
    ConversationStore store(dir, index, registry);
    TextMaker text;
    std::printf("%d cores\n", QThread::idealThreadCount());

    QList<QUuid> ids;
    {
        const double residentBefore = residentMiB();
        QElapsedTimer firstListing;
        firstListing.start();
        // Runs before anything else touches the store, so for a reused folder it shows what a
        // fresh process pays. A new temporary folder gives an empty list, and nothing is printed.
        const QList<ConversationSummary> listing = store.loadSummaries();
        const double ms = double(firstListing.nsecsElapsed()) / 1e6;
        for (const ConversationSummary& summary : listing)
            ids.append(summary.id);
        if (!ids.isEmpty()) {
            std::printf("reusing the %lld conversations in %s\n", qlonglong(ids.size()), qPrintable(dir));
            std::printf("first listing in this process (loadSummaries): %.0f ms, holding it +%.0f MiB resident\n", ms,
                        residentMiB() - residentBefore);
        }
    }
    if (ids.isEmpty())
        std::printf("filling %d conversations of %d messages…\n", conversationCount, messagesPerConversation);
    QElapsedTimer fill;
    fill.start();
    // Starts at the number already there. An earlier full run leaves 10,000 conversations plus the
    // big one less 20 deleted, 9,981 in all, so the next run adds 19.
    for (int i = int(ids.size()); i < conversationCount; ++i) {
        const Conversation conversation = makeConversation(text, messagesPerConversation);
        ids.append(conversation.id);
        store.save(conversation);
    }
    // Read before the wait, to tell the time spent in save() from the time the index needs to
    // catch up.
    const double savesSeconds = double(fill.elapsed()) / 1000.0;
    // Without this wait, indexing left over from the fill would run beside the listings and
    // distort their times.
    index.waitForPendingUpdates();
    std::printf("filled in %.1f s (saves %.1f s, then the index caught up); %.1f MB of conversation files\n",
                double(fill.elapsed()) / 1000.0, savesSeconds, double(folderBytes(dir)) / 1e6);

    qsizetype listed = 0;
    const Figures listing = measure(5, [&](int) { listed = store.loadSummaries().size(); });
    std::printf("listing returned %lld conversations\n", qlonglong(listed));
    report("loadSummaries of 10,000 conversations", listing, 500);
    // Labels in brackets mark side figures, but report() still judges them against the aim passed
    // in.
    const Figures whole = measure(3, [&](int) { store.loadAll(); });
    report("(loadAll, every message of every file)", whole, 2000);

    // Its id is not added to ids, so the deletions below don't touch it.
    Conversation big = makeConversation(text, bigConversationMessages);
    // Every run saves the same id under a new title, so each save has changed content to write.
    const Figures saving = measure(20, [&](int i) {
        big.title = QStringLiteral("Long conversation %1").arg(i);
        store.save(big);
    });
    std::printf("the 1,000-message file is %.1f KB\n", double(QFileInfo(store.filePath(big.id)).size()) / 1e3);
    report("save of one 1,000-message conversation", saving, 20);
    QElapsedTimer indexWait;
    indexWait.start();
    index.waitForPendingUpdates();
    std::printf("(its 20 queued index updates finished %.1f ms later, off the caller's thread)\n",
                double(indexWait.nsecsElapsed()) / 1e6);
    // Encodes the same conversation without storing it, to show how much of a save goes into
    // encoding.
    const Figures encoding = measure(20, [&](int) { encodeConversationFile(big); });
    report("(of which encoding the file)", encoding, 20);
    // The app saves through saveAsync: the GUI thread only hands the
    // conversation to the store's worker, which writes it as above.
    std::vector<QCoro::Task<void>> handed;
    // Only the call up to its return is timed. The tasks are kept in the vector and awaited after
    // the measurement, so the writing itself stays out of the figure.
    const Figures handing = measure(20, [&](int i) {
        big.title = QStringLiteral("Handed over %1").arg(i);
        handed.push_back(store.saveAsync(big));
    });
    for (QCoro::Task<void>& task : handed)
        awaitTask(std::move(task));
    index.waitForPendingUpdates();
    report("GUI thread's part of a save (saveAsync)", handing, 20);

    // Takes ids 0 to 19, a different conversation each run. They stay in ids, which is not used
    // after this.
    const Figures deleting = measure(20, [&](int i) { store.delete_(ids.at(i)); });
    report("delete of one conversation", deleting, 20);
    index.waitForPendingUpdates();

    QElapsedTimer rebuild;
    rebuild.start();
    // The query is the first four letters of a mid-frequency word: index 500 is "drivoslo", so it
    // searches for "driv".
    const qsizetype firstHits = index.search(text.words().at(500).left(4), 50).size();
    std::printf("first search of this process (the index catches up with %d files): %.0f ms, %lld hits\n",
                conversationCount - 20,
                double(rebuild.nsecsElapsed()) / 1e6, qlonglong(firstHits));

    // Queries a person types: prefixes of less common words, one or two terms.
    QStringList queries;
    // A generator of its own keeps the queries the same whether or not this run had to fill the
    // folder.
    QRandomGenerator pick(7);
    for (int i = 0; i < 100; ++i) {
        const QString word = text.words().at(100 + int(pick.bounded(5000)));
        // Leaves off the last two letters but keeps at least three: eight letters become six, four
        // become three.
        QString query = word.left(std::max<qsizetype>(3, word.size() - 2));
        // Every fourth query gets a second term of three letters, which makes 25 of the 100
        // two-term queries.
        if (i % 4 == 0)
            query += QLatin1Char(' ') + text.words().at(50 + int(pick.bounded(2000))).left(3);
        queries << query;
    }
    qsizetype totalHits = 0;
    // One run per query, so the percentiles describe the spread between queries and not repeats of
    // one.
    const Figures searching = measure(int(queries.size()), [&](int i) { totalHits += index.search(queries.at(i), 50).size(); });
    std::printf("%lld queries, %.1f hits on average (limit 50)\n", qlonglong(queries.size()),
                double(totalHits) / double(queries.size()));
    report("prefix search with snippets", searching, 10);
    BenchAim::judge(searching.p95 < 50, "%-44s p95 %.2f ms, aim < 50 ms", "prefix search with snippets", searching.p95);

    // Two-letter prefixes match whole families of words, such as "kalo" for "ka". With three runs
    // the median is the middle query and p95 the slowest.
    const QStringList common = {QStringLiteral("ka"), QStringLiteral("lo"), QStringLiteral("mi")};
    const Figures commonSearch = measure(int(common.size()), [&](int i) { index.search(common.at(i), 50); });
    report("(worst case: prefix of the commonest words)", commonSearch, 10);

    index.waitForPendingUpdates();
    ConversationSearchIndex again(dir);  // as the next process would find it
    QElapsedTimer restart;
    restart.start();
    again.search(text.words().at(700).left(4), 50);
    std::printf("first search of the next process (the index matches the files): %.0f ms\n",
                double(restart.nsecsElapsed()) / 1e6);

    const QString copy = scratch.filePath(QStringLiteral("Copied"));
    // execute() returns once cp has ended, so copying isn't timed. The target must not exist yet,
    // or cp would put the folder inside it; the fresh scratch folder sees to that.
    QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), dir, copy});
    {
        // The inner scope closes this index and its store before the database files are removed
        // below.
        ConversationSearchIndex copiedIndex(copy);
        ConversationStore copiedStore(copy, copiedIndex, registry);
        QElapsedTimer clock;
        clock.start();
        const qsizetype copiedListed = copiedStore.loadSummaries().size();
        const double listingMs = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        copiedIndex.catchUp();
        const double catchUpMs = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        copiedStore.loadSummaries();
        const double nextListingMs = double(clock.nsecsElapsed()) / 1e6;
        BenchAim::judge(listingMs < 2000 && catchUpMs < 2000,
                        "copied folder (cp -a), %lld conversations: first listing %.0f ms (aim < 2000 ms), catch-up %.0f ms "
                        "(aim < 2000 ms; a full re-index is tens of seconds), next listing %.0f ms",
                        qlonglong(copiedListed), listingMs, catchUpMs, nextListingMs);
    }
    // A folder with no index (an older build's, or the index removed):
    // the app quits while its files are being indexed.
    QFile::remove(QDir(copy).filePath(QStringLiteral("search.db")));
    // SQLite's write-ahead log and shared-memory file belong to the database just removed, so they
    // go with it and the new index starts from nothing.
    QFile::remove(QDir(copy).filePath(QStringLiteral("search.db-wal")));
    QFile::remove(QDir(copy).filePath(QStringLiteral("search.db-shm")));
    {
        // Held by pointer so that its destruction, which stands for the app quitting, can be timed
        // on its own.
        auto indexing = std::make_unique<ConversationSearchIndex>(copy);
        indexing->enqueueCatchUp();
        // The database file appearing shows that the index has begun its work. The 300 ms are
        // counted from there, so that the quit lands in the middle of indexing.
        while (!QFile::exists(indexing->dbPath()))
            QThread::msleep(5);
        QThread::msleep(300);
        QElapsedTimer clock;
        clock.start();
        // Runs the destructor on this thread; the clock covers just that.
        indexing.reset();
        const double quitMs = double(clock.nsecsElapsed()) / 1e6;
        BenchAim::judge(quitMs < 1000, "quit 300 ms into indexing 10,000 files: the index closed in %.0f ms (aim < 1000 ms)",
                        quitMs);
    }
    return BenchAim::exitCode();
}
