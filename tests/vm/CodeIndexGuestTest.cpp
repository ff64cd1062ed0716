/*
 * Runs two indexes over files that really live in a guest: one that finds whole files by meaning,
 * and one that answers the IDE's code tools about symbols, calls and references. Both tests first
 * write the same small project into a fresh guest folder, then build an index over it and compare
 * exact paths, lines and answers. They go on to change, remove or hide files in the guest and
 * check what the index does next. The stores are separate from the index objects, so a second
 * index can be opened on what a first one left.
 */
#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "TestRegistry.h"
#include "TextArg.h"
#include "VmTestGuest.h"

#include "../memory/FakeGuestFiles.h"
#include "../memory/MemoryTestSupport.h"

#include "core/UuidText.h"
#include "vm/apps/ide/VMIDEApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/index/CodebaseIndexer.h"
#include "workspace/index/VMFileIndex.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A small project of Python, C++ and JavaScript files in the guest, with
// folders the indexes must not enter.
QString writeGuestProject(VmTestGuest& guest)
{
    // The random suffix gives each call its own folder, so projects written to the same guest by
    // two tests or two runs do not mix in the exact path lists.
    const QString root = u"/root/codeindex-"_s + uuidText(QUuid::createUuid()).left(8);
    const QList<std::pair<QString, QString>> files{
        {u"app/config_loader.py"_s,
         u"import yaml\n\ndef parse_config(path):\n    \"\"\"Parse the YAML config file.\"\"\"\n    return yaml.safe_load(read_text(path))\n\ndef read_text(path):\n    return open(path).read()\n"_s},
        {u"app/main.py"_s, u"from config_loader import parse_config\n\ndef main():\n    settings = parse_config('app.yaml')\n    start_server(settings)\n"_s},
        {u"server/server.cpp"_s, u"// Serves the pages.\nint start_server(const Settings& settings) {\n    return listen_on(settings.port);\n}\n"_s},
        {u"web/client.js"_s, u"export function fetchPage(url) {\n  return request(url);\n}\n"_s},
        {u"it's \"odd\" dir/notes.md"_s, u"Groceries: apples and bread."_s},
        {u"node_modules/dep/index.js"_s, u"function vendored() {}\n"_s},
        {u".cache/hidden.md"_s, u"hidden"_s},
        {u"README"_s, u"A sample project that loads its config and serves pages."_s},
    };
    // Each write is awaited before the next, so the whole project exists when the caller starts to
    // index. The folder name with a space and both kinds of quote checks that such paths come
    // through listing and reading intact.
    for (const auto& [path, text] : files)
        awaitTask(guest.bridge().writeFile(root + u'/' + path, text));
    return root;
}

} // namespace

// The file index and the symbol index over the real guest.
class CodeIndexGuestTest : public QObject {
    Q_OBJECT

private slots:
    // Three indexes in turn share one pair of stores and one counting embedder. The counter
    // therefore shows whether a later index reused the stored entries or embedded the files again.
    void theFileIndexFindsByMeaningAndSurvivesAStoppedGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QString root = writeGuestProject(*guest);
        MemoryDatabaseFixture database;
        auto provider = std::make_shared<CountingFileEmbedder>();
        VMFileIndex index(std::make_shared<BridgeGuestFiles>(&guest->bridge()), database.vectors, database.kv,
                          provider);
        index.setWorkspaceRoot(root);
        index.start();
        awaitTask(index.scan());
        QStringList paths = index.indexedPaths();
        paths.sort();
        // The root's own README counts although it has no extension, while node_modules and .cache
        // are left out. Sorting makes the comparison independent of listing order; capitals come
        // before small letters, so README is first.
        QCOMPARE(paths, QStringList({root + u"/README"_s, root + u"/app/config_loader.py"_s, root + u"/app/main.py"_s,
                                     root + u"/it's \"odd\" dir/notes.md"_s, root + u"/server/server.cpp"_s,
                                     root + u"/web/client.js"_s}));
        const QList<VMFileSearchHit> hits = awaitTask(index.searchHits(u"open a path and read its text"_s, 3));
        QVERIFY(!hits.isEmpty());
        QCOMPARE(hits.first().path, root + u"/app/config_loader.py"_s);
        QCOMPARE(hits.first().startLine, 1);
        // The file has eight lines of text and ends in a newline; the empty line after it counts
        // as the ninth, so this hit spans the whole file.
        QCOMPARE(hits.first().endLine, 9);
        QVERIFY(hits.first().snippet.contains(u"def parse_config(path):"_s));
        // Taken after the search, so anything the query itself added to the counter is already in
        // the baseline.
        const int embedded = provider->texts;

        // The guest stopped: the same stores seen through a bridge whose
        // guest is not running. Two rescans change nothing.
        OfflineBridge stopped;
        VMFileIndex whileDown(std::make_shared<BridgeGuestFiles>(stopped.bridge.get()), database.vectors,
                              database.kv, provider);
        whileDown.setWorkspaceRoot(root);
        whileDown.start();
        awaitTask(whileDown.scan());
        awaitTask(whileDown.scan());
        // A guest that cannot be listed must not pass for an empty project, or all six entries
        // would be dropped here.
        QCOMPARE(whileDown.indexedPaths().size(), paths.size());
        // Confirms the premise: the scans did not start this guest, so they really ran without
        // one.
        QVERIFY(!stopped.bridge->linuxVM()->isRunning());

        // Running again: nothing unchanged is embedded again.
        VMFileIndex again(std::make_shared<BridgeGuestFiles>(&guest->bridge()), database.vectors, database.kv,
                          provider);
        again.setWorkspaceRoot(root);
        again.start();
        awaitTask(again.scan());
        QCOMPARE(provider->texts, embedded);
        QCOMPARE(again.indexedPaths().size(), paths.size());

