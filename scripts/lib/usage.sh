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

# seconds_ok VALUE: whether VALUE is a time-out the programs' --timeout takes (whole seconds, 1 to
# 86400).
seconds_ok() {
  local value=$1
  case "$value" in
    ''|*[!0-9]*) return 1 ;;
  esac
  # Leading zeros taken off first, so that no number is too long for the shell's arithmetic.
  while [ "${value#0}" != "$value" ]; do value=${value#0}; done
  [ -n "$value" ] && [ "${#value}" -le 5 ] && [ "$value" -ge 1 ] && [ "$value" -le 86400 ]
}

# needs_value SCRIPT OPTION WHAT PLACEHOLDER [VALUE]: refuses (exit code 2) an option given without
# its value: none, an empty one, or the next option in its place ("--bin --boot-only"), saying what
# to type.
needs_value() {
  local script=$1 option=$2 what=$3 placeholder=$4
  if [ $# -lt 5 ] || [ -z "$5" ]; then
    echo "$script: $option needs $what (see --help)" >&2
    exit 2
  fi
  case "$5" in
    -*) echo "$script: $option needs $what, not the option '$5': type $option $placeholder (see --help)" >&2
        exit 2 ;;
  esac
}

# anchor_environment_folders: each folder the environment names to the suite's programs (and the
# file CORVANE_WINDOW_TEXTS), when relative, made whole from the folder the script was started in,
# before it moves to the clone: the script and every program it starts then take one place for it,
# as the programs themselves do.
anchor_environment_folders() {
  local name value
  for name in CORVANE_SIM_DIR CORVANE_DRIVE_ROOT CORVANE_RUNTIME_DIR CORVANE_LOCK_DIR XDG_RUNTIME_DIR \
              CORVANE_WINDOW_TEXTS; do
    value=${!name-}
    [ -n "$value" ] && [ "${value#/}" = "$value" ] || continue
    export "$name=$(realpath -m -s -- "$value")"
  done
}
