/*
 * Decides from the text alone whether a shell command is refused, and gives the reason. The
 * trimmed command becomes the first candidate, and whatever an `sh -c` or `eval` form wraps is
 * added behind it. The candidates are then tried one by one against the rule table, and the first
 * rule found gives the answer, so the order of both lists decides which reason is reported.
 */
#include "vm/shell/DestructiveCommandGuard.h"

#include <QList>
#include <QRegularExpression>
#include <QStringList>

#include <utility>

namespace {

// Group 1 of each pattern is the inner command, which the rules need on its own. In `bash -c "rm
// -rf /"` a quote follows the slash, so the root rules miss the whole text; the captured `rm -rf
// /` ends after the slash and matches.
const QList<QRegularExpression>& unwrappingPatterns()
{
    // Built once, thread-safely, on first use.
    static const QList<QRegularExpression> patterns = [] {
        const auto options = QRegularExpression::CaseInsensitiveOption;
        return QList<QRegularExpression>{
            QRegularExpression(QStringLiteral(R"((?:bash|sh|zsh|dash|ksh)\s+-c\s+['"](.+)['"])"), options),
            QRegularExpression(QStringLiteral(R"((?:bash|sh|zsh|dash|ksh)\s+-c\s+(\S+))"), options),
            QRegularExpression(QStringLiteral(R"(\beval\s+['"](.+)['"])"), options),
            QRegularExpression(QStringLiteral(R"(\beval\s+(\S+))"), options),
        };
    }();
    return patterns;
}

// In the first two rules the slash must be followed by the end or by one of ; & |, so `rm -rf
// /tmp` passes. The nft lookahead stops at the same separators: in `nft flush ruleset; nft list
// ruleset` the later listing does not excuse the flush.
const std::pair<const char*, const char*> kRules[] = {
    {R"(rm\s+-[^\s]*r[^\s]*f[^\s]*\s+/\s*(?:$|[;&|]))", "Recursive force-delete of root filesystem"},
    {R"(rm\s+-[^\s]*f[^\s]*r[^\s]*\s+/\s*(?:$|[;&|]))", "Recursive force-delete of root filesystem"},
    {R"(rm\s+-[^\s]*r[^\s]*f[^\s]*\s+/\*)", "Recursive force-delete of root filesystem"},
    {R"(rm\s+-[^\s]*f[^\s]*r[^\s]*\s+/\*)", "Recursive force-delete of root filesystem"},
    {R"(mkfs\.)", "Filesystem format command"},
    {R"(dd\s+.*if=/dev/zero.*of=/dev/[sv]d)", "Raw disk overwrite"},
    {R"(dd\s+.*of=/dev/[sv]d.*if=/dev/zero)", "Raw disk overwrite"},
    {R"(:\(\)\{\s*:\|:\s*&\s*\}\s*;?\s*:)", "Fork bomb"},
    {R"(>\s*/dev/[sv]da)", "Direct write to block device"},
    {R"(chmod\s+-R\s+777\s+/)", "Recursive permission change on root"},
    {R"(chown\s+-R\s+.*\s+/)", "Recursive ownership change on root"},
    {R"(iptables\s+-F)", "Flushing iptables firewall rules"},
    {R"(iptables\s+--flush)", "Flushing iptables firewall rules"},
    {R"(iptables\s+-P\s+\w+\s+ACCEPT)", "Changing iptables default policy"},
    // Every other form that changes the guest firewall: options anywhere on
    // the line (-w -F, -t filter -F, -vF), deleting, inserting, replacing,
    // chains, restore files and any nft command but a listing. The option
    // letters are case-sensitive ((?-i)): -d is an address, -D a delete.
    {R"((?-i)\b(?:ip6?tables|arptables|ebtables)(?:-legacy|-nft)?\b[^;&|\n]*\s(?:-[a-zA-Z]*F[a-zA-Z]*|--flush)(?:\s|$))",
     "Flushing iptables firewall rules"},
    {R"((?-i)\b(?:ip6?tables|arptables|ebtables)(?:-legacy|-nft)?\b[^;&|\n]*\s(?:-P|--policy)\s+\S+\s+ACCEPT\b)",
     "Changing iptables default policy"},
    {R"((?-i)\b(?:ip6?tables|arptables|ebtables)(?:-legacy|-nft)?\b[^;&|\n]*\s(?:-[a-zA-Z]*[ADIRXNE][a-zA-Z]*|--(?:append|delete|insert|replace|new-chain|delete-chain|rename-chain))(?:\s|=|$))",
     "Changing iptables firewall rules"},
    {R"(\b(?:ip6?tables|arptables|ebtables)(?:-legacy|-nft)?-restore\b)", "Changing iptables firewall rules"},
    {R"(\bnft\b(?![^;&|\n]*\b(?:list|monitor|describe)\b))", "Changing nftables firewall rules"},
};

} // namespace

std::optional<QString> destructiveCommandReason(const QString& command)
{
    const QString trimmed = command.trimmed();
    QStringList candidates{trimmed};
    for (const QRegularExpression& pattern : unwrappingPatterns()) {
        // Only the original text is unwrapped, not the captures added here, which keeps the
        // unwrapping to one level.
        auto matches = pattern.globalMatch(trimmed);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            if (match.capturedStart(1) >= 0)
                candidates.append(match.captured(1));
        }
    }
    for (const QString& candidate : candidates) {
        for (const auto& [pattern, reason] : kRules) {
            // Case is ignored by default; a rule that needs exact letters turns that off itself
            // with (?-i).
            const QRegularExpression rule(QString::fromLatin1(pattern), QRegularExpression::CaseInsensitiveOption);
            if (!rule.isValid())
                continue;
            if (rule.match(candidate).hasMatch())
                return QString::fromLatin1(reason);
        }
    }
    return std::nullopt;
}
