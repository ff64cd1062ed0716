#include "gateway/PlatformAdapter.h"

#include "core/EnumNames.h"

namespace {

constexpr std::array<EnumName<PlatformAdapterStatus>, 4> kStatusNames{{
    {PlatformAdapterStatus::disconnected, "disconnected"},
    {PlatformAdapterStatus::connecting, "connecting"},
    {PlatformAdapterStatus::connected, "connected"},
    {PlatformAdapterStatus::error, "error"},
}};

constexpr std::array<EnumName<PlatformAttachment::AttachmentType>, 4> kAttachmentNames{{
    {PlatformAttachment::AttachmentType::image, "image"},
    {PlatformAttachment::AttachmentType::file, "file"},
    {PlatformAttachment::AttachmentType::audio, "audio"},
    {PlatformAttachment::AttachmentType::video, "video"},
}};

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(PlatformAdapterStatus, kStatusNames, platformAdapterStatusFromString,
                             allPlatformAdapterStatuses)

QString toString(PlatformAttachment::AttachmentType type)
{
    return enumText(kAttachmentNames, type);
}

std::optional<PlatformAttachment::AttachmentType> platformAttachmentTypeFromString(QStringView text)
{
    return enumFromText(kAttachmentNames, text);
}
