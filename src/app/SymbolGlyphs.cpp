/*
 * Turns symbol names into short texts to draw, and tool names into symbol names. Both lookups by
 * symbol read one constant hash, built on first use and shared from then on. A tool call's chip
 * takes two steps: toolSymbol() picks a symbol from the tool name's prefix, and glyph() turns that
 * symbol into text, so "files_read" becomes "folder" and then "❐". Nothing here changes after the
 * hash is built, so calls can come in whatever order.
 */
#include "app/SymbolGlyphs.h"

#include <QHash>

using namespace Qt::StringLiterals;

namespace {

// Kept in a function rather than in a global, so the hash is built at the first lookup and costs
// nothing at program start. The returned reference stays good until the program exits.
const QHash<QString, QString>& symbolTable()
{
    // Initialisation of a local static runs once, even when two threads arrive together, and the
    // const hash is only read afterwards. A name listed twice leaves one entry holding the later
    // line's glyph, so both lines must be changed together: "stop.fill", "checkmark.seal",
    // "circle.dotted" and "xmark.octagon.fill" stand here twice, with the same glyph each time.
    // Several names may share a glyph ("bolt" and "bolt.fill" both give "ϟ"), so a glyph can't be
    // traced back to its name. Some values are longer than one character, such as "</>" and "❚❚",
    // so a layout can't count on a single one.
    static const QHash<QString, QString> table{
        {u"questionmark.circle"_s, u"?"_s},
        {u"bolt.fill"_s, u"ϟ"_s},
        {u"bolt"_s, u"ϟ"_s},
        {u"bolt.badge.clock.fill"_s, u"ϟ"_s},
        {u"list.bullet.rectangle"_s, u"☰"_s},
        {u"circle.fill"_s, u"●"_s},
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
        {u"checkmark.seal"_s, u"✔"_s},
        {u"circle.dotted"_s, u"◌"_s},
        {u"xmark.octagon.fill"_s, u"✖"_s},
        {u"checkmark"_s, u"✓"_s},
        {u"person.badge.key"_s, u"⚷"_s},
        {u"xmark.circle.fill"_s, u"✖"_s},
        {u"doc.text"_s, u"▤"_s},
        {u"doc.on.doc"_s, u"◫"_s},
        {u"magnifyingglass"_s, u"⌕"_s},
        {u"chevron.left.forwardslash.chevron.right"_s, u"</>"_s},
        {u"lightbulb"_s, u"☼"_s},
        {u"plus.circle.fill"_s, u"⊕"_s},
        {u"bubble.left.fill"_s, u"❝"_s},
        {u"eye.slash.fill"_s, u"◌"_s},
        {u"lock.shield.fill"_s, u"⚷"_s},
        {u"folder"_s, u"❐"_s},
        {u"tray.2"_s, u"☷"_s},
        {u"pin.fill"_s, u"✱"_s},
        {u"pin"_s, u"✱"_s},
        {u"pin.slash"_s, u"⊘"_s},
        {u"pencil"_s, u"✎"_s},
        {u"pencil.circle.fill"_s, u"✎"_s},
        {u"text.insert"_s, u"⤓"_s},
        {u"text.append"_s, u"⤵"_s},
        {u"trash.fill"_s, u"✕"_s},
        {u"arrow.uturn.backward.circle.fill"_s, u"↶"_s},
        {u"arrow.uturn.backward"_s, u"↶"_s},
        {u"rectangle.compress.vertical"_s, u"⇕"_s},
        {u"arrow.left"_s, u"←"_s},
        {u"folder.badge.gearshape"_s, u"❐"_s},
        {u"plus.circle"_s, u"⊕"_s},
        {u"plus.rectangle.on.folder"_s, u"⊞"_s},
        {u"trash"_s, u"✕"_s},
        {u"gearshape"_s, u"⚙"_s},
        {u"stop.fill"_s, u"■"_s},
        {u"arrow.up"_s, u"↑"_s},
        {u"mic"_s, u"●"_s},
        {u"mic.fill"_s, u"●"_s},
        {u"waveform"_s, u"∿"_s},
        {u"person.2"_s, u"⚇"_s},
        {u"person.2.fill"_s, u"⚇"_s},
        {u"note.text"_s, u"▤"_s},
        {u"terminal"_s, u">_"_s},
        {u"wrench"_s, u"⚒"_s},
        {u"exclamationmark.triangle.fill"_s, u"⚠"_s},
        {u"cpu"_s, u"▦"_s},
        {u"exclamationmark.circle.fill"_s, u"!"_s},
        {u"questionmark.circle.fill"_s, u"?"_s},
        {u"info.circle"_s, u"i"_s},
        {u"xmark"_s, u"✕"_s},
        {u"arrow.right.circle.fill"_s, u"→"_s},
        {u"forward.fill"_s, u"»"_s},
        {u"arrow.clockwise"_s, u"↻"_s},
        {u"stethoscope"_s, u"⚕"_s},
        {u"minus.circle"_s, u"⊖"_s},
        {u"exclamationmark.triangle"_s, u"⚠"_s},
        {u"exclamationmark.icloud"_s, u"☁"_s},
        {u"lock.slash"_s, u"⚷"_s},
        {u"cpu.fill"_s, u"▦"_s},
        {u"hammer.fill"_s, u"⚒"_s},
        {u"desktopcomputer.trianglebadge.exclamationmark"_s, u"▭"_s},
        {u"wifi.slash"_s, u"⊘"_s},
        {u"puzzlepiece.extension"_s, u"✚"_s},
        {u"externaldrive.badge.exclamationmark"_s, u"⛁"_s},
        {u"arrow.clockwise.circle"_s, u"⟳"_s},
        {u"gear"_s, u"⚙"_s},
        {u"arrow.triangle.swap"_s, u"⇄"_s},
        {u"xmark.circle"_s, u"⊗"_s},
        {u"doc.on.clipboard"_s, u"❐"_s},
        {u"folder.badge.plus"_s, u"⊞"_s},
        {u"folder.badge.minus"_s, u"⊟"_s},
        {u"square.and.arrow.up"_s, u"⇪"_s},
        {u"arrow.triangle.merge"_s, u"⤚"_s},
        {u"xmark.octagon.fill"_s, u"✖"_s},
        {u"ellipsis.circle"_s, u"⋯"_s},
        {u"terminal.fill"_s, u">_"_s},
        {u"plus"_s, u"+"_s},
        {u"shippingbox"_s, u"▣"_s},
        {u"minus.magnifyingglass"_s, u"−"_s},
        {u"plus.magnifyingglass"_s, u"+"_s},
        {u"return"_s, u"↵"_s},
        {u"arrow.up.left.and.arrow.down.right"_s, u"⤢"_s},
        {u"arrow.down.right.and.arrow.up.left"_s, u"⤡"_s},
        {u"brain"_s, u"✺"_s},
        {u"hammer"_s, u"⚒"_s},
        {u"wrench.and.screwdriver"_s, u"⚙"_s},
        {u"cylinder"_s, u"⛁"_s},
        {u"checkmark.circle"_s, u"✓"_s},
        {u"eye"_s, u"◉"_s},
        {u"eye.slash"_s, u"◌"_s},
        {u"chevron.down"_s, u"▾"_s},
        {u"chevron.right"_s, u"▸"_s},
        {u"circle.dashed"_s, u"◌"_s},
        {u"circle"_s, u"○"_s},
        {u"rectangle.stack.badge.play"_s, u"❏"_s},
        {u"square.grid.3x3.fill"_s, u"▦"_s},
        {u"rectangle.split.3x1.fill"_s, u"▤"_s},
        {u"curlybraces"_s, u"{}"_s},
        {u"pause.fill"_s, u"❚❚"_s},
        {u"pause.circle.fill"_s, u"❚❚"_s},
        {u"text.magnifyingglass"_s, u"⌕"_s},
        {u"questionmark.bubble.fill"_s, u"?"_s},
        {u"lightbulb.fill"_s, u"☼"_s},
        {u"bolt.horizontal.circle"_s, u"ϟ"_s},
        {u"bolt.horizontal.circle.fill"_s, u"ϟ"_s},
        {u"bolt.horizontal.fill"_s, u"ϟ"_s},
        {u"wand.and.stars"_s, u"✦"_s},
        {u"envelope"_s, u"✉"_s},
        {u"calendar"_s, u"▦"_s},
        {u"text.bubble"_s, u"❝"_s},
        {u"chart.bar"_s, u"▥"_s},
        {u"photo"_s, u"▣"_s},
        {u"arrow.up.forward.square"_s, u"↗"_s},
        {u"doc.fill"_s, u"▤"_s},
        {u"wrench.and.screwdriver.fill"_s, u"⚒"_s},
        {u"bandage.fill"_s, u"✚"_s},
        {u"memorychip"_s, u"▥"_s},
        {u"heart.text.square"_s, u"♥"_s},
        {u"list.bullet.clipboard"_s, u"☰"_s},
        {u"checkmark.seal"_s, u"✔"_s},
        {u"folder.fill"_s, u"❐"_s},
        {u"doc.text.fill"_s, u"▤"_s},
        {u"clock.arrow.circlepath"_s, u"↺"_s},
        {u"envelope.fill"_s, u"✉"_s},
        {u"cylinder.split.1x2.fill"_s, u"⛁"_s},
        {u"tray.full.fill"_s, u"☷"_s},
        {u"shippingbox.fill"_s, u"▣"_s},
        {u"chevron.up.chevron.down"_s, u"⇕"_s},
        {u"exclamationmark"_s, u"!"_s},
        {u"minus"_s, u"−"_s},
        {u"network"_s, u"◍"_s},
        {u"key"_s, u"⚷"_s},
        {u"hourglass"_s, u"◔"_s},
        {u"doc.questionmark"_s, u"?"_s},
        {u"keyboard"_s, u"⌨"_s},
        {u"exclamationmark.circle"_s, u"!"_s},
        {u"circle.dotted"_s, u"◌"_s},
        {u"person.fill"_s, u"☺"_s},
        {u"arrow.turn.down.right"_s, u"↳"_s},
        {u"plus.bubble"_s, u"⊕"_s},
        {u"bubble.left.and.bubble.right"_s, u"❝"_s},
        {u"arrow.up.circle.fill"_s, u"↑"_s},
    };
    return table;
}

}  // namespace

