/*
 * Queues writes for several targets as records in one byte ring, which a polling worker walks in
 * order, handing each record to its target's sink. put() moves tail_ and writeOut() moves head_,
 * both running byte counts, so their difference is the fill. stream() puts a stdio stream in front
 * of put(). Targets are added before start(); if the worker was never started, drain() and the
 * destructor do its work on the calling thread.
 */
#include "adapters/cycle/write_behind.h"

#include <stdio_ext.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace adapters {

namespace {
// Each write: its target and its length, then its bytes.
struct Header {
  std::uint32_t target, bytes;
};
constexpr std::size_t kStreamBuffer = 4096;
}  // namespace

WriteBehind::WriteBehind(std::function<void(const std::string&)> report, std::size_t bytes)
    : report_(std::move(report)), size_(bytes), ring_(new char[bytes]) {}

WriteBehind::~WriteBehind() {
  // Done before stop_ is set, so that the last writeOut() still finds what the closing streams
  // flush.
  for (auto& [f, buffer] : streams_) std::fclose(f);  // their last bytes go on the queue
  stop_.store(true, std::memory_order_release);
  if (worker_.joinable()) {
    worker_.join();
  } else {
    writeOut();
  }
}

int WriteBehind::add(std::string name, Sink sink) {
  auto t = std::make_unique<Target>();
  t->name = std::move(name);
  t->sink = std::move(sink);
  targets_.push_back(std::move(t));
  return static_cast<int>(targets_.size() - 1);
}

void WriteBehind::start() {
  // As large as the ring, so that one record's bytes always fit.
  scratch_.resize(size_);
  worker_ = std::thread([this] { work(); });
}

bool WriteBehind::put(int target, const void* bytes, std::size_t n) {
  Target& t = *targets_[static_cast<std::size_t>(target)];
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  const std::size_t need = sizeof(Header) + n;
  // Header and bytes fit together or not at all: with 40 bytes free, a write of 33 needs 41 and is
  // refused.
  if (need > size_ - static_cast<std::size_t>(tail - head)) {
    t.lost.fetch_add(1, std::memory_order_relaxed);
    lostWrites_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const Header h{static_cast<std::uint32_t>(target), static_cast<std::uint32_t>(n)};
  auto copyIn = [this](std::uint64_t at, const char* from, std::size_t len) {
    if (len == 0) return;  // an empty write (a close) has no bytes, maybe no pointer
    // A piece may wrap, even a header: in a ring of 16, 8 bytes at 12 go 4 to the end and 4 to the
    // start.
    const std::size_t off = static_cast<std::size_t>(at % size_);
    const std::size_t first = std::min(len, size_ - off);
    std::memcpy(ring_.get() + off, from, first);
    std::memcpy(ring_.get(), from + first, len - first);
  };
  copyIn(tail, reinterpret_cast<const char*>(&h), sizeof h);
  copyIn(tail + sizeof h, static_cast<const char*>(bytes), n);
  // Publishes the record whole, so writeOut() can step from header to header and land exactly on
  // tail.
  tail_.store(tail + need, std::memory_order_release);
  return true;
}

void WriteBehind::copyOut(std::uint64_t at, char* to, std::size_t n) const {
  if (n == 0) return;
  const std::size_t off = static_cast<std::size_t>(at % size_);
  const std::size_t first = std::min(n, size_ - off);
  std::memcpy(to, ring_.get() + off, first);
  std::memcpy(to + first, ring_.get(), n - first);
}

bool WriteBehind::writeOut() {
  std::uint64_t head = head_.load(std::memory_order_relaxed);
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  if (scratch_.size() < size_) scratch_.resize(size_);
  const bool any = head != tail;
  while (head != tail) {
    Header h{};
    copyOut(head, reinterpret_cast<char*>(&h), sizeof h);
    copyOut(head + sizeof h, scratch_.data(), h.bytes);
    head += sizeof h + h.bytes;
    // The record is in scratch_ by now, so its room is free again even while a slow sink runs.
    head_.store(head, std::memory_order_release);
    const Target& t = *targets_[h.target];
    if (t.sink) t.sink(scratch_.data(), h.bytes);
  }
  // Set after the sinks have returned, which head_ does not tell; drain() waits on this.
  drained_.store(tail, std::memory_order_release);
  for (auto& target : targets_) {
    Target& t = *target;
    const std::uint64_t lost = t.lost.load(std::memory_order_relaxed);
    if (lost == t.told) continue;
    report_(t.name + ": " + std::to_string(lost - t.told) + (lost - t.told == 1 ? " write" : " writes") +
            " lost (overrun: the queue to the worker was full)");
    t.told = lost;
  }
  return any;
}

void WriteBehind::work() {
  // Polled: the writers are on an audio thread, which must not wake anyone.
  while (!stop_.load(std::memory_order_acquire)) {
    if (!writeOut()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  writeOut();
}

void WriteBehind::drain() {
  // Taken once, so writes queued later do not lengthen the wait.
  const std::uint64_t want = tail_.load(std::memory_order_acquire);
  if (!worker_.joinable()) {
    writeOut();
    return;
  }
  while (drained_.load(std::memory_order_acquire) < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::FILE* WriteBehind::stream(int target) {
  // Each cookie has its own allocation, so the pointer the stream holds stays good when the vector
  // grows.
  cookies_.push_back(std::make_unique<Cookie>(Cookie{this, target}));
  cookie_io_functions_t io{};
  io.write = [](void* c, const char* bytes, std::size_t n) -> ssize_t {
    auto* cookie = static_cast<Cookie*>(c);
    cookie->owner->put(cookie->target, bytes, n);
    // A smaller count would be an error to stdio.
    return static_cast<ssize_t>(n);  // lost or not, the writer goes on
  };
  std::FILE* f = fopencookie(cookies_.back().get(), "w", io);
  if (!f) throw std::runtime_error("cannot make a stream for " + targets_[static_cast<std::size_t>(target)]->name);
  auto buffer = std::make_unique<char[]>(kStreamBuffer);
  setvbuf(f, buffer.get(), _IOLBF, kStreamBuffer);
  __fsetlocking(f, FSETLOCKING_BYCALLER);
  // Keeps the buffer alive as long as the stream that uses it.
  streams_.emplace_back(f, std::move(buffer));
  return f;
}

}  // namespace adapters
