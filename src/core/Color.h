#pragma once

#include <QColor>
#include <QStringView>

// Colours from hexadecimal texts such as "#C89B3C", used by every view for
// fixed accents and for colours stored in records.
struct Color {
    // Never fails: "#" is trimmed from both ends, leading blanks and an
    // optional "0x" are skipped, hex digits are read up to the first other
    // character, and the low 24 bits give red, green and blue. No digits
    // gives black; a number past 64 bits gives white.
    static QColor initHex(QStringView text);

    static constexpr const char* accentGoldHex = "#C89B3C";
    static constexpr const char* darkGoldHex = "#8B6914";
};
