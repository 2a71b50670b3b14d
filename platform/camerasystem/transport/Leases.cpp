/*
 * Lends frames under lease numbers: each LeaseTable maps a lease to a retained pixel buffer, and a
 * shared LeaseBudget, when given, grants every take and gets every release or drop back.
 */
#include "platform/camerasystem/transport/Leases.h"

namespace cmio {

size_t LeaseBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool LeaseBudget::tryTake(size_t alreadyHeld) {
  std::lock_guard lock(mutex_);
  if (held_ >= ceiling_) return false;
  // A peer holding fewer than kAlwaysLent still gets a frame past limit_ (until ceiling_); with
  // limit 10 and 10 held, a peer with 1 out gets one, a peer with 2 does not.
  if (alreadyHeld >= kAlwaysLent && held_ >= limit_) return false;
  ++held_;
  return true;
}

void LeaseBudget::giveBack(size_t count) {
  std::lock_guard lock(mutex_);
  held_ -= count;
}

uint32_t LeaseTable::take(CVPixelBufferRef pixel) {
  if (!pixel) return 0;
  std::lock_guard lock(mutex_);
  if (leases_.size() >= cap_) return 0;
  // Asked only after the cap check passes, so a refused take spends no budget.
  if (budget_ && !budget_->tryTake(leases_.size())) return 0;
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
  if (budget_) budget_->giveBack(1);
  return true;
}

void LeaseTable::dropAll() {
  // Declared before the lock, so the buffers are released after the mutex is unlocked.
  std::map<uint32_t, Ref<CVPixelBuffer>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(leases_);
  if (budget_) budget_->giveBack(dropped.size());
}

size_t LeaseTable::count() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

}  // namespace cmio
