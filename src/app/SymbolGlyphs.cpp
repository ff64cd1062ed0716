#include "app/SymbolGlyphs.h"

#include <QHash>

using namespace Qt::StringLiterals;

QString SymbolGlyphs::glyph(const QString& symbolName)
{
    static const QHash<QString, QString> table{
        {u"questionmark.circle"_s, u"?"_s},
        {u"bolt.fill"_s, u"ϟ"_s},
        {u"bolt"_s, u"ϟ"_s},
        {u"timer"_s, u"◷"_s},
        {u"number"_s, u"#"_s},
        {u"dollarsign.circle"_s, u"$"_s},
        {u"sum"_s, u"Σ"_s},
        {u"sun.max"_s, u"☀"_s},
        {u"play.fill"_s, u"▶"_s},
        {u"stop.fill"_s, u"■"_s},
        {u"brain.head.profile"_s, u"✺"_s},
        {u"sparkles"_s, u"✦"_s},
        {u"globe.americas"_s, u"◍"_s},
        {u"globe"_s, u"◍"_s},
        {u"desktopcomputer"_s, u"▭"_s},
        {u"arrow.triangle.branch"_s, u"⇉"_s},
        {u"server.rack"_s, u"☰"_s},
        {u"checkmark.circle.fill"_s, u"✔"_s},
        {u"checkmark.seal.fill"_s, u"✔"_s},
        {u"checkmark"_s, u"✓"_s},
        {u"person.badge.key"_s, u"⚷"_s},
        {u"xmark.circle.fill"_s, u"✖"_s},
        {u"doc.text"_s, u"▤"_s},
        {u"doc.on.doc"_s, u"⧉"_s},
        {u"magnifyingglass"_s, u"⌕"_s},
        {u"chevron.left.forwardslash.chevron.right"_s, u"</>"_s},
        {u"lightbulb"_s, u"☼"_s},
        {u"plus.circle.fill"_s, u"＋"_s},
        {u"bubble.left.fill"_s, u"❝"_s},
        {u"eye.slash.fill"_s, u"◌"_s},
        {u"lock.shield.fill"_s, u"⚷"_s},
        {u"folder"_s, u"❐"_s},
        {u"tray.2"_s, u"☷"_s},
        {u"pin.fill"_s, u"✱"_s},
        {u"pin"_s, u"✱"_s},
        {u"pin.slash"_s, u"⊘"_s},
        {u"pencil"_s, u"✎"_s},
        {u"trash"_s, u"✕"_s},
        {u"gearshape"_s, u"⚙"_s},
        {u"stop.fill"_s, u"■"_s},
        {u"arrow.up"_s, u"↑"_s},
        {u"mic"_s, u"●"_s},
        {u"mic.fill"_s, u"●"_s},
        {u"waveform"_s, u"〰"_s},
        {u"person.2"_s, u"⚇"_s},
        {u"person.2.fill"_s, u"⚇"_s},
        {u"note.text"_s, u"▤"_s},
        {u"terminal"_s, u">_"_s},
        {u"wrench"_s, u"⚒"_s},
        {u"exclamationmark.triangle.fill"_s, u"⚠"_s},
        {u"cpu"_s, u"▦"_s},
        {u"chevron.up.chevron.down"_s, u"⇕"_s},
        {u"xmark"_s, u"✕"_s},
        {u"exclamationmark"_s, u"!"_s},
        {u"minus"_s, u"−"_s},
        {u"network"_s, u"◍"_s},
        {u"key"_s, u"⚷"_s},
        {u"text.bubble"_s, u"❝"_s},
        {u"hammer"_s, u"⚒"_s},
        {u"arrow.clockwise"_s, u"↻"_s},
        {u"hourglass"_s, u"⧗"_s},
        {u"doc.questionmark"_s, u"?"_s},
        {u"keyboard"_s, u"⌨"_s},
        {u"exclamationmark.circle"_s, u"!"_s},
        {u"exclamationmark.triangle"_s, u"⚠"_s},
        {u"circle.dotted"_s, u"◌"_s},
        {u"circle"_s, u"○"_s},
        {u"chevron.down"_s, u"⌄"_s},
        {u"person.fill"_s, u"☺"_s},
        {u"arrow.turn.down.right"_s, u"↳"_s},
        {u"plus.bubble"_s, u"＋"_s},
        {u"bubble.left.and.bubble.right"_s, u"❝"_s},
        {u"arrow.up.circle.fill"_s, u"↑"_s},
        {u"square.and.arrow.up"_s, u"⇪"_s},
    };
    return table.value(symbolName, u"•"_s);
}

QString SymbolGlyphs::toolSymbol(const QString& toolName)
{
    if (toolName.startsWith(u"files_"))
        return u"folder"_s;
    if (toolName.startsWith(u"browser_"))
        return u"globe"_s;
    if (toolName.startsWith(u"notes_"))
        return u"note.text"_s;
    if (toolName.startsWith(u"code_") || toolName.startsWith(u"ide_"))
        return u"chevron.left.forwardslash.chevron.right"_s;
    if (toolName.startsWith(u"terminal_"))
        return u"terminal"_s;
    return u"wrench"_s;
}
