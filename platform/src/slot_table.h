// The generational slot table behind the stand-in's kernel handles and
// window handles.
//
// A handle names a slot and the slot's generation, which changes whenever the
// slot is freed, so a closed handle never names a later object. Handles are
// multiples of 4 (as on Windows) with the slot index + 1 in the low 32 bits
// and the generation in the high 32 bits; the generation skips 0 when it
// wraps, so no handle looks like a small integer. Lookups take a shared lock
// and are O(1); freeing a slot never allocates.
#ifndef OVLEN_WINAPI_SLOT_TABLE_H_
#define OVLEN_WINAPI_SLOT_TABLE_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace ovlen::winapi {

static_assert(sizeof(void*) == 8, "the handle encoding assumes 64-bit pointers");

// Handle: the pointer type callers see (HANDLE, HWND). Owner: what a slot
// holds, std::shared_ptr<T> or std::unique_ptr<T>.
template <typename Handle, typename Owner>
class SlotTable {
 public:
  using Object = typename Owner::element_type;

  SlotTable() = default;
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // Null when out of memory or out of slots.
  Handle Insert(Owner object) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    try {
      uint32_t index;
      if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
      } else {
        if (slots_.size() >= kMaxSlots) return nullptr;
        slots_.emplace_back();
        // Keep room to free every slot without allocating in Remove.
        free_.reserve(slots_.capacity());
        index = static_cast<uint32_t>(slots_.size() - 1);
      }
      Slot& slot = slots_[index];
      slot.object = std::move(object);
      return Encode(index, slot.generation);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Calls fn(Object&) under the shared lock, without touching the object's
  // ownership; false for an unknown or closed handle.
  template <typename Fn>
  bool With(Handle handle, Fn&& fn) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    Slot* slot = SlotLocked(handle);
    if (slot == nullptr) return false;
    fn(*slot->object);
    return true;
  }

  // A new reference to the object; null for an unknown or closed handle.
  Owner Get(Handle handle)
    requires std::copy_constructible<Owner>
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    Slot* slot = SlotLocked(handle);
    return slot != nullptr ? slot->object : nullptr;
  }

  // Frees the slot and returns its object (null for an unknown handle).
  Owner Remove(Handle handle) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    Slot* slot = SlotLocked(handle);
    if (slot == nullptr) return nullptr;
    return FreeLocked(static_cast<uint32_t>(slot - slots_.data()));
  }

  // Frees every slot whose object satisfies pred(const Object&) and returns
  // the objects with their handles. When the list cannot grow (out of memory)
  // the object it would have taken stays in its slot.
  template <typename Pred>
  std::vector<std::pair<Handle, Owner>> RemoveIf(Pred&& pred) {
    std::vector<std::pair<Handle, Owner>> removed;
    std::unique_lock<std::shared_mutex> lock(mu_);
    for (uint32_t index = 0; index < slots_.size(); ++index) {
      Slot& slot = slots_[index];
      if (slot.object == nullptr || !pred(std::as_const(*slot.object))) continue;
      try {
        removed.emplace_back(Encode(index, slot.generation), nullptr);
      } catch (const std::bad_alloc&) {
        continue;
      }
      removed.back().second = FreeLocked(index);
    }
    return removed;
  }

 private:
  struct Slot {
    uint32_t generation = 1;
    Owner object;
  };
  static constexpr size_t kMaxSlots = size_t{1} << 29;

  static Handle Encode(uint32_t index, uint32_t generation) {
    const uint64_t value = (static_cast<uint64_t>(generation) << 32) |
                           (static_cast<uint64_t>(index + 1) << 2);
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(value));
  }

  // REQUIRES: mu_ held. The slot that handle names while it is in use.
  Slot* SlotLocked(Handle handle) {
    const uint64_t value = reinterpret_cast<uintptr_t>(handle);
    const auto low = static_cast<uint32_t>(value);
    if ((low & 3u) != 0 || low == 0) return nullptr;
    const uint32_t index = (low >> 2) - 1;
    if (index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    const bool current = slot.generation == static_cast<uint32_t>(value >> 32);
    return current && slot.object != nullptr ? &slot : nullptr;
  }

  // REQUIRES: mu_ held exclusively, slot index in use.
  Owner FreeLocked(uint32_t index) {
    Slot& slot = slots_[index];
    Owner object = std::move(slot.object);
    if (++slot.generation == 0) slot.generation = 1;
    free_.push_back(index);  // capacity reserved in Insert
    return object;
  }

  std::shared_mutex mu_;
  std::vector<Slot> slots_;   // guarded by mu_
  std::vector<uint32_t> free_;  // guarded by mu_
};

}  // namespace ovlen::winapi

#endif  // OVLEN_WINAPI_SLOT_TABLE_H_
