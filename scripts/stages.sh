# Stage runner for scripts/test (sourced, not run).
#
#   stage NAME KIND COMMAND [ARGS...]
#     KIND is "-" (always run) or "full" (left out when VALTREA_QUICK=1).
#     VALTREA_STAGES, a space-separated list of names, runs only those.
#     A command that exits with 77 has skipped itself; it may say why in one
#     line written to the file named by $STAGE_NOTE.
#   stages_summary
#     prints one line per stage (name, result, duration) to standard output
#     and to build/test-summary.txt, and exits 1 if any stage failed.

_stage_lines=()
_stage_failed=0
_stage_blocked=""

_stage_time() {
  printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}

_stage_record() {
  _stage_lines+=("$(printf '%-12s %-8s %7s  %s' "$1" "$2" "$3" "$4")")
}

stage() {
  local name=$1 kind=$2
  shift 2
  if [ -n "${VALTREA_STAGES:-}" ] && [[ " $VALTREA_STAGES " != *" $name "* ]]; then
    _stage_record "$name" skipped - "not in VALTREA_STAGES"
    return 0
  fi
  if [ "$kind" = full ] && [ "${VALTREA_QUICK:-0}" = 1 ]; then
    _stage_record "$name" skipped - "VALTREA_QUICK=1"
    return 0
  fi
  if [ -n "$_stage_blocked" ]; then
    _stage_record "$name" skipped - "$_stage_blocked"
    return 0
  fi
  echo "=== stage $name: $*"
  local note status start
  note=$(mktemp)
  start=$(date +%s)
  STAGE_NOTE=$note "$@"
  status=$?
  local took
  took=$(_stage_time $(($(date +%s) - start)))
  case $status in
    0) _stage_record "$name" passed "$took" "$(head -1 "$note")" ;;
    77) _stage_record "$name" skipped "$took" "$(head -1 "$note")" ;;
    *)
      _stage_record "$name" FAILED "$took" "exit status $status"
      _stage_failed=1
      [ "$name" = build ] && _stage_blocked="the build failed"
      ;;
  esac
  rm -f "$note"
  return 0
}

stages_summary() {
  local summary
  summary=$(printf '%s\n' "=== summary" "${_stage_lines[@]}")
  echo "$summary"
  mkdir -p "$root/build" && echo "$summary" >"$root/build/test-summary.txt"
  exit $_stage_failed
}
