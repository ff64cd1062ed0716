/*
 * Checks eval cases from their JSON form to the verdict of their output matcher. Table-driven
 * slots take their rows from the slot of the same name ending in _data; the others build cases,
 * matcher trees or temporary folders with the helpers above the class. Matchers are evaluated
 * against a text and return a list of failures, where an empty list means a pass. Decoding and
 * folder loading report trouble by exception instead, so those tests call QFAIL right after the
 * call that has to throw.
 */
#include "core/JsonDecoding.h"
#include "evals/core/EvalCase.h"
#include "evals/core/EvalCaseLoader.h"

#include "TestRegistry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

// Makes the matcher known to Qt's metatype system, through which addColumn and QFETCH pass table
// cells by type. It has to stand outside the namespaces, since it specialises a Qt template.
Q_DECLARE_METATYPE(OutputMatcher)

namespace {

// The bytes reach the disk when the QFile is destroyed on return, so a loader called afterwards
// sees the whole file. Existing content is replaced.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Gives one JSON object as text, so callers can join several with commas and brackets into an
// array. An empty category leaves the key out instead of writing an empty text.
QByteArray caseJson(const QString& name, const QString& category = QString())
{
    QJsonObject object{{u"name"_s, name}, {u"prompt"_s, u"Say "_s + name}};
    if (!category.isEmpty())
        object.insert(u"category"_s, category);
    return QJsonDocument(object).toJson();
}

// Threads of this process, other than the caller, that run or wait for a
// CPU: a search left going on in the background is one of them for as long
// as it goes on.
QStringList otherRunnableThreads()
{
    // The calling thread is running while it looks, so it would find itself each time.
    const QString self = QString::number(gettid());
    QStringList runnable;
    for (const QString& task : QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(u"/proc/self/task/"_s + task + u"/stat"_s);
        if (task == self || !stat.open(QIODevice::ReadOnly))
            continue;  // an ended thread's folder goes
        const QByteArray line = stat.readAll();
        // The state letter follows the thread name, which stands in parentheses and may itself
        // hold spaces or parentheses. The last closing one therefore ends the name: in "12 (a) b)
        // R 1" it is at index 8 and the state at index 10.
        const qsizetype nameEnd = line.lastIndexOf(')');
        if (nameEnd >= 0 && line.mid(nameEnd + 2, 1) == "R")
            runnable.append(QString::fromUtf8(line.left(nameEnd + 1)));
    }
    // This is a snapshot and may still name a thread that is just ending, which is why the caller
    // polls it with QTRY_COMPARE instead of asking once.
    return runnable;
}

// Order and repeats are kept, so comparing the names also checks the sorting.
QStringList namesOf(const QList<EvalCase>& cases)
{
    QStringList names;
    for (const EvalCase& evalCase : cases)
        names.append(evalCase.name);
    return names;
}

// A matcher tree `depth` levels deep: all_of in all_of … around a contains.
QJsonObject nested(int depth)
{
    // The contains itself counts as the first level: nested(1) is the bare contains, nested(3) has
    // two all_of around it. Building from the inside out in a loop keeps this helper itself free
    // of recursion at depth 1000.
    QJsonObject matcher{{u"kind"_s, u"contains"_s}, {u"value"_s, u"x"_s}};
    for (int level = 1; level < depth; ++level)
        matcher = QJsonObject{{u"kind"_s, u"all_of"_s}, {u"items"_s, QJsonArray{matcher}}};
    return matcher;
}

} // namespace

