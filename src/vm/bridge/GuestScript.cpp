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

QString withFileCopies(const QString& script)
{
    // Every transfer file is ".transfer_<uuid>", so every temporary file
    // matches the glob. The guest runs the bridge's commands one at a time:
    // one found there belongs to no write under way.
    static const QString copies = QStringLiteral(R"(put() {
  if [ -e "$2" ] && { [ ! -f "$2" ] || case $2 in /proc/*|/sys/*) true ;; *) false ;; esac; }; then
    "$t/cp" -T -- "$1" "$2"
    return
  fi
  _w=${2%/*}/.tovimble-write${1##*/}
  _c=${3-}
  for _o in "${2%/*}"/.tovimble-write.transfer_*; do
    if [ -e "$_o" ] || [ -L "$_o" ]; then "$t/rm" -f -- "$_o"; fi
  done
  trap '"$t/rm" -f -- "$_w" ${_c:+"$_c"}; exit 1' HUP INT TERM
  if [ -f "$2" ]; then "$t/cp" --attributes-only --preserve=mode,ownership -T -- "$2" "$_w"; else "$t/cp" --attributes-only -T -- "$1" "$_w"; fi &&
    "$t/dd" if="$1" of="$_w" bs=1M conv=fsync status=none && "$t/mv" -fT -- "$_w" "$2" || { "$t/rm" -f -- "$_w" ${_c:+"$_c"}; trap - HUP INT TERM; return 1; }
  trap - HUP INT TERM
}
copyAtMost() {
  "$t/dd" if="$1" of="$2" bs=1M count=$(($3 + 1)) iflag=count_bytes status=none
}
)");
    return copies + script;
}

} // namespace GuestScript
