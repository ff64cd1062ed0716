#include "conversation/ConversationExporter.h"

#include "conversation/ConversationTranscript.h"
#include "conversation/ConversationFile.h"
#include "core/RedactedPreview.h"
#include "core/SecretRedaction.h"
#include "core/Text.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <cmath>
#include <memory>

namespace {

// Page geometry in points; the text is laid out at twice that resolution,
// the PDF writer's.
constexpr qreal kTextBoxWidth = 504;
constexpr qreal kTextBoxHeight = 684;
constexpr qreal kMargin = 54;
constexpr int kLayoutDpi = 144;
constexpr qreal kPixelsPerPoint = kLayoutDpi / 72.0;

// Fonts after the system's, for what it lacks: Chinese and Japanese,
// Korean, and emoji in outline (a colour emoji font cannot go into a PDF).
// scripts/install-deps installs them. Emoji outside the first 65,536 code
// points are drawn but, as Qt 6.4 writes a font's text map, not found by a
// search of the PDF.
const QStringList kFallbackFamilies{QStringLiteral("Droid Sans Fallback"), QStringLiteral("NanumGothic"),
                                    QStringLiteral("Symbola")};

const QColor kPrimaryLabel(0, 0, 0);
const QColor kSecondaryLabel(0x6E, 0x6E, 0x73);
const QColor kTertiaryLabel(0xA1, 0xA1, 0xA6);

QString exportExtension(ConversationExportFormat format)
{
    switch (format) {
    case ConversationExportFormat::markdown: return QStringLiteral("md");
    case ConversationExportFormat::json: return QStringLiteral("json");
    case ConversationExportFormat::pdf: return QStringLiteral("pdf");
    }
    return {};
}

QString pdfRoleName(MessageRole role)
{
    return toString(role).toUpper();
}

// The styled transcript, laid out in the text box of a page, split into
// pages at line boundaries.
class PdfLayout {
public:
    explicit PdfLayout(const Conversation& conversation)
        : m_device(1, 1, QImage::Format_RGB32)
    {
        // Fonts in points become pixels at the writer's resolution.
        const int dotsPerMeter = qRound(kLayoutDpi / 0.0254);
        m_device.setDotsPerMeterX(dotsPerMeter);
        m_device.setDotsPerMeterY(dotsPerMeter);
        m_document.documentLayout()->setPaintDevice(&m_device);
        m_document.setDocumentMargin(0);
        m_document.setTextWidth(kTextBoxWidth * kPixelsPerPoint);
        build(conversation);
        paginate();
    }

    QTextDocument& document() { return m_document; }
    QString text() const { return m_document.toPlainText(); }
    struct Page {
        qreal top = 0;     // in pixels of the document
        qreal height = 0;  // of the part drawn
        int start = 0;     // document positions
        int end = 0;
    };
    const QList<Page>& pages() const { return m_pages; }

private:
    void piece(const QString& text, const QFont& font, const QColor& colour)
    {
        QTextCharFormat format;
        format.setFont(font);
        format.setForeground(colour);
        QTextBlockFormat block;
        if (m_first) {
            m_cursor.setBlockFormat(block);
            m_cursor.setBlockCharFormat(format);
            m_first = false;
        } else {
            m_cursor.insertBlock(block, format);
        }
        // Line breaks inside the text become blocks of the same style.
        m_cursor.insertText(text, format);
    }

    static QFont withFallbacks(QFont font)
    {
        // The system font's real family: an alias such as "Sans Serif" is
        // no family of a list, which would then begin with a fallback.
        font.setFamilies(QStringList{QFontInfo(font).family()} + kFallbackFamilies);
        // No ligatures: a copied or searched "fi" stays two letters.
        font.setStyleStrategy(QFont::PreferNoShaping);
        return font;
    }

    static QFont systemFont(qreal points, QFont::Weight weight = QFont::Normal)
    {
        QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setPointSizeF(points);
        font.setWeight(weight);
        return withFallbacks(font);
    }

