#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The installed apps' desktop files (XDG "applications" folders), read
// afresh on each build: which app a window belongs to, by its WM_CLASS,
// and the name and icon a desktop-file id stands for.
class DesktopEntryIndex {
public:
    struct Entry {
        QString id;  // "org.gnome.TextEditor.desktop": the path under applications/, "/" as "-"
        QString name;
        QString icon;
        QString startupWMClass;
    };

    // The folders searched, most important first; the standard ones when
    // none are given.
    explicit DesktopEntryIndex(QStringList folders = {});

    const QList<Entry>& entries() const { return m_entries; }
    std::optional<Entry> entry(const QString& id) const;
    // The app of a window of this class: the entry whose StartupWMClass is
    // the class (or the instance name), else the one whose id without
    // ".desktop" equals either, in any case.
    std::optional<Entry> match(const QString& resName, const QString& resClass) const;

private:
    QList<Entry> m_entries;
};
