# What root may run, or install into, for the scripts that source this file: a folder that no
# other user than root may change, nor any folder on its way up to / (but that a sticky folder of
# root's above it, such as /tmp, may be writable by others, who cannot replace root's entries
# there). Another user who may change one could put their own program where root looks for it.

# root_alone_above FOLDER: whether root alone may change FOLDER (when it is there) and every folder
# above it; when not, trust_problem says which and why, trust_fix what to do.
root_alone_above() {
  local at owner mode
  at=$(realpath -m -- "$1")
  trust_problem="" trust_fix=""
  while :; do
    if [ -e "$at" ] || [ -L "$at" ]; then
      read -r owner mode < <(stat -c '%u %a' -- "$at")
      mode=$((8#$mode))
      if [ "$owner" != 0 ]; then
        trust_problem="the folder $at is not root's" trust_fix="have root own it"
        return 1
      fi
      if [ $((mode & 8#022)) != 0 ] && { [ $((mode & 8#1000)) = 0 ] || [ "$at" = "$(realpath -m -- "$1")" ]; }; then
        trust_problem="the folder $at is writable by others than root (mode $(printf '%o' "$mode"))"
        trust_fix="chmod go-w $at"
        return 1
      fi
    fi
    [ "$at" = / ] && return 0
    at=$(dirname "$at")
  done
}

# root_may_run_from FOLDER: as root, whether root alone may change the program folder FOLDER, the
# folders above it and its programs and libraries; when not, trust_said says which and what to do.
# As another user: yes (its programs run with that user's own rights).
root_may_run_from() {
  local folder=$1 found
  trust_said=""
  [ "$(id -u)" = 0 ] || return 0
  if root_alone_above "$folder"; then
    found=$(find "$folder" -maxdepth 1 -type f \( -perm /111 -o -name '*.so' \) \( ! -user 0 -o -perm /022 \) -print -quit 2>/dev/null)
    [ -z "$found" ] && return 0
    trust_problem="$found is $(stat -c 'a %F of uid %u, mode %a' -- "$found")" trust_fix="make it root's alone (chown root, chmod go-w)"
  fi
  trust_said="$trust_problem: root runs no program from $folder, which another user could change; run this as a user of the line, or on the programs scripts/install.sh installed (--bin /opt/corvane/bin), or $trust_fix"
  return 1
}
