# The usage of a script is its leading comment, for the scripts that source this file.

# usage SCRIPT: the comment block under the script's first line, without its "# ".
usage() {
  awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$1"
}

# no_options SCRIPT ARGS...: a script that takes no argument answers --help (or -h) with its
# usage and ends; any other argument is refused (exit code 2).
no_options() {
  local script=$1
  shift
  case "${1-}" in
    '') return 0 ;;
    -h|--help) usage "$script"; exit 0 ;;
    *) echo "$(basename "$script"): unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
}
