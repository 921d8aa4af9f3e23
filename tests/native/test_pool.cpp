// The pool's exception transport (common/parallel.hpp): a failure raised by
// a task on a worker thread is caught there, carried to the calling thread
// with the thread and source position it was raised at, and rethrown after
// the join, once every buffer the tasks held is released.
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "common/parallel.hpp"
#include "common/boundary.hpp"

namespace {

using varnelo::Failure;
using varnelo::for_each_chunk;

// Buffers that count how many of them are alive.
std::atomic<int> live_buffers{0};

struct TrackedBuffer {
  explicit TrackedBuffer(std::size_t n) : heap(n, 1.0), large(n, "a test buffer") {
    ++live_buffers;
  }
  ~TrackedBuffer() { --live_buffers; }
  TrackedBuffer(const TrackedBuffer&) = delete;
  TrackedBuffer& operator=(const TrackedBuffer&) = delete;
  std::vector<double> heap;
  varnelo::LargeBuffer<double> large;
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

constexpr int kFailLine = __LINE__ + 2;
[[noreturn]] void fail_in_chunk(std::size_t chunk) {
  throw Failure("scratch failed in chunk " + std::to_string(chunk), VARNELO_HERE);
}

}  // namespace

TEST("pool: a Failure raised on a worker reaches the caller with its thread and position") {
  constexpr std::size_t kChunks = 64;
  std::vector<std::string> thread_of(kChunks);
  std::atomic<std::size_t> ran{0};
  bool caught = false;
  live_buffers = 0;
  try {
    for_each_chunk(kChunks, 2, [&](std::size_t chunk, std::size_t worker) {
      TrackedBuffer held(1u << 16);  // released as the exception leaves the task
      ++ran;
      thread_of[chunk] = varnelo::current_thread_name();
      pause_briefly();  // both threads take chunks
      // Worker 0 is the calling thread; the other worker fails every chunk.
      if (worker != 0) fail_in_chunk(chunk);
    });
  } catch (const Failure& f) {
    caught = true;
    CHECK(live_buffers == 0);
    CHECK_NOTE(f.thread().rfind("worker ", 0) == 0, f.thread());
    CHECK_NOTE(ends_with(f.where().file, "test_pool.cpp"), f.where().file);
    CHECK(f.where().line == kFailLine);
    // The failure of the lowest failed chunk is the one rethrown, and it
    // was raised on the thread that ran that chunk.
    const std::string prefix = "scratch failed in chunk ";
    CHECK_NOTE(f.text().rfind(prefix, 0) == 0, f.text());
    const std::size_t chunk = std::stoul(f.text().substr(prefix.size()));
    CHECK(f.thread() == thread_of[chunk]);
    for (std::size_t c = 0; c < chunk; ++c) {
      CHECK_NOTE(thread_of[c].empty() || thread_of[c] == "main", "chunk " + std::to_string(c));
    }
  }
  CHECK(caught);
  CHECK(ran < kChunks);  // chunks not yet started when it failed are skipped
  CHECK(live_buffers == 0);
}

TEST("pool: std::bad_alloc and other exceptions cross the join unchanged") {
  bool bad_alloc_caught = false;
  try {
    for_each_chunk(16, 2, [&](std::size_t chunk, std::size_t) {
      TrackedBuffer held(1u << 10);
      pause_briefly();
      if (chunk == 5) throw std::bad_alloc();
    });
  } catch (const std::bad_alloc&) {
    bad_alloc_caught = true;
  }
  CHECK(bad_alloc_caught);
  CHECK(live_buffers == 0);

  bool runtime_caught = false;
  try {
    for_each_chunk(16, 2, [&](std::size_t chunk, std::size_t) {
      if (chunk == 3) throw std::runtime_error("from a task");
    });
  } catch (const std::runtime_error& e) {
    runtime_caught = std::strcmp(e.what(), "from a task") == 0;
  }
  CHECK(runtime_caught);
}

TEST("pool: memory that cannot be had is a Failure naming its size and use") {
  // Sizes no allocator can serve are refused before any allocation, on a
  // worker as on the calling thread.
  const std::size_t too_many = std::numeric_limits<std::size_t>::max() / 4;
  bool caught = false;
  try {
    for_each_chunk(4, 2, [&](std::size_t chunk, std::size_t) {
      pause_briefly();
      if (chunk == 1) {
        std::vector<std::uint64_t> scratch;
        varnelo::resize_or_fail(scratch, too_many, "a worker's scratch");
      }
    });
  } catch (const Failure& f) {
    caught = true;
    CHECK_NOTE(f.text() == "could not allocate " + std::to_string(too_many * 8) +
                               " bytes for a worker's scratch",
               f.text());
    CHECK_NOTE(ends_with(f.where().file, "test_pool.cpp"), f.where().file);
  }
  CHECK(caught);

  bool large_caught = false;
  try {
    varnelo::LargeBuffer<double> b(std::numeric_limits<std::size_t>::max() / 2, "the copy of counts");
  } catch (const Failure& f) {
    large_caught = f.text().find("for the copy of counts") != std::string::npos;
  }
  CHECK(large_caught);
}

TEST("pool: a single thread runs the chunks in order and stops at the failure") {
  std::vector<std::size_t> order;
  bool caught = false;
  try {
    for_each_chunk(10, 1, [&](std::size_t chunk, std::size_t worker) {
      CHECK(worker == 0);
      order.push_back(chunk);
      if (chunk == 4) throw Failure("stop", VARNELO_HERE);
    });
  } catch (const Failure& f) {
    caught = true;
    CHECK(f.thread() == "main");
  }
  CHECK(caught);
  CHECK((order == std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST("pool: every chunk runs once, with worker indices below the thread count") {
  constexpr std::size_t kChunks = 1000;
  std::vector<std::atomic<int>> runs(kChunks);
  std::atomic<bool> bad_worker{false};
  for_each_chunk(kChunks, 2, [&](std::size_t chunk, std::size_t worker) {
    ++runs[chunk];
    if (worker >= 2) bad_worker = true;
  });
  bool once = true;
  for (const auto& r : runs) once = once && r.load() == 1;
  CHECK(once);
  CHECK(!bad_worker.load());
}

TEST("pool: thread-count settings parse as whole decimal counts") {
  struct Case {
    const char* text;
    std::size_t value;
  };
  const Case table[] = {{nullptr, 0}, {"", 0},   {"0", 0},   {"1", 1},     {"2", 2},
                        {"16", 16},   {"+2", 0}, {" 2", 0},  {"2 ", 0},    {"4,2", 0},
                        {"-1", 0},    {"1e3", 0}, {"007", 7}, {"99999999999999999999999", std::numeric_limits<std::size_t>::max()}};
  for (const Case& c : table) {
    CHECK_NOTE(varnelo::parse_thread_count(c.text) == c.value, c.text == nullptr ? "null" : c.text);
  }
}
