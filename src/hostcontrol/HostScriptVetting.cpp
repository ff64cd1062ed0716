/*
 * Checks a script's text against a fixed table of regular expressions and gives a reason for each
 * entry that matches. appleScriptViolations first tidies the text with normalise, then tries the
 * table's patterns on it and collects the matching entries; blockedScriptMessage turns that list
 * into readable text. The script itself is neither run nor changed, and the only lasting state is
 * the tables built on first use.
 */
#include "hostcontrol/HostScriptVetting.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace HostScriptVetter {

const QList<HostScriptViolation>& patternTable()
{
    // Entries may overlap, and a script gets the reason of each one it hits: do shell script
    // "killall Dock" matches both the shell command entry and the process termination entry.
    static const QList<HostScriptViolation> table = {
        {uR"(do\s+shell\s+script)"_s, u"Executes a shell command on the host computer"_s},
        {u"keychain"_s, u"Accesses the keychain"_s},
        {uR"(System\s+Events.*(?:file|folder|disk\s+item|entire\s+contents))"_s,
         u"System Events file operations can read/write arbitrary files"_s},
        {uR"(tell\s+application\s+\"Finder\".*(?:delete|move|empty\s+trash))"_s, u"Finder delete/move operations"_s},
        {uR"(do\s+script\s+.*osascript)"_s, u"Nested osascript execution"_s},
        {uR"(tell\s+application\s+\"(?:Terminal|iTerm)\".*do\s+script)"_s, u"Executes commands in Terminal/iTerm"_s},
        {uR"(do\s+shell\s+script.*hdiutil)"_s, u"Disk image operations"_s},
        {uR"(do\s+shell\s+script.*(?:kill|killall|pkill))"_s, u"Process termination"_s},
        {uR"(do\s+shell\s+script.*defaults\s+write)"_s, u"Modifying system preferences"_s},
        {uR"(display\s+dialog.*(?:password|passphrase|credential|secret|token))"_s,
         u"Suspicious password prompt (possible phishing)"_s},
        {uR"(ObjC\.import)"_s, u"JXA Objective-C bridge import"_s},
        {uR"(\$\.NSTask)"_s, u"JXA NSTask — can run arbitrary shell commands"_s},
        {uR"(app\.doShellScript)"_s, u"JXA shell command execution"_s},
        {uR"(Application\s*\(\s*[\"'](?:Terminal|iTerm))"_s, u"JXA Terminal/iTerm access"_s},
        {u"currentApplication"_s, u"JXA current application access"_s},
        {u"NSAppleScript"_s, u"Nested AppleScript execution via JXA"_s},
        {uR"(Automation\.getDisplayString)"_s, u"JXA automation access"_s},
    };
    return table;
}

QString normalise(const QString& script)
{
    static const QRegularExpression continuation(u"¬\\s*\n"_s);
    static const QRegularExpression blanks(u"[ \t]+"_s);
    QString text = script;
    // Joining comes before matching because "." does not match a line break, so a pattern with
    // ".*" cannot reach across one. "do ¬", a line break and "  shell script" end up as "do shell
    // script"; the expression below also takes blanks after the sign.
    text.replace(u"¬\n"_s, u" "_s);
    text.replace(continuation, u" "_s);
    text.replace(blanks, u" "_s);
    return text;
}

HostScriptVetting appleScriptViolations(const QString& script)
{
    // Compiled once: the table is fixed.
    static const QList<QRegularExpression> expressions = [] {
        QList<QRegularExpression> list;
        for (const HostScriptViolation& entry : patternTable())
            list.append(QRegularExpression(entry.pattern, QRegularExpression::CaseInsensitiveOption));
        return list;
    }();
    const QString text = normalise(script);
    HostScriptVetting result;
    for (qsizetype i = 0; i < expressions.size(); ++i) {
        // The expressions were built in table order, so index i means the same entry in both
        // lists. Keep them in step when changing either.
        if (expressions.at(i).isValid() && expressions.at(i).match(text).hasMatch())
            result.violations.append(patternTable().at(i));
    }
    result.blocked = !result.violations.isEmpty();
    return result;
}

QString blockedScriptMessage(const QList<HostScriptViolation>& violations)
{
    if (violations.isEmpty())
        return {};
    QStringList lines{u"AppleScript blocked — dangerous patterns detected:"_s};
    for (const HostScriptViolation& violation : violations)
        lines.append(u"  - "_s + violation.reason);
    return lines.join(u'\n');
}

}  // namespace HostScriptVetter
