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

# Whether a run of `vu` loads a shared object, from the dynamic loader's record of the files it
# opened.
loads() {  # name, expected yes/no, object file name, vu arguments...
  local name=$1 want=$2 object=$3 got=no
  shift 3
  rm -f "$work"/loader.*
  LD_DEBUG=files LD_DEBUG_OUTPUT="$work/loader" "$VU" "$@" >"$work/out" 2>"$work/log"
  grep -qsF "/$object " "$work"/loader.* && got=yes
  grep -qsF "file=$object " "$work"/loader.* && got=yes
  if [[ $got == "$want" ]]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $name: $object loaded: $got, expected $want"
    sed 's/^/  log: /' "$work/log"
  fi
}

finish() {  # title
  echo "$1: $pass passed, $fail failed"
  [[ $fail == 0 ]]
}
