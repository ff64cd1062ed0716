#pragma once

#include <QString>
#include <QUuid>

#include <optional>

// UUIDs as stored in JSON files, SQL columns and file names: upper-case
// canonical text without braces ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
QString uuidText(const QUuid& uuid);

// Accepts canonical text in either letter case; nothing for other text or
// the nil UUID.
std::optional<QUuid> parseUuid(QStringView text);
