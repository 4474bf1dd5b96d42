/*
 * Counts failed sign-ins per address and hands out an Attempt for each try that may go on. begin()
 * finds or makes the address's Entry, answers with a wait while a lockout runs or too many tries
 * are pending, and otherwise raises pending. The Attempt gives that back once, through failed(),
 * succeeded() or its destructor, which all lead to end(). Its owner pointer marks the duty to do
 * so and is cleared when the Attempt is ended or moved from. The pointer is a plain one, so the
 * SignInBackoff must outlive its Attempts.
 */
#include "src/sign_in_backoff.h"

#include <algorithm>
#include <utility>

namespace solvik {
namespace {

// The whole seconds left of `d`, rounded up, at least one.
std::chrono::seconds secondsLeft(SignInBackoff::Clock::duration d) {
    return std::max(std::chrono::ceil<std::chrono::seconds>(d), std::chrono::seconds(1));
}

}  // namespace

// At least one entry: with a capacity of 0, newEntry() would try to erase from an empty table.
SignInBackoff::SignInBackoff(Now now, std::size_t capacity)
    : now_(std::move(now)), capacity_(std::max<std::size_t>(capacity, 1)) {}

SignInBackoff::Attempt::Attempt(SignInBackoff* owner, std::string address)
    : owner_(owner), address_(std::move(address)) {}

SignInBackoff::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), address_(std::move(other.address_)) {}

SignInBackoff::Attempt::~Attempt() {
    if (owner_) owner_->end(address_, Outcome::Abandoned);
}

std::optional<Lockout> SignInBackoff::Attempt::failed() {
    auto* owner = std::exchange(owner_, nullptr);
    return owner ? owner->end(address_, Outcome::Failed) : std::nullopt;
}

void SignInBackoff::Attempt::succeeded() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->end(address_, Outcome::Succeeded);
}

std::variant<SignInBackoff::Attempt, std::chrono::seconds> SignInBackoff::begin(
    std::string_view address) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    std::string key(address);
    auto it = entries_.find(key);
    Entry& e = it != entries_.end() ? it->second : newEntry(key);
    // Refused tries count as seen too, so an address that keeps trying during its lockout does not
    // become the oldest and get dropped.
    e.lastSeen = now;
    if (now < e.lockedUntil) return secondsLeft(e.lockedUntil - now);
    // Attempts being checked count as failures until they are known: a burst
    // gets no more guesses than attempts made one after the other.
    const int room = e.failures < kFailuresBeforeLockout ? kFailuresBeforeLockout - e.failures : 1;
    // After 3 failures room is 2, so a third try at once must wait; from 5 failures on, room is 1.
    if (e.pending >= room) return kFirstLockout;
    ++e.pending;
    return Attempt(this, std::move(key));
}

std::size_t SignInBackoff::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

SignInBackoff::Entry& SignInBackoff::newEntry(const std::string& address) {
    if (entries_.size() >= capacity_) {
        auto oldest = std::ranges::min_element(entries_, [](const auto& a, const auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
        });
        entries_.erase(oldest);
    }
    return entries_[address];
}

std::optional<Lockout> SignInBackoff::end(const std::string& address, Outcome outcome) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return std::nullopt;  // dropped meanwhile: a full table
    Entry& e = it->second;
    // The entry may have been dropped and made anew since begin(), and then does not count this
    // attempt.
    if (e.pending > 0) --e.pending;
    switch (outcome) {
        case Outcome::Abandoned:
            if (e.failures == 0 && e.pending == 0) entries_.erase(it);
            return std::nullopt;
        case Outcome::Succeeded:
            if (e.pending == 0) {
                entries_.erase(it);
            } else {
                // Clears the failures and the lockout but keeps pending, which the attempts still
                // running will each lower in turn.
                e = Entry{.pending = e.pending, .lastSeen = e.lastSeen};
            }
            return std::nullopt;
        case Outcome::Failed:
            break;
    }
    const Clock::time_point now = now_();
    e.lastSeen = now;
    if (++e.failures < kFailuresBeforeLockout) return std::nullopt;
    // The fifth failure in a row gives 1 s, the sixth 2 s, the fourteenth 512 s; the fifteenth
    // would give 1024 s and is held at 900 s.
    e.lockout = e.lockout.count() == 0 ? kFirstLockout : std::min(2 * e.lockout, kLongestLockout);
    e.lockedUntil = now + e.lockout;
    return Lockout{e.failures, e.lockout};
}

}  // namespace solvik
