# Shared by the end-to-end scripts: a private work folder, and checks that count passes and
# failures. Source it after `set -u`; $VU is the command under test.
pass=0
fail=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {  # name, expected status, command...
  local name=$1 want=$2
  shift 2
  "$@" >"$work/out" 2>"$work/log"
  local got=$?
  if [[ $got == "$want" ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $name: status $got, expected $want"
    sed 's/^/  log: /' "$work/log"
  fi
}

file_has() {  # name, file, text
  if grep -qF -- "$3" "$2"; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $1: $(basename "$2") lacks '$3'"
    sed 's/^/  log: /' "$2"
  fi
}

file_lacks() {  # name, file, text
  if grep -qF -- "$3" "$2"; then
    fail=$((fail + 1))
    echo "FAIL $1: $(basename "$2") has '$3'"
  else
    pass=$((pass + 1))
  fi
}

log_has() {  # name, text
  file_has "$1" "$work/log" "$2"
}

finish() {  # title
  echo "$1: $pass passed, $fail failed"
  [[ $fail == 0 ]]
}
