// The data-parallel pool on OpenMP, the thread-count setting and the
// fork guard. No R header.
//
// Do not call omp_set_num_threads here: it would change the thread count of
// every other OpenMP user in the R process. Each region says num_threads(n).
#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define VARNELO_HAVE_ATFORK 1
#endif

namespace varnelo {
namespace {

// Set in the child of a fork that happened after the handler was installed.
// A child inherits the parent's memory but not its threads; libgomp's team
// in the parent is gone in the child, and starting a new team of more than
// one thread there can wait for ever on threads that no longer exist.
std::atomic<bool> forked_child{false};

#ifdef VARNELO_HAVE_ATFORK
extern "C" void varnelo_mark_forked_child() {
  forked_child.store(true, std::memory_order_relaxed);
}
#endif

// Installed once, at the first use of the pool. A fork before that needs no
// guard: this library had started no team yet. glibc registers the handler
// against this shared object and drops it if R unloads the library.
void install_fork_guard() {
#ifdef VARNELO_HAVE_ATFORK
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, &varnelo_mark_forked_child);
  });
#endif
}

std::size_t processor_count() {
#ifdef _OPENMP
  const int n = omp_get_num_procs();  // honours the process's CPU affinity
  if (n > 0) return static_cast<std::size_t>(n);
#endif
  const unsigned n_hw = std::thread::hardware_concurrency();
  return n_hw > 0 ? n_hw : 1;
}

std::size_t env_count(const char* name) {
  return parse_thread_count(std::getenv(name));
}

// The first line of the file at `path`, empty when it cannot be read.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// Whether `text` is a count written in decimal digits (0 included).
bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether the comma-separated list of cgroup v1 controllers names "cpu".
bool lists_cpu(const std::string& controllers) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = controllers.find(',', from);
    const std::size_t length = comma == std::string::npos ? std::string::npos : comma - from;
    if (controllers.substr(from, length) == "cpu") return true;
    if (comma == std::string::npos) return false;
    from = comma + 1;
  }
}

// The cgroup `path` ("/a/b") and each cgroup above it: "/a/b", "/a", "".
std::vector<std::string> cgroup_and_parents(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::vector<std::string> out;
  while (!path.empty()) {
    out.push_back(path);
    const std::size_t at = path.find_last_of('/');
    path = at == std::string::npos ? std::string() : path.substr(0, at);
  }
  out.push_back(std::string());
  return out;
}

// The CPU quota of this process's cgroup, in whole processors rounded up
// (at least 1), 0 when there is none: cgroup v2's cpu.max ("200000 100000"
// for 2 processors, "max 100000" unlimited), cgroup v1's cpu.cfs_quota_us
// over cpu.cfs_period_us (-1 unlimited), in the process's own cgroup
// (/proc/self/cgroup) and each one above it; the smallest holds. R reads
// the same files the same way (cgroup_cpu_quota(), R/run-threads.R).
std::size_t cgroup_quota_of_files();

std::size_t cgroup_quota() {
  // What cannot be read or parsed is no quota: this never fails a call.
  try {
    return cgroup_quota_of_files();
  } catch (...) {
    return 0;
  }
}

std::size_t cgroup_quota_of_files() {
  std::ifstream groups("/proc/self/cgroup");
  const std::string base = "/sys/fs/cgroup";
  double best = -1;
  auto take = [&best](double quota, double period) {
    if (quota > 0 && period > 0 && (best < 0 || quota / period < best)) {
      best = quota / period;
    }
  };
  std::string line;
  while (std::getline(groups, line)) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a);
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (id == "0" && controllers.empty()) {
      for (const std::string& p : cgroup_and_parents(path)) {
        const std::string max = first_line(base + p + "/cpu.max");
        const std::size_t space = max.find(' ');
        if (space == std::string::npos) continue;
        const std::string quota = max.substr(0, space);
        const std::string period = max.substr(space + 1);
        if (all_digits(quota) && all_digits(period)) {
          take(std::stod(quota), std::stod(period));
        }
      }
      continue;
    }
    const bool cpu = lists_cpu(controllers);
    if (!cpu) continue;
    for (const std::string& p : cgroup_and_parents(path)) {
      std::string dir = base;
      dir.append("/").append(controllers).append(p);
      if (!std::ifstream(dir + "/cpu.cfs_quota_us")) {
        dir = base;
        dir.append("/cpu").append(p);
      }
      const std::string quota = first_line(dir + "/cpu.cfs_quota_us");
      const std::string period = first_line(dir + "/cpu.cfs_period_us");
      if (all_digits(quota) && all_digits(period)) {
        take(std::stod(quota), std::stod(period));
      }
    }
  }
  if (best < 0) return 0;
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(best - 1e-9)));
}

