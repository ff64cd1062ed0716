#include "app/SymbolGlyphs.h"

#include "TestRegistry.h"

#include <QFont>
#include <QRawFont>
#include <QTest>

using namespace Qt::StringLiterals;

// Every symbol the views draw is in a font that scripts/install-deps
// installs (fonts-dejavu-core): none shows as a missing-glyph box.
class SymbolGlyphsTest : public QObject {
    Q_OBJECT

private slots:
    void everySymbolIsInTheInstalledFonts()
    {
        QList<QRawFont> fonts;
        for (const QString& family : {u"DejaVu Sans"_s, u"DejaVu Sans Mono"_s, u"DejaVu Serif"_s}) {
            QFont font(family);
            font.setStyleStrategy(QFont::NoFontMerging);
            const QRawFont raw = QRawFont::fromFont(font);
            QVERIFY2(raw.isValid() && raw.familyName() == family, qPrintable(family));
            fonts.append(raw);
        }
        QStringList missing;
        QStringList names = SymbolGlyphs::symbolNames();
        names.append(u"an unknown name"_s);
        for (const QString& name : names) {
            const QString glyph = SymbolGlyphs::glyph(name);
            for (char32_t character : glyph.toUcs4()) {
                const bool found = std::any_of(fonts.cbegin(), fonts.cend(),
                                               [&](const QRawFont& font) { return font.supportsCharacter(character); });
                if (!found)
                    missing.append(name + u": U+"_s + QString::number(character, 16).toUpper());
            }
        }
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(u", "_s)));
    }

    // Symbols that stand side by side for different actions must not look
    // alike: the activity panel's clear (trash) sits beside its close (xmark).
    void symbolsSeenTogetherDiffer()
    {
        const std::pair<QString, QString> pairs[] = {{u"trash"_s, u"xmark"_s}, {u"trash.fill"_s, u"xmark"_s}};
        for (const auto& [a, b] : pairs)
            QVERIFY2(SymbolGlyphs::glyph(a) != SymbolGlyphs::glyph(b), qPrintable(a + u" and "_s + b));
    }
};

TOVIMBLE_TEST(SymbolGlyphsTest)
#include "SymbolGlyphsTest.moc"
