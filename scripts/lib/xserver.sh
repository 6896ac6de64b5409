# An X server of a script's own, for the scripts that source this file.

# x_server_run FOLDER SCREEN COMMAND...: runs COMMAND on a new Xvfb (SCREEN as "1600x1000x24"),
# which lets in only those who hold its cookie, and ends the server after it; COMMAND's exit code.
# The server picks its display itself (-displayfd): the first whose sockets it can all take, so
# two servers started at one moment never share a display, as those of `xvfb-run -a` can (both
# pick the display no lock file names yet, and the clients of one are refused by the other).
# FOLDER keeps the cookie and what the server printed (xvfb.err).
x_server_run() {
  local folder=$1 screen=$2 cookie display="" server status=0
  shift 2
  mkdir -p "$folder"
  : >"$folder/xauthority"
  cookie=$(mcookie)
  # The server takes every cookie of its file, whatever display the entry names.
  xauth -q -f "$folder/xauthority" add :0 . "$cookie"
  : >"$folder/display"
  Xvfb -displayfd 9 -nolisten tcp -auth "$folder/xauthority" -screen 0 "$screen" 9>"$folder/display" \
    >"$folder/xvfb.err" 2>&1 &
  server=$!
  # It writes its display once it takes connections.
  for _ in $(seq 1 600); do
    display=$(head -n 1 "$folder/display")
    [ -n "$display" ] || ! kill -0 "$server" 2>/dev/null && break
    sleep 0.1
  done
  if [ -z "$display" ]; then
    echo "the X server (Xvfb) did not start; it said:" >&2
    sed 's/^/  /' "$folder/xvfb.err" >&2
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    return 1
  fi
  xauth -q -f "$folder/xauthority" add ":$display" . "$cookie"
  DISPLAY=":$display" XAUTHORITY="$folder/xauthority" "$@" || status=$?
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  return "$status"
}
