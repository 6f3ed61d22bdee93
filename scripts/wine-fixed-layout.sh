#!/bin/sh
# Runs Wine's loader with address space randomization off for it and every
# process it starts. Debian's wine64 comes without the preloader that would
# reserve Windows' fixed areas before the libraries are mapped, so with a
# random layout a start now and then fails ("failed to map the shared user
# data") and the program never runs.
exec setarch "$(uname -m)" -R "$ORVA_WINE_LOADER" "$@"
