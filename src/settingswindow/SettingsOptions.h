#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <array>
#include <cstddef>
#include <optional>

// The settings window's pickers list the cases of an enumeration in
// declaration order, each with a label and a description; the views pass
// indices.
struct SettingsOptionText {
    const char* label;
    const char* description;
};

template <std::size_t N>
QVariantList settingsOptionList(const std::array<SettingsOptionText, N>& texts)
{
    QVariantList options;
    for (const SettingsOptionText& text : texts)
        options.append(QVariantMap{{QStringLiteral("label"), QString::fromUtf8(text.label)},
                                   {QStringLiteral("description"), QString::fromUtf8(text.description)}});
    return options;
}

// The case at `index`, nothing outside the list.
template <class E, std::size_t N>
std::optional<E> settingsCaseAt(const std::array<E, N>& cases, int index)
{
    if (index < 0 || std::size_t(index) >= N)
        return std::nullopt;
    return cases[std::size_t(index)];
}

template <class E, std::size_t N>
int settingsCaseIndex(const std::array<E, N>& cases, E value)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (cases[i] == value)
            return int(i);
    }
    return 0;
}
