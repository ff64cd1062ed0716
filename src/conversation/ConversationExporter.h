#pragma once

#include "conversation/Conversation.h"
#include "core/ComponentError.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

enum class ConversationExportFormat { markdown, json, pdf };

enum class ConversationExporterErrorCode { pdfRenderFailed };

class ConversationExporterError : public ComponentError<ConversationExporterErrorCode> {
public:
    using ComponentError::ComponentError;
};

// Turns one conversation into a file to keep or share: Markdown (the
// auto-saver's transcript), JSON (the conversation file's layout) or a PDF
// of text. Every text of the conversation is sanitised first: its
// credentials (in the title, every message's text, a call's arguments, a
// tool's output, notes and summaries) are redacted as everywhere else
// (SecretRedaction), and a long tool output is cut.
// Pure functions; safe on any thread.
class ConversationExporter {
public:
    static constexpr qsizetype maximumToolResultLength = 2000;  // characters

    // The file's bytes; throws ConversationExporterError (PDF only).
    static QByteArray export_(const Conversation& conversation, ConversationExportFormat format);
    // "2025-03-01_14-05_Trip_plan_Rome.md" (the creation time in local time).
    static QString filename(const Conversation& conversation, ConversationExportFormat format);
    // A copy whose texts are redacted and whose tool outputs are cut; ids,
    // times and counts unchanged.
    static Conversation sanitized(const Conversation& conversation);
    static AssistantMessage sanitizedMessage(const AssistantMessage& message);
    // A call's arguments with their credentials taken out: whole when a
    // member's name names a secret, else the credential-shaped words.
    static ToolValueObject redactedArguments(const ToolValueObject& arguments);

    // PDF pages: US Letter (612 × 792 points), text in a 504 × 684 point
    // box with 54-point margins, written as text with its fonts (fallbacks
    // for CJK and emoji); at most 500 pages, later text is dropped.
    static constexpr int pdfPageLimit = 500;
    static QByteArray pdfData(const Conversation& conversation);
    // The plain text the PDF lays out, and the part of it on each page as
    // (start, length) in that text.
    struct PdfPagination {
        QString text;
        QList<std::pair<qsizetype, qsizetype>> pages;
    };
    static PdfPagination pdfPagination(const Conversation& conversation);
};
