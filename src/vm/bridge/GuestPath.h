#pragma once

#include <QString>
#include <QStringView>

// Guest path rules of the Linux bridge.
namespace GuestPath {

inline constexpr char kHomeDirectory[] = "/root";
inline constexpr char kWorkspacePrefix[] = "/mnt/workspace/";

// Trims white space and line breaks; blank gives the home folder; a path
// not beginning with "/" is taken relative to the home folder ("~" is not
// expanded). "." and ".." and doubled slashes are folded, so the result
// says where the path really points ("/mnt/workspace/../x" is "/mnt/x").
QString resolve(QStringView path);

// True when `path` is blank after trimming.
bool isBlank(QStringView path);

// The folder holding `resolved`: "/root/a.txt" → "/root", "/a" → "/",
// "/" → "".
QString parent(const QString& resolved);

// The last component: "/root/a.txt" → "a.txt", "/" → "".
QString lastComponent(const QString& resolved);

// True for resolved paths inside the user's shared host folders.
bool isUnderWorkspace(const QString& resolved);

} // namespace GuestPath
