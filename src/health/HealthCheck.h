#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

// One row of the health check: what was checked, how it came out and the
// remedy the screen offers for a failure.
struct HealthCheck {
    // In the order of the screen's sections and the report's.
    enum class Category { provider, auth, model, vm, apps, storage, permissions };
    enum class Status { pass, fail, warn, running, skipped };
    enum class Fix { enableApp, editConfig, switchProvider, retryBoot, installAssets, openSettings };

    QString id;
    Category category = Category::provider;
    QString label;
    Status status = Status::running;
    QString detail;
    std::optional<Fix> fix;
    QString fixAppID;  // the app an enableApp fix enables

    bool operator==(const HealthCheck&) const = default;
};

QString toString(HealthCheck::Category category);  // "provider", …
QString toString(HealthCheck::Status status);      // "pass", …
QString toString(HealthCheck::Fix fix);            // "enableApp", …
// The screen's section title ("Provider", "Authentication", …).
QString sectionTitle(HealthCheck::Category category);

// The rows of the last run, for the views; changed row by row.
class HealthCheckListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the health check service")

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        CategoryRole,
        SectionRole,
        LabelRole,
        StatusRole,
        DetailRole,
        FixRole,  // "" when the row offers none
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<HealthCheck>& checks() const { return m_rows; }
    void clear();
    void append(const HealthCheck& check);
    // The first row with that id; false when there is none.
    bool update(const QString& id, HealthCheck::Status status, const QString& detail,
                std::optional<HealthCheck::Fix> fix, const QString& fixAppID);

private:
    QList<HealthCheck> m_rows;
};
