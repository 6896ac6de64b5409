# An interruption (Ctrl+C, SIGTERM, SIGHUP) of a script that sources this file, whatever it is
# doing: the signal goes on to the program it runs (run_interruptibly), the script waits for that
# to end, and then says what was cut short and ends (its own cut_short); its EXIT trap removes what
# it made. Between programs, or while a short one runs in the foreground, cut_short comes at once
# (once that one has ended).
#
# The sourcing script defines cut_short, which says what was cut short, by $interrupted (INT, TERM
# or HUP), and exits; then calls catch_interrupts.

interrupted=""   # the first signal that came
pending=""       # a signal not passed on yet
child=""         # the program run_interruptibly runs
child_how=""     # how a signal reaches it: tree, one (it alone), or a file that holds the pid to pass it to

catch_interrupts() {
  local signal
  # Where the script's own lines go, also when it is cut short inside a command whose output goes
  # to a file.
  exec {script_out}>&1 {script_err}>&2
  for signal in INT TERM HUP; do trap "interrupt_came $signal" "$signal"; done
}

interrupt_came() {
  interrupted=${interrupted:-$1}
  pending=$1
  [ -n "$child" ] || cut_short >&"$script_out" 2>&"$script_err"
  pass_on
}

# The process `$1` and every process below it, parents first.
process_tree() {
  local -A below=()
  local stat line pid parent queue=("$1") at
  for stat in /proc/[0-9]*/stat; do
    # (read, not $(<...): a process gone meanwhile would end the script under set -e)
    { read -r line <"$stat"; } 2>/dev/null || continue
    pid=${stat#/proc/} pid=${pid%/stat}
    line=${line##*) }
    parent=${line#* } parent=${parent%% *}
    below[$parent]+=" $pid"
  done
  while [ ${#queue[@]} -gt 0 ]; do
    at=${queue[0]}
    queue=("${queue[@]:1}")
    echo "$at"
    # shellcheck disable=SC2206
    queue+=(${below[$at]-})
  done
}

pass_on() {
  [ -n "$pending" ] && [ -n "$child" ] && [ "$child" != starting ] || return 0
  local pid
  if [ "$child_how" = tree ]; then
    for pid in $(process_tree "$child"); do kill -s "$pending" "$pid" 2>/dev/null || true; done
  elif [ "$child_how" = one ]; then
    # A script that passes it on as this one does.
    kill -s "$pending" "$child" 2>/dev/null || true
  else
    # The one program that closes by itself on the signal (and whose helpers end with it); its pid
    # is known once it has started.
    [ -s "$child_how" ] || return 0
    kill -s "$pending" "$(cat "$child_how")" 2>/dev/null || true
  fi
  pending=""
}

# Whether process `$1` runs (it is there and has not ended).
alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# run_interruptibly HOW COMMAND...: runs COMMAND to its end and answers its exit code; a signal to
# the script meanwhile goes on to it (HOW tree: to it and all it started; one: to it alone; a file:
# to the pid COMMAND writes there), and the script goes on waiting.
run_interruptibly() {
  local how=$1 code polls=0
  shift
  # Known as started from here on, so that a signal now waits for its pid rather than ending the
  # script beside it.
  child=starting child_how=$how
  # A command started in the background here would ignore SIGINT: it gets it back, so that a
  # terminal's Ctrl+C reaches it as it reaches the script.
  env --default-signal=INT,QUIT "$@" &
  child=$!
  pending=${pending:-$interrupted}
  while :; do
    pass_on
    if [ -n "$interrupted" ] && alive "$child"; then
      # A signal that came before the pid to pass it to was known goes on once it is.
      if [ -n "$pending" ]; then sleep 0.1; continue; fi
      # One passed on to a tree goes again each second to what the tree started since: a script
      # waiting on a program it had not started yet when the signal came ends only with it.
      if [ "$child_how" = tree ]; then
        sleep 0.1
        polls=$((polls + 1))
        [ $((polls % 10)) != 0 ] || pending=$interrupted
        continue
      fi
    fi
    code=0
    wait "$child" || code=$?
    # A signal ends the wait, not the command: done once the command is gone.
    [ -e "/proc/$child" ] || break
  done
  child=""
  return "$code"
}

# signal_ending CODE: the signal (SIGINT, SIGTERM, SIGHUP) that an exit code says ended a program
# (128 + its number, as the shell gives it); fails for any other code.
signal_ending() {
  case "$1" in
    129) echo SIGHUP ;;
    130) echo SIGINT ;;
    143) echo SIGTERM ;;
    *) return 1 ;;
  esac
}

# interruptible COMMAND...: run_interruptibly with the signal passed to COMMAND and all it started,
# then cut short if one came, or if one ended COMMAND without coming through the script (sent to
# COMMAND alone, or to the group of a script that ignores it).
interruptible() {
  local code=0 signal
  run_interruptibly tree "$@" || code=$?
  if [ -z "$interrupted" ] && signal=$(signal_ending "$code"); then interrupted=${signal#SIG}; fi
  [ -z "$interrupted" ] || cut_short >&"$script_out" 2>&"$script_err"
  return "$code"
}

# take_back_sigint SCRIPT ARGUMENTS...: a script started with SIGINT ignored (`scripts/run.sh &` in
# another script) cannot catch it, though the programs it runs take it back and end on it: it is
# started again with SIGINT at its default, so that one is said and ended as any interruption is.
# Called first, in the caller's folder.
take_back_sigint() {
  local ignored
  ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$$/status" 2>/dev/null) || return 0
  [ -n "$ignored" ] && (( 16#${ignored: -1} & 2 )) || return 0
  exec env --default-signal=INT "$BASH" "$@"
}
