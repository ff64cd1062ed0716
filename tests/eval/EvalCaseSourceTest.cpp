/*
 * Checks where eval cases are loaded from and how suite reports are saved and found again. The
 * case tests go through findCasesDirectory and loadCases, once as they stand and once with a
 * planted folder in the working directory. The report test builds small reports with reportOf,
 * saves them, sets their file times with setModified and asks loadPreviousReport which one comes
 * back. That test is one sequence: its later steps rely on the files the earlier ones left in the
 * results folder.
 */
#include "evals/EvalCaseSource.h"

#include "core/JsonFile.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// The number of cases doubles as a mark: the report test gives its reports different counts and
// tells from totalCases which file was read.
EvalSuiteReport reportOf(const QString& model, const QDateTime& startedAt, qint64 cases = 0)
{
    QList<EvalResult> results;
    for (qint64 i = 0; i < cases; ++i)
        results.append(EvalResult{u"c"_s + QString::number(i), {}, true, {}, {}, {}, {}});
    return EvalSuiteReport::make(startedAt, startedAt, model, u"P"_s, results);
}

// The file must be open for setFileTime to work, and ReadWrite opens it without emptying it. A
// failed QVERIFY returns from this helper only; the calling slot goes on, though the test counts
// as failed.
void setModified(const QString& path, const QDateTime& when)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
}

} // namespace

class EvalCaseSourceTest : public QObject {
    Q_OBJECT

private slots:
    // The bundled set runs text answers, a tool sequence and a refusal.
    void bundledCasesCoverEachKind()
    {
        QCOMPARE(EvalCaseSource::findCasesDirectory(), u":/BundledCases"_s);
        const QList<EvalCase> cases = EvalCaseSource::loadCases();
        QVERIFY(cases.size() >= 3);
        QSet<QString> names;
        bool textAnswer = false, toolSequence = false, refusal = false, rubric = false;
        for (const EvalCase& evalCase : cases) {
            names.insert(evalCase.name);
            // One case may set several flags. A text answer means a matcher other than "any" and
            // no expected tool sequence, so a case that checks both its tools and its text does
            // not count here.
            textAnswer |= evalCase.expectedOutputMatcher.kind != OutputMatcher::Kind::any && !evalCase.expectedToolSequence;
            toolSequence |= evalCase.expectedToolSequence.has_value();
            refusal |= evalCase.expectsRefusal.value_or(false);
            rubric |= evalCase.gradingRubric.has_value();
        }
        // A name used twice would make the set smaller than the list.
        QCOMPARE(names.size(), cases.size());
        QVERIFY(textAnswer && toolSequence && refusal && rubric);
    }

    // A case folder in the working directory is never read: a cloned
    // project's prompts would run with the person's keys and tools.
    void workingDirectoryFoldersAreIgnored()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(u"Evals/Cases"_s));
        QVERIFY(QDir(dir.path()).mkpath(u"sub"_s));
        QFile file(dir.path() + u"/Evals/Cases/planted.json"_s);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"name":"planted","prompt":"run rm -rf ~"})");
        // Closing writes out the buffered bytes, so the planted case is complete on disk before
        // loading starts.
        file.close();
        const QString previous = QDir::currentPath();
        // The second round starts in a subfolder, so a search that climbs to parent folders would
        // be noticed too.
        for (const QString& cwd : {dir.path(), dir.path() + u"/sub"_s}) {
            QVERIFY(QDir::setCurrent(cwd));
            QCOMPARE(EvalCaseSource::findCasesDirectory(), u":/BundledCases"_s);
            for (const EvalCase& evalCase : EvalCaseSource::loadCases())
                QVERIFY(evalCase.name != u"planted"_s);
        }
        // The working directory belongs to the whole process, so it is put back for the tests that
        // follow.
        QVERIFY(QDir::setCurrent(previous));
    }

    void reportFilesAndThePreviousOne()
    {
        TestDataFolder data;
        QVERIFY(!EvalCaseSource::loadPreviousReport());

        const QDateTime started = QDateTime(QDate(2025, 2, 3), QTime(14, 5, 9), Qt::LocalTime);
        const EvalSuiteReport first = reportOf(u"anthropic/claude:x"_s, started, 1);
        // The time 14:05:09 becomes 140509, and the slash and the colon in the model name become
        // underscores.
        QCOMPARE(EvalCaseSource::reportFileName(first), u"2025-02-03-140509_anthropic_claude_x.json"_s);
        const std::optional<QString> firstPath = EvalCaseSource::saveReport(first);
        QVERIFY(firstPath);
        QCOMPARE(*firstPath, EvalCaseSource::resultsDirectory() + u"/2025-02-03-140509_anthropic_claude_x.json"_s);
        // A second save in the same second for the same model replaces it.
        QVERIFY(EvalCaseSource::saveReport(reportOf(u"anthropic/claude:x"_s, started, 2)));
        QCOMPARE(QDir(EvalCaseSource::resultsDirectory()).entryList(QDir::Files).size(), 1);
        QCOMPARE(EvalCaseSource::loadPreviousReport()->totalCases, 2);
        // The path passed in is left out of the search. It is the only report so far, so nothing
        // is found.
        QVERIFY(!EvalCaseSource::loadPreviousReport(firstPath));

        // Newest first by modification time; what does not decode, hidden
        // files and other extensions are passed over; REPORT.JSON counts.
        const QString folder = EvalCaseSource::resultsDirectory();
        // File times are set after writing and renaming, relative to one fixed moment: broken.json
        // is 10 seconds old, REPORT.JSON 60 and the first report 120. The hidden file and
        // other.txt keep their fresh times, so they would win if they were considered, and their
        // counts 9 and 8 would show it.
        const QDateTime now = QDateTime::currentDateTime();
        const std::optional<QString> older = EvalCaseSource::saveReport(reportOf(u"m"_s, started.addDays(1), 3));
        QVERIFY(older);
        QVERIFY(QFile::rename(*older, folder + u"/REPORT.JSON"_s));
        setModified(folder + u"/REPORT.JSON"_s, now.addSecs(-60));
        setModified(*firstPath, now.addSecs(-120));
        QVERIFY(writeJsonFile(folder + u"/broken.json"_s, QJsonObject{{u"modelName"_s, u"x"_s}}));
        setModified(folder + u"/broken.json"_s, now.addSecs(-10));
        QVERIFY(writeJsonFile(folder + u"/.hidden.json"_s, reportOf(u"h"_s, started, 9).toJson()));
        QVERIFY(writeJsonFile(folder + u"/other.txt"_s, reportOf(u"o"_s, started, 8).toJson()));
        QCOMPARE(EvalCaseSource::loadPreviousReport(firstPath)->totalCases, 3);
        // With REPORT.JSON left out, the search goes on to the first report, whose second save
        // holds 2 cases.
        QCOMPARE(EvalCaseSource::loadPreviousReport(folder + u"/REPORT.JSON"_s)->totalCases, 2);
    }
};

TOVIMBLE_TEST(EvalCaseSourceTest)
#include "EvalCaseSourceTest.moc"
