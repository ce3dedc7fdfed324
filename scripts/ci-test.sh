#!/usr/bin/env bash
# The project's test command: installs what is missing, then builds and tests
# tav every way CI does. Works from any directory and from a fresh clone.
#
#   scripts/ci-test.sh
#
# Stages, in order (TAV_CI_STAGES picks some, e.g. TAV_CI_STAGES="normal fuzz"):
#   checks       no build      includes point down a layer (scripts/check-layers.sh);
#                              formatting (scripts/check-format.sh); with
#                              TAV_CI_FORMAT_FAILS=0 formatting is only reported
#   normal       build/        g++ -Werror, the test suite, the benchmarks'
#                              smoke runs (label bench-smoke) and the page in
#                              headless Chromium (label browser)
#   asan         build-asan/   TAV_SANITIZE=address,undefined, the test suite
#   tsan         build-tsan/   TAV_SANITIZE=thread, the test suite
#   tsa          build-tsa/    clang, every warning an error (the lock
#                              annotations among them), build only: the
#                              programs, libraries and tests
#   fuzz         build-fuzz/   clang -Werror libFuzzer targets, each for TAV_FUZZ_SECONDS
#                              (60) on a fresh copy of its seed corpus
#   fuzz-server  the whole server over TCP (scripts/fuzz-server.py) for
#                TAV_FUZZ_SERVER_SECONDS (60), against build-asan's tav-server
#   windows      build-windows/  the mingw-w64 cross build with the libraries
#                of scripts/build-windows-deps.sh (cached outside the clone),
#                its unit tests under wine; then build-windows-e2e/ (g++) runs
#                the connection, log-in, friends, chat and TLS tests against
#                tav-server.exe under wine, and tests/windows/service-check.sh
#                the service under wine's service manager with tav-client.exe
#                over TLS; skipped when mingw-w64 or wine is missing
# Other knobs: TAV_CI_JOBS (default: nproc), TAV_CI_SKIP_INSTALL=1,
# TAV_CI_BUILD_ROOT (where the build folders go; default: the project root).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

out=${TAV_CI_BUILD_ROOT:-$root}
mkdir -p "$out"
out=$(cd "$out" && pwd)
stages=${TAV_CI_STAGES:-checks normal asan tsan tsa fuzz fuzz-server windows}
format_fails=${TAV_CI_FORMAT_FAILS:-1}
jobs=${TAV_CI_JOBS:-$(nproc)}
fuzz_seconds=${TAV_FUZZ_SECONDS:-60}
fuzz_server_seconds=${TAV_FUZZ_SERVER_SECONDS:-60}
fuzz_targets=(request message settings proxy)

say() { printf '\n=== %s\n' "$*"; }
die() {
  echo "ci-test.sh: $*" >&2
  exit 1
}

for stage in $stages; do
  case $stage in
    checks | normal | asan | tsan | tsa | fuzz | fuzz-server | windows) ;;
    *) die "unknown stage '$stage' (known: checks normal asan tsan tsa fuzz fuzz-server windows)" ;;
  esac
done

install_missing() {
  if [ "${TAV_CI_SKIP_INSTALL:-0}" = 1 ]; then return; fi
  if ! command -v dpkg-query >/dev/null; then
    echo "ci-test.sh: not Debian: install what scripts/install-deps.sh lists yourself" >&2
    return
  fi
  "$root/scripts/install-deps.sh" test || die "could not install the packages the tests need"
}

