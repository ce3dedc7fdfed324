# Shared by the benchmark scripts (sourced, never run): their options, the
# build folder they take the programs from, the members they need, and one
# way to run a benchmark program. The programs start their own servers
# (bench/kit: the tests' launcher); the scripts give them a private database
# with members in it.
#
#   bench_options NAME HELP_LINES [--only] -- "$@"
#       parses --build DIR, --keep, --smoke, --only NAME (where allowed),
#       -- ARGS and --help (lines 2..HELP_LINES of the calling script); sets
#       build, keep, smoke, only and extra
#   bench_programs NAME PROGRAM...   sets bin and checks each program is built
#   bench_password_file FILE         a random password, mode 0600
#   bench_members ADMIN_CONF PASSWORD_FILE PREFIX COUNT FRIENDS_EACH
#       members PREFIX00.. with that password, each with the FRIENDS_EACH
#       members after it (round the COUNT) as friends
#   bench_run NAME OUTPUT PROGRAM ARGS...
#       runs one benchmark, its output also into OUTPUT; fails when it fails
#       or printed no result table (what the smoke runs check)

bench_options() {
  local name=$1 help_lines=$2 takes_only=no
  shift 2
  if [ "${1:-}" = --only ]; then
    takes_only=yes
    shift
  fi
  [ "${1:-}" = -- ] && shift
  build=""
  keep=no
  smoke=no
  only=""
  extra=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --build) build=$2; shift 2 ;;
      --keep) keep=yes; shift ;;
      --smoke) smoke=yes; shift ;;
      --only)
        [ $takes_only = yes ] || { echo "$name: unknown argument $1" >&2; exit 2; }
        only=$2
        shift 2
        ;;
      --) shift; extra=("$@"); break ;;
      -h | --help) sed -n "2,${help_lines}p" "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
      *) echo "$name: unknown argument $1" >&2; exit 2 ;;
    esac
  done
  if [ -z "$build" ]; then
    if [ -x "$root/build-bench/bin/tav-server" ]; then build=$root/build-bench; else build=$root/build; fi
  fi
}

bench_programs() {
  local name=$1 program
  shift
  bin=$build/bin
  for program in "$@"; do
    [ -x "$bin/$program" ] || { echo "$name: $bin/$program is not built" >&2; exit 1; }
  done
}

bench_password_file() {
  (umask 077 && head -c 12 /dev/urandom | base64 | tr -d '/+=\n' >"$1" && echo >>"$1")
}

bench_members() {
  local admin_conf=$1 password_file=$2 prefix=$3 count=$4 each=$5 i k
  local admin=("$bin/tav-admin" --config "$admin_conf")
  for ((i = 0; i < count; i++)); do
    "${admin[@]}" add-member "$(printf '%s%02d' "$prefix" $i)" <"$password_file" >/dev/null
  done
  for ((i = 0; i < count; i++)); do
    for ((k = 1; k <= each && k < count; k++)); do
      "${admin[@]}" add-friend "$(printf '%s%02d' "$prefix" $i)" \
        "$(printf '%s%02d' "$prefix" $(((i + k) % count)))" g >/dev/null
    done
  done
}

bench_run() {
  local name=$1 output=$2 status=0
  shift 2
  "$@" 2>&1 | tee "$output" || status=$?  # pipefail: the program's status
  if [ $status -ne 0 ]; then
    echo "$name: failed (status $status)" >&2
    return 1
  fi
  if ! grep -Eq '^  figure +value +floor +ratio +goal' "$output"; then
    echo "$name: printed no result table" >&2
    return 1
  fi
}
