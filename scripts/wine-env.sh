# Sourced by the scripts (with ORVA_SCRIPTS set to this folder): finds Wine's
# 64-bit loader and server. Debian 12 ships them under /usr/lib/wine; a plain
# "wine" on PATH wins.
if command -v wine >/dev/null 2>&1; then
    ORVA_WINE=$(command -v wine)
elif [ -x /usr/lib/wine/wine64 ]; then
    ORVA_WINE=/usr/lib/wine/wine64
    export WINELOADER=/usr/lib/wine/wine64
else
    echo "wine not found: run scripts/install-deps.sh" >&2
    return 1 2>/dev/null || exit 1
fi
if command -v wineserver >/dev/null 2>&1; then
    ORVA_WINESERVER=$(command -v wineserver)
else
    ORVA_WINESERVER=/usr/lib/wine/wineserver
fi
# Where the layout can be fixed, Wine runs through the wrapper that does so.
if [ -n "$ORVA_SCRIPTS" ] && setarch "$(uname -m)" -R true >/dev/null 2>&1; then
    ORVA_WINE_LOADER=$ORVA_WINE
    ORVA_WINE=$ORVA_SCRIPTS/wine-fixed-layout.sh
    export ORVA_WINE_LOADER
fi
export ORVA_WINE ORVA_WINESERVER
