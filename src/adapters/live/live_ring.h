#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

namespace adapters {

// A ring between exactly one producer thread and one consumer thread. Neither
// side ever blocks or allocates, so the audio callback may use either end.
template <typename T>
class SpscRing {
 public:
  // Holds at least `capacity` items (rounded up to a power of two).
  explicit SpscRing(std::size_t capacity) {
    std::size_t size = 1;
    while (size < capacity) size <<= 1;
    buffer_ = std::make_unique<T[]>(size);
    mask_ = size - 1;
  }
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const { return mask_ + 1; }

  // Producer side.
  std::size_t writable() const {
    return capacity() - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
  }
  // Appends up to n items; returns how many fitted.
  std::size_t push(const T* items, std::size_t n) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t room = capacity() - (head - tail_.load(std::memory_order_acquire));
    n = std::min(n, room);
    const std::size_t at = head & mask_;
    const std::size_t first = std::min(n, capacity() - at);
    std::copy(items, items + first, buffer_.get() + at);
    std::copy(items + first, items + n, buffer_.get());
    head_.store(head + n, std::memory_order_release);
    return n;
  }

  // Consumer side.
  std::size_t readable() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed); }
  // Takes up to n items; returns how many there were.
  std::size_t pop(T* items, std::size_t n) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    n = std::min(n, head_.load(std::memory_order_acquire) - tail);
    const std::size_t at = tail & mask_;
    const std::size_t first = std::min(n, capacity() - at);
    std::copy(buffer_.get() + at, buffer_.get() + at + first, items);
    std::copy(buffer_.get(), buffer_.get() + (n - first), items + first);
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }
  // Drops up to n items unread; returns how many were dropped.
  std::size_t discard(std::size_t n) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    n = std::min(n, head_.load(std::memory_order_acquire) - tail);
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

 private:
  std::unique_ptr<T[]> buffer_;
  std::size_t mask_ = 0;
  // Free-running counters (they wrap together); apart so the two threads do not share a cache line.
  alignas(64) std::atomic<std::size_t> head_{0};  // written by the producer only
  alignas(64) std::atomic<std::size_t> tail_{0};  // written by the consumer only
};

}  // namespace adapters
