#pragma once
// Writes made inside a host's cycle (to files, to standard output), done
// later by a worker thread: the writer puts the bytes on a bounded lock-free
// queue and never waits; a write the queue has no room for is lost, counted,
// and the worker says so.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace adapters {

class WriteBehind {
 public:
  // What a target's bytes are given to, on the worker's thread.
  using Sink = std::function<void(const char* bytes, std::size_t n)>;
  // `report` gets the worker's lines about lost writes (on the worker's thread).
  explicit WriteBehind(std::function<void(const std::string&)> report, std::size_t bytes = std::size_t{4} << 20);
  // Writes out what is queued, then ends the worker.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Before start(): a target, named in the worker's lines. Returns its number.
  int add(std::string name, Sink sink);
  void start();
  // From one writer at a time: all n bytes for the target, or (no room) none and false.
  bool put(int target, const void* bytes, std::size_t n);
  // A stdio stream whose every write is a put() to the target (its buffer taken
  // here, no lock taken on it: one writer at a time). Closed with this.
  std::FILE* stream(int target);
  // Not from a cycle: returns once the worker has written what is queued now.
  void drain();
  std::uint64_t lostWrites() const { return lostWrites_.load(std::memory_order_relaxed); }

 private:
  struct Target {
    std::string name;
    Sink sink;
    std::atomic<std::uint64_t> lost{0};  // the writer's count
    std::uint64_t told = 0;              // the worker's: lost writes already said
  };
  struct Cookie {
    WriteBehind* owner;
    int target;
  };
  void work();
  bool writeOut();
  void copyOut(std::uint64_t at, char* to, std::size_t n) const;

  std::function<void(const std::string&)> report_;
  const std::size_t size_;
  std::unique_ptr<char[]> ring_;
  std::atomic<std::uint64_t> head_{0}, tail_{0};
  std::vector<std::unique_ptr<Target>> targets_;
  std::vector<std::unique_ptr<Cookie>> cookies_;
  std::vector<std::pair<std::FILE*, std::unique_ptr<char[]>>> streams_;
  std::atomic<std::uint64_t> lostWrites_{0};
  std::atomic<std::uint64_t> drained_{0};
  std::vector<char> scratch_;  // the worker's
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace adapters
