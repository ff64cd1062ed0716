// Times the workspace indexes over a 2,000-file project, host side only
// (the guest's listing and reads answered from memory): a full index of
// the semantic file index and of the symbol index, then the update after
// one changed file, which rescans and re-reads only that file, and the
// update after the IDE saved one file. The symbol index's figures give the
// time on the main thread and the time until its writer has written the
// snapshot and the vectors.
//
// Aim: one changed file re-indexes in under 1 s on the host side.

#include "../../tests/memory/FakeGuestFiles.h"
#include "BenchAim.h"

#include "memory/LocalTextEmbedder.h"
#include "memory/MemoryKVStore.h"
#include "memory/MemoryVectorStore.h"
#include "storage/AgentDatabase.h"
#include "vm/apps/ide/IDEWorkspace.h"
#include "workspace/index/CodebaseIndexer.h"
#include "workspace/index/VMFileIndex.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <cstdio>

namespace {

constexpr int kFiles = 2000;

QString sourceFile(int n)
{
    QString text;
    const int kind = n % 4;
    for (int f = 0; f < 8; ++f) {
        const QString name = QStringLiteral("handler_%1_%2").arg(n).arg(f);
        const QString callee = QStringLiteral("handler_%1_%2").arg((n * 7 + f) % kFiles).arg((f + 1) % 8);
        if (kind == 0)
            text += QStringLiteral("# Handles request kind %1.\ndef %2(request):\n    return %3(request)\n\n").arg(f).arg(name, callee);
        else if (kind == 1)
            text += QStringLiteral("// Handles request kind %1.\nstatic int %2(int request) {\n    return %3(request);\n}\n\n").arg(f).arg(name, callee);
        else if (kind == 2)
            text += QStringLiteral("/** Handles request kind %1. */\nexport function %2(request) {\n  return %3(request);\n}\n\n").arg(f).arg(name, callee);
        else
            text += QStringLiteral("## Notes %1\nThe %2 step calls %3 and writes the report.\n\n").arg(f).arg(name, callee);
    }
    return text;
}

QString filePath(int n)
{
    static const char* const extensions[] = {"py", "cpp", "js", "md"};
    return QStringLiteral("/root/Workspace/project/module%1/file%2.%3").arg(n / 50).arg(n).arg(QLatin1String(extensions[n % 4]));
}

template <class T>
T wait(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

void wait(QCoro::Task<void> task)
{
    QCoro::waitFor(std::move(task));
}

double milliseconds(const QElapsedTimer& clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    auto database = std::make_shared<AgentDatabase>(folder.filePath(QStringLiteral("agent.db")));
    auto vectors = std::make_shared<MemoryVectorStore>(database, std::make_shared<LocalTextEmbedder>());
    auto kv = std::make_shared<MemoryKVStore>(database);
    auto guest = std::make_shared<FakeGuestFiles>();
    for (int n = 0; n < kFiles; ++n)
        guest->put(filePath(n), sourceFile(n));

    VMFileIndex files(guest, vectors, kv, std::make_shared<CountingFileEmbedder>());
    QElapsedTimer clock;
    clock.start();
    wait(files.scan());
    const double fileFull = milliseconds(clock);

    CodebaseIndexer code(std::make_shared<IDEWorkspace>(nullptr), guest, vectors, folder.filePath(QStringLiteral("Indexes")));
    clock.restart();
    code.openWorkspace(QStringLiteral("/root/Workspace/project"));
    wait(code.runFullIndex());
    const double codeFull = milliseconds(clock);
    wait(code.writesDone());
    const double codeFullWritten = milliseconds(clock);

    // One file changed: seen by the next rescan (the desktop's file notice),
    // and saved by the IDE (re-read alone).
    const QString changed = filePath(42);
    guest->files[changed].text += QStringLiteral("\ndef added_later():\n    pass\n");
    guest->files[changed].mtime += 5;
    clock.restart();
    wait(files.scan());
    const double fileOne = milliseconds(clock);
    int codeReadsBefore = code.filesRead();
    clock.restart();
    wait(code.runFullIndex());
    const double codeOne = milliseconds(clock);
    wait(code.writesDone());
    const double codeOneWritten = milliseconds(clock);
    const int rescanReads = code.filesRead() - codeReadsBefore;

    guest->files[changed].text += QStringLiteral("\ndef added_on_save():\n    pass\n");
    codeReadsBefore = code.filesRead();
    clock.restart();
    wait(code.reindexFile(changed));
    const double codeSaved = milliseconds(clock);
    wait(code.writesDone());
    const double codeSavedWritten = milliseconds(clock);

    std::printf("files indexed: %d, symbols: %d\n", int(files.indexedPaths().size()), code.symbolCount());
    std::printf("file index, full:                      %8.1f ms\n", fileFull);
    std::printf("symbol index, full (main thread):      %8.1f ms, written after %8.1f ms\n", codeFull,
                codeFullWritten);
    std::printf("file index, one changed (rescan):      %8.1f ms\n", fileOne);
    std::printf("symbol index, one changed (rescan):    %8.1f ms, written after %8.1f ms (%d file read)\n", codeOne,
                codeOneWritten, rescanReads);
    std::printf("symbol index, one changed (saved):     %8.1f ms, written after %8.1f ms (%d file read)\n",
                codeSaved, codeSavedWritten, code.filesRead() - codeReadsBefore);
    const bool met = fileOne < 1000 && codeOneWritten < 1000 && codeSavedWritten < 1000;
    BenchAim::judge(met, "one changed file under 1 s");
    return BenchAim::exitCode();
}
