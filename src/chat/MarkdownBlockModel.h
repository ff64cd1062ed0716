#pragma once

#include <QAbstractListModel>
#include <QStringList>

#include <optional>
#include <QtQml/qqmlregistration.h>

// A Markdown text cut into its top-level blocks (paragraphs, headings,
// whole lists, whole fenced code blocks), one row each. A new text changes
// only the rows that differ: while a reply streams, its finished blocks
// keep their laid-out views and only the tail is cut and compared again,
// so the cost of an update does not grow with the length of the reply.
class MarkdownBlockModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // The text's length, without a copy of it for the view; told before
    // the rows change, so the views of new rows know it.
    Q_PROPERTY(int length READ length NOTIFY lengthChanged)

public:
    enum Role {
        BlockRole = Qt::UserRole + 1,
        IsCodeRole,    // a fenced code block
        CodeRole,      // its lines between the fences (the closing one may not have come yet)
        LanguageRole,  // the word after the opening fence
        LineCountRole, // its lines, for a height guessed before it is laid out
        IsTableRole,   // a table or a piece of one
    };

    using QAbstractListModel::QAbstractListModel;

    const QString& text() const { return m_text; }
    int length() const { return int(m_text.size()); }
    void setText(const QString& text);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The blocks of a text: cut at blank lines outside fenced code, unless
    // the next line goes on a list or an indented block.
    static QStringList split(const QString& text);

    struct FencedCode {
        QString language;
        QString code;
    };
    // The block as fenced code; nothing when it is not one.
    static std::optional<FencedCode> fencedCode(const QString& block);

    // The block with its raw HTML made text: Markdown passes tags through and
    // the text view renders or drops them, so "std::vector<int>" lost its
    // "<int>", a reply about "<div>" lost the tag, and the text after a
    // "<br>" was lost with it. Outside code spans a '<' becomes an entity,
    // except where it opens an autolink. This is the block's shown text.
    static QString withTagsAsText(const QString& block);

    // The text as the text views lay it out: a run of more than
    // kUnbrokenRun characters with no place to break (one long token, a
    // base64 blob) gets an invisible break opportunity after every
    // kUnbrokenRun of them. Qt lays such a run out in time that grows with
    // its square, so a 300 KB token held the window for minutes; text with
    // no such run comes back as it was.
    static QString breakable(const QString& text);
    static constexpr qsizetype kUnbrokenRun = 1024;
    // A block longer than this is cut into pieces of at most this much (at
    // a line break or a blank where there is one), each laid out on its
    // own: a streamed update lays out the growing piece only.
    static constexpr qsizetype kPieceChars = 16384;
    // A table of more rows than this goes in pieces of at most this many
    // rows (and kPieceChars), each under the table's own header (and its
    // block quote markers): Qt reads a Markdown table in time that grows
    // with the square of its rows, and lays a changed table out whole, so
    // a streamed piece of 100 rows held its last steps for 0.4 s (at 32,
    // 0.2 s, when each cell's border was still drawn on its own).
    static constexpr qsizetype kTableRows = 32;

signals:
    void textChanged();
    void lengthChanged();

private:
    // The blocks, where each begins in the text, and for a piece of a
    // table after its first the header it is shown under.
    struct Blocks {
        QStringList texts;
        QList<qsizetype> starts;
        QStringList heads;
    };
    // The blocks of the text from `from`, which is the start of a line
    // outside any block, or of a table's piece under `head`.
    static Blocks splitFrom(const QString& text, qsizetype from, const QString& head = {});

    QString m_text;
    Blocks m_blocks;
};
