/*
 * Passes bytes from one writing thread to a polling worker through a ring, where they are cut into
 * lines for the sink. head_ and tail_ count bytes since the start and are reduced modulo the size
 * only to index, so tail_ - head_ is the fill and a full ring is never mistaken for an empty one.
 */
#include "adapters/cycle/text_queue.h"

#include <chrono>

namespace adapters {

TextQueue::TextQueue(std::function<void(const std::string&)> sink, std::size_t bytes)
    : sink_(std::move(sink)), size_(bytes), ring_(new char[bytes]) {
  line_.reserve(256);
  worker_ = std::thread([this] { work(); });
}

TextQueue::~TextQueue() {
  stop_.store(true, std::memory_order_release);
  worker_.join();
}

bool TextQueue::put(const char* text, std::size_t n) {
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  if (n > size_ - static_cast<std::size_t>(tail - head)) {
    overruns_.fetch_add(n, std::memory_order_relaxed);
    return false;
  }
  // Copied before tail_ is released, so the worker finds them once it acquires the new tail.
  for (std::size_t i = 0; i < n; ++i) ring_[(tail + i) % size_] = text[i];
  tail_.store(tail + n, std::memory_order_release);
  return true;
}

bool TextQueue::drain() {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  for (std::uint64_t i = head; i < tail; ++i) {
    const char c = ring_[i % size_];
    if (c == '\n') {
      sink_(line_);
      line_.clear();
    } else if (c != '\r') {
      // Kept between calls, so a line split over two puts reaches the sink whole.
      line_ += c;
    }
  }
  head_.store(tail, std::memory_order_release);
  const std::uint64_t lost = overruns_.load(std::memory_order_relaxed);
  if (lost != reported_) {
    sink_("(" + std::to_string(lost - reported_) + " bytes of text lost: the queue was full)");
    reported_ = lost;
  }
  return tail != head;
}

void TextQueue::work() {
  // Polled: the writer is on an audio thread, which must not wake anyone.
  while (!stop_.load(std::memory_order_acquire)) {
    if (!drain()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Text put after the last poll but before the stop is still queued.
  drain();
  if (!line_.empty()) sink_(line_);
}

}  // namespace adapters
