#!/bin/sh
# Stands in for a CLI11 program ($BRINDLEIAP_HELP2MAN_PROGRAM) before help2man: its --help-all
# output reshaped so that each subcommand is a subsection of OPTIONS with its options as items.
set -e
program=${BRINDLEIAP_HELP2MAN_PROGRAM:?names the program}
if [ "$1" = --help-all ]; then
  "$program" --help-all | awk '
    /^Subcommands:$/ { subcommands = 1; next }
    !subcommands { print; next }
    /^[a-z][a-z-]*$/ { print "Subcommand " $0 ":"; about = 1; next }
    /^  (Positionals|Options):$/ { next }
    about && /^  [^ -]/ { print; print ""; about = 0; next }
    { sub(/^  /, ""); print }'
else
  exec "$program" "$@"
fi
