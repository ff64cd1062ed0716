/*
 * Decodes the primary picture of a HEIC or HEIF file with libheif into a QImage whose longer side
 * is at most the given bound. The one entry point, read, checks the first bytes of the file, then
 * goes from context to image handle to decoded image, each held by an owner that releases it on
 * any return. The result starts out as failed, so an early return after the signature check needs
 * to set nothing.
 */
#include "preview/HeifImageReader.h"

#include <QFile>

#include <libheif/heif.h>

#include <memory>

namespace HeifImageReader {

namespace {

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleFree {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageFree {
    void operator()(heif_image* image) const { heif_image_release(image); }
};

// Twelve bytes cover the size, type and major brand of the opening file type box. A "maybe" is let
// through, since the full parse in read settles it; a file that cannot be opened counts as not
// HEIF.
bool looksLikeHeif(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(12);
    if (head.size() < 12)
        return false;
    const heif_filetype_result type = heif_check_filetype(reinterpret_cast<const uint8_t*>(head.constData()), int(head.size()));
    return type == heif_filetype_yes_supported || type == heif_filetype_maybe;
}

} // namespace

Result read(const QString& path, int bound)
{
    Result result;
    if (!looksLikeHeif(path)) {
        result.status = Status::notHeif;
        return result;
    }
    std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context)
        return result;
    if (heif_context_read_from_file(context.get(), QFile::encodeName(path).constData(), nullptr).code != heif_error_Ok)
        return result;
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok || !rawHandle)
        return result;
    std::unique_ptr<heif_image_handle, HandleFree> handle(rawHandle);
    // A picture too large to hold: refused before it is decoded.
    const qint64 width = heif_image_handle_get_width(handle.get());
    const qint64 height = heif_image_handle_get_height(handle.get());
    // The product is taken in 64 bits, so it cannot wrap. 16384 × 16384 is exactly 2^28 and still
    // passes; at four bytes a pixel that is 1 GiB.
    if (width <= 0 || height <= 0 || width * height > qint64(1) << 28)
        return result;

    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code != heif_error_Ok
        || !rawImage)
        return result;
    std::unique_ptr<heif_image, ImageFree> image(rawImage);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int decodedWidth = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int decodedHeight = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!pixels || decodedWidth <= 0 || decodedHeight <= 0)
        return result;
    // The view only borrows libheif's pixels, which go when image is released. Both branches below
    // therefore give a picture with memory of its own.
    QImage view(pixels, decodedWidth, decodedHeight, stride, QImage::Format_RGBA8888);
    result.image = std::max(decodedWidth, decodedHeight) > bound
                       ? view.scaled(QSize(bound, bound), Qt::KeepAspectRatio, Qt::SmoothTransformation)
                       : view.copy();
    result.status = result.image.isNull() ? Status::failed : Status::decoded;
    return result;
}

} // namespace HeifImageReader
