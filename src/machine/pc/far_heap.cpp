#include "machine/pc/far_heap.h"

#include <algorithm>
#include <cstring>

namespace machine {

FarHeap::FarHeap(Memory& memory, std::uint32_t begin, std::uint32_t end) : memory_(memory), begin_(0), end_(0) {
  const std::uint64_t b = (static_cast<std::uint64_t>(begin) + 15) & ~std::uint64_t{15};
  const std::uint64_t e = std::min<std::uint64_t>(end, Memory::kSize) & ~std::uint64_t{15};
  begin_ = static_cast<std::uint32_t>(std::min(b, e));
  end_ = static_cast<std::uint32_t>(e);
}

std::uint64_t FarHeap::span(std::uint32_t size) {
  return kHeader + ((static_cast<std::uint64_t>(size) + 15) & ~std::uint64_t{15});
}

std::uint32_t FarHeap::allocate(std::uint32_t size, bool zeroFill) {
  if (size == 0) return 0;
  const std::uint64_t need = span(size);
  std::uint64_t cursor = begin_;
  std::uint32_t at = 0;
  bool found = false;
  for (const auto& [start, asked] : used_) {
    if (start - kHeader - cursor >= need) {
      found = true;
      break;
    }
    cursor = start - kHeader + span(asked);
  }
  if (!found && end_ >= cursor && end_ - cursor >= need) found = true;
  if (!found) return 0;
  at = static_cast<std::uint32_t>(cursor + kHeader);
  used_.emplace(at, size);
  if (zeroFill) std::memset(memory_.data() + at, 0, static_cast<std::size_t>(need - kHeader));
  return at;
}

bool FarHeap::release(std::uint32_t phys) {
  if (phys == 0) return true;
  return used_.erase(phys) == 1;
}

std::uint32_t FarHeap::blockSize(std::uint32_t phys) const {
  auto it = used_.find(phys);
  return it == used_.end() ? 0 : it->second;
}

std::uint32_t FarHeap::bytesInUse() const {
  std::uint64_t sum = 0;
  for (const auto& [start, asked] : used_) sum += asked;
  return static_cast<std::uint32_t>(sum);
}

std::uint32_t FarHeap::largestFree() const {
  std::uint64_t best = 0;
  std::uint64_t cursor = begin_;
  auto consider = [&](std::uint64_t gapEnd) {
    if (gapEnd > cursor + kHeader) best = std::max(best, gapEnd - cursor - kHeader);
  };
  for (const auto& [start, asked] : used_) {
    consider(start - kHeader);
    cursor = start - kHeader + span(asked);
  }
  consider(end_);
  return static_cast<std::uint32_t>(best);
}

}  // namespace machine
