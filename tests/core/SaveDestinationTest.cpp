/*
 * Follows a save dialog's answer to the file on disk: which path it stands for, what the person
 * must be asked or told first, and what the write may touch. filePath reads the answer as a path,
 * choose adds the question or the problem, target settles path and agreement for a later write,
 * and save goes from answer to file in one call. The tests build folders of their own and put
 * their paths in for placeholders such as {dir} in the table rows. Some set the process-wide HOME
 * and must put it back; those that need a mount depend on what the machine allows.
 */
#include "core/SaveDestination.h"

#include "core/AppSupportDirectory.h"

#include "FullFileSystem.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Gives a marker text instead of an empty array when the file cannot be opened, so a missing file
// is not mistaken for an empty one in a comparison.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Creates the file or empties an existing one first. The QFile goes out of scope on return, which
// closes it and hands its buffer on, so callers can look at the file right after.
bool writeContent(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A folder holding one file ("kept.json") that nobody may write in: a
// tmpfs remounted read-only where the test may mount (as root, where a
// folder's mode binds nobody), else the folder's mode.
class UnwritableFolder {
public:
    // A constructor cannot report failure, so each step that fails leaves m_ready false; a test
    // must ask ready() before it relies on the folder.
    UnwritableFolder()
    {
        const QByteArray path = QFile::encodeName(m_dir.path());
        // Root passes over permission bits, so a mode of 0555 would not stop its writes; a
        // read-only mount does.
        if (::geteuid() == 0) {
            // Mounted over the temporary folder itself, so path() stays the same for both ways of
            // locking it.
            m_mounted = ::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
            if (!m_mounted)
                return;
            // The order matters: the file has to be written while the mount still takes writes.
            // The remount names the first flags again because it sets the flags anew, and those
            // left out could be lost.
            m_ready = writeContent(m_dir.filePath(u"kept.json"_s), "kept")
                   && ::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
        } else {
            // Mode 0555 takes away the owner's right to create entries, so the file must be there
            // first.
            m_ready = writeContent(m_dir.filePath(u"kept.json"_s), "kept") && ::chmod(path.constData(), 0555) == 0;
        }
    }
    // Runs before m_dir is destroyed, so the folder is unmounted or writable again by the time
    // QTemporaryDir removes it and its contents.
    ~UnwritableFolder()
    {
        const QByteArray path = QFile::encodeName(m_dir.path());
        // MNT_DETACH takes the mount out of the tree at once even if something still holds a file
        // open in it.
        if (m_mounted)
            ::umount2(path.constData(), MNT_DETACH);
        else
            ::chmod(path.constData(), 0700);
    }
    // The destructor undoes one mount or one change of mode, so exactly one object may own it.
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    bool ready() const { return m_ready; }
    QString path() const { return m_dir.path(); }

private:
    // Declared first and so destroyed last of the members, after the destructor body has opened
    // the folder up again.
    QTemporaryDir m_dir;
    // Set as soon as the first mount works, even if writing the file or remounting then fails, so
    // the destructor still takes the mount away.
    bool m_mounted = false;
    // True only when the file was written and the folder was then locked; both must hold for a
    // test to mean anything.
    bool m_ready = false;
};

} // namespace