// The whole name must match, case included. There is no falling back from a variant to its base:
// "folder.fill" is found because it has its own line, while "folder.circle" would give the bullet
// although "folder" is known.
QString SymbolGlyphs::glyph(const QString& symbolName)
{
    // value() leaves the hash as it is when the name is missing, and an empty name takes the same
    // default.
    return symbolTable().value(symbolName, u"•"_s);
}

QStringList SymbolGlyphs::symbolNames()
{
    // The keys come in no fixed order, which can differ from one run to the next, so sort them
    // before showing or comparing them. A name listed twice in the table appears once.
    return symbolTable().keys();
}

// Returns a symbol name, not a glyph. Each name returned here needs a line in the table, or its
// chip would show the bullet.
QString SymbolGlyphs::toolSymbol(const QString& toolName)
{
    // The underscore is part of the prefix and case counts, so "filesystem" or "Files_read" falls
    // through to the wrench. No prefix tested here begins another one, so the order of the tests
    // doesn't affect the result.
    if (toolName.startsWith(u"files_"))
        return u"folder"_s;
    if (toolName.startsWith(u"browser_"))
        return u"globe"_s;
    if (toolName.startsWith(u"notes_"))
        return u"note.text"_s;
    // Two families share one symbol: "code_run" and "ide_open" both end up as "</>".
    if (toolName.startsWith(u"code_") || toolName.startsWith(u"ide_"))
        return u"chevron.left.forwardslash.chevron.right"_s;
    if (toolName.startsWith(u"terminal_"))
        return u"terminal"_s;
    // Tools with other prefixes, and an empty name, get this one, so the result is never empty.
    return u"wrench"_s;
}
