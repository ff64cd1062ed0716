#pragma once

#include <QImage>
#include <QString>

// Reads HEIC and HEIF pictures through libheif, which Qt has no image
// reader for here: the primary image, its rotation and mirroring applied,
// scaled down to a bound on its longer side.
namespace HeifImageReader {

enum class Status { decoded, notHeif, failed };

struct Result {
    Status status = Status::failed;
    QImage image;
};

Result read(const QString& path, int bound);

} // namespace HeifImageReader
