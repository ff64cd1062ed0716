/*
 * Tests the path from source text to a searchable index: SymbolExtractor finds declarations and
 * references line by line, and CodebaseIndexer collects them for a workspace, answers queries and
 * saves them. The indexer reads its files from a fake guest, whose counter of reads shows how much
 * work a run did. Several tests compare exact counts, so a change in what a run reads has to be
 * matched there. Queries use the index in memory, while the snapshot and the vectors are written
 * later: a test that looks at either awaits writesDone first.
 */
#include "AwaitTask.h"
#include "FakeGuestFiles.h"
#include "MemoryTestSupport.h"
#include "TestRegistry.h"

#include "vm/apps/ide/IDEWorkspace.h"
#include "workspace/index/CodebaseIndexer.h"
#include "workspace/index/SymbolExtractor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The absolute root in the guest. Indexed files are named relative to it, as in
// "engine/paint.cpp".
const QString kProject = u"/root/Workspace/app"_s;

// Flattens a symbol to "kind name", with " in parent" when it has one, so a failed comparison
// prints readable text: alpha inside Outer becomes "function alpha in Outer".
QStringList symbolNames(const QList<SymbolExtractor::Raw>& raws)
{
    QStringList names;
    for (const SymbolExtractor::Raw& raw : raws)
        names.append(raw.kind + u' ' + raw.name + (raw.parent ? u" in "_s + *raw.parent : QString()));
    return names;
}

// A small project of Python, C++ and JavaScript files.
void putSampleProject(FakeGuestFiles& guest)
{
    guest.put(kProject + u"/app.py"_s, u"import json\n"
                                       "\n"
                                       "def load(path):\n"
                                       "    return json.loads(read_text(path))\n"
                                       "\n"
                                       "def read_text(path):\n"
                                       "    return open(path).read()\n"
                                       "\n"
                                       "def main():\n"
                                       "    config = load('config.json')\n"
                                       "    render(config)\n"_s);
    guest.put(kProject + u"/view.js"_s, u"// Draws the page.\n"
                                        "export function render(config) {\n"
                                        "  const page = layout(config);\n"
                                        "  return paint(page);\n"
                                        "}\n"
                                        "\n"
                                        "function layout(config) {\n"
                                        "  return { title: config.title };\n"
                                        "}\n"_s);
    // paint calls draw, which no file declares, so the graph must end there. The comment above
    // paint holds the words of the semantic search.
    guest.put(kProject + u"/engine/paint.cpp"_s, u"#include <string>\n"
                                                 "\n"
                                                 "/** Paints a page. */\n"
                                                 "static int paint(const Page& page) {\n"
                                                 "    return draw(page);\n"
                                                 "}\n"
                                                 "\n"
                                                 "class Canvas {\n"
                                                 "};\n"_s);
    // Neither this file nor the one under node_modules may be indexed, though both hold text that
    // looks like a declaration.
    guest.put(kProject + u"/notes.md"_s, u"def ignored():"_s);
    guest.put(kProject + u"/node_modules/lib/index.js"_s, u"function vendored() {}"_s);
}

// A workspace with its own database, snapshot folder and guest. The indexer is the last member, so
// it is destroyed first, while the things it was given still exist.
struct CodeIndexFixture {
    MemoryDatabaseFixture database;
    QTemporaryDir indexes;
    // Shared with the indexer, so a test can change files, stop the guest or read its counters
    // while the indexer uses it.
    std::shared_ptr<FakeGuestFiles> guest = std::make_shared<FakeGuestFiles>();
    std::shared_ptr<IDEWorkspace> workspace = std::make_shared<IDEWorkspace>(nullptr);
    std::unique_ptr<CodebaseIndexer> indexer;

    // The files are in place before the indexer is made; nothing is indexed until a test calls
    // open.
    CodeIndexFixture()
    {
        putSampleProject(*guest);
        reopen();
    }

    // Stands for a restart of the app: the index in memory goes, while the database, the guest and
    // the snapshot folder stay. The new indexer is built before the assignment destroys the old
    // one.
    void reopen()
    {
        indexer = std::make_unique<CodebaseIndexer>(workspace, guest, database.vectors, indexes.path());
    }

