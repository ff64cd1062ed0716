#pragma once

#include <QImage>
#include <QSizeF>
#include <QString>

#include <optional>
#include <variant>

// One file made ready to show: the value a preview pane draws. A plain
// value; the loader's cache holds copies of it. Files that their pane opens
// itself (PDF, video, audio, 3D) travel as their host path.
struct PreviewPayload {
    enum class Case { image, pdf, markdown, text, video, audio, model3D, archive, hexDump, error };

    struct Image {
        QImage image;       // already scaled down to the requested bound
        QSizeF pixelSize;   // of the picture in the file (upright), not of the scaled bitmap
    };
    struct Pdf {
        QString path;
    };
    struct Markdown {
        QString attributed;  // the text the Markdown renderer takes
        QString raw;         // the same text shown as source
    };
    struct Text {
        QString text;
        std::optional<QString> language;
    };
    struct Video {
        QString path;
    };
    struct Audio {
        QString path;
    };
    struct Model3D {
        QString path;
    };
    struct Archive {
        QString name;
        qint64 size = 0;
    };
    struct HexDump {
        QString dump;
    };
    struct Error {
        QString message;
    };

    // In the order of Case.
    using Value = std::variant<Image, Pdf, Markdown, Text, Video, Audio, Model3D, Archive, HexDump, Error>;
    Value value = Error{};

    Case kind() const { return Case(value.index()); }
    bool isError() const { return kind() == Case::error; }
    template <typename T> const T* as() const { return std::get_if<T>(&value); }

    static PreviewPayload error(QString message) { return PreviewPayload{Error{std::move(message)}}; }
    // The lowercase name of the case ("image", "hexDump", …), as the views
    // choose their pane by it.
    static QString caseName(Case kind);
    // The system symbol the preview header shows for a payload.
    static QString headerSymbol(Case kind);
};
