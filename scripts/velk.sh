# velk WORD...: a client in bash alone (source this file to define it).
# Sends the words as one command, an array of bulk strings (so quotes and
# blanks reach the server as written), to 127.0.0.1:$VELK_PORT (6359 by
# default) and prints the reply: a status or number as its text, an error
# with its "-", a bulk string as its bytes, a missing value as (nil), an
# array element by element. The connection stays open for the next command
# to the same port from the same shell, so AUTH and SELECT hold for the
# commands after them; velk_close ends it. Fails (status 1, a line on
# standard error, the connection closed) when nothing answers on the port,
# or no whole reply comes within $VELK_TIMEOUT seconds (10 by default).
velk() {
  local LC_ALL=C port=${VELK_PORT:-6359} w
  if [ "${_velk_port-}" != "$port" ] || [ "${_velk_shell-}" != "$BASHPID" ]; then
    # A subshell opens a connection of its own: the one it inherited
    # belongs to its parent.
    [ "${_velk_shell-}" != "$BASHPID" ] || velk_close
    if ! { exec {_velk_fd}<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
      _velk_fd= _velk_port=
      echo "velk: nothing answers on port $port" >&2
      return 1
    fi
    _velk_port=$port _velk_shell=$BASHPID
  fi
  # A connection the server closed fails the write with an error, not the
  # shell with a signal.
  (
    trap '' PIPE
    printf '*%d\r\n' $#
    for w; do printf '$%d\r\n%s\r\n' ${#w} "$w"; done
  ) >&"$_velk_fd" 2>/dev/null && _velk_reply "${VELK_TIMEOUT:-10}" 0 && return 0
  echo "velk: no reply from port $port" >&2
  velk_close
  return 1
}

# _velk_reply SECONDS DEPTH: reads one reply from the connection and prints
# it; fails on a reply that is not one (a length or count that is no number,
# arrays nested deeper than 32).
_velk_reply() {
  local line n= i
  [ "$2" -le 32 ] || return 1
  IFS= read -r -t "$1" line <&"$_velk_fd" || return 1
  line=${line%$'\r'}
  # Only a length or count of decimal digits is taken for a number.
  [[ $line =~ ^[*$]([0-9]{1,12})$ ]] && n=$((10#${BASH_REMATCH[1]}))
  case $line in
    '$-1' | '*-1') echo "(nil)" ;;
    '$'*)
      [ -n "$n" ] && IFS= read -r -t "$1" -N $((n + 2)) line <&"$_velk_fd" || return 1
      printf '%s\n' "${line%$'\r\n'}"
      ;;
    '*'*)
      [ -n "$n" ] || return 1
      for ((i = 0; i < n; i++)); do _velk_reply "$1" $(($2 + 1)) || return 1; done
      ;;
    [+:]*) printf '%s\n' "${line:1}" ;;
    *) printf '%s\n' "$line" ;;
  esac
}

velk_close() {
  if [ -n "${_velk_fd-}" ] && [ "${_velk_shell-}" = "$BASHPID" ]; then exec {_velk_fd}>&-; fi
  _velk_fd= _velk_port=
}
