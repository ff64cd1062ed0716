/*
 * Gives each span kind its label, icon name and colour from one table indexed by the enum's value.
 * The three public functions share look(), so a new kind needs a row at its own position.
 */
#include "storage/TraceSpan.h"

#include "core/Color.h"

#include <array>

namespace {

struct KindLook {
    const char* label;
    const char* symbol;
    const char* color;  // a hex text or a colour name
};

// In the order of TraceSpanKind.
constexpr std::array<KindLook, 6> kLooks = {{
    {"Tool Call", "wrench.and.screwdriver.fill", Color::accentGoldHex},
    {"LLM Request", "brain.head.profile", "cyan"},
    {"Memory", "brain", "pink"},
    {"Self-Heal", "bandage.fill", "orange"},
    {"Skill", "sparkles", "purple"},
    {"Sub-Agent", "rectangle.stack.badge.play", "indigo"},
}};

const KindLook& look(TraceSpanKind kind)
{
    // at() throws std::out_of_range for a value beyond the last row, index 5.
    return kLooks.at(std::size_t(kind));
}

} // namespace

QString label(TraceSpanKind kind)
{
    return QString::fromLatin1(look(kind).label);
}

QString symbol(TraceSpanKind kind)
{
    return QString::fromLatin1(look(kind).symbol);
}

QColor color(TraceSpanKind kind)
{
    const QString name = QString::fromLatin1(look(kind).color);
    // "cyan" is looked up by QColor as a colour name.
    return name.startsWith(QLatin1Char('#')) ? Color::initHex(name) : QColor(name);
}
