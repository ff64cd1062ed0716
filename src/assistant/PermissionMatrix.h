#pragma once

#include "assistant/PermissionRule.h"

#include <QList>
#include <QObject>

#include <memory>
#include <optional>

class ShadowModeSource;

// Gives every tool name its permission level: the strictest level among the
// rules whose pattern matches it, auto when none does, and auto for every
// tool while the workspace is in shadow mode. Built once by the coordinator
// and shared with the tool router; the daemon builds its own without a
// shadow-mode source. Main thread.
class PermissionMatrix : public QObject {
    Q_OBJECT

public:
    explicit PermissionMatrix(QObject* parent = nullptr);

    // The built-in table of 92 rules, built once per process with fresh ids.
    static const QList<PermissionRule>& defaultRules();

    // In table order; nothing replaces them after construction.
    const QList<PermissionRule>& rules() const { return m_rules; }

    void setShadowModeSource(std::weak_ptr<ShadowModeSource> source) { m_shadowModeSource = std::move(source); }
    bool isShadowModeOn() const;

    PermissionLevel level(const QString& toolName) const;
    // The first rule of the strictest level that matches, shadow mode aside;
    // nothing when no rule matches, except for a plug-in tool ("mcp__…"),
    // which then asks (pluginToolDefault). Its reason tells the person why a
    // call needs approval.
    std::optional<PermissionRule> decidingRule(const QString& toolName) const;
    // The same choice among any rules.
    static std::optional<PermissionRule> decidingRule(const QList<PermissionRule>& rules, const QString& toolName);
    static const PermissionRule& pluginToolDefault();

private:
    QList<PermissionRule> m_rules;
    std::weak_ptr<ShadowModeSource> m_shadowModeSource;
};