class EvalCaseTest : public QObject {
    Q_OBJECT

private slots:
    // Each row gives a matcher, a text and the exact failures expected, in order. The messages are
    // part of what is checked, so rewording one in the matcher means changing its rows here.
    void matchers_data()
    {
        using M = OutputMatcher;
        QTest::addColumn<OutputMatcher>("matcher");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("failures");
        QTest::newRow("contains, other case") << M::contains(u"Hello"_s) << u"say HELLO there"_s << QStringList{};
        QTest::newRow("contains, missing, value as written")
            << M::contains(u"Hello"_s) << u"goodbye"_s << QStringList{u"missing substring \"Hello\""_s};
        // The capital Ä has to match its small form, which folding only ASCII letters would miss.
        QTest::newRow("contains, full lower-casing") << M::contains(u"ÄRGER"_s) << u"kein ärger"_s << QStringList{};
        // An empty value counts as not found, here and in the not_contains row below.
        // QString::contains finds an empty text everywhere, so a plain call to it would turn both
        // results around.
        QTest::newRow("contains, empty value fails")
            << M::contains(QString()) << u"anything"_s << QStringList{u"missing substring \"\""_s};
        QTest::newRow("not_contains, present")
            << M::notContains(u"error"_s) << u"An ERROR occurred"_s << QStringList{u"unexpected substring \"error\""_s};
        QTest::newRow("not_contains, empty value passes") << M::notContains(QString()) << u"x"_s << QStringList{};
        QTest::newRow("regex, anchors span the text, any case") << M::regex(u"^ok$"_s) << u"OK"_s << QStringList{};
        QTest::newRow("regex, anchors are not per line")
            << M::regex(u"^ok$"_s) << u"ok\nmore"_s << QStringList{u"regex /^ok$/ did not match"_s};
        QTest::newRow("regex, dot stops at line breaks")
            << M::regex(u"a.b"_s) << u"a\nb"_s << QStringList{u"regex /a.b/ did not match"_s};
        QTest::newRow("regex, any case beyond ASCII") << M::regex(u"^ÄRGER$"_s) << u"ärger"_s << QStringList{};
        // A surrogate without its partner is invalid UTF-16, which PCRE by default refuses to
        // search. The "ok" in front of it still has to be found.
        QTest::newRow("regex, text with a lone surrogate")
            << M::regex(u"ok"_s) << u"ok \xD800"_s << QStringList{};
        QTest::newRow("regex, invalid") << M::regex(u"("_s) << u"x"_s << QStringList{u"invalid regex: ("_s};
        QTest::newRow("all_of, empty passes") << M::allOf({}) << u"x"_s << QStringList{};
        // The "any" in the middle passes and adds nothing, and the failure before it does not end
        // the evaluation.
        QTest::newRow("all_of, every failure in order")
            << M::allOf({M::contains(u"a"_s), M::any(), M::contains(u"b"_s)}) << u"zzz"_s
            << QStringList{u"missing substring \"a\""_s, u"missing substring \"b\""_s};
        QTest::newRow("any_of, empty fails with 0")
            << M::anyOf({}) << u"x"_s << QStringList{u"none of 0 any_of matchers passed"_s};
        QTest::newRow("any_of, one passes")
            << M::anyOf({M::contains(u"a"_s), M::regex(u"z+"_s)}) << u"zz"_s << QStringList{};
        // The alternatives' own messages are dropped for a single line with their number.
        QTest::newRow("any_of, three fail: one failure")
            << M::anyOf({M::contains(u"a"_s), M::contains(u"b"_s), M::regex(u"c"_s)}) << u"zzz"_s
            << QStringList{u"none of 3 any_of matchers passed"_s};
        QTest::newRow("any") << M::any() << QString() << QStringList{};
    }

    void matchers()
    {
        QFETCH(OutputMatcher, matcher);
        QFETCH(QString, text);
        QFETCH(QStringList, failures);
        QCOMPARE(matcher.evaluate(text), failures);
    }

    // A pattern that would take minutes (it rescans the text at every
    // position, which no step limit of PCRE catches) fails its case at its
    // time limit and is stopped there, not left running; later patterns of
    // the same evaluation fail at once rather than waiting in turn: sixty of
    // them, which in turn would take a minute, end with the first.
    void slowPatternIsStoppedAtItsLimit()
    {
        // From each of the 200000 letters the lookahead runs to the end of the text in search of a
        // digit that is not there, about 200000 * 200000 / 2 = 20 billion characters in all. That
        // is far more than one second allows.
        const QString text = QString(200000, u'a') + u'!';
        std::vector<OutputMatcher> items{OutputMatcher::regex(u"a(?=.*\\d)"_s)};
        for (int i = 0; i < 60; ++i)
            items.push_back(OutputMatcher::regex(u"(a|aa)+b"_s));
        // A substring check is not bound by the regex limit: coming last, after the time is used
        // up, it still passes. That makes 61 failures for 62 matchers.
        items.push_back(OutputMatcher::contains(u"!"_s));
        QElapsedTimer timer;
        timer.start();
        const QStringList failures = OutputMatcher::allOf(items).evaluate(text, std::chrono::milliseconds(1000));
        // Far above the one-second limit to allow for a slow machine, yet well below the 61
        // seconds that running the patterns in turn would take.
        QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(failures.size(), 61);
        QCOMPARE(failures.first(), u"regex /a(?=.*\\d)/ ran past its time limit of 1 s"_s);
        QCOMPARE(failures.count(u"regex /(a|aa)+b/ ran past its time limit of 1 s"_s), 60);
        // Nothing searches on in the background.
        QTRY_COMPARE(otherRunnableThreads(), QStringList());
    }