    void build(const Conversation& conversation)
    {
        m_cursor = QTextCursor(&m_document);
        const QFont body = systemFont(12);
        const QFont small = systemFont(10);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(10);
        mono = withFallbacks(mono);
        piece(conversation.title, systemFont(20, QFont::Bold), kPrimaryLabel);
        piece(QStringLiteral("Started ") + ConversationTranscript::displayDateTime(conversation.createdAt), small,
              kSecondaryLabel);
        if (conversation.sourcePlatform)
            piece(QStringLiteral("Source: ") + *conversation.sourcePlatform, small, kSecondaryLabel);
        piece(QString(), small, kSecondaryLabel);
        for (const AssistantMessage& message : conversation.messages) {
            piece(pdfRoleName(message.role) + QStringLiteral(" \u00B7 ") + ConversationTranscript::displayDateTime(message.timestamp),
                  systemFont(11, QFont::DemiBold), kTertiaryLabel);
            if (const QString text = message.text.trimmed(); !text.isEmpty())
                piece(text, body, kPrimaryLabel);
            if (message.toolCalls && !message.toolCalls->isEmpty()) {
                QStringList calls{QStringLiteral("Tool calls:")};
                for (const ToolCall& call : *message.toolCalls)
                    calls << ConversationTranscript::toolCallText(call);
                piece(calls.join(QLatin1Char('\n')), mono, kSecondaryLabel);
            }
            if (message.toolResult) {
                piece((message.toolResult->isError ? QStringLiteral("Tool error:\n") : QStringLiteral("Tool result:\n")) +
                          message.toolResult->content,
                      mono, kSecondaryLabel);
            }
            piece(QString(), body, kPrimaryLabel);
        }
    }

    void paginate()
    {
        m_document.documentLayout()->documentSize();  // lays the whole text out
        const qreal boxHeight = kTextBoxHeight * kPixelsPerPoint;
        std::optional<Page> page;
        for (QTextBlock block = m_document.begin(); block.isValid(); block = block.next()) {
            const QTextLayout* layout = block.layout();
            const qreal blockTop = m_document.documentLayout()->blockBoundingRect(block).top();
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                const qreal top = blockTop + line.y();
                const qreal bottom = top + line.height();
                const int start = block.position() + line.textStart();
                if (page && bottom - page->top > boxHeight) {
                    page->height = top - page->top;
                    page->end = start;
                    m_pages.append(*page);
                    page.reset();
                    if (m_pages.size() == ConversationExporter::pdfPageLimit)
                        return;
                }
                if (!page) {
                    // A line taller than the whole box fits on no page.
                    if (line.height() > boxHeight)
                        return;
                    page = Page{top, 0, start, start};
                }
            }
        }
        if (page) {
            const QTextBlock last = m_document.lastBlock();
            page->height = std::min(boxHeight, m_document.documentLayout()->blockBoundingRect(last).bottom() - page->top);
            page->end = last.position() + last.length() - 1;
            m_pages.append(*page);
        }
    }

    QImage m_device;
    QTextDocument m_document;
    QTextCursor m_cursor;
    bool m_first = true;
    QList<Page> m_pages;
};

} // namespace

ToolValueObject ConversationExporter::redactedArguments(const ToolValueObject& arguments)
{
    return toolValueObjectFromJson(SecretRedaction::redactedJson(toolValueObjectToJson(arguments)).toObject());
}

namespace {

QString redactedText(const QString& text)
{
    return SecretRedaction::redacted(text);
}

std::optional<QString> redactedText(const std::optional<QString>& text)
{
    return text ? std::optional<QString>(SecretRedaction::redacted(*text)) : std::nullopt;
}

// A tool's output, which a tool message also carries as its text: cut
// after its redaction, so the cut never leaves the start of a key behind.
QString cutToolOutput(const QString& text)
{
    const qsizetype length = characterCount(text);
    if (length <= ConversationExporter::maximumToolResultLength)
        return text;
    return RedactedPreview::prefixOfRedacted(text, ConversationExporter::maximumToolResultLength) +
           QStringLiteral("\n... [truncated for export \u2014 %1 chars total]").arg(length);
}

} // namespace

AssistantMessage ConversationExporter::sanitizedMessage(const AssistantMessage& message)
{
    // Every text a person or a tool wrote goes through the rules; ids,
    // times and counts stay, so calls still pair with their results.
    AssistantMessage changed = message;
    changed.text = redactedText(message.text);
    if (changed.toolCalls) {
        for (ToolCall& call : *changed.toolCalls)
            call.arguments = redactedArguments(call.arguments);
    }
    if (changed.metadata) {
        MessageMetadata& metadata = *changed.metadata;
        metadata.groundingNote = redactedText(metadata.groundingNote);
        metadata.healingNote = redactedText(metadata.healingNote);
        if (metadata.imageAttachments) {
            for (ImageAttachment& image : *metadata.imageAttachments)
                image.altText = redactedText(image.altText);
        }
    }
    if (!changed.toolResult)
        return changed;
    changed.toolResult->content = cutToolOutput(redactedText(message.toolResult->content));
    changed.toolResult->healingNote = redactedText(changed.toolResult->healingNote);
    if (changed.role == MessageRole::tool)
        changed.text = cutToolOutput(changed.text);
    return changed;
}

