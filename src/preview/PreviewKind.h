#pragma once

#include <QString>

#include <optional>

// What kind of preview a file gets, chosen from its extension alone before
// anything is read. A text kind may carry the language tag of a source file.
struct PreviewKind {
    enum class Kind { image, pdf, markdown, text, video, audio, model3D, archive, hexDump };

    Kind kind = Kind::hexDump;
    std::optional<QString> language;  // text only; absent for plain text

    static PreviewKind of(Kind kind) { return PreviewKind{kind, std::nullopt}; }
    static PreviewKind text(std::optional<QString> language) { return PreviewKind{Kind::text, std::move(language)}; }

    friend bool operator==(const PreviewKind&, const PreviewKind&) = default;
};
