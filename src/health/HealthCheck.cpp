#include "health/HealthCheck.h"

using namespace Qt::StringLiterals;

QString toString(HealthCheck::Category category)
{
    switch (category) {
    case HealthCheck::Category::provider: return u"provider"_s;
    case HealthCheck::Category::auth: return u"auth"_s;
    case HealthCheck::Category::model: return u"model"_s;
    case HealthCheck::Category::vm: return u"vm"_s;
    case HealthCheck::Category::apps: return u"apps"_s;
    case HealthCheck::Category::storage: return u"storage"_s;
    case HealthCheck::Category::permissions: break;
    }
    return u"permissions"_s;
}

QString toString(HealthCheck::Status status)
{
    switch (status) {
    case HealthCheck::Status::pass: return u"pass"_s;
    case HealthCheck::Status::fail: return u"fail"_s;
    case HealthCheck::Status::warn: return u"warn"_s;
    case HealthCheck::Status::running: return u"running"_s;
    case HealthCheck::Status::skipped: break;
    }
    return u"skipped"_s;
}

QString toString(HealthCheck::Fix fix)
{
    switch (fix) {
    case HealthCheck::Fix::enableApp: return u"enableApp"_s;
    case HealthCheck::Fix::editConfig: return u"editConfig"_s;
    case HealthCheck::Fix::switchProvider: return u"switchProvider"_s;
    case HealthCheck::Fix::retryBoot: return u"retryBoot"_s;
    case HealthCheck::Fix::installAssets: return u"installAssets"_s;
    case HealthCheck::Fix::openSettings: break;
    }
    return u"openSettings"_s;
}

QString sectionTitle(HealthCheck::Category category)
{
    switch (category) {
    case HealthCheck::Category::provider: return u"Provider"_s;
    case HealthCheck::Category::auth: return u"Authentication"_s;
    case HealthCheck::Category::model: return u"Model"_s;
    case HealthCheck::Category::vm: return u"Virtual Machine"_s;
    case HealthCheck::Category::apps: return u"Apps & Plugins"_s;
    case HealthCheck::Category::storage: return u"Storage"_s;
    case HealthCheck::Category::permissions: break;
    }
    return u"Permissions"_s;
}

int HealthCheckListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant HealthCheckListModel::data(const QModelIndex& index, int role) const
{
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

QHash<int, QByteArray> HealthCheckListModel::roleNames() const
{
    return {{IdRole, "checkID"},     {CategoryRole, "category"}, {SectionRole, "section"}, {LabelRole, "label"},
            {StatusRole, "status"}, {DetailRole, "detail"},     {FixRole, "fix"}};
}

void HealthCheckListModel::clear()
{
    if (m_rows.isEmpty())
        return;
    beginRemoveRows({}, 0, int(m_rows.size()) - 1);
    m_rows.clear();
    endRemoveRows();
}

void HealthCheckListModel::append(const HealthCheck& check)
{
    const int row = int(m_rows.size());
    beginInsertRows({}, row, row);
    m_rows.append(check);
    endInsertRows();
}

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
        check.fixAppID = fix == HealthCheck::Fix::enableApp ? fixAppID : QString();
        const QModelIndex changed = index(int(row));
        emit dataChanged(changed, changed, {StatusRole, DetailRole, FixRole});
        return true;
    }
    return false;
}
