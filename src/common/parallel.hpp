// The process-wide data-parallel pool: OpenMP's team, used by the passes of
// both libraries. No R header. `pool_thread_count` and `for_each_chunk` are called on
// R's thread; the tasks run on the team's threads and must not touch R.
//
// Without OpenMP (a compiler that lacks it) everything runs serially on the
// calling thread, with the same results.
#pragma once

#include <cstddef>
#include <functional>

namespace varnelo {

// The number of worker threads a parallel pass may use, read afresh at every
// call so that Sys.setenv() from R takes effect without a restart:
//   1. VARNELO_NUM_THREADS, when the whole string is a decimal count >= 1;
//   2. else OMP_NUM_THREADS, parsed the same way (a list such as "4,2" is
//      not a count and is ignored);
//   3. else the number of processors available to the process, fewer when
//      Slurm's SLURM_CPUS_PER_TASK or the CPU quota of the process's cgroup
//      (v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us, rounded up)
//      allots fewer.
// The result is capped by the number of processors, by OMP_THREAD_LIMIT
// when that is a count, and is 1 in a process forked after the pool was
// first used (libgomp's team does not survive fork: a child that starts a
// team of more than one thread can hang for ever).
std::size_t pool_thread_count();

// Parses a thread-count setting: the whole string must be decimal digits
// with a value of at least 1. Returns 0 for anything else (empty, signs,
// spaces, other characters, 0). Values too large for size_t saturate.
std::size_t parse_thread_count(const char* text) noexcept;

// Runs task(chunk, worker) once for every chunk in [0, n_chunks), on at most
// n_threads threads; `worker` is in [0, n_threads) and no two tasks run at
// once with the same worker index, so a task may use per-worker scratch.
// Returns when every chunk is done. An exception thrown by a task is caught
// on its thread; the remaining chunks are skipped and, after the team has
// joined, the exception of the lowest failed chunk is rethrown here.
// n_threads <= 1 (or a single chunk) runs the chunks in order on the calling
// thread without starting a team.
void for_each_chunk(std::size_t n_chunks, std::size_t n_threads,
                    const std::function<void(std::size_t, std::size_t)>& task);

}  // namespace varnelo
