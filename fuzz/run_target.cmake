# Runs one libFuzzer target for a bounded time; CTest calls it with -P and
# -D fuzzer, work_dir, seed_dir, seconds, max_len and dict (may be empty).
# New inputs go to a fresh corpus under work_dir; the seed folder is only
# read. A crashing input is saved under work_dir/artifacts and fails the run.
file(REMOVE_RECURSE "${work_dir}")
file(MAKE_DIRECTORY "${work_dir}/corpus" "${work_dir}/artifacts")

set(args
  -max_total_time=${seconds}
  -max_len=${max_len}
  -timeout=10
  -rss_limit_mb=2048
  -print_final_stats=1
  "-artifact_prefix=${work_dir}/artifacts/")
if(dict)
  list(APPEND args "-dict=${dict}")
endif()

execute_process(
  COMMAND "${fuzzer}" ${args} "${work_dir}/corpus" "${seed_dir}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(GLOB artifacts "${work_dir}/artifacts/*")
  message(FATAL_ERROR "${fuzzer} failed (${status}); input: ${artifacts}")
endif()