// The processors allotted to this process: its processors, fewer when
// Slurm (SLURM_CPUS_PER_TASK) or the cgroup's CPU quota allots fewer.
std::size_t allotted_processors(std::size_t procs) {
  std::size_t n = procs;
  const std::size_t slurm = env_count("SLURM_CPUS_PER_TASK");
  if (slurm > 0) n = std::min(n, slurm);
  const std::size_t quota = cgroup_quota();
  if (quota > 0) n = std::min(n, quota);
  return std::max<std::size_t>(n, 1);
}

}  // namespace

std::size_t parse_thread_count(const char* text) noexcept {
  if (text == nullptr || *text == '\0') return 0;
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  std::size_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    const auto digit = static_cast<std::size_t>(*p - '0');
    value = (value > (max - digit) / 10) ? max : value * 10 + digit;
  }
  return value;
}

std::size_t pool_thread_count() {
  install_fork_guard();
  if (forked_child.load(std::memory_order_relaxed)) return 1;

  const std::size_t procs = processor_count();
  std::size_t n = env_count("VARNELO_NUM_THREADS");
  if (n == 0) n = env_count("OMP_NUM_THREADS");
  if (n == 0) n = allotted_processors(procs);
  n = std::min(n, procs);
  const std::size_t limit = env_count("OMP_THREAD_LIMIT");
  if (limit > 0) n = std::min(n, limit);
  return std::max<std::size_t>(n, 1);
}

void for_each_chunk(std::size_t n_chunks, std::size_t n_threads,
                    const std::function<void(std::size_t, std::size_t)>& task) {
  if (n_chunks == 0) return;
  n_threads = std::min(n_threads, n_chunks);
#ifdef _OPENMP
  n_threads = std::min<std::size_t>(n_threads,
                                     std::numeric_limits<int>::max());
#else
  n_threads = 1;
#endif
  if (n_threads <= 1) {
    for (std::size_t c = 0; c < n_chunks; ++c) task(c, 0);
    return;
  }

#ifdef _OPENMP
  // One failure slot per worker: the first chunk a worker failed on and its
  // exception. Nothing may leave the parallel region by an exception (that
  // ends the process), so every task runs inside a try on its own thread.
  struct Slot {
    std::size_t chunk = std::numeric_limits<std::size_t>::max();
    std::exception_ptr error;
  };
  std::vector<Slot> slots(n_threads);
  std::atomic<bool> failed{false};
  const auto chunks = static_cast<long long>(n_chunks);

#pragma omp parallel num_threads(static_cast<int>(n_threads))
  {
    const auto worker = static_cast<std::size_t>(omp_get_thread_num());
#pragma omp for schedule(dynamic, 1)
    for (long long c = 0; c < chunks; ++c) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        task(static_cast<std::size_t>(c), worker);
      } catch (...) {
        Slot& slot = slots[worker];
        if (!slot.error) {
          slot.chunk = static_cast<std::size_t>(c);
          slot.error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }

  const Slot* first = nullptr;
  for (const Slot& slot : slots) {
    if (slot.error && (first == nullptr || slot.chunk < first->chunk)) {
      first = &slot;
    }
  }
  if (first != nullptr) std::rethrow_exception(first->error);
#endif
}

}  // namespace varnelo
