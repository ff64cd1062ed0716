#pragma once

#include "assistant/CollaborationAgent.h"

#include <QMap>
#include <QString>

#include <optional>

// The Markdown definition file of a collaboration agent: a front matter
// of "key: value" lines between "---" markers ("name" required;
// "description", "color", "emoji", "vibe" optional), then a body whose
// "## " headings divide it into sections. Pure functions.
namespace AgentDefinition {

// The agent the text defines, with the id (the file's name without ".md")
// and division (its folder) given; nothing when the text has no front
// matter or no non-empty name.
std::optional<CollaborationAgent> parse(const QString& content, const QString& id, const QString& division);

// The front matter's keys and values: the last line of a key wins, one
// pair of matching outer quotes is taken off a value.
QMap<QString, QString> parseFrontMatter(const QString& text);

// The body's sections by canonical key ("identity", "mission", ...), each
// trimmed; text before the first heading or under an unknown one is left
// out, and a later section of the same key replaces an earlier one.
QMap<QString, QString> splitSections(const QString& body);

// The canonical key of a "## " heading: emoji (and so digits, "#", "*")
// removed, trimmed, lower-cased, then the first matching word decides.
std::optional<QString> canonicalSection(const QString& heading);

} // namespace AgentDefinition