// What a save dialog answers, as the file written. "{dir}" is an existing
// folder, "{shown}" the folder the dialog shows; an answer without a
// scheme is what the dialog makes of a typed name: the shown folder, a
// slash and the text.
class SaveDestinationTest : public QObject {
    Q_OBJECT

private slots:
    void theAnswerBecomesAPlainLocalPath_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("written");
        QTest::newRow("a file picked") << u"file://{dir}/b.json"_s << u"{dir}/b.json"_s;
        // An existing folder is not a file name, so the proposed name is put inside it.
        QTest::newRow("a folder picked") << u"file://{dir}"_s << u"{dir}/replay-1.json"_s;
        QTest::newRow("a name typed") << u"{shown}/mine.json"_s << u"{shown}/mine.json"_s;
        QTest::newRow("a name typed without its suffix") << u"{shown}/mine"_s << u"{shown}/mine.json"_s;
        // Parsed as a URL, the text after # becomes a fragment and the path ends at "a"; the typed
        // name must be put together again from all the parts.
        QTest::newRow("a name with # and ? typed") << u"{shown}/a#b?c d.json"_s << u"{shown}/a#b?c d.json"_s;
        // The shown folder is "/", then comes the joining slash and the name. A URL parser takes
        // what follows two slashes for a host, so "mine.json" would vanish from the path unless it
        // is read back.
        QTest::newRow("a name typed at /") << u"//mine.json"_s << u"/mine.json"_s;
        // A typed absolute path begins with its own slash after the joining one, and that run of
        // slashes shows where it starts; the shown folder before it is dropped.
        QTest::newRow("a folder typed") << u"{shown}//{dir}"_s << u"{dir}/replay-1.json"_s;
        QTest::newRow("a folder typed with its slash") << u"{shown}//{dir}/"_s << u"{dir}/replay-1.json"_s;
        QTest::newRow("a folder typed at /") << u"//{dir}"_s << u"{dir}/replay-1.json"_s;
        // The closing slash says that a folder is meant, although none is there yet, so the
        // proposed name goes inside it.
        QTest::newRow("a new folder typed with its slash") << u"{shown}//{dir}/new/"_s << u"{dir}/new/replay-1.json"_s;
        QTest::newRow("a file's path typed") << u"{shown}//{dir}/b.json"_s << u"{dir}/b.json"_s;
        // The second run of slashes must not count as another start, or the result would be
        // /b.json at the root.
        QTest::newRow("a path with doubled slashes typed") << u"{shown}//{dir}//b.json"_s << u"{dir}/b.json"_s;
        QTest::newRow("a file URL of a path typed") << u"file://{shown}//{dir}/b.json"_s << u"{dir}/b.json"_s;
        // Without a folder to start from there is no telling where this would land, so the result
        // is empty, as for the other answers below that name no local file.
        QTest::newRow("a relative path") << u"b.json"_s << QString();
        QTest::newRow("another scheme") << u"https://example.com/b.json"_s << QString();
        QTest::newRow("a file on another host") << u"file://server/share/b.json"_s << QString();
        QTest::newRow("nothing") << QString() << QString();
    }
    void theAnswerBecomesAPlainLocalPath()
    {
        QFETCH(QString, answer);
        QFETCH(QString, written);
        QTemporaryDir dir;
        QTemporaryDir shown;
        // The text is taken by value because replace() changes it in place; answer and expected
        // path go through the same filling.
        const auto fill = [&](QString text) {
            return text.replace(u"{dir}"_s, dir.path()).replace(u"{shown}"_s, shown.path());
        };
        QCOMPARE(SaveDestination::filePath(QUrl(fill(answer)), u"replay-1.json"_s), fill(written));
    }

    // Before anything is written: a file there already is replaced only
    // once the person says so, a folder typed with its slash is made, a
    // folder that is not there otherwise (a typo in a path) stops the save.
    void theChoiceIsKnownBeforeWriting_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("replaces");
        QTest::addColumn<QString>("newFolder");
        // Only whether there is a problem; the wording is checked by tests further down.
        QTest::addColumn<bool>("problem");
        QTest::newRow("a new name") << u"file://{dir}/new.json"_s << u"{dir}/new.json"_s << false << QString() << false;
        QTest::newRow("a file there") << u"file://{dir}/old.json"_s << u"{dir}/old.json"_s << true << QString() << false;
        // The suffix must be added before looking for an existing file: "old" is not there, but
        // "old.json" is, and the person has to be asked about that one.
        QTest::newRow("a file there, named without its suffix") << u"{dir}/old"_s << u"{dir}/old.json"_s << true
                                                               << QString() << false;
        QTest::newRow("the proposed name in a folder, there") << u"file://{dir}/has"_s << u"{dir}/has/replay-1.json"_s
                                                             << true << QString() << false;
        // The link points at elsewhere.json, which is never made. A check that follows links would
        // find nothing there, yet the name is taken and the person must be asked.
        QTest::newRow("a link there") << u"file://{dir}/link.json"_s << u"{dir}/link.json"_s << true << QString() << false;
        // Here {dir} plays the shown folder as well as the typed path. The folder is reported
        // without its closing slash and covers two missing levels, a and a/b.
        QTest::newRow("a new folder with its slash") << u"{dir}//{dir}/a/b/"_s << u"{dir}/a/b/replay-1.json"_s << false
                                                     << u"{dir}/a/b"_s << false;
        QTest::newRow("a folder that is not there") << u"file://{dir}/nowhere/x.json"_s << QString() << false
                                                    << QString() << true;
        // "taken" gets the proposed name, and taken/replay-1.json is itself a folder, so no file
        // can go there.
        QTest::newRow("a folder named as the file") << u"file://{dir}/taken"_s << QString() << false << QString() << true;
        QTest::newRow("no local path") << u"https://example.com/b.json"_s << QString() << false << QString() << true;
    }
    void theChoiceIsKnownBeforeWriting()
    {
        QFETCH(QString, answer);
        QFETCH(QString, path);
        QFETCH(bool, replaces);
        QFETCH(QString, newFolder);
        QFETCH(bool, problem);
        QTemporaryDir dir;
        const auto fill = [&](QString text) { return text.replace(u"{dir}"_s, dir.path()); };
        QVERIFY(QDir(dir.path()).mkpath(u"has"_s));
        // Makes a folder that bears the proposed file name, for the row where that name cannot be
        // used.
        QVERIFY(QDir(dir.path()).mkpath(u"taken/replay-1.json"_s));
        for (const QString& name : {u"old.json"_s, u"has/replay-1.json"_s}) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link(dir.filePath(u"elsewhere.json"_s), dir.filePath(u"link.json"_s)));
        const SaveDestination::Choice choice = SaveDestination::choose(QUrl(fill(answer)), u"replay-1.json"_s);
        QCOMPARE(choice.path, fill(path));
        QCOMPARE(choice.replaces, replaces);
        QCOMPARE(choice.newFolder, fill(newFolder));
        QCOMPARE(!choice.problem.isEmpty(), problem);
        // An empty text from makeFolder means it worked. For the row with a/b it has to make both
        // levels.
        if (!choice.newFolder.isEmpty()) {
            QCOMPARE(SaveDestination::makeFolder(choice.newFolder), QString());
            QVERIFY(QFileInfo(choice.newFolder).isDir());
        }
    }

    // What the person types, as the dialog answers it (the folder shown, a
    // slash, the text), read against the folder shown. "{shown}" holds
    // notes.json, "plain" (a file without a suffix), the folder "has",
    // links, a name kept in its decomposed form and a read-only file;
    // "{home}" is the person's home, "{shown}" is "{home}/Documents".
    void whatIsTypedIsWhatThePersonMeant_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("replaces");
        QTest::addColumn<QString>("newFolder");
        QTest::addColumn<QString>("linkTarget");
        const QString none;
        QTest::newRow("~/x") << u"~/x"_s << u"{home}/x.json"_s << false << none << none;
        // The home folder itself was named, so it is treated like any existing folder and gets the
        // proposed name.
        QTest::newRow("~ alone") << u"~"_s << u"{home}/replay-1.json"_s << false << none << none;
        // Read from the shown folder {home}/Documents, one step up is the home.
        QTest::newRow("../x") << u"../x"_s << u"{home}/x.json"_s << false << none << none;
        QTest::newRow("./x") << u"./x"_s << u"{shown}/x.json"_s << false << none << none;
        QTest::newRow("a typed absolute path") << u"{home}/abs.json"_s << u"{home}/abs.json"_s << false << none << none;
        // JSON in capitals counts as the suffix, so no second one is added; where letter case
        // matters, notes.json is another file and nothing is replaced.
        QTest::newRow("the suffix in other case") << u"notes.JSON"_s << u"{shown}/notes.JSON"_s << false << none << none;
        QTest::newRow("two suffixes") << u"notes.tar.json"_s << u"{shown}/notes.tar.json"_s << false << none << none;
        QTest::newRow("an existing name without its suffix") << u"notes"_s << u"{shown}/notes.json"_s << true << none
                                                            << none;
        // Spaces and dots at the end are dropped before the suffix is added, so this and the next
        // two rows all meet the existing notes.json.
        QTest::newRow("trailing spaces") << u"notes  "_s << u"{shown}/notes.json"_s << true << none << none;
        QTest::newRow("a trailing dot") << u"notes."_s << u"{shown}/notes.json"_s << true << none << none;
        QTest::newRow("trailing dots and spaces") << u"notes. ."_s << u"{shown}/notes.json"_s << true << none << none;
        // A file that bears exactly the typed name wins over adding the suffix: the person is
        // asked about "plain", not given "plain.json".
        QTest::newRow("an existing file without a suffix") << u"plain"_s << u"{shown}/plain"_s << true << none << none;
        QTest::newRow("an existing folder") << u"has"_s << u"{shown}/has/replay-1.json"_s << false << none << none;
        QTest::newRow("a new folder with its slash") << u"new/"_s << u"{shown}/new/replay-1.json"_s << false
                                                     << u"{shown}/new"_s << none;
        QTest::newRow("a new folder with two slashes") << u"new//"_s << u"{shown}/new/replay-1.json"_s << false
                                                       << u"{shown}/new"_s << none;
        QTest::newRow("an absolute new folder with two slashes") << u"{home}/out//"_s << u"{home}/out/replay-1.json"_s
                                                                 << false << u"{home}/out"_s << none;
        QTest::newRow("new folders several levels deep") << u"a/b/c/"_s << u"{shown}/a/b/c/replay-1.json"_s << false
                                                         << u"{shown}/a/b/c"_s << none;
        // The path stays the link's own name, and the file behind it is reported apart, so the
        // dialog can say what the link points to.
        QTest::newRow("a link to a file") << u"link.json"_s << u"{shown}/link.json"_s << true << none
                                          << u"{shown}/target.json"_s;
        // The target is named although it does not exist; the link itself still makes this a
        // replacement.
        QTest::newRow("a dangling link") << u"dangling.json"_s << u"{shown}/dangling.json"_s << true << none
                                         << u"{shown}/nowhere.json"_s;
        // A link to a folder is simply entered: the file goes inside it, nothing is replaced, and
        // no link target is reported.
        QTest::newRow("a link to a folder") << u"dirlink"_s << u"{shown}/dirlink/replay-1.json"_s << false << none << none;
        // An accented e as one character and as e plus a combining mark look the same but are
        // different bytes in a file name. The result must be spelled as on disk, or the write
        // would make a second file beside the first.
        QTest::newRow("a composed name of a decomposed file") << u"caf\u00E9"_s << u"{shown}/cafe\u0301.json"_s << true
                                                              << none << none;
        QTest::newRow("a decomposed name of a decomposed file") << u"cafe\u0301.json"_s << u"{shown}/cafe\u0301.json"_s
                                                                << true << none << none;
    }
    void whatIsTypedIsWhatThePersonMeant()
    {
        QFETCH(QString, typed);
        QFETCH(QString, path);
        QFETCH(bool, replaces);
        QFETCH(QString, newFolder);
        QFETCH(QString, linkTarget);
        QTemporaryDir home;
        // Set inside the home so that "../x" has a known place to land.
        const QString shown = home.filePath(u"Documents"_s);
        QVERIFY(QDir().mkpath(shown + u"/has"_s));
        const QByteArray previous = qgetenv("HOME");
        qputenv("HOME", home.path().toLocal8Bit());
        // A failed check returns from the test at once, so the restoring hangs on the scope;
        // otherwise later tests in the process would run with a HOME that has been deleted.
        const auto restoreHome = qScopeGuard([&previous] { qputenv("HOME", previous); });
        const QDir in(shown);
        for (const QString& name : {u"notes.json"_s, u"plain"_s, u"target.json"_s, u"cafe\u0301.json"_s})
            QVERIFY(writeContent(in.filePath(name), "the person's own"));
        QVERIFY(QFile::link(in.filePath(u"target.json"_s), in.filePath(u"link.json"_s)));
        // nowhere.json is not created, which leaves this link dangling.
        QVERIFY(QFile::link(in.filePath(u"nowhere.json"_s), in.filePath(u"dangling.json"_s)));
        QVERIFY(QFile::link(in.filePath(u"has"_s), in.filePath(u"dirlink"_s)));
        const auto fill = [&](QString text) {
            return text.replace(u"{shown}"_s, shown).replace(u"{home}"_s, home.path());
        };
        // The dialog joins the text to the folder it shows.
        const QUrl answer(shown + u'/' + fill(typed));
        // The third argument tells which folder the dialog showed, so the typed part can be told
        // from it: after {home}/Documents and the slash, "~/x" is what was typed.
        const SaveDestination::Choice choice
            = SaveDestination::choose(answer, u"replay-1.json"_s, QUrl::fromLocalFile(shown));
        QCOMPARE(choice.problem, QString());
        QCOMPARE(choice.path, fill(path));
        QCOMPARE(choice.replaces, replaces);
        QCOMPARE(choice.newFolder, fill(newFolder));
        QCOMPARE(choice.linkTarget, fill(linkTarget));
        // What the dialog hands on reads the same again when it is written.
        const SaveDestination::Target again = SaveDestination::target(
            QUrl::fromLocalFile(choice.path), u"replay-1.json"_s,
            replaces ? SaveDestination::Existing::replace : SaveDestination::Existing::keep);
        // In the rows with a new folder, nothing has made that folder yet, so only the others are
        // held to give the same path again.
        if (newFolder.isEmpty()) {
            QCOMPARE(again.error, QString());
            QCOMPARE(again.path, choice.path);
        }
    }

    // Where nothing can be saved the dialog says why before anything is
    // written, and the person chooses again.
    void aPlaceThatCannotTakeTheFileIsNamedFirst_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("problem");
        // The full wording is compared, curly quotes included, because the person reads it as it
        // stands.
        QTest::newRow("a read-only file") << u"ro.json"_s << u"\u201Cro.json\u201D is read-only; choose another name."_s;
        // Once the dots and spaces at the end are dropped no name is left, and the proposed name
        // is not slipped in instead.
        QTest::newRow("only dots and spaces") << u" . ."_s << u"Choose a name to save as."_s;
        QTest::newRow("a folder that is not there") << u"nowhere/x.json"_s
                                                    << u"The folder \u201C{shown}/nowhere\u201D does not exist."_s;
    }
    void aPlaceThatCannotTakeTheFileIsNamedFirst()
    {
        QFETCH(QString, typed);
        QFETCH(QString, problem);
        QTemporaryDir shown;
        QVERIFY(writeContent(shown.filePath(u"ro.json"_s), "mine"));
        // There is no skip for root here, though root could write to the file anyway: the refusal
        // is expected from the file's mode, not from a failed attempt to write.
        QVERIFY(QFile::setPermissions(shown.filePath(u"ro.json"_s), QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        const SaveDestination::Choice choice = SaveDestination::choose(
            QUrl(shown.path() + u'/' + typed), u"replay-1.json"_s, QUrl::fromLocalFile(shown.path()));
        QCOMPARE(choice.problem, QString(problem).replace(u"{shown}"_s, shown.path()));
        // With a problem there must be no path, so a caller cannot go on to write by mistake.
        QCOMPARE(choice.path, QString());
        QCOMPARE(contentOf(shown.filePath(u"ro.json"_s)), QByteArray("mine"));
    }

    // A folder nobody may write in is named before the save and again at
    // the write; the file in it stays as it was.
    void aFolderWithoutWriteRightsLosesNothing()
    {
        // Lives to the end of the test, so the folder stays locked through all the checks.
        UnwritableFolder folder;
        if (!folder.ready()) {
            // As root (CI) the run has mounts of its own: there it must mount.
            if (::geteuid() == 0)
                QFAIL("root could not mount a read-only tmpfs in the run's own mounts");
            QSKIP("no folder could be made unwritable here");
        }
        // The answer names a file that exists, so the folder's missing rights are what must be
        // reported, before any question about replacing.
        const QUrl answer = QUrl::fromLocalFile(folder.path() + u"/kept.json"_s);
        const SaveDestination::Choice choice = SaveDestination::choose(answer, u"replay-1.json"_s);
        QCOMPARE(choice.problem, u"You cannot save in \u201C%1\u201D; choose another folder."_s.arg(folder.path()));
        // Called although choose has already refused: save must hold on its own. Agreement to
        // replace is given, so the folder alone is left as a reason to fail.
        const SaveDestination::Saved saved
            = SaveDestination::save(answer, u"replay-1.json"_s, SaveDestination::Existing::replace, "new");
        QCOMPARE(saved.path, QString());
        QVERIFY2(saved.error.contains(folder.path()), qPrintable(saved.error));
        QCOMPARE(contentOf(folder.path() + u"/kept.json"_s), QByteArray("kept"));
        // Hidden files are listed too, so a temporary file whose name starts with a dot would show
        // up.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"kept.json"_s});
    }

    // The write replaces only what the person agreed to replace, and only
    // the name it asked about: a file that came after the question stays,
    // a link is replaced itself (what it points to stays), a read-only file
    // is never replaced.
    void aSaveReplacesOnlyWhatThePersonAgreedTo_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("agreed");
        QTest::addColumn<bool>("written");
        QTest::newRow("a new name") << u"new.json"_s << false << true;
        // came.json is on disk before the save, but no agreement is passed: this stands for a file
        // that appeared between the question and the write.
        QTest::newRow("a file that came after the question") << u"came.json"_s << false << false;
        QTest::newRow("a file the person agreed to replace") << u"came.json"_s << true << true;
        QTest::newRow("a link the person agreed to replace") << u"link.json"_s << true << true;
        // The name is taken by the link although its target is missing; the export must take the
        // link's place rather than create the target.
        QTest::newRow("a dangling link the person agreed to replace") << u"dangling.json"_s << true << true;
        QTest::newRow("a link that came after the question") << u"link.json"_s << false << false;
        // Agreement does not outweigh the read-only mode: the file has to stay.
        QTest::newRow("a read-only file") << u"ro.json"_s << true << false;
        // Agreement covers replacing a file; a folder under that name must stay a folder.
        QTest::newRow("a folder that came after the question") << u"folder.json"_s << true << false;
    }
    void aSaveReplacesOnlyWhatThePersonAgreedTo()
    {
        QFETCH(QString, name);
        QFETCH(bool, agreed);
        QFETCH(bool, written);
        QTemporaryDir dir;
        const QDir in(dir.path());
        for (const QString& file : {u"came.json"_s, u"target.json"_s, u"ro.json"_s})
            QVERIFY(writeContent(in.filePath(file), "the person's own"));
        QVERIFY(QFile::setPermissions(in.filePath(u"ro.json"_s), QFileDevice::ReadOwner));
        QVERIFY(QFile::link(in.filePath(u"target.json"_s), in.filePath(u"link.json"_s)));
        QVERIFY(QFile::link(in.filePath(u"nowhere.json"_s), in.filePath(u"dangling.json"_s)));
        QVERIFY(in.mkdir(u"folder.json"_s));
        // QDir leaves out links whose target is missing unless System is asked for, and
        // dangling.json is one of them.
        const QStringList before = in.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
        const QString path = in.filePath(name);
        const SaveDestination::Saved saved = SaveDestination::save(
            QUrl::fromLocalFile(path), u"replay-1.json"_s,
            agreed ? SaveDestination::Existing::replace : SaveDestination::Existing::keep, "the export");
        QCOMPARE(saved.path, written ? path : QString());
        // An error and a written path exclude each other: exactly the rows that write nothing
        // carry a message.
        QCOMPARE(saved.error.isEmpty(), written);
        // What the link pointed to is as it was, and nothing came in its place.
        QCOMPARE(contentOf(in.filePath(u"target.json"_s)), QByteArray("the person's own"));
        // Writing through the dangling link would have created this file.
        QVERIFY(!QFileInfo::exists(in.filePath(u"nowhere.json"_s)));
        QVERIFY(QFileInfo(in.filePath(u"folder.json"_s)).isDir());
        if (written) {
            // The link must have given way to an ordinary file; writing through it would leave a
            // link here and change target.json instead.
            QVERIFY(!QFileInfo(path).isSymLink());
            QCOMPARE(contentOf(path), QByteArray("the export"));
        } else {
            QVERIFY2(saved.error.contains(name), qPrintable(saved.error));
            // Of the refused rows only the one for link.json starts from a link, and it must still
            // be one.
            QCOMPARE(QFileInfo(path).isSymLink(), name == u"link.json"_s);
            // isFile() follows links, so for link.json this reads the target's text; the row with
            // a folder is passed over.
            if (QFileInfo(path).isFile())
                QCOMPARE(contentOf(path), QByteArray("the person's own"));
        }
        // No temporary file stays beside it.
        QStringList after = in.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
        // The name under test is taken out of both lists because it may be in just one: new.json
        // is in the later list only. Anything else that differs is a leftover.
        after.removeOne(name);
        QStringList expected = before;
        expected.removeOne(name);
        QCOMPARE(after, expected);
    }

    // An export never lands among the app's own files (its stores, its
    // settings, its plug-ins), reached by name or through a linked folder,
    // even where the person agreed to replace what is there; a link of the
    // person's that points at one is replaced itself, what it points to stays.
    void theAppsOwnFilesAreNoPlaceToSave_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("refused");
        QTest::newRow("the settings file") << u"{app}/settings.json"_s << true;
        QTest::newRow("a new name among the app's files") << u"{app}/new.json"_s << true;
        // The answer names the folder only, so the refusal has to come after the proposed name is
        // put in or from the folder itself.
        QTest::newRow("the app's folder, the proposed name in it") << u"{app}"_s << true;
        // The folder must not be made either, which the listing at the end of the test would show.
        QTest::newRow("a new folder inside the app's") << u"{app}/new/"_s << true;
        QTest::newRow("the settings file through a linked folder") << u"{shown}/data/settings.json"_s << true;
        // Two steps are needed: the dots lead from shown up to the person's folder, and "app"
        // there is a link into the app's folder. Cleaning the path without following links would
        // miss it.
        QTest::newRow("the app's folder written with dots") << u"{shown}/../app/settings.json"_s << true;
        // The link lies in the person's folder and is replaced as a name, so nothing in the app's
        // folder changes; judging by the link's target would refuse it.
        QTest::newRow("the person's link to the settings file") << u"{shown}/link.json"_s << false;
        QTest::newRow("the person's own folder") << u"{shown}/replay-1.json"_s << false;
    }
    void theAppsOwnFilesAreNoPlaceToSave()
    {
        QFETCH(QString, answer);
        QFETCH(bool, refused);
        const QString root = appSupportDirectory(u"v2"_s);
        // Made inside the app's real support folder, so that it counts as the app's own data;
        // QTemporaryDir fills in the XXXXXX with a name not in use and removes the folder at the
        // end.
        QTemporaryDir app(root + u"/save-XXXXXX"_s);
        QTemporaryDir person;
        QVERIFY(app.isValid() && person.isValid());
        const QString settings = app.filePath(u"settings.json"_s);
        QVERIFY(writeContent(settings, "the app's own"));
        const QString shown = person.filePath(u"shown"_s);
        QVERIFY(QDir().mkpath(shown));
        QVERIFY(QFile::link(app.path(), shown + u"/data"_s));
        QVERIFY(QFile::link(app.path(), person.filePath(u"app"_s)));
        QVERIFY(QFile::link(settings, shown + u"/link.json"_s));
        const QString path = QString(answer).replace(u"{app}"_s, app.path()).replace(u"{shown}"_s, shown);
        // Taken before choose and save, so a folder or temporary file left by either shows up as a
        // difference.
        const QStringList before = QDir(app.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        const SaveDestination::Choice choice
            = SaveDestination::choose(QUrl::fromLocalFile(path), u"replay-1.json"_s, QUrl::fromLocalFile(shown));
        QCOMPARE(choice.problem.isEmpty(), !refused);
        // Save is called for the refused answers too and must refuse them itself; whether it may
        // replace follows what choose reported.
        const SaveDestination::Saved saved = SaveDestination::save(
            QUrl::fromLocalFile(path), u"replay-1.json"_s,
            choice.replaces ? SaveDestination::Existing::replace : SaveDestination::Existing::keep, "the export");
        QCOMPARE(saved.error.isEmpty(), !refused);
        if (refused)
            QVERIFY2(saved.error.contains(u"Tovimble keeps its own data"_s), qPrintable(saved.error));
        // Checked for every row, also the one that replaces the person's link to this file: the
        // export must not pass through the link.
        QCOMPARE(contentOf(settings), QByteArray("the app's own"));
        QCOMPARE(QDir(app.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    }

    // A folder of the answer made a link into the app's data after the
    // answer was checked (by the person, or by a guest that shares the
    // folder) takes nothing there: the write looks again where it lands.
    // The folder the file goes in, or one on its way, is swapped.
    void aFolderSwappedForALinkAfterTheAnswerTakesNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("swapped");
        QTest::addColumn<bool>("agreed");
        QTest::newRow("a new file") << u"out/new.json"_s << u"out"_s << false;
        // The app's folder holds a settings.json too, so after the swap the same path leads to the
        // app's file. The agreement was given for the person's file and must not carry over.
        QTest::newRow("the file the person agreed to replace") << u"out/settings.json"_s << u"out"_s << true;
        // Only the upper folder is swapped; "sub" exists on both sides, so the path still resolves
        // and the write has to notice a link further up.
        QTest::newRow("a folder on the way") << u"out/sub/new.json"_s << u"out"_s << false;
    }
    void aFolderSwappedForALinkAfterTheAnswerTakesNothing()
    {
        QFETCH(QString, name);
        QFETCH(QString, swapped);
        QFETCH(bool, agreed);
        QTemporaryDir app(appSupportDirectory(u"v2"_s) + u"/save-XXXXXX"_s);
        QTemporaryDir person;
        QVERIFY(app.isValid() && person.isValid());
        const QString settings = app.filePath(u"settings.json"_s);
        QVERIFY(writeContent(settings, "the app's own"));
        // Gives out/sub/new.json a folder to land in after the swap; without it the write would
        // fail merely because the folder is missing.
        QVERIFY(QDir(app.path()).mkdir(u"sub"_s));
        const QString path = person.filePath(name);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        if (agreed)
            QVERIFY(writeContent(path, "the person's own"));
        const SaveDestination::Existing existing = agreed ? SaveDestination::Existing::replace : SaveDestination::Existing::keep;
        // Taken while the folder is still the person's own, so this check must pass; only then
        // does the swap below test the write alone.
        const SaveDestination::Target target = SaveDestination::target(QUrl::fromLocalFile(path), u"replay-1.json"_s, existing);
        QVERIFY2(target.error.isEmpty(), qPrintable(target.error));
        QCOMPARE(target.path, path);

        const QString folder = person.filePath(swapped);
        // The real folder goes with its contents, the person's file included, and a link of the
        // same name takes its place.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(QFile::link(app.path(), folder));
        const QStringList before = QDir(app.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        // Uses the path and agreement settled before the swap, as a caller would that holds a
        // target for a while.
        const QString error = SaveDestination::write(target.path, QByteArray("the export"), target.existing);
        QVERIFY2(error.contains(u"Tovimble keeps its own data"_s), qPrintable(error));
        QCOMPARE(contentOf(settings), QByteArray("the app's own"));
        QCOMPARE(QDir(app.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        // The listing above covers the top level only, so the folder the third row aims at is
        // looked into separately.
        QVERIFY(QDir(app.filePath(u"sub"_s)).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    // A folder the person reaches through a link of their own, outside the
    // app's data, is a place like any other.
    void aLinkedFolderOfThePersonsTakesTheFile()
    {
        QTemporaryDir person;
        QVERIFY(QDir(person.path()).mkdir(u"real"_s));
        QVERIFY(QFile::link(person.filePath(u"real"_s), person.filePath(u"linked"_s)));
        const QString path = person.filePath(u"linked/notes.json"_s);
        // An empty text means success. The file is reached through the link but must appear in the
        // real folder, with the link still in place for the second write.
        QCOMPARE(SaveDestination::write(path, QByteArray("the export"), SaveDestination::Existing::keep), QString());
        QCOMPARE(contentOf(person.filePath(u"real/notes.json"_s)), QByteArray("the export"));
        QCOMPARE(SaveDestination::write(path, QByteArray("again"), SaveDestination::Existing::replace), QString());
        QCOMPARE(contentOf(person.filePath(u"real/notes.json"_s)), QByteArray("again"));
        // Two writes leave one file: the second replaced the first, and no temporary file stayed
        // in the real folder.
        QCOMPARE(QDir(person.filePath(u"real"_s)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"notes.json"_s});
    }

    // A file the person agreed to replace keeps its mode, set-id bits
    // included; a new file is the person's alone.
    void aReplacedFileKeepsItsMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("shared with the group") << 0640;
        QTest::newRow("a program") << 0755;
        // Others may do more than the group here, so a mode guessed from the usual patterns would
        // not match.
        QTest::newRow("readable by all but the group") << 0604;
        // Linux can clear set-id bits when a file is written or changes owner, so the mode must
        // still be right once the bytes are in.
        QTest::newRow("set-group-id") << 02775;
    }
    void aReplacedFileKeepsItsMode()
    {
        QFETCH(int, mode);
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(u"notes.json"_s);
        QVERIFY(writeContent(path, "the person's own"));
        // Set with chmod after the file is made because the process's umask cuts the mode given at
        // creation but not this one.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
        QCOMPARE(SaveDestination::write(path, QByteArray("the export"), SaveDestination::Existing::replace), QString());
        QCOMPARE(contentOf(path), QByteArray("the export"));
        struct stat after {};
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &after), 0);
        // The mask drops the file type and keeps the permissions with the set-id and sticky bits;
        // with 0777 the row 02775 would compare as 0775.
        QCOMPARE(int(after.st_mode & 07777), mode);
        const QString fresh = QDir(dir.path()).filePath(u"new.json"_s);
        QCOMPARE(SaveDestination::write(fresh, QByteArray("the export"), SaveDestination::Existing::keep), QString());
        QCOMPARE(::lstat(QFile::encodeName(fresh).constData(), &after), 0);
        // The new file's mode does not follow the replaced one's: whatever the row, it is readable
        // and writable by the owner alone.
        QCOMPARE(int(after.st_mode & 07777), 0600);
    }

    // The old file stays whole until the new one is: a write that fails
    // (a full disk) leaves it as it was, and no temporary file behind.
    void aFailedWriteLeavesTheOldFileAsItWas()
    {
        FullFileSystem disk;
        const QString path = disk.path() + u"/notes.json"_s;
        // Written while there is still room; the disk is filled afterwards, so the old content is
        // complete when the save fails.
        QVERIFY(writeContent(path, "the person's own notes"));
        QString error;
        QVERIFY2(disk.fill(&error), qPrintable(error));
        // 64 KiB, so that the export cannot fit in some small remainder of free space.
        const SaveDestination::Saved saved = SaveDestination::save(
            QUrl::fromLocalFile(path), u"replay-1.json"_s, SaveDestination::Existing::replace, QByteArray(64 * 1024, 'x'));
        disk.release();
        QCOMPARE(saved.path, QString());
        // The message has to name the file, so the person knows which save failed.
        QVERIFY2(saved.error.contains(u"notes.json"_s), qPrintable(saved.error));
        QCOMPARE(contentOf(path), QByteArray("the person's own notes"));
        // Hidden entries are included to catch a half-written temporary file.
        QCOMPARE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"notes.json"_s});
    }

    // On a mount that ignores letter case (where the test may make one), a
    // name typed in other case is the file there, asked about and written
    // under its own name.
    void aNameInOtherCaseIsTheFileThere()
    {
        QTemporaryDir top;
        QVERIFY(QDir().mkpath(top.filePath(u"disk"_s)));
        // One level below top, so the disk image can lie beside the mount point and not under it.
        // The folder "disk" is made first because QTemporaryDir does not create missing parents.
        QTemporaryDir dir(top.filePath(u"disk/XXXXXX"_s));
        const QByteArray path = QFile::encodeName(dir.path());
        // A tmpfs that folds case where the kernel has it, else a FAT disk
        // through FUSE (dosfstools and fusefat, installed by the scripts).
        bool fuse = false;
        if (::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,casefold") != 0) {
            const QString image = top.filePath(u"fat.img"_s);
            QFile file(image);
            // 2 << 20 is 2097152 bytes, an empty image of 2 MiB for the FAT file system.
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(2 << 20));
            file.close();
            // Also not 0 when the program is not installed or cannot start, so a machine without
            // it skips the test.
            if (QProcess::execute(u"mkfs.vfat"_s, {image}) != 0)
                QSKIP("no mount that ignores letter case can be made here (mkfs.vfat)");
            QProcess mounting;
            mounting.start(u"fusefat"_s, {u"-o"_s, u"rw+"_s, image, dir.path()});
            // The limit of 60 seconds keeps a stuck mount from holding up the run; a program that
            // never started ends up here as well.
            if (!mounting.waitForFinished(60000) || mounting.exitCode() != 0)
                QSKIP("no mount that ignores letter case can be made here (fusefat)");
            fuse = true;
        }
        // Declared after dir and so run before dir is destroyed: the mount is gone when
        // QTemporaryDir removes its folder, also when a check fails or the test skips below.
        const auto unmount = qScopeGuard([&path, &dir, fuse] {
            if (fuse)
                QProcess::execute(u"fusermount3"_s, {u"-u"_s, dir.path()});
            else
                ::umount2(path.constData(), MNT_DETACH);
        });
        QVERIFY(writeContent(dir.filePath(u"Notes.json"_s), "the person's own"));
        // Asks for the file under a spelling it was not given; if it is not found, the mount does
        // not fold case and the rest would prove nothing.
        if (!QFileInfo::exists(dir.filePath(u"NOTES.JSON"_s)))
            QSKIP("the mount made here keeps letter case apart");
        const SaveDestination::Choice choice = SaveDestination::choose(
            QUrl(dir.path() + u"/notes"_s), u"replay-1.json"_s, QUrl::fromLocalFile(dir.path()));
        // "notes" was typed; with the suffix added and case ignored it is the file there, and the
        // path must carry that file's own spelling.
        QCOMPARE(choice.path, dir.filePath(u"Notes.json"_s));
        QVERIFY(choice.replaces);
        const SaveDestination::Saved saved = SaveDestination::save(
            QUrl::fromLocalFile(choice.path), u"replay-1.json"_s, SaveDestination::Existing::replace, "new");
        QCOMPARE(saved.error, QString());
        // One entry with its old spelling: the save neither added notes.json nor renamed the file.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"Notes.json"_s});
    }

    // The person's home is a fresh folder here: the real one is never touched.
    void theDialogsOpenInDocumentsElseHome()
    {
        QTemporaryDir home;
        const QByteArray previous = qgetenv("HOME");
        qputenv("HOME", home.path().toLocal8Bit());
        // Asked after HOME is changed, so it lies under the fresh home; the call names the folder
        // without making it.
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // The first answer is taken while Documents is missing, the second after it is made, so
        // the order of these lines is the test itself.
        const QString withoutDocuments = SaveDestination::defaultFolder();
        QDir().mkpath(documents);
        const QString withDocuments = SaveDestination::defaultFolder();
        // Put back before the checks, since a failed one returns at once and would leave the
        // changed HOME behind.
        qputenv("HOME", previous);
        // Makes sure that the folder created above was inside the fresh home and not in the real
        // one.
        QVERIFY(documents.startsWith(home.path() + u'/'));
        QCOMPARE(withoutDocuments, home.path());
        QCOMPARE(withDocuments, documents);
    }
};

TOVIMBLE_TEST(SaveDestinationTest)
#include "SaveDestinationTest.moc"