# Any sanitizer report fails the run. The options reach the sanitized test
# programs and the servers they start; mariadbd is not instrumented.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"
[ -f "$root/tests/tsan.supp" ] && TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$root/tests/tsan.supp"
export TSAN_OPTIONS

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# configure DIR COMPILER ARGS...: a new build folder gets Ninja when there is
# one; an existing one keeps its generator, and its compiler when that is
# the same program.
configure() {
  local dir=$1 compiler=$2
  shift 2
  local chosen=("${generator[@]}") compiler_arg=(-DCMAKE_CXX_COMPILER="$compiler")
  if [ -f "$dir/CMakeCache.txt" ]; then
    chosen=()
    local cached
    cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
    if [ -n "$cached" ] &&
      [ "$(readlink -f "$cached")" = "$(readlink -f "$(command -v "$compiler")")" ]; then
      compiler_arg=()
    fi
  fi
  cmake -S "$root" -B "$dir" "${chosen[@]}" "${compiler_arg[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# Sanitized builds with line tables only, so reports keep file and line:
# the test code (heavy with gtest templates) is most of every build, and on
# two cores the -O2 -g ASan build alone took ten minutes. ASan and UBSan run
# at -O0 (a heavy file compiles in 14 s instead of 81 s); TSan keeps -O1, as
# it is slow without it. The lock check builds everything, tests included,
# unoptimised: the analysis is the compiler's front end.
asan_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG")
tsan_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
check_only_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" -DTAV_WERROR=ON)

# ctest_args: more ctest options, set by a stage for its own run.
ctest_args=()
run_ctest() {
  local dir=$1
  shift
  (cd "$dir" && "$@" ctest --output-on-failure -j "$jobs" "${ctest_args[@]}")
}

stage_checks() {
  "$root/scripts/check-layers.sh"
  if [ "$format_fails" = 1 ]; then
    "$root/scripts/check-format.sh"
  else
    "$root/scripts/check-format.sh" || echo "(formatting is reported, not yet enforced)"
  fi
}

# The normal stage runs the benchmarks' smoke runs too (label bench-smoke:
# each benchmark once at small sizes, that it still runs and prints its
# figures); the sanitized stages leave them out, as their figures mean
# nothing there and the sanitizers' cost is paid by the tests already. The
# browser test (label browser) runs in the normal stage only: it tries the
# page, and the web port under the sanitizers is the web port test's.
stage_normal() {
  configure "$out/build" g++ -DTAV_SANITIZE= -DTAV_TESTS=ON -DTAV_WERROR=ON
  cmake --build "$out/build" -j "$jobs"
  run_ctest "$out/build"
}

stage_asan() {
  configure "$out/build-asan" g++ -DTAV_SANITIZE=address,undefined -DTAV_TESTS=ON \
    "${asan_flags[@]}"
  cmake --build "$out/build-asan" -j "$jobs"
  local ctest_args=(-LE 'bench-smoke|browser')
  run_ctest "$out/build-asan"
}

stage_tsan() {
  configure "$out/build-tsan" g++ -DTAV_SANITIZE=thread -DTAV_TESTS=ON "${tsan_flags[@]}"
  cmake --build "$out/build-tsan" -j "$jobs"
  # ThreadSanitizer cannot map its shadow memory under the widest address
  # randomisation; run the tests without it there.
  local wrap=()
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] &&
    command -v setarch >/dev/null; then
    wrap=(setarch "$(uname -m)" -R)
  fi
  local ctest_args=(-LE 'bench-smoke|browser')
  run_ctest "$out/build-tsan" "${wrap[@]}"
}

stage_tsa() {
  configure "$out/build-tsa" clang++ -DTAV_SANITIZE= -DTAV_TESTS=ON "${check_only_flags[@]}"
  cmake --build "$out/build-tsa" -j "$jobs"
}

stage_fuzz() {
  local build=$out/build-fuzz
  configure "$build" clang++ -DTAV_SANITIZE= -DTAV_FUZZ=ON -DTAV_TESTS=ON -DTAV_WERROR=ON
  local targets=(make_corpus fuzz_corpus) t
  for t in "${fuzz_targets[@]}"; do targets+=("${t}_fuzz"); done
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
  # The dictionary is current, and every seed and saved crash input passes.
  (cd "$build" && ctest --output-on-failure -L fuzz -j "$jobs")

  local runs=$build/fuzz-run pids=() failed=0 dict
  rm -rf "$runs"
  mkdir -p "$runs/artifacts"
  for t in "${fuzz_targets[@]}"; do
    cp -r "$build/tests/fuzz/corpus/$t" "$runs/$t"
    dict=$root/tests/fuzz/tav.dict
    [ "$t" = settings ] && dict=$root/tests/fuzz/settings.dict
    [ "$t" = proxy ] && dict=$root/tests/fuzz/proxy.dict
    "$build/bin/${t}_fuzz" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -dict="$dict" -artifact_prefix="$runs/artifacts/$t-" -print_final_stats=1 \
      "$runs/$t" >"$runs/$t.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!fuzz_targets[@]}"; do
    t=${fuzz_targets[$i]}
    if wait "${pids[$i]}"; then
      printf '%-16s %s executions, no failure\n' "${t}_fuzz" \
        "$(sed -n 's/^stat::number_of_executed_units: *//p' "$runs/$t.log")"
    else
      failed=1
      echo "${t}_fuzz FAILED; its log ($runs/$t.log) ends:" >&2
      tail -n 60 "$runs/$t.log" >&2
    fi
  done
  if [ "$failed" -ne 0 ]; then
    ls -l "$runs/artifacts" >&2
    die "a fuzz target failed; the inputs are in $runs/artifacts"
  fi
}

stage_fuzz_server() {
  local build=$out/build-asan
  [ -f "$build/CMakeCache.txt" ] ||
    configure "$build" g++ -DTAV_SANITIZE=address,undefined -DTAV_TESTS=ON "${asan_flags[@]}"
  cmake --build "$build" -j "$jobs" --target tav-server tav-admin
  local corpus=()
  [ -d "$out/build-fuzz/tests/fuzz/corpus/request" ] &&
    corpus=(--corpus "$out/build-fuzz/tests/fuzz/corpus/request")
  python3 "$root/scripts/fuzz-server.py" --server "$build/bin/tav-server" \
    --admin "$build/bin/tav-admin" --seconds "$fuzz_server_seconds" \
    --work "$build/fuzz-server" "${corpus[@]}"
}