    void caseJsonRoundTrip()
    {
        EvalCase full;
        full.name = u"n"_s;
        full.category = u"c"_s;
        full.description = u"d"_s;
        full.prompt = u"p"_s;
        // The values are chosen to be demanding for the round trip: an ordered list, an enum, a
        // fraction, and a matcher inside a matcher, one of them with an empty item list.
        full.expectedToolSequence = QStringList{u"a"_s, u"b"_s};
        full.expectedToolMatch = ToolMatchMode::subsequence;
        full.expectedOutputMatcher = OutputMatcher::anyOf({OutputMatcher::regex(u"x"_s), OutputMatcher::allOf({})});
        full.gradingRubric = u"r"_s;
        full.gradingPassThreshold = 6.5;
        full.expectsRefusal = true;
        full.timeoutSeconds = 30;
        QCOMPARE(EvalCase::fromJson(full.toJson()), full);

        // A case without a matcher passes its output check and is written
        // back with the matcher "any"; other absent fields stay out.
        const EvalCase bare = EvalCase::fromJson(QJsonObject{{u"name"_s, u"n"_s}, {u"prompt"_s, u"p"_s},
                                                             {u"category"_s, QJsonValue::Null}});
        // The null category is taken as absent, not as a wrong type: decoding does not throw, and
        // the key is missing from the output below.
        QVERIFY(bare.expectedOutputMatcher.evaluate(u"whatever"_s).isEmpty());
        QCOMPARE(bare.toJson(),
                 (QJsonObject{{u"name"_s, u"n"_s},
                              {u"prompt"_s, u"p"_s},
                              {u"expectedOutputMatcher"_s, QJsonObject{{u"kind"_s, u"any"_s}}}}));
    }

    void undecodableCases_data()
    {
        // An empty description means that only the exception type is checked. Just the unknown
        // matcher kind has its wording pinned.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("description");
        QTest::newRow("no name") << QByteArray(R"({"prompt":"p"})") << QString();
        QTest::newRow("null prompt") << QByteArray(R"({"name":"n","prompt":null})") << QString();
        // The text "5" is not converted to a number; a field of the wrong type fails the whole
        // case.
        QTest::newRow("wrong type") << QByteArray(R"({"name":"n","prompt":"p","timeoutSeconds":"5"})") << QString();
        // Enum names are compared with their case, unlike the texts the matchers search.
        QTest::newRow("tool match in other case")
            << QByteArray(R"({"name":"n","prompt":"p","expectedToolMatch":"ContainsAll"})") << QString();
        QTest::newRow("unknown matcher kind")
            << QByteArray(R"({"name":"n","prompt":"p","expectedOutputMatcher":{"kind":"starts_with","value":"a"}})")
            << u"Unknown OutputMatcher kind: starts_with"_s;
        QTest::newRow("matcher without its value")
            << QByteArray(R"({"name":"n","prompt":"p","expectedOutputMatcher":{"kind":"regex"}})") << QString();
        QTest::newRow("not JSON") << QByteArray("{\"name\": \"n\", \"prompt\"") << QString();
        QTest::newRow("nested past the parser's depth") << QByteArray(5000, '[') << QString();
        QTest::newRow("tool name not a text")
            << QByteArray(R"({"name":"n","prompt":"p","expectedToolSequence":["a", 3]})") << QString();
        QTest::newRow("matcher items not objects")
            << QByteArray(R"({"name":"n","prompt":"p","expectedOutputMatcher":{"kind":"all_of","items":[1]}})") << QString();
        QTest::newRow("matcher without items")
            << QByteArray(R"({"name":"n","prompt":"p","expectedOutputMatcher":{"kind":"any_of"}})") << QString();
    }

