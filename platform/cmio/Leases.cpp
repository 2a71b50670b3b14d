#include "platform/cmio/Leases.h"

namespace cmio {

uint32_t LeaseTable::take(CVPixelBufferRef pixel) {
  if (!pixel) return 0;
  std::lock_guard lock(mutex_);
  if (leases_.size() >= cap_) return 0;
  uint32_t lease = ++last_;
  // After wrapping, skip 0 and any lease still out.
  while (lease == 0 || leases_.count(lease)) lease = ++last_;
  leases_.emplace(lease, Ref<CVPixelBuffer>::retain(pixel));
  return lease;
}

bool LeaseTable::giveBack(uint32_t lease) {
  Ref<CVPixelBuffer> released;  // dies after the lock: its last release may recycle the surface
  std::lock_guard lock(mutex_);
  auto found = leases_.find(lease);
  if (found == leases_.end()) return false;
  released = std::move(found->second);
  leases_.erase(found);
  return true;
}

void LeaseTable::dropAll() {
  std::map<uint32_t, Ref<CVPixelBuffer>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(leases_);
}

size_t LeaseTable::count() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

}  // namespace cmio
