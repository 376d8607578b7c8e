#pragma once
// Text written inside a host's cycle, handed to a worker thread that gives it
// on: the writer never waits, and a full queue loses the text, counted.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace adapters {

class TextQueue {
 public:
  // `sink` gets whole lines (without their ends), and what is left at the
  // end, on the worker's thread.
  explicit TextQueue(std::function<void(const std::string&)> sink, std::size_t bytes = std::size_t{1} << 16);
  // Gives on what is queued, then ends the worker.
  ~TextQueue();
  TextQueue(const TextQueue&) = delete;
  TextQueue& operator=(const TextQueue&) = delete;

  // From one writer at a time: all of it, or (no room) none of it and false.
  bool put(const char* text, std::size_t n);
  // Bytes lost to a full queue.
  std::uint64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }

 private:
  void work();
  bool drain();

  std::function<void(const std::string&)> sink_;
  const std::size_t size_;
  std::unique_ptr<char[]> ring_;
  std::atomic<std::uint64_t> head_{0}, tail_{0};
  std::atomic<std::uint64_t> overruns_{0};
  std::atomic<bool> stop_{false};
  std::uint64_t reported_ = 0;
  std::string line_;  // the worker's: a line not yet ended
  std::thread worker_;
};

}  // namespace adapters
