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
    // How far apart two colours read, from 1 (the same) to 21 (black on
    // white), by their relative luminance; alpha is ignored.
    static double contrastRatio(const QColor& first, const QColor& second);

    static constexpr const char* accentGoldHex = "#C89B3C";
    static constexpr const char* darkGoldHex = "#8B6914";
};
