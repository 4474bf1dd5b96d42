#pragma once
// An answer made from one version of the week (a rendered page, a download),
// kept beside the route that makes it and made again when cache.json changes.
// The route holds a WeekMemo; the week itself stays plain data.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "src/week.h"

namespace solvik {

// Each thread makes the value once per version of the week and keeps it until
// it meets another version: no request takes a lock, and a version costs one
// make per thread that answers from it. Safe to share between threads. A copy
// is a memo of its own.
template <class T>
class WeekMemo {
  public:
    WeekMemo() : id_(nextId()) {}
    WeekMemo(const WeekMemo&) : id_(nextId()) {}
    WeekMemo& operator=(const WeekMemo&) = delete;

    // The value that `make(*week)` gives, made at this thread's first call
    // with this version. The reference holds until this thread's next call of
    // any memo of T.
    template <class Make>
    const T& get(const std::shared_ptr<const Week>& week, Make&& make) const {
        Slot& slot = slots()[id_ % kSlots];
        if (slot.memo != id_ || slot.week != week || !slot.value) {
            slot.value.reset();  // a throwing make leaves no stale value behind
            slot.memo = id_;
            slot.week = week;
            slot.value.emplace(std::forward<Make>(make)(*week));
        }
        return *slot.value;
    }

  private:
    // One thread's value of one memo. Memos of one T share a thread's few
    // slots by id: the few memos of a server never meet in one.
    struct Slot {
        std::uint64_t memo = 0;
        std::shared_ptr<const Week> week;
        std::optional<T> value;
    };
    static constexpr std::size_t kSlots = 8;
    static std::array<Slot, kSlots>& slots() {
        thread_local std::array<Slot, kSlots> perThread;
        return perThread;
    }
    // Never reused among the memos of T within a process: a slot never
    // mistakes a new memo (other settings, another theme) for a gone one.
    static std::uint64_t nextId() {
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    std::uint64_t id_;
};

}  // namespace solvik
