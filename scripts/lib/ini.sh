# Keys of the programs' INI files, for the scripts that source this file, read and written by the
# programs' own INI engine through corvane-station (built beside the programs; the sourcing script
# sets station_tool to it). Names are compared as the programs compare them; a write replaces the
# file through a temp file beside it, keeping its mode and group, so a failure leaves the old one
# whole. A symbolic link is followed only where no other user could have put it (or when this user
# or root made it: two stations that share one configuration through links keep sharing it);
# another user's link, a FIFO, or a file with a second name in a folder others may write is not
# written, and said.

# station ARGS...: corvane-station, its messages in the sourcing script's name.
station() {
  "$station_tool" --for "$(basename "$0")" "$@"
}

# ini_get FILE SECTION KEY [DEFAULT]: the key's value as the programs read it, or DEFAULT.
ini_get() {
  station ini get "$1" "$2" "$3" "${4-}"
}

# ini_set FILE SECTION KEY VALUE [missing]: sets KEY, or with "missing" only adds it when absent.
ini_set() {
  if [ "${5-}" = missing ]; then
    station ini add "$1" "$2" "$3=$4"
  else
    station ini set "$1" "$2" "$3=$4"
  fi
}

# ini_remove FILE SECTION KEY: the key goes (every line of it in the section).
ini_remove() {
  station ini remove "$1" "$2" "$3"
}
