#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

// One installable command-line tool of the catalogue. Equal by id.
struct VMCLITool {
    QString id;
    QString binaryName;  // the executable in the guest
    QString displayName;
    QString description;
    QString category;        // ai, dev, lang, util, data
    QString installCommand;  // empty: not installable from here
    QString usageTemplate;
    bool isAgentUsable = false;
    QDateTime installDate;
    bool isInstalled = false;

    QString categoryDisplayName() const;
    QString categoryIcon() const;

    bool operator==(const VMCLITool& other) const { return id == other.id; }

    QJsonObject toJson() const;
    // Throws JsonDecodeError when one of the nine required keys is missing
    // or of the wrong kind; a missing "isInstalled" reads as false.
    static VMCLITool fromJson(const QJsonValue& json);

    // The 38 tools, in catalogue order, all sharing one build moment. They
    // install from the guest's own package sources (Debian packages, or the
    // Node and Python package managers); a tool without such a source has no
    // install command rather than a downloaded script run as root.
    static QList<VMCLITool> defaultCatalog();
};