        awaitTask(guest->bridge().writeFile(root + u"/app/main.py"_s, u"def main():\n    serve_forever()\n"_s));
        awaitTask(again.scan());
        // Only main.py changed and its new text is short enough to be embedded as one piece: one
        // more text, and none for the five other files.
        QCOMPARE(provider->texts, embedded + 1);
        awaitTask(guest->bridge().exec(u"rm -rf "_s + root + u"/web"_s, 10));
        awaitTask(again.scan());
        QVERIFY(!again.indexedPaths().contains(root + u"/web/client.js"_s));
    }

    void theIDEsCodeToolsAnswerFromTheIndex()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QString root = writeGuestProject(*guest);
        MemoryDatabaseFixture database;
        QTemporaryDir indexes;
        VMIDEApp app(&guest->state(), &guest->bridge());
        // The database and the temporary folder are declared before the app and the indexer, so
        // they are destroyed after them.
        auto indexer = std::make_shared<CodebaseIndexer>(
            app.workspace(), std::make_shared<BridgeGuestFiles>(&guest->bridge()), database.vectors, indexes.path());
        app.setCodebaseIndexer(indexer);
        auto run = [&app](const QString& tool, const ToolValueObject& arguments) {
            return awaitTask(app.execute(ToolCall{u"call-code"_s, tool, arguments}, CancelToken())).content;
        };

        // The spy is in place before the workspace opens, because opening starts the indexing run
        // and an earlier signal would be missed.
        QSignalSpy finished(indexer.get(), &CodebaseIndexer::runFinished);
        QCOMPARE(run(u"ide_workspace_open"_s, {{u"path"_s, textArg(root)}}), u"Workspace opened: "_s + root);
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 60000);
        QStringList files = indexer->indexedFiles();
        files.sort();
        // Paths here are relative to the workspace root, unlike the file index's absolute ones,
        // and the README and the notes are absent because only source files are taken.
        QCOMPARE(files, QStringList({u"app/config_loader.py"_s, u"app/main.py"_s, u"server/server.cpp"_s,
                                     u"web/client.js"_s}));

        QCOMPARE(run(u"code_find_symbol"_s, {{u"name"_s, textArg(u"start_server"_s)}}),
                 u"Found 1 symbol(s):\n  function start_server  server/server.cpp:2\n    int start_server(const Settings& settings) {"_s);
        // Not line 1's import (no call), nor the declaration itself.
        QCOMPARE(run(u"code_find_references"_s, {{u"symbol"_s, textArg(u"parse_config"_s)}}),
                 u"1 reference(s) to 'parse_config':\n  app/main.py:4  settings = parse_config('app.yaml')"_s);
        // No depth is passed, so the answer shows the default of 2: main's own calls, then the
        // calls made by those functions, such as parse_config to read_text.
        const QString graph = run(u"code_call_graph"_s, {{u"function"_s, textArg(u"main"_s)}});
        QVERIFY2(graph.startsWith(u"Call graph for 'main' (depth 2):\n  main -> parse_config  (app/main.py:4)\n"_s),
                 qPrintable(graph));
        QVERIFY2(graph.contains(u"  main -> start_server  (app/main.py:5)"_s), qPrintable(graph));
        QVERIFY2(graph.contains(u"  parse_config -> read_text  (app/config_loader.py:5)"_s), qPrintable(graph));
        // The query's words stand in the comment above start_server, not in its code, so a match
        // has to draw on more than the function's name.
        const QString semantic = run(u"code_search_semantic"_s, {{u"query"_s, textArg(u"serves the pages"_s)}, {u"k"_s, ToolValue::number(1)}});
        QVERIFY2(semantic.startsWith(u"Top 1 semantic match(es) for 'serves the pages':\n  ["_s), qPrintable(semantic));
        QVERIFY2(semantic.contains(u"function start_server  server/server.cpp:2"_s), qPrintable(semantic));

        // A listing that fails (find cannot enter the root) is no listing:
        // the index stays as it was.
        const int symbols = indexer->symbolCount();
        awaitTask(guest->bridge().exec(u"mv "_s + root + u' ' + root + u"-away"_s, 10));
        awaitTask(indexer->runFullIndex());
        QCOMPARE(indexer->symbolCount(), symbols);
        QCOMPARE(indexer->indexedFiles().size(), files.size());
        // The folder must be back before the next step, which creates a file inside it.
        awaitTask(guest->bridge().exec(u"mv "_s + root + u"-away "_s + root, 10));

        // A file the IDE creates is in the index once written.
        run(u"ide_create"_s, {{u"path"_s, textArg(root + u"/app/extra.py"_s)}, {u"content"_s, textArg(u"def helper():\n    pass\n"_s)}});
        // Polled, because indexing goes on after the tool has answered; no full run is asked for
        // here.
        QTRY_VERIFY_WITH_TIMEOUT(!indexer->searchSymbols(u"helper"_s, 5).isEmpty(), 30000);
        // A rename across files by search and replace reaches the index too.
        const QString replaced = run(u"ide_search_replace"_s, {{u"query"_s, textArg(u"helper"_s)},
                                                               {u"replacement"_s, textArg(u"assist"_s)},
                                                               {u"dry_run"_s, ToolValue::boolean(false)}});
        QVERIFY2(replaced.startsWith(u"Applied: "_s), qPrintable(replaced));
        // No project file held the word assist before, so a hit can only come from the rewritten
        // extra.py.
        QTRY_VERIFY_WITH_TIMEOUT(!indexer->searchSymbols(u"assist"_s, 5).isEmpty(), 30000);
    }
};

TOVIMBLE_TEST(CodeIndexGuestTest)
#include "CodeIndexGuestTest.moc"
