#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

// Guest path rules of the Linux bridge.
namespace GuestPath {

inline constexpr char kHomeDirectory[] = "/root";
inline constexpr char kWorkspacePrefix[] = "/mnt/workspace/";

// Empty gives the home folder; a path not beginning with "/" is taken
// relative to the home folder ("~" is not expanded). Nothing is trimmed:
// blanks belong to names. "." and ".." and doubled slashes are folded, so the result
// says where the path really points ("/mnt/workspace/../x" is "/mnt/x").
QString resolve(QStringView path);

// True when `path` is empty or white space only (refused as a path).
bool isBlank(QStringView path);

// The folder holding `resolved`: "/root/a.txt" → "/root", "/a" → "/",
// "/" → "".
QString parent(const QString& resolved);

// True for resolved paths inside the user's shared host folders.
bool isUnderWorkspace(const QString& resolved);

// The folders inside which items may be deleted or moved: the home folder,
// the shared host folders and /tmp (never the folders themselves).
QStringList changeableRoots();
// True for a resolved path strictly inside one of changeableRoots().
bool isChangeable(const QString& resolved);

} // namespace GuestPath
