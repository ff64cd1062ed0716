#pragma once

#include <QString>

// How a file name splits into stem and extension, in one place, so the
// desktop, the workspace folders, the previews and the bridge agree. A
// name's leading dot belongs to its stem: ".bashrc" has no extension.
namespace FileNames {

struct StemAndExtension {
    QString stem;
    QString extension;  // with its dot (".pdf"), or empty
};

// "report.final.pdf" → {"report.final", ".pdf"}.
StemAndExtension split(const QString& name);

// The last component of a path ("a/b/c.txt/" → "c.txt").
QString lastComponent(const QString& path);

// The extension of a path's last component, lower case and without its
// dot ("Photo.JPG" → "jpg"), or empty.
QString extensionOf(const QString& path);

// The counter-th alternative of a name that is taken: "notes.txt",
// "notes 1.txt", "notes 2.txt"…; counter 0 is the name itself.
QString numbered(const QString& name, int counter);

} // namespace FileNames
