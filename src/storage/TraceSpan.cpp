#include "storage/TraceSpan.h"

#include "core/Color.h"

QString label(TraceSpanKind kind)
{
    switch (kind) {
    case TraceSpanKind::toolCall:
        return QStringLiteral("Tool Call");
    case TraceSpanKind::apiCall:
        return QStringLiteral("LLM Request");
    case TraceSpanKind::memoryAccess:
        return QStringLiteral("Memory");
    case TraceSpanKind::healingEvent:
        return QStringLiteral("Self-Heal");
    case TraceSpanKind::skillInvocation:
        return QStringLiteral("Skill");
    case TraceSpanKind::subAgentSpawn:
        return QStringLiteral("Sub-Agent");
    }
    return QStringLiteral("Tool Call");
}

QString symbol(TraceSpanKind kind)
{
    switch (kind) {
    case TraceSpanKind::toolCall:
        return QStringLiteral("wrench.and.screwdriver.fill");
    case TraceSpanKind::apiCall:
        return QStringLiteral("brain.head.profile");
    case TraceSpanKind::memoryAccess:
        return QStringLiteral("brain");
    case TraceSpanKind::healingEvent:
        return QStringLiteral("bandage.fill");
    case TraceSpanKind::skillInvocation:
        return QStringLiteral("sparkles");
    case TraceSpanKind::subAgentSpawn:
        return QStringLiteral("rectangle.stack.badge.play");
    }
    return QStringLiteral("wrench.and.screwdriver.fill");
}

QColor color(TraceSpanKind kind)
{
    switch (kind) {
    case TraceSpanKind::toolCall:
        return Color::initHex(QString::fromLatin1(Color::accentGoldHex));
    case TraceSpanKind::apiCall:
        return QColor(Qt::cyan);
    case TraceSpanKind::memoryAccess:
        return QColor(QStringLiteral("pink"));
    case TraceSpanKind::healingEvent:
        return QColor(QStringLiteral("orange"));
    case TraceSpanKind::skillInvocation:
        return QColor(QStringLiteral("purple"));
    case TraceSpanKind::subAgentSpawn:
        return QColor(QStringLiteral("indigo"));
    }
    return Color::initHex(QString::fromLatin1(Color::accentGoldHex));
}
