// Shared<T>: the shared-record pattern. A handle is a counted reference to one cell that holds
// a record of type T behind its own read-write lock (RecordLock, rw_lock.h). Copying a handle
// copies the reference, never the record: the engine, the containers and every Python object made
// for the record all share it, and the record lives as long as any handle does.
//
//   Volume cash = Volume::Make();
//   cash.Write([&](VolumeData& v) { v.total = amount; });
//   Decimal total = cash.Read(&VolumeData::total);     // a member pointer reads one field
//
// Rules of use:
// - The record is reached only inside Read (read lock, const T&) or Write (write lock, T&). What
//   they return is a copy (a reference to the record never leaves the lock), so return a
//   field's value, or a handle (which is itself a counted copy).
// - The lock is not re-entrant: inside a Read or Write of a record, never Read or Write that same
//   record again, and follow the container-to-contained lock order of rw_lock.h.
// - Handles are const-usable: a const handle still permits Write, because constness of the
//   reference says nothing about the record it shares.
// - A default-constructed handle is empty; Read and Write require a valid handle.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/support/rw_lock.h"

namespace quorix {

template <typename T>
class Shared {
 public:
  using Value = T;

  // An empty handle, valid only as a placeholder to assign a real one to.
  Shared() noexcept = default;

  // A new record built from `args` (aggregate initialisation in parentheses works).
  template <typename... Args>
  static Shared Make(Args&&... args) {
    return Shared(std::make_shared<Cell>(std::forward<Args>(args)...));
  }

  // Calls f(const T&) under the read lock and returns a copy of its result. `f` may also be a
  // pointer to a data member, which reads that field.
  template <typename F>
  auto Read(F&& f) const -> std::remove_cvref_t<std::invoke_result_t<F, const T&>> {
    ReadGuard guard(cell_->lock);
    return std::invoke(std::forward<F>(f), std::as_const(cell_->value));
  }

  // Calls f(T&) under the write lock and returns a copy of its result.
  template <typename F>
  auto Write(F&& f) const -> std::remove_cvref_t<std::invoke_result_t<F, T&>> {
    WriteGuard guard(cell_->lock);
    return std::invoke(std::forward<F>(f), cell_->value);
  }

  // As Read and Write, for callers that must not wait: when the lock is held elsewhere (by this
  // very thread, for instance) they return false without calling f.
  template <typename F>
  bool TryRead(F&& f) const {
    if (!cell_->lock.TryLockShared()) return false;
    ReadGuard guard(cell_->lock, std::adopt_lock);
    std::invoke(std::forward<F>(f), std::as_const(cell_->value));
    return true;
  }
  template <typename F>
  bool TryWrite(F&& f) const {
    if (!cell_->lock.TryLock()) return false;
    WriteGuard guard(cell_->lock, std::adopt_lock);
    std::invoke(std::forward<F>(f), cell_->value);
    return true;
  }

  bool valid() const noexcept { return cell_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

  // Identity: two handles are equal when they share one record, whatever its contents.
  friend bool operator==(const Shared& a, const Shared& b) noexcept { return a.cell_ == b.cell_; }

  // The record's address, stable for its lifetime: an identity to hash or to show.
  const void* identity() const noexcept { return cell_.get(); }

 private:
  struct Cell {
    template <typename... Args>
    explicit Cell(Args&&... args) : value(std::forward<Args>(args)...) {}
    RecordLock lock;
    T value;
  };

  explicit Shared(std::shared_ptr<Cell> cell) noexcept : cell_(std::move(cell)) {}

  std::shared_ptr<Cell> cell_;
};

}  // namespace quorix
