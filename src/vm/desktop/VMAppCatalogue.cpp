#include "vm/desktop/VMAppCatalogue.h"

using namespace Qt::StringLiterals;

const QList<VMAppDescriptor>& VMAppDescriptor::builtIn()
{
    static const QList<VMAppDescriptor> catalogue{
        {u"files"_s, u"Files"_s, u"folder.fill"_s, u"#378ADD"_s},
        {u"browser"_s, u"Browser"_s, u"globe"_s, u"#1D9E75"_s},
        {u"notes"_s, u"Notes"_s, u"doc.text.fill"_s, u"#EF9F27"_s},
        {u"code"_s, u"Code Editor"_s, u"chevron.left.forwardslash.chevron.right"_s, u"#7F77DD"_s},
        {u"terminal"_s, u"Terminal"_s, u"terminal.fill"_s, u"#5F5E5A"_s},
        {u"linux"_s, u"Linux"_s, u"desktopcomputer"_s, u"#E95420"_s},
        {u"preview"_s, u"Preview"_s, u"eye"_s, u"#8B5CF6"_s},
        {u"history"_s, u"History"_s, u"clock.arrow.circlepath"_s, u"#10B981"_s},
        {u"email"_s, u"Email"_s, u"envelope.fill"_s, u"#3B82F6"_s},
        {u"database"_s, u"Database"_s, u"cylinder.split.1x2.fill"_s, u"#C084FC"_s},
        {u"workspace"_s, u"Workspace"_s, u"tray.full.fill"_s, u"#C89B3C"_s},
        {u"packages"_s, u"Packages"_s, u"shippingbox.fill"_s, u"#F97316"_s},
    };
    return catalogue;
}
