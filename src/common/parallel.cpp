// The data-parallel pool on OpenMP, the thread-count setting and the
// fork guard. No R header.
//
// Do not call omp_set_num_threads here: it would change the thread count of
// every other OpenMP user in the R process. Each region says num_threads(n).
#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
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
  if (n == 0) n = procs;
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
