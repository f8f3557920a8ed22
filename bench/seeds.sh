# Shared by the scripts that run a model over many seeds: sourced, not run.
# Expects ROOT and BUILD. run_seeds TARGET [ARGS...] builds TARGET and the
# release server in $BUILD, runs "TARGET seed 1 ARGS..." for SEEDS seeds
# from FIRST (default 1 and 10), JOBS runs at a time (default 2), prints
# every run's lines and how many failed, and fails when one did.
run_seeds() {
  local target=$1
  shift
  local first=${FIRST:-1} seeds=${SEEDS:-10} jobs=${JOBS:-2}
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF -DVELK_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j 4 --target "$target" velk-server >/dev/null
  SEEDS_OUT=$(mktemp -d)
  trap 'rm -rf "$SEEDS_OUT"' EXIT
  # Each job takes every jobs-th seed.
  local j s
  for j in $(seq 0 $((jobs - 1))); do
    (
      for s in $(seq $((first + j)) "$jobs" $((first + seeds - 1))); do
        "$BUILD/bench/$target" "$s" 1 "$@" | grep -v ' runs failed$' || true
      done >"$SEEDS_OUT/job$j"
    ) &
  done
  wait
  cat "$SEEDS_OUT"/job*
  local failed
  failed=$(cat "$SEEDS_OUT"/job* | grep -c '^FAIL ' || true)
  echo "$failed of $(cat "$SEEDS_OUT"/job* | grep -c -E '^(ok|FAIL) ') runs failed"
  [ "$failed" -eq 0 ]
}
