// Frames lent to the peer across the socket. The lender keeps a reference
// to each pixel buffer under a lease number until the peer releases it, so
// a surface is never recycled while another process maps it. Both ends of a
// connection lend: the provider its samples, a producer its sink buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/corevideo/CoreVideo.h"

namespace cmio {

// What the lease tables of all peers together may have out. Every peer may
// hold two frames whatever the others do (the one it shows and the next:
// a reader that keeps its last frame must still get new ones); past the
// limit, only those first two are lent. The peers holding the most (the
// slowest) lose frames first, and no reader is starved by the others, so
// the memory pinned is at most the limit plus two frames a peer.
class LeaseBudget {
 public:
  static constexpr size_t kAlwaysLent = 2;

  // `ceiling` bounds everything lent, the frames always lent included.
  LeaseBudget(size_t limit, size_t ceiling) : limit_(limit), ceiling_(ceiling) {}
  // Thread rule: any thread.
  size_t held() const;

 private:
  friend class LeaseTable;
  bool tryTake(size_t alreadyHeld);
  void giveBack(size_t count);

  const size_t limit_;
  const size_t ceiling_;
  mutable std::mutex mutex_;
  size_t held_ = 0;
};

// The provider lends its readers the producer's own frames, so what readers
// hold pins the producer's leases. The two limits are one budget: readers
// together hold at most kMaxReaderLeases (two for each of the service's
// connections, and kReaderLeasesBeyondTwo more), the camera keeps a few of
// its own (its newest frame, one on its way to it, the PipeWire node's), and
// a producer lends kMaxSinkLeases, more than both. So readers that keep
// every frame never leave the producer without a lease to send its next.
inline constexpr size_t kServiceConnections = 32;
inline constexpr size_t kReaderLeasesBeyondTwo = 24;
inline constexpr size_t kMaxReaderLeases = kServiceConnections * LeaseBudget::kAlwaysLent + kReaderLeasesBeyondTwo;
inline constexpr size_t kProviderOwnFrames = 8;
inline constexpr size_t kMaxSinkLeases = kMaxReaderLeases + kProviderOwnFrames;

class LeaseTable {
 public:
  explicit LeaseTable(size_t cap, std::shared_ptr<LeaseBudget> budget = nullptr)
      : cap_(cap), budget_(std::move(budget)) {}
  ~LeaseTable() { dropAll(); }
  LeaseTable(const LeaseTable&) = delete;
  LeaseTable& operator=(const LeaseTable&) = delete;

  // A new lease that holds `pixel`; 0 (never a lease) when `cap` are out, or
  // the shared budget is spent and this peer already holds its two: a peer
  // that does not release loses frames instead of pinning memory.
  // Thread rule: any thread.
  uint32_t take(CVPixelBufferRef pixel);
  // The peer no longer maps the frame. False for a lease that is not out
  // (forged, or released twice). Thread rule: any thread.
  bool giveBack(uint32_t lease);
  // The connection ended: every lent frame comes back. Thread rule: any thread.
  void dropAll();
  // Thread rule: any thread.
  size_t count() const;
  size_t cap() const { return cap_; }

 private:
  const size_t cap_;
  const std::shared_ptr<LeaseBudget> budget_;
  mutable std::mutex mutex_;
  uint32_t last_ = 0;
  std::map<uint32_t, Ref<CVPixelBuffer>> leases_;
};

}  // namespace cmio
