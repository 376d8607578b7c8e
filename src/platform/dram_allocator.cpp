#include "platform/dram_allocator.h"

void DramAllocator::reset(std::uint32_t dramBytes) {
  dramBytes_ = dramBytes;
  count_ = 0;
  for (std::uint32_t bank = 0; bank * kBankBytes < dramBytes && count_ < kMaxFreeBlocks; ++bank) {
    free_[count_++] = {bank * kBankBytes + kBankReserved, kBankBytes - kBankReserved};
  }
}

void DramAllocator::clear() {
  dramBytes_ = 0;
  count_ = 0;
}

std::uint32_t DramAllocator::largest() const {
  std::uint32_t largest = 0;
  for (int i = 0; i < count_; ++i) {
    if (free_[i].size > largest) largest = free_[i].size;
  }
  return largest;
}

bool DramAllocator::allocate(std::uint32_t size, std::uint32_t* location) {
  if (!location || size == 0 || size > kBankBytes) return false;
  const std::uint32_t need = roundUp(size);
  for (int i = 0; i < count_; ++i) {
    if (free_[i].size < need) continue;
    *location = free_[i].start;
    free_[i].start += need;
    free_[i].size -= need;
    if (free_[i].size == 0) remove(i);
    return true;
  }
  return false;
}

bool DramAllocator::release(std::uint32_t size, std::uint32_t location) {
  if (size == 0 || size > kBankBytes || (location & (kGranule - 1)) != 0) return false;
  const std::uint32_t need = roundUp(size);
  const std::uint32_t end = location + need;
  const std::uint32_t bankStart = location & ~(kBankBytes - 1);
  if (location < bankStart + kBankReserved || end > bankStart + kBankBytes || end > dramBytes_) return false;
  int at = 0;
  while (at < count_ && free_[at].start < location) ++at;
  if (at > 0 && free_[at - 1].start + free_[at - 1].size > location) return false;
  if (at < count_ && free_[at].start < end) return false;
  const bool joinPrev = at > 0 && free_[at - 1].start + free_[at - 1].size == location;
  const bool joinNext = at < count_ && free_[at].start == end;
  if (joinPrev && joinNext) {
    free_[at - 1].size += need + free_[at].size;
    remove(at);
  } else if (joinPrev) {
    free_[at - 1].size += need;
  } else if (joinNext) {
    free_[at].start = location;
    free_[at].size += need;
  } else {
    if (count_ >= kMaxFreeBlocks) return false;
    for (int j = count_; j > at; --j) free_[j] = free_[j - 1];
    free_[at] = {location, need};
    ++count_;
  }
  return true;
}

void DramAllocator::remove(int i) {
  for (int j = i; j + 1 < count_; ++j) free_[j] = free_[j + 1];
  --count_;
}
