#include "vm/bridge/GuestScript.h"

namespace GuestScript {

QString withTools(const char* body)
{
    return QStringLiteral("t=") + QLatin1String(kToolsDirectory) + QLatin1Char('\n') + QString::fromUtf8(body);
}

QString withClaim(const QString& script)
{
    static const QString claim = QStringLiteral(R"(claim() {
  _p="$1/$2$3"; _n=0
  while [ -e "$_p" ] || [ -L "$_p" ] || ! ( set -C; : >"$_p" ) 2>/dev/null; do
    _n=$((_n+1)); [ "$_n" -gt 9999 ] && return 2; _p="$1/$2 $_n$3"
  done
  printf '%s' "$_p"
}
)");
    return claim + script;
}

} // namespace GuestScript
