#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

// The lessons the agent learns when it abandons an approach: one dated
// line each in "lessons.md" (a Markdown file people may edit), appended
// and never rewritten, and the newest 500 in an observable list. Main
// thread; file writes run on the caller's thread and never fail the caller.
class BacktrackLessonsStore final : public QObject {
    Q_OBJECT

public:
    struct Lesson {
        QUuid id;
        QDateTime date;
        QString category;
        QString body;
        bool operator==(const Lesson&) const = default;
    };

    // Creates the folder and loads its "lessons.md".
    explicit BacktrackLessonsStore(const QString& directory, QObject* parent = nullptr);

    const QList<Lesson>& lessons() const { return m_lessons; }
    QString fileURL() const { return m_fileURL; }

    // A blank body records nothing.
    void recordLesson(const QString& category, const QString& body);

    static QString fileTemplate();
    static constexpr qsizetype kLessonLimit = 500;

signals:
    void lessonsChanged();

private:
    void load();
    void appendLine(const QString& line);

    QString m_fileURL;
    QList<Lesson> m_lessons;
};
