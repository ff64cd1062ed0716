#pragma once

#include <QList>
#include <QString>

// The fixed table of dangerous script constructs that a script for the
// host_applescript tool is checked against. Scripts never run on this
// system; the check still answers first, so the model learns why a script
// would have been refused.
struct HostScriptViolation {
    QString pattern;
    QString reason;
    bool operator==(const HostScriptViolation&) const = default;
};

struct HostScriptVetting {
    bool blocked = false;
    QList<HostScriptViolation> violations;  // in table order
};

namespace HostScriptVetter {

const QList<HostScriptViolation>& patternTable();
// Joins continued lines and collapses runs of blanks and tabs.
QString normalise(const QString& script);
HostScriptVetting appleScriptViolations(const QString& script);
// "AppleScript blocked — dangerous patterns detected:" and one "  - reason"
// line per violation; empty for none.
QString blockedScriptMessage(const QList<HostScriptViolation>& violations);

}  // namespace HostScriptVetter
