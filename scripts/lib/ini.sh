# Keys of the programs' INI files (CRLF line ends kept), for the scripts that source this file.
# Names are compared as the programs compare them: case aside, the first section and key of the
# name. The file is written beside and renamed over, so a failure leaves the old one whole; a
# symbolic link is followed, and the file it names is the one rewritten (two stations that share
# one configuration through links keep sharing it).

# How the programs find a key, for the reads and the edits alike (the line's CR dropped): a
# section line opens the section only as the first of its name, case aside; a line of it that is
# no comment sets the key named before its first "=", blanks around it and case aside.
ini_rule='
  function is_section(line) { return line ~ /^[ \t]*\[.*\][ \t]*$/ }
  function opens(line,   name) {
    name = line; gsub(/^[ \t]*\[[ \t]*|[ \t]*\][ \t]*$/, "", name)
    if (seen || toupper(name) != toupper(sec)) return 0
    seen = 1
    return 1
  }
  function sets(line,   k) {
    if (line ~ /^[ \t]*;/ || index(line, "=") == 0) return 0
    k = substr(line, 1, index(line, "=") - 1); gsub(/^[ \t]+|[ \t]+$/, "", k)
    return toupper(k) == toupper(key)
  }
'

# ini_set FILE SECTION KEY VALUE [missing]: sets KEY, or with "missing" only adds it when absent.
ini_set() {
  ini_edit "$1" "$2" "$3" "$4" "${5:-set}"
}

# ini_get FILE SECTION KEY [DEFAULT]: the key's value (its first line in the section), or DEFAULT.
ini_get() {
  awk -v sec="$2" -v key="$3" -v def="${4-}" "$ini_rule"'
    {
      line = $0; sub(/\r$/, "", line)
      if (is_section(line)) { insec = opens(line); next }
      if (insec && sets(line)) { v = substr(line, index(line, "=") + 1); gsub(/^[ \t]+|[ \t]+$/, "", v); print v; found = 1; exit }
    }
    END { if (!found) print def }' "$1"
}

# ini_remove FILE SECTION KEY: the key goes (every line of it in the section).
ini_remove() {
  ini_edit "$1" "$2" "$3" "" remove
}

ini_edit() {
  local file section=$2 key=$3 value=$4 mode=$5 tmp
  file=$(readlink -f -- "$1") || { echo "ini.sh: $1 names no file" >&2; return 1; }
  tmp=$(mktemp "$file.XXXXXX")
  awk -v sec="$section" -v key="$key" -v val="$value" -v mode="$mode" "$ini_rule"'
    function add() { if (insec && !done && mode != "remove") { printf "%s=%s\r\n", key, val; done = 1 } }
    {
      line = $0; sub(/\r$/, "", line)
      if (is_section(line)) {
        add()
        insec = opens(line)
        print; next
      }
      if (insec && sets(line)) {
        if (mode == "remove") next
        if (done) { print; next }
        done = 1
        if (mode == "missing") print; else printf "%s=%s\r\n", key, val
        next
      }
      print
    }
    END { add(); if (!seen && mode != "remove") printf "[%s]\r\n%s=%s\r\n", sec, key, val }' "$file" >"$tmp" &&
    chmod --reference="$file" "$tmp" && mv "$tmp" "$file" || { rm -f "$tmp"; return 1; }
}
