#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class VMState;
class WorkspaceOrganizer;

// Files moving between this computer and the workspace by the desktop's
// hand: uploads into the workspace folder of each file's kind (or the host
// store's "downloads/" while the guest is down), imports dropped on the
// files, notes and code windows, and the export of the workspace's files
// into a host folder. Nothing ever replaces an existing file: uploads and
// imports take a free name in the guest, exports a free name in the folder.
// Copies are streamed, never held whole. Main thread.
class DesktopFileTransfer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app")

public:
    // A dropped file larger than this is uploaded only once the person
    // agrees ("100 MB" in the texts).
    static constexpr qint64 kLargeFileBytes = qint64(100) << 20;
    // The export stops at whichever bound comes first; the person is told
    // how many files were left out.
    static constexpr int kExportFileLimit = 1000;
    static constexpr qint64 kExportByteLimit = qint64(1) << 30;
    // Where the export looks: the guest's home folder, whole, without its
    // hidden files and folders.
    static constexpr char kExportRoot[] = "/root";

    DesktopFileTransfer(VMState* vmState, std::shared_ptr<WorkspaceOrganizer> organizer, QObject* parent = nullptr);

    // Size of a host file; none when it cannot be read.
    static std::optional<qint64> fileSize(const QString& hostPath);
    static bool isLargeFile(const QString& hostPath);
    // "150 MB"-style text of a byte count (decimal units).
    static QString formattedSize(qint64 bytes);

    // The guest folder the export walks (kExportRoot unless changed).
    QString exportRoot() const { return m_exportRoot; }
    void setExportRoot(QString root) { m_exportRoot = std::move(root); }

    // Uploads one host file and answers where it went (a guest path, or
    // "downloads/<name>" of the host store); logs the upload. Throws.
    QCoro::Task<QString> uploadSingleFile(QString hostPath);

    // What a file dropped on a window of the files, notes or code app
    // became.
    struct ImportOutcome {
        enum class Kind { imported, skipped, failed } kind = Kind::skipped;
        QString path;     // where it went, when imported
        QString message;  // why, when skipped or failed
    };
    // Text files into "/root/documents" (notes: txt, md, rtf, log, csv) or
    // "/root/code" (code: any UTF-8 text), any file into "/root/uploads"
    // (files). Posts "Opened"/"Imported" only when the write worked, and a
    // failure notice when it did not.
    QCoro::Task<ImportOutcome> importIntoApp(QString appID, QString hostPath);

    struct ExportSummary {
        int exported = 0;
        int failed = 0;
        int leftOut = 0;   // past the file-count or size bound
        QString error;     // set when nothing could be exported at all
    };
    // Copies every non-hidden file under the export root into `hostFolder`,
    // keeping their folders; never over an existing file ("name 1.ext").
    QCoro::Task<ExportSummary> exportWorkspaceFiles(QString hostFolder);

    // One line of the guest's listing: "<size> <path below the root>".
    struct ListedFile {
        QString relativePath;
        qint64 size = 0;
    };
    static QList<ListedFile> parseListing(const QString& output);
    // The files that fit in the bounds, in order, and how many did not.
    static QList<ListedFile> withinBounds(const QList<ListedFile>& files, int* leftOut, int fileLimit = kExportFileLimit,
                                          qint64 byteLimit = kExportByteLimit);
    // `folder`/`name`, or "stem 1.ext", "stem 2.ext"… when taken.
    static QString freeHostPath(const QString& folder, const QString& name);

private:
    QPointer<VMState> m_vmState;
    std::shared_ptr<WorkspaceOrganizer> m_organizer;
    QString m_exportRoot = QString::fromLatin1(kExportRoot);
};
