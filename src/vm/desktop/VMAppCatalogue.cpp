/*
 * Holds the fixed list of the desktop's built-in apps and turns app descriptors and their
 * categories into JSON and back. One table of category names serves both directions, so what
 * toJson() writes for a listed category fromJson() can read. The list is built on first use by
 * catalogueRow(), and the lookup by id searches that same list.
 */
#include "vm/desktop/VMAppCatalogue.h"

#include "core/EnumNames.h"
#include "core/JsonDecoding.h"

#include <array>

using namespace Qt::StringLiterals;

namespace {

// The size is written out: a new category needs its row and a higher count, while a count above
// the number of rows would leave empty entries at the end.
constexpr std::array<EnumName<VMAppCategory>, 5> kAppCategoryNames{{
    {VMAppCategory::system, "system"},
    {VMAppCategory::productivity, "productivity"},
    {VMAppCategory::development, "development"},
    {VMAppCategory::communication, "communication"},
    {VMAppCategory::utility, "utility"},
}};

VMAppDescriptor catalogueRow(const char16_t* id, const char16_t* name, const char16_t* symbol, const char16_t* color,
                    VMAppCategory category, VMWindowFrame frame)
{
    // The braces fill the descriptor by position, so a change in the order of its members must be
    // followed here. Each row is marked both built in and installed.
    return {QString::fromUtf16(id), QString::fromUtf16(name), QString::fromUtf16(symbol), QString::fromUtf16(color),
            category, true, true, frame};
}

} // namespace

QString toString(VMAppCategory category)
{
    return enumText(kAppCategoryNames, category);
}

std::optional<VMAppCategory> vmAppCategoryFromString(QStringView text)
{
    return enumFromText(kAppCategoryNames, text);
}

QJsonObject VMAppDescriptor::toJson() const
{
    // fromJson() reads these same eight keys, so a key renamed here must be renamed there. Despite
    // its key, "defaultWindowSize" carries a whole window frame, not just a width and height.
    return {
        {u"id"_s, id},
        {u"name"_s, name},
        {u"systemImage"_s, systemImage},
        {u"colorHex"_s, colorHex},
        {u"category"_s, toString(category)},
        {u"isBuiltIn"_s, isBuiltIn},
        {u"isInstalled"_s, isInstalled},
        {u"defaultWindowSize"_s, defaultWindowSize.toJson()},
    };
}

VMAppDescriptor VMAppDescriptor::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    VMAppDescriptor descriptor;
    descriptor.id = reader.string("id"_L1);
    descriptor.name = reader.string("name"_L1);
    descriptor.systemImage = reader.string("systemImage"_L1);
    descriptor.colorHex = reader.string("colorHex"_L1);
    const QString category = reader.string("category"_L1);
    const std::optional<VMAppCategory> parsed = vmAppCategoryFromString(category);
    // A category outside the table is refused with an error that names the key and the text found,
    // rather than replaced by a default.
    if (!parsed)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "category"_L1, u"unknown value \"%1\""_s.arg(category));
    descriptor.category = *parsed;
    descriptor.isBuiltIn = reader.boolean("isBuiltIn"_L1);
    descriptor.isInstalled = reader.boolean("isInstalled"_L1);
    descriptor.defaultWindowSize = reader.record<VMWindowFrame>("defaultWindowSize"_L1);
    return descriptor;
}

const QList<VMAppDescriptor>& VMAppDescriptor::builtIn()
{
    using enum VMAppCategory;
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so callers may keep the returned reference. The rows stay in the order written.
    static const QList<VMAppDescriptor> catalogue{
        catalogueRow(u"files", u"Files", u"folder.fill", u"#378ADD", system, {60, 40, 650, 420}),
        catalogueRow(u"browser", u"Browser", u"globe", u"#1D9E75", utility, {80, 50, 700, 480}),
        catalogueRow(u"notes", u"Notes", u"doc.text.fill", u"#EF9F27", productivity, {100, 60, 560, 440}),
        catalogueRow(u"code", u"Code Editor", u"chevron.left.forwardslash.chevron.right", u"#7F77DD", development,
            {70, 40, 720, 500}),
        catalogueRow(u"terminal", u"Terminal", u"terminal.fill", u"#5F5E5A", system, {120, 80, 600, 360}),
        catalogueRow(u"linux", u"Linux", u"desktopcomputer", u"#E95420", system, {60, 40, 720, 480}),
        catalogueRow(u"preview", u"Preview", u"eye", u"#8B5CF6", productivity, {200, 80, 720, 520}),
        catalogueRow(u"history", u"History", u"clock.arrow.circlepath", u"#10B981", development, {70, 40, 750, 500}),
        catalogueRow(u"email", u"Email", u"envelope.fill", u"#3B82F6", communication, {90, 50, 680, 460}),
        catalogueRow(u"database", u"Database", u"cylinder.split.1x2.fill", u"#C084FC", development, {110, 60, 820, 540}),
        catalogueRow(u"workspace", u"Workspace", u"tray.full.fill", u"#C89B3C", productivity, {110, 60, 720, 480}),
        catalogueRow(u"packages", u"Packages", u"shippingbox.fill", u"#F97316", system, {90, 50, 700, 500}),
    };
    return catalogue;
}

std::optional<VMAppDescriptor> VMAppDescriptor::builtIn(const QString& id)
{
    for (const VMAppDescriptor& descriptor : builtIn()) {
        // Ids are compared exactly, case included: "files" is found, "Files" is not. The caller
        // gets a copy of the row.
        if (descriptor.id == id)
            return descriptor;
    }
    return std::nullopt;
}