    // Opens the project and waits for the run it starts.
    void open(const QString& root = kProject)
    {
        // The spy has to exist before the workspace is opened, or a run that ends early would go
        // unseen.
        QSignalSpy finished(indexer.get(), &CodebaseIndexer::runFinished);
        indexer->openWorkspace(root);
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 5000);
    }
};

} // namespace

// Declarations by language, references and call graphs, and the index of
// a workspace that survives a stopped guest and reads only changed files.
class CodebaseIndexerTest : public QObject {
    Q_OBJECT

private slots:
    void declarationsByLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("found");
        // Class and function share a line, and only the function is reported: one line gives one
        // symbol here.
        QTest::newRow("swift function before class") << u"swift"_s << u"class Foo { func bar() {} }"_s
                                                     << QStringList{u"function bar"_s};
        // The one-letter name f is dropped, while a lone underscore is kept.
        QTest::newRow("swift one-letter and underscore") << u"swift"_s << u"func f() {\n}\nfunc _() {}"_s
                                                         << QStringList{u"function _"_s};
        // The closing brace ends Outer, so beta has no parent.
        QTest::newRow("swift nesting")
            << u"swift"_s << u"struct Outer {\n    func alpha() {}\n}\nfunc beta() {}"_s
            << QStringList{u"struct Outer"_s, u"function alpha in Outer"_s, u"function beta"_s};
        // Python has no brace to close the class, so top is still placed in Store although it is
        // not indented.
        QTest::newRow("python class stays open")
            << u"python"_s << u"class Store:\n    def save(self):\n        pass\n\ndef top():\n    pass"_s
            << QStringList{u"class Store"_s, u"function save in Store"_s, u"function top in Store"_s};
        // An interface is reported under the kind "protocol", and an arrow function bound to a
        // const counts as a function.
        QTest::newRow("javascript arrow") << u"typescript"_s
                                          << u"export const add = (a, b) => a + b;\ninterface Shape {}"_s
                                          << QStringList{u"function add"_s, u"protocol Shape"_s};
        // The brace of paint is never closed, yet Point has no parent: an open function does not
        // become one.
        QTest::newRow("c++") << u"cpp"_s << u"static int paint(Page& page) {\nstruct Point {\n};"_s
                             << QStringList{u"function paint"_s, u"struct Point"_s};
        // The receiver in front of the method name is passed over and does not become a parent.
        QTest::newRow("go") << u"go"_s << u"func (s *Server) Serve(addr string) error {\ntype Config struct {"_s
                            << QStringList{u"function Serve"_s, u"struct Config"_s};
        // For a language without patterns of its own, def and struct lines give nothing; only the
        // function line does.
        QTest::newRow("plain text uses the generic table")
            << u"plaintext"_s << u"def nope():\nfunction yes() {}\nstruct No {}"_s << QStringList{u"function yes"_s};
    }
    void declarationsByLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, text);
        QFETCH(QStringList, found);
        QCOMPARE(symbolNames(SymbolExtractor::extract(text, language)), found);
    }

    void commentsSignaturesAndContext()
    {
        const QString js = u"/**\n   * Adds two numbers.\n */\nfunction add(a, b) {\n  return a + b;\n}"_s;
        const QList<SymbolExtractor::Raw> add = SymbolExtractor::extract(js, u"javascript"_s);
        QCOMPARE(add.size(), 1);
        // The lines of a comment are trimmed and joined with single spaces.
        QCOMPARE(add.first().comments, std::optional(u"/** * Adds two numbers. */"_s));
        QCOMPARE(add.first().contextLines.size(), 3);
        // A blank line between comment and declaration breaks the link, so there is no comment at
        // all, not an empty one.
        QCOMPARE(SymbolExtractor::extract(u"// gap\n\nfunction f2() {}"_s, u"javascript"_s).first().comments, std::nullopt);

        QStringList eight;
        for (int i = 1; i <= 8; ++i)
            eight.append(u"// line %1"_s.arg(i));
        const QString commented = eight.join(u'\n') + u"\nfunc go2() {}"_s;
        // Of eight comment lines directly above the function seven are kept, so a long block does
        // not come along whole.
        QCOMPARE(SymbolExtractor::extract(commented, u"swift"_s).first().comments->count(u"// line"_s), 7);

        const QString windows = u"def run():\r\n    pass\r\n"_s;
        // Text is split at the line feed alone, so a file with Windows line ends keeps the
        // carriage return in the signature.
        QCOMPARE(SymbolExtractor::extract(windows, u"python"_s).first().signature, u"def run():\r"_s);
        // The line has 8 + 300 + 3 = 311 characters, and its signature is cut to 200.
        const QString longLine = u"    def "_s + QString(300, u'x') + u"():"_s;
        QCOMPARE(SymbolExtractor::extract(longLine, u"python"_s).first().signature.size(), 200);
    }

    void oddFilesCannotStallExtraction()
    {
        // A line that would make the Java pattern backtrack for a long time
        // is passed over; its braces still count. (Tried, it would spend the
        // file's time budget, and the declaration after it would be lost.)
        const QString hostile = u"class Outer {\n"_s + QString(200'000, u'a') + u" (\n}\npublic void after() {\n"_s;
        const QList<SymbolExtractor::Raw> found = SymbolExtractor::extract(hostile, u"java"_s);
        // after stands without a parent, because the brace on the line before it closed Outer even
        // though the long line was skipped.
        QCOMPARE(symbolNames(found), QStringList({u"class Outer"_s, u"function after"_s}));
        // A long run of open parentheses has no name in front of them, so it yields no reference,
        // and must do so without stalling.
        QVERIFY(SymbolExtractor::extractReferences(QString(100'000, u'(') , u"x"_s).isEmpty());

        // Lines within the length bound that each cost the Java pattern a
        // tenth of a second or more: the time budget ends the file near its
        // limit, long before its 2,000 lines would (minutes).
        QStringList slow{u"public void first() {"_s};
        // 995 spaces and " {" make 997 characters of near-match that declare nothing.
        const QString blank = QString(995, u' ') + u" {"_s;
        for (int i = 0; i < 2000; ++i)
            slow.append(blank);
        const QString slowFile = slow.join(u'\n');
        QElapsedTimer clock;
        clock.start();
        const QList<SymbolExtractor::Raw> early = SymbolExtractor::extract(slowFile, u"java"_s);
        // The 30 seconds leave room for a slow machine; they are not the extractor's own limit.
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        // Running out of time keeps what was found so far, so the declaration on the first line is
        // still reported.
        QCOMPARE(symbolNames(early), QStringList{u"function first"_s});
    }

    void referencesSkipKeywordsCommentsAndShortNames()
    {
        const QString text = u"if (ready) { start() }\n"
                             "  // stop() in a comment\n"
                             "# run() as well\n"
                             "f(x); go(1) // trailing note()\n"_s;
        QStringList found;
        for (const SymbolReference& reference : SymbolExtractor::extractReferences(text, u"a.js"_s))
            found.append(reference.symbolName + u':' + QString::number(reference.line));
        // note is counted although it stands in a comment: a line is skipped when it begins with a
        // comment sign, but a comment after code is read like the code.
        QCOMPARE(found, QStringList({u"start:1"_s, u"go:4"_s, u"note:4"_s}));
    }

    void theSampleProjectGivesItsCallers()
    {
        CodeIndexFixture fixture;
        fixture.open();
        QVERIFY(fixture.indexer->isReady());
        QStringList files = fixture.indexer->indexedFiles();
        // Sorted because the order of the indexed files is not part of what is tested.
        files.sort();
        QCOMPARE(files, QStringList({u"app.py"_s, u"engine/paint.cpp"_s, u"view.js"_s}));

        // The search ignores case: "LOAD" finds load.
        const QList<IndexedSymbol> load = fixture.indexer->searchSymbols(u"LOAD"_s, 25);
        QCOMPARE(load.size(), 1);
        // An id is the workspace's hash, the relative path, the line and the name, joined by
        // colons. A symbol that moves to another line therefore gets another id.
        QCOMPARE(load.first().id, CodebaseIndexer::workspaceHashFor(kProject) + u":app.py:3:load"_s);
        QCOMPARE(load.first().language, std::optional(u"python"_s));

        // The call of load on line 10, not its own declaration on line 3.
        const QList<SymbolReference> references = fixture.indexer->references(u"load"_s, 100);
        QCOMPARE(references.size(), 1);
        QCOMPARE(references.first().line, 10);
        QCOMPARE(references.first().context, u"config = load('config.json')"_s);

        // Depth 2 takes the callees of main and then the callees of those. From main the walk
        // reaches load, and under load come the names found in app.py.
        QList<CallGraphEdge> edges = fixture.indexer->callGraph(u"main"_s, 2);
        QStringList calls;
        for (const CallGraphEdge& edge : edges)
            calls.append(edge.caller + u"->"_s + edge.callee);
        // Depth first: each edge followed by the edges below its callee. The
        // graph is coarse: every call in the declaring file counts.
        QCOMPARE(calls.mid(0, 5), QStringList({u"main->load"_s, u"load->read_text"_s, u"load->read_text"_s,
                                               u"load->main"_s, u"load->render"_s}));
        // The edges after the first five are checked by presence only, so their exact order is
        // left open.
        QVERIFY(calls.contains(u"main->render"_s));
        QVERIFY(calls.contains(u"render->paint"_s));
        QVERIFY(!calls.contains(u"paint->draw"_s));  // draw is declared nowhere
        calls.clear();
        for (const CallGraphEdge& edge : fixture.indexer->callGraph(u"render"_s, 1))
            calls.append(edge.caller + u"->"_s + edge.callee + u':' + QString::number(edge.line));
        QCOMPARE(calls, QStringList({u"render->layout:3"_s, u"render->paint:4"_s, u"render->layout:7"_s}));
        // Depth 0 and an unknown starting name both give an empty list.
        QVERIFY(fixture.indexer->callGraph(u"render"_s, 0).isEmpty());
        QVERIFY(fixture.indexer->callGraph(u"nowhere"_s, 2).isEmpty());

        // The vectors are written after the run has ended, so the semantic search has to wait for
        // them.
        awaitTask(fixture.indexer->writesDone());
        const QList<std::pair<IndexedSymbol, double>> semantic =
            fixture.indexer->semanticMatches(u"paints a page"_s, 3);
        QVERIFY(!semantic.isEmpty());
        QCOMPARE(semantic.first().first.name, u"paint"_s);
    }

    void aCallOnADeclarationLineOfAnotherFileIsKept()
    {
        CodeIndexFixture fixture;
        // other.py declares a function on line 3, the line of app.py's
        // declaration of load; a call of load there still counts.
        fixture.guest->put(kProject + u"/other.py"_s, u"\n\nx = load('a')\n"_s);
        // other.py is added before the first run, so one pass indexes both files.
        fixture.open();
        QStringList where;
        for (const SymbolReference& reference : fixture.indexer->references(u"load"_s, 100))
            where.append(reference.file + u':' + QString::number(reference.line));
        where.sort();
        // app.py:3 is absent but other.py:3 is there: a declaration is left out by file and line
        // together, not by line number alone.
        QCOMPARE(where, QStringList({u"app.py:10"_s, u"other.py:3"_s}));
    }

    void aStoppedGuestKeepsTheIndexAndRunsReadOnlyChangedFiles()
    {
        CodeIndexFixture fixture;
        fixture.open();
        // The counts after the first run are the baseline; the checks below look at differences
        // from them.
        const int symbols = fixture.indexer->symbolCount();
        const int reads = fixture.guest->reads;

        // Nothing changed: the listing is read, no file is.
        awaitTask(fixture.indexer->runFullIndex());
        QCOMPARE(fixture.guest->reads - reads, 1);  // only .gitignore

        // A run against a stopped guest gets no listing. That must not be taken for an empty
        // project, which would wipe the index and then the snapshot.
        fixture.guest->running = false;
        awaitTask(fixture.indexer->runFullIndex());
        QCOMPARE(fixture.indexer->symbolCount(), symbols);
        awaitTask(fixture.indexer->writesDone());
        // If the file cannot be opened, the empty bytes parse to an empty object, and the
        // comparison below fails with a count of 0.
        const QJsonObject saved = QJsonDocument::fromJson([&] {
            QFile file(fixture.indexer->snapshotPath());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }()).object();
        QCOMPARE(saved.value("symbols"_L1).toArray().size(), symbols);

        fixture.guest->running = true;
        // The text is changed in the guest without telling the indexer, so the next listing has to
        // reveal it.
        fixture.guest->files[kProject + u"/view.js"_s].text += u"function extra() {}\n"_s;
        const int before = fixture.guest->reads;
        awaitTask(fixture.indexer->runFullIndex());
        QCOMPARE(fixture.guest->reads - before, 2);  // .gitignore and view.js
        QCOMPARE(fixture.indexer->symbolCount(), symbols + 1);

        // A second request while a run goes on waits for one merged run.
        fixture.guest->listingDelayMs = 20;
        // These tasks begin when called, not when awaited, so all three requests are in before the
        // first listing has come back.
        auto first = fixture.indexer->runFullIndex();
        auto second = fixture.indexer->runFullIndex();
        auto third = fixture.indexer->runFullIndex();
        const int merged = fixture.guest->reads;
        // The last request is awaited first: the order of waiting must not matter.
        awaitTask(std::move(third));
        awaitTask(std::move(second));
        awaitTask(std::move(first));
        // With no file changed a run reads just .gitignore, so the number of reads equals the
        // number of runs.
        QCOMPARE(fixture.guest->reads - merged, 2);  // two runs: the first and one for both waiters
    }

    void aSavedFileIsReadAloneAfterTheRunningPass()
    {
        CodeIndexFixture fixture;
        fixture.open();
        const QString app = kProject + u"/app.py"_s;
        fixture.guest->files[app].text += u"\ndef saved_later():\n    pass\n"_s;
        // Taken after the edit and before the request, so that the difference covers this one
        // pass.
        int before = fixture.guest->reads;
        awaitTask(fixture.indexer->reindexFile(app));
        // Indexing one file does not even read .gitignore, unlike a full run.
        QCOMPARE(fixture.guest->reads - before, 1);
        QCOMPARE(fixture.indexer->searchSymbols(u"saved_later"_s, 5).size(), 1);
        // Its size and time come with the next listing, which reads it once
        // more; nothing else.
        before = fixture.guest->reads;
        awaitTask(fixture.indexer->runFullIndex());
        QCOMPARE(fixture.guest->reads - before, 2);  // .gitignore and app.py

        // A save during a full run waits for it, then its file is read
        // again alone: the run may have read the text from before the save.
        fixture.guest->listingDelayMs = 20;
        // Counts the passes from here on: the full run and the save's own pass make 2.
        QSignalSpy passes(fixture.indexer.get(), &CodebaseIndexer::runFinished);
        auto run = fixture.indexer->runFullIndex();
        // The save comes after the run has started, while its listing is still delayed.
        fixture.guest->files[kProject + u"/view.js"_s].text += u"function afterSave() {}\n"_s;
        before = fixture.guest->reads;
        // A relative path works here like the absolute one used above.
        awaitTask(fixture.indexer->reindexFile(u"view.js"_s));
        QCOMPARE(passes.count(), 2);
        // The run reads .gitignore and view.js (its size changed), the save's
        // pass view.js once more.
        QCOMPARE(fixture.guest->reads - before, 3);
        // The run has ended by now; awaiting it takes its task to the end before the fixture goes
        // away.
        awaitTask(std::move(run));
        QCOMPARE(fixture.indexer->searchSymbols(u"afterSave"_s, 5).size(), 1);
        // Files the index does not take are never read.
        before = fixture.guest->reads;
        // One path has a file type that is not indexed, the other lies outside the workspace root.
        awaitTask(fixture.indexer->reindexFile(u"notes.md"_s));
        awaitTask(fixture.indexer->reindexFile(u"/elsewhere/x.py"_s));
        QCOMPARE(fixture.guest->reads, before);
    }

    // The snapshot and the vectors are written off the main thread, in the
    // order asked: a file indexed again keeps one vector per symbol.
    void theWriterKeepsOneVectorPerSymbol()
    {
        CodeIndexFixture fixture;
        fixture.open();
        // Counts the rows of code symbols only, so other kinds of vectors in the same table would
        // not disturb the result.
        const QString vectors = u"SELECT COUNT(*) FROM vectors WHERE sourceType = 'code_symbol'"_s;
        awaitTask(fixture.indexer->writesDone());
        QCOMPARE(fixture.database.count(vectors), fixture.indexer->symbolCount());
        QVERIFY(QFile::exists(fixture.indexer->snapshotPath()));
        // Three change notices for one file: indexing it again must replace its vectors, or the
        // row count would exceed the symbol count.
        for (int i = 0; i < 3; ++i)
            fixture.indexer->fileDidChange(u"view.js"_s);
        // With the file gone from the listing, its symbols and their vectors have to go too.
        fixture.guest->files.remove(kProject + u"/engine/paint.cpp"_s);
        awaitTask(fixture.indexer->runFullIndex());
        awaitTask(fixture.indexer->writesDone());
        QCOMPARE(fixture.database.count(vectors), fixture.indexer->symbolCount());
        // The pattern follows the form of a symbol id, where the relative path stands between two
        // colons.
        QCOMPARE(fixture.database.count(vectors + u" AND sourceID LIKE '%:engine/paint.cpp:%'"_s), 0);
        const QJsonObject saved = QJsonDocument::fromJson([&] {
            QFile file(fixture.indexer->snapshotPath());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }()).object();
        QCOMPARE(saved.value("symbols"_L1).toArray().size(), fixture.indexer->symbolCount());
    }

    void theSnapshotLoadsBackAndGitignoreApplies()
    {
        CodeIndexFixture fixture;
        // A comment, a glob on file names and a bare name. "vendor" has to cover both vendor/x.js
        // and lib/vendor/y.js.
        fixture.guest->put(kProject + u"/.gitignore"_s, u"# generated\n*.gen.js\nvendor\n"_s);
        fixture.guest->put(kProject + u"/api.gen.js"_s, u"function generated() {}"_s);
        fixture.guest->put(kProject + u"/vendor/x.js"_s, u"function vendor1() {}"_s);
        fixture.guest->put(kProject + u"/lib/vendor/y.js"_s, u"function vendor2() {}"_s);
        fixture.open();
        QVERIFY(fixture.indexer->searchSymbols(u"generated"_s, 5).isEmpty());
        QVERIFY(fixture.indexer->searchSymbols(u"vendor"_s, 5).isEmpty());
        // Kept as a copy, since the indexer that made the list is destroyed by reopen.
        const QList<SymbolReference> references = fixture.indexer->allReferences();
        const int symbols = fixture.indexer->symbolCount();

        // The guest is stopped before reopening, so symbols that appear afterwards can come only
        // from the snapshot. No writesDone is awaited here, so the test relies on the snapshot
        // being readable once the old indexer is gone.
        fixture.guest->running = false;
        fixture.reopen();
        QSignalSpy finished(fixture.indexer.get(), &CodebaseIndexer::runFinished);
        // The delay holds the run back, so the checks right after openWorkspace see the state
        // before it.
        fixture.guest->listingDelayMs = 50;
        fixture.indexer->openWorkspace(kProject);
        // Loaded from the snapshot before any run.
        QVERIFY(fixture.indexer->isReady());
        QCOMPARE(fixture.indexer->symbolCount(), symbols);
        QCOMPARE(fixture.indexer->allReferences(), references);
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 5000);
        // The run against the stopped guest has ended and left the loaded symbols in place.
        QCOMPARE(fixture.indexer->symbolCount(), symbols);

        // Another root (a trailing slash) is another workspace.
        fixture.indexer->openWorkspace(kProject + u'/');
        QVERIFY(!fixture.indexer->isReady());
        // The symbols of the former root are gone at once, without waiting for a run.
        QCOMPARE(fixture.indexer->symbolCount(), 0);
    }

    void gitignorePatterns_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ignored");
        QTest::newRow("glob on a name") << u"*.gen.ts"_s << u"src/api.gen.ts"_s << true;
        QTest::newRow("nested folder") << u"vendor"_s << u"lib/vendor/x.go"_s << true;
        QTest::newRow("top-level file") << u"vendor"_s << u"vendor"_s << true;
        QTest::newRow("top-level folder") << u"vendor/"_s << u"vendor/x.go"_s << true;
        // A bare name must equal a whole part of the path, so "vendor" does not cover the folder
        // "vendors".
        QTest::newRow("other name") << u"vendor"_s << u"vendors/x.go"_s << false;
    }
    void gitignorePatterns()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, path);
        QFETCH(bool, ignored);
        // The pattern column passes through gitignorePatterns as if it were the whole text of a
        // .gitignore file, so the rows test parsing and matching together.
        QCOMPARE(CodebaseIndexer::isIgnored(path, CodebaseIndexer::gitignorePatterns(pattern)), ignored);
    }
};

TOVIMBLE_TEST(CodebaseIndexerTest)
#include "CodebaseIndexerTest.moc"