stage_windows() {
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
    ! { [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null; }; then
    echo "no mingw-w64 or wine64: the Windows stage is skipped"
    return 0
  fi
  local build=$out/build-windows prefix step=$SECONDS
  prefix=$(TAV_CI_JOBS=$jobs "$root/scripts/build-windows-deps.sh" | tail -n 1)
  echo "Windows libraries ready after $((SECONDS - step)) s: $prefix"
  # wine's own state, apart from the user's, and kept for the next run.
  export WINEPREFIX=$build/wine WINEDEBUG=-all
  cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64-posix.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g0 -DNDEBUG" \
    -DTAV_WINDOWS_PREFIX="$prefix"
  cmake --build "$build" -j "$jobs"
  for program in tav-server tav-admin tav-client; do
    [ -f "$build/bin/$program.exe" ] || die "$program.exe was not built"
  done
  run_ctest "$build"
  cmake --build "$build" --target windows-zip

  # Log-in, friends and chat end to end: this machine's test programs against
  # tav-server.exe under wine, which reaches the private database on
  # loopback TCP. One program at a time: they share the database port. The
  # two cases that fill a non-reading peer's buffers (one within 20 s, one
  # with 50,000 lines to a stopped older session) are left out: wine's
  # sockets pass 100-byte records too slowly for either. A program
  # that fails under wine runs once more (both runs are printed): one
  # log-in was seen refused there once, in a run that passed again twice,
  # which the same tests on Linux never show.
  local e2e=$out/build-windows-e2e port
  configure "$e2e" g++ -DTAV_SANITIZE= -DTAV_TESTS=ON \
    -DTAV_TEST_SERVER="$root/tests/windows/wine-server.sh"
  cmake --build "$e2e" -j "$jobs" --target tav_members_login_test tav_members_friends_test \
    tav_members_chat_test tav_members_tls_test tav_e2e_connection tav-admin
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local wine=/usr/lib/wine/wine64
  [ -x "$wine" ] || wine=wine64
  "$wine" "$build/bin/tav-server.exe" --version  # runs at all, and wine is set up
  (
    cd "$e2e"
    TAV_WINDOWS_SERVER=$build/bin/tav-server.exe TAV_DB_TCP_PORT=$port TAV_WINE_DB_PORT=$port \
      GTEST_FILTER=-ChatTest.ARecipientThatDoesNotReadHoldsUpNobody:ChatTest.AStoppedOlderSessionDoesNotKeepTheNewerFromItsLines \
      ctest --output-on-failure -j 1 --repeat until-pass:2 -R '^tav_members_(login|friends|chat)_test$'
  )
  # The connection pipeline and the TLS port, each program once. Left out,
  # as what the Windows server does not have: a database on a Unix socket
  # and the POSIX capability and socket-path cases of the start-up checks
  # (whose other cases pass there, but for a database port with nothing
  # listening, which under wine is not refused within the test's 30 s),
  # SIGTERM/SIGINT and SIGHUP (wine passes no POSIX signal on to a Windows
  # program as its console or a reload would), and with them the check of
  # the certificate after a reload.
  local posix_only='StartupTest.NoSocketIsOpenedBeforeTheDatabaseAnswers'
  posix_only+=':StartupTest.EachFailureKeepsItsLineAndStatusAndSaysWhy'
  posix_only+=':StartupTest.ReadyAndStoppingLines'
  posix_only+=':TlsTest.SighupServesTheNewCertificateAndKeepsOldConnections'
  posix_only+=':TlsTest.ClientChecksTheCertificate'
  (
    cd "$e2e"
    TAV_WINDOWS_SERVER=$build/bin/tav-server.exe TAV_DB_TCP_PORT=$port TAV_WINE_DB_PORT=$port \
      GTEST_FILTER="-$posix_only" \
      ctest --output-on-failure -j 1 -R '^tav_(e2e_connection|members_tls_test)$'
  )
  # The service under wine's service manager: installed, started, a log-in
  # and a line tav-client.exe says over TLS, stopped, removed.
  "$root/tests/windows/service-check.sh" "$build" "$e2e/bin/tav-admin" "$e2e/service-check"
}

timings=()
started=$SECONDS
install_missing
timings+=("$(printf '%-12s %5ds  %s' install $((SECONDS - started)) done)")

# Every stage runs, even after one has failed, so that one run shows all
# that is wrong; the exit status says whether any failed.
failed_stages=()
for stage in $stages; do
  say "stage $stage"
  stage_started=$SECONDS
  set +e
  (
    set -e
    "stage_${stage//-/_}"
  )
  status=$?
  set -e
  result=passed
  if [ $status -ne 0 ]; then
    result=FAILED
    failed_stages+=("$stage")
  fi
  timings+=("$(printf '%-12s %5ds  %s' "$stage" $((SECONDS - stage_started)) "$result")")
  echo "stage $stage $result after $((SECONDS - stage_started)) s"
done

say "times"
printf '%s\n' "${timings[@]}"
printf '%-12s %5ds\n' total $((SECONDS - started))
if [ ${#failed_stages[@]} -ne 0 ]; then
  echo "ci-test.sh: FAILED stages: ${failed_stages[*]}" >&2
  exit 1
fi
echo "ci-test.sh: all stages passed"
