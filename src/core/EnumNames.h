#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <optional>

// Enumerations whose stored form is a fixed text per case ("ask_first",
// "post_check", …) keep one table of {case, text} in declaration order;
// these helpers turn it into toString / xxxFromString / all cases.
template <class E>
struct EnumName {
    E value;
    const char* text;
};

template <class E, std::size_t N>
QString enumText(const std::array<EnumName<E>, N>& names, E value)
{
    for (const EnumName<E>& name : names) {
        if (name.value == value)
            return QString::fromLatin1(name.text);
    }
    return QString::fromLatin1(names.front().text);
}

// Exact and case-sensitive; nothing for any other text.
template <class E, std::size_t N>
std::optional<E> enumFromText(const std::array<EnumName<E>, N>& names, QStringView text)
{
    for (const EnumName<E>& name : names) {
        if (text == QLatin1String(name.text))
            return name.value;
    }
    return std::nullopt;
}

template <class E, std::size_t N>
std::array<E, N> enumCases(const std::array<EnumName<E>, N>& names)
{
    std::array<E, N> cases{};
    for (std::size_t i = 0; i < N; ++i)
        cases[i] = names[i].value;
    return cases;
}

// Defines toString(Type), fromStringName(QStringView) and allCasesName()
// over the table `names`, as declared in the enumeration's header.
#define TOVIMBLE_ENUM_NAME_FUNCTIONS(Type, names, fromStringName, allCasesName) \
    QString toString(Type value) { return enumText(names, value); } \
    std::optional<Type> fromStringName(QStringView text) { return enumFromText(names, text); } \
    const decltype(enumCases(names))& allCasesName() \
    { \
        static const auto cases = enumCases(names); \
        return cases; \
    }