Conversation ConversationExporter::sanitized(const Conversation& conversation)
{
    Conversation copy = conversation;
    copy.title = ConversationTranscript::redactedTitle(conversation);
    for (AssistantMessage& message : copy.messages)
        message = sanitizedMessage(message);
    if (copy.compactedHistory) {
        for (CompactedSegment& segment : *copy.compactedHistory) {
            segment.summary = redactedText(segment.summary);
            for (AssistantMessage& message : segment.originalMessages)
                message = sanitizedMessage(message);
        }
    }
    if (copy.collaborationSession) {
        for (HandoffRecord& handoff : copy.collaborationSession->handoffHistory) {
            handoff.reason = redactedText(handoff.reason);
            handoff.contextSummary = redactedText(handoff.contextSummary);
            handoff.completedWork = redactedText(handoff.completedWork);
        }
    }
    return copy;
}

QString ConversationExporter::filename(const Conversation& conversation, ConversationExportFormat format)
{
    // The name shows in the workspace too.
    return ConversationTranscript::redactedFileName(conversation, exportExtension(format));
}

QByteArray ConversationExporter::export_(const Conversation& conversation, ConversationExportFormat format)
{
    const Conversation clean = sanitized(conversation);
    switch (format) {
    case ConversationExportFormat::markdown:
        return ConversationTranscript::renderMarkdown(clean).toUtf8();
    case ConversationExportFormat::json:
        return encodeConversationFile(clean);
    case ConversationExportFormat::pdf:
        return pdfData(clean);
    }
    return {};
}

ConversationExporter::PdfPagination ConversationExporter::pdfPagination(const Conversation& conversation)
{
    PdfLayout layout(conversation);
    PdfPagination pagination{layout.text(), {}};
    for (const PdfLayout::Page& page : layout.pages())
        pagination.pages.append({page.start, page.end - page.start});
    return pagination;
}

QByteArray ConversationExporter::pdfData(const Conversation& conversation)
{
    const auto failed = [] {
        return ConversationExporterError(ConversationExporterError::Code::pdfRenderFailed,
                                         QStringLiteral("The PDF could not be rendered."));
    };
    PdfLayout layout(conversation);
    QBuffer output;
    output.open(QIODevice::WriteOnly);
    {
        // The text goes in as text, with its fonts embedded: it can be
        // searched, copied and read aloud, and a page weighs a few KB.
        QPdfWriter writer(&output);
        writer.setPageSize(QPageSize(QPageSize::Letter));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setResolution(kLayoutDpi);
        writer.setTitle(conversation.title);
        writer.setCreator(QStringLiteral("Tovimble"));
        QPainter pdf;
        if (!pdf.begin(&writer))
            throw failed();
        const qreal margin = kMargin * kPixelsPerPoint;
        for (qsizetype i = 0; i < layout.pages().size(); ++i) {
            const PdfLayout::Page& page = layout.pages()[i];
            if (i > 0 && !writer.newPage())
                throw failed();
            pdf.save();
            pdf.translate(margin, margin - page.top);
            // Line by line, each on the page pagination gave it: a line of
            // the page before or after would be clipped from sight, but its
            // text would still be in this page's text.
            QAbstractTextDocumentLayout* documentLayout = layout.document().documentLayout();
            for (QTextBlock block = layout.document().begin(); block.isValid(); block = block.next()) {
                const QTextLayout* lines = block.layout();
                const qreal blockTop = documentLayout->blockBoundingRect(block).top();
                for (int l = 0; l < lines->lineCount(); ++l) {
                    const QTextLine line = lines->lineAt(l);
                    const int start = block.position() + line.textStart();
                    if (start >= page.start && start < page.end)
                        line.draw(&pdf, QPointF(lines->position().x(), blockTop));
                }
            }
            pdf.restore();
        }
        if (!pdf.end())
            throw failed();
    }
    if (output.data().isEmpty())
        throw failed();
    return output.data();
}
