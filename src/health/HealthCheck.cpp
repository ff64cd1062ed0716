/*
 * Gives the health check's enums their texts and keeps its rows in a flat list model. Rows are
 * appended first and later found again by id in update(), which fills in the outcome. Views read
 * them through data(), which turns the enums into strings, so QML sees names instead of numbers.
 */
#include "health/HealthCheck.h"

#include "core/EnumNames.h"

#include <array>

using namespace Qt::StringLiterals;

namespace {

// A new category needs a row here and in kHealthSectionTitles, with both array sizes raised.
constexpr std::array<EnumName<HealthCheck::Category>, 7> kHealthCategoryNames{{
    {HealthCheck::Category::provider, "provider"},
    {HealthCheck::Category::auth, "auth"},
    {HealthCheck::Category::model, "model"},
    {HealthCheck::Category::vm, "vm"},
    {HealthCheck::Category::apps, "apps"},
    {HealthCheck::Category::storage, "storage"},
    {HealthCheck::Category::permissions, "permissions"},
}};

constexpr std::array<EnumName<HealthCheck::Status>, 5> kHealthStatusNames{{
    {HealthCheck::Status::pass, "pass"},
    {HealthCheck::Status::fail, "fail"},
    {HealthCheck::Status::warn, "warn"},
    {HealthCheck::Status::running, "running"},
    {HealthCheck::Status::skipped, "skipped"},
}};

constexpr std::array<EnumName<HealthCheck::Fix>, 6> kHealthFixNames{{
    {HealthCheck::Fix::enableApp, "enableApp"},
    {HealthCheck::Fix::editConfig, "editConfig"},
    {HealthCheck::Fix::switchProvider, "switchProvider"},
    {HealthCheck::Fix::retryBoot, "retryBoot"},
    {HealthCheck::Fix::installAssets, "installAssets"},
    {HealthCheck::Fix::openSettings, "openSettings"},
}};

// The texts people read, apart from the keys above: vm is "vm" under CategoryRole and "Virtual
// Machine" under SectionRole.
constexpr std::array<EnumName<HealthCheck::Category>, 7> kHealthSectionTitles{{
    {HealthCheck::Category::provider, "Provider"},
    {HealthCheck::Category::auth, "Authentication"},
    {HealthCheck::Category::model, "Model"},
    {HealthCheck::Category::vm, "Virtual Machine"},
    {HealthCheck::Category::apps, "Apps & Plugins"},
    {HealthCheck::Category::storage, "Storage"},
    {HealthCheck::Category::permissions, "Permissions"},
}};

}  // namespace

QString toString(HealthCheck::Category category)
{
    return enumText(kHealthCategoryNames, category);
}

QString toString(HealthCheck::Status status)
{
    return enumText(kHealthStatusNames, status);
}

QString toString(HealthCheck::Fix fix)
{
    return enumText(kHealthFixNames, fix);
}

QString sectionTitle(HealthCheck::Category category)
{
    return enumText(kHealthSectionTitles, category);
}

// Rows have no children, so a valid parent has none to count.
int HealthCheckListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant HealthCheckListModel::data(const QModelIndex& index, int role) const
{
    // Turns away indexes that are out of range, nested or from another model, so at() below gets
    // an existing row.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const HealthCheck& row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case LabelRole: return row.label;
    case IdRole: return row.id;
    case CategoryRole: return toString(row.category);
    case SectionRole: return sectionTitle(row.category);
    case StatusRole: return toString(row.status);
    case DetailRole: return row.detail;
    case FixRole: return row.fix ? toString(*row.fix) : QString();
    default: return {};
    }
}

// The id goes out as "checkID" because id has its own meaning in QML and cannot name a property.
QHash<int, QByteArray> HealthCheckListModel::roleNames() const
{
    return {{IdRole, "checkID"},     {CategoryRole, "category"}, {SectionRole, "section"}, {LabelRole, "label"},
            {StatusRole, "status"}, {DetailRole, "detail"},     {FixRole, "fix"}};
}

void HealthCheckListModel::clear()
{
    // With no rows the last index would be -1, a range beginRemoveRows() does not accept.
    if (m_rows.isEmpty())
        return;
    // The last index is inclusive: three rows are removed as 0 to 2.
    beginRemoveRows({}, 0, int(m_rows.size()) - 1);
    m_rows.clear();
    endRemoveRows();
}

// Ids are not compared here. If two rows share one, update() reaches only the first.
void HealthCheckListModel::append(const HealthCheck& check)
{
    const int row = int(m_rows.size());
    beginInsertRows({}, row, row);
    m_rows.append(check);
    endInsertRows();
}

// Replaces the whole outcome, so a detail or fix from an earlier state does not linger. Label and
// category stay as appended.
bool HealthCheckListModel::update(const QString& id, HealthCheck::Status status, const QString& detail,
                                  std::optional<HealthCheck::Fix> fix, const QString& fixAppID)
{
    for (qsizetype row = 0; row < m_rows.size(); ++row) {
        HealthCheck& check = m_rows[row];
        if (check.id != id)
            continue;
        check.status = status;
        check.detail = detail;
        check.fix = fix;
        // The app ID is kept only with an enableApp fix; an empty fix compares unequal and clears
        // it too.
        check.fixAppID = fix == HealthCheck::Fix::enableApp ? fixAppID : QString();
        const QModelIndex changed = index(int(row));
        // Names just the roles that can have changed. fixAppID has no role and is read through
        // checks().
        emit dataChanged(changed, changed, {StatusRole, DetailRole, FixRole});
        return true;
    }
    return false;
}
