/*
 * Sets up a throwaway pytest project inside the guest and a test harness that reads it, for tests
 * that run real suites. Construction makes the folder, writes the marker file if wanted and then
 * builds the harness; destruction removes the folder through the same bridge. A separate helper
 * turns a task's outcome into a string that tests can compare.
 */
#pragma once

// A small project in the real guest for the test harness's guest tests.
#include "AwaitTask.h"
#include "TestDataFolder.h"

#include "core/ShellQuote.h"
#include "replay/TestHarness.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "vm/bridge/LinuxBridge.h"

#include <QUuid>

using namespace Qt::StringLiterals;

namespace harnessguest {

inline const QString kPassing = u"def test_adds():\n    assert 1 + 1 == 2\n"_s;
inline const QString kFailing = u"def test_broken():\n    assert 1 + 1 == 3\n"_s;

// A small pytest project in the guest, in a folder of its own; the harness
// reads its suite from there.
struct GuestProject {
    // Held by reference and used again in the destructor, so the bridge must outlive the project.
    LinuxBridge& bridge;
    QString root;
    // The root the IDE shows; a test may open another project.
    std::shared_ptr<QString> rootShown = std::make_shared<QString>();
    // Declared ahead of the event store and the harness, so it is constructed before them and
    // destroyed after them.
    TestDataFolder data;
    std::shared_ptr<AgentEventStore> events = std::make_shared<AgentEventStore>(std::make_shared<AgentDatabase>());
    std::shared_ptr<TestHarness> harness;

    // Eight characters of a fresh UUID keep projects apart in the guest; the suffix lets a test
    // put special characters in the path.
    explicit GuestProject(LinuxBridge& bridge, bool withMarker = true, const QString& suffix = QString())
        : bridge(bridge), root(u"/root/harness-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8) + suffix)
    {
        *rootShown = root;
        run(u"mkdir -p "_s + shellQuote(root));
        if (withMarker)
            write(u"pyproject.toml"_s, u"[project]\nname = \"demo\"\nversion = \"0.1\"\n"_s);
        // The callback shares ownership of the shown root and reads it on each call, so assigning
        // to *rootShown redirects the workspace without a new harness.
        harness = std::make_shared<TestHarness>(
            std::make_shared<IDEWorkspace>(&bridge, [shown = rootShown] { return *shown; }), &bridge);
        harness->setEventStore(events);
    }
    ~GuestProject()
    {
        const TeardownScope teardown;
        run(u"rm -rf "_s + shellQuote(root));
    }

    void run(const QString& command)
    {
        // A nonzero exit code is logged as a warning and does not stop the test, so a failed setup
        // step shows up later.
        const GuestCommandResult result = awaitTask(bridge.exec(command, 30), 60000);
        if (result.exitCode != 0)
            qWarning() << "guest command failed:" << command << result.output;
    }
    void write(const QString& name, const QString& text)
    {
        // With the %s format, percent signs and backslashes in the text are written unchanged, and
        // no newline is added.
        run(u"printf %s "_s + shellQuote(text) + u" > "_s + shellQuote(root + u'/' + name));
    }
    int eventCount(const QString& name) const
    {
        int count = 0;
        for (const AgentEvent& event : events->query())
            count += event.toolName == name;
        return count;
    }
};

inline constexpr int kSuiteLimitMs = 120000;

// An empty string means that the task finished, and its result is discarded. Exceptions other than
// the two caught here pass through to the caller.
template <class T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task), kSuiteLimitMs);
    } catch (const TestHarnessError& error) {
        return u"harness: "_s + error.message();
    } catch (const OperationCancelledError&) {
        return u"cancelled"_s;
    }
    return QString();
}

} // namespace harnessguest