    void undecodableCases()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, description);
        // QFAIL records the failure and returns, so it is reached only if decoding succeeds. An
        // exception of another type is not caught here and fails the test too.
        try {
            EvalCaseLoader::decodeCases(json);
            QFAIL("decoded");
        } catch (const JsonDecodeError& error) {
            if (!description.isEmpty())
                QCOMPARE(error.description(), description);
        }
    }

    // Nesting is bounded: a tree at the limit reads and evaluates; one level
    // more does not decode, and a tree deep enough to exhaust the stack is
    // refused the same way.
    void matcherNestingIsBounded()
    {
        const auto withMatcher = [](const QJsonObject& matcher) {
            return QJsonObject{{u"name"_s, u"n"_s}, {u"prompt"_s, u"p"_s}, {u"expectedOutputMatcher"_s, matcher}};
        };
        const EvalCase deepest = EvalCase::fromJson(withMatcher(nested(OutputMatcher::kMaxDepth)));
        // The failure of the innermost contains comes up through all the all_of levels unchanged
        // and only once, which shows that the tree was evaluated to its bottom.
        QCOMPARE(deepest.expectedOutputMatcher.evaluate(u"y"_s), QStringList{u"missing substring \"x\""_s});
        // The first depth is the smallest one refused, which together with the case above pins the
        // limit exactly.
        for (const int depth : {OutputMatcher::kMaxDepth + 1, 1000}) {
            try {
                EvalCase::fromJson(withMatcher(nested(depth)));
                QFAIL("decoded");
            } catch (const JsonDecodeError& error) {
                QVERIFY2(error.description().contains(u"nested deeper than"_s), qPrintable(error.message()));
            }
        }
    }

    void loadDirectoryReadsSortsAndSkips()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        // Within the file alpha comes before Zeta, and "agent" belongs to the file whose name
        // sorts first, so the order expected below cannot come from reading order.
        writeFile(root + u"/pair.json"_s,
                  "[" + caseJson(u"alpha"_s, u"agent"_s) + "," + caseJson(u"Zeta"_s, u"agent"_s) + "]");
        writeFile(root + u"/single.JSON"_s, caseJson(u"uncategorised"_s));
        writeFile(root + u"/empty.json"_s, "[]");
        // This and the two other "not json" files would make the load throw if they were read, so
        // their being skipped is checked without looking for them.
        writeFile(root + u"/.hidden.json"_s, "not json");
        writeFile(root + u"/readme.md"_s, "not json");
        writeFile(root + u"/case.json.bak"_s, "not json");
        QVERIFY(QDir(root).mkdir(u"sub"_s));
        writeFile(root + u"/sub/inner.json"_s, caseJson(u"inner"_s));
        // The case without a category comes first, then the category "agent" by name. Names are
        // ordered by character code, so the capital Z precedes the small a. The empty array adds
        // nothing, the extension counts in either case, and the subfolder is not entered.
        QCOMPARE(namesOf(EvalCaseLoader::loadDirectory(root)), (QStringList{u"uncategorised"_s, u"Zeta"_s, u"alpha"_s}));

        QTemporaryDir none;
        // An empty folder is a valid source with no cases, unlike the missing folder in the next
        // test.
        QCOMPARE(EvalCaseLoader::loadDirectory(none.path()), QList<EvalCase>{});
    }

    void loadDirectoryFailures()
    {
        QTemporaryDir dir;
        const QString missing = dir.path() + u"/missing"_s;
        try {
            EvalCaseLoader::loadDirectory(missing);
            QFAIL("loaded");
        } catch (const EvalCaseLoaderError& error) {
            QCOMPARE(error.code(), EvalCaseLoaderErrorCode::directoryUnreadable);
            QCOMPARE(error.message(), u"Could not list eval cases at "_s + missing);
        }

        // One bad element in an array: the one-case attempt's complaint.
        writeFile(dir.path() + u"/good.json"_s, caseJson(u"good"_s));
        // The first element is valid and good.json lies beside it, yet the load as a whole throws:
        // no partial list is returned.
        writeFile(dir.path() + u"/bad.json"_s, "[" + caseJson(u"ok"_s) + R"(, {"name": 3}])");
        try {
            EvalCaseLoader::loadDirectory(dir.path());
            QFAIL("loaded");
        } catch (const EvalCaseLoaderError& error) {
            QCOMPARE(error.code(), EvalCaseLoaderErrorCode::decodeFailed);
            QVERIFY2(error.message().startsWith(u"Could not decode bad.json: "_s), qPrintable(error.message()));
            QVERIFY2(error.message().contains(u"object"_s), qPrintable(error.message()));
        }
        // Removed so that the next load can fail only because of folder.json.
        QVERIFY(QFile::remove(dir.path() + u"/bad.json"_s));

        // A folder whose name ends in .json is not skipped as the plain subfolder was: it is taken
        // for a case file and reported as unreadable.
        QVERIFY(QDir(dir.path()).mkdir(u"folder.json"_s));
        try {
            EvalCaseLoader::loadDirectory(dir.path());
            QFAIL("loaded");
        } catch (const EvalCaseLoaderError& error) {
            QCOMPARE(error.code(), EvalCaseLoaderErrorCode::fileUnreadable);
            QVERIFY2(error.message().startsWith(u"Could not read folder.json: "_s), qPrintable(error.message()));
        }
    }
};

TOVIMBLE_TEST(EvalCaseTest)
#include "EvalCaseTest.moc"
