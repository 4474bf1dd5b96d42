#pragma once
// The back-off of failed sign-ins, per client address: after
// kFailuresBeforeLockout failures in a row, an address waits out a lockout
// before it may try again, and each further failure doubles the lockout, up to
// kLongestLockout. A success forgets the address. The table of addresses is
// bounded; when it is full, the address whose last attempt is oldest is
// dropped. Safe to share between threads; every call holds one mutex briefly.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace solvik {

// Failures in a row that start the first lockout.
inline constexpr int kFailuresBeforeLockout = 5;
// The first lockout; every further failure doubles it, up to the longest.
inline constexpr std::chrono::seconds kFirstLockout{1};
inline constexpr std::chrono::seconds kLongestLockout{15 * 60};
// Addresses remembered at once: a household has a handful, a guesser with
// many addresses cannot make the table grow without bound.
inline constexpr std::size_t kTrackedAddresses = 4096;

// A lockout that a failure started: after how many failures in a row, and how long.
struct Lockout {
    int failures = 0;
    std::chrono::seconds length{0};
    bool operator==(const Lockout&) const = default;
};

class SignInBackoff {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit SignInBackoff(Now now = Clock::now, std::size_t capacity = kTrackedAddresses);

    // One sign-in attempt from an address, between begin() and its end.
    class Attempt {
      public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        Attempt(const Attempt&) = delete;
        ~Attempt();
        // The credentials did not match. Returns the lockout this failure
        // started, if it started one (to be logged once), else nullopt.
        std::optional<Lockout> failed();
        // The credentials matched: the address is forgotten.
        void succeeded();

      private:
        friend class SignInBackoff;
        Attempt(SignInBackoff* owner, std::string address);
        SignInBackoff* owner_;
        std::string address_;
    };

    // An attempt from `address` may go on (the Attempt), or must wait: the
    // whole seconds until it may try again, at least 1. It waits while a
    // lockout runs, and also while as many attempts of that address are still
    // being checked as it may still fail before the next lockout (one at a
    // time once locked out before), so that a burst of attempts at once gets
    // no more guesses than one after the other.
    std::variant<Attempt, std::chrono::seconds> begin(std::string_view address);

    // Addresses remembered now.
    std::size_t size() const;

  private:
    struct Entry {
        int failures = 0;  // in a row
        int pending = 0;   // attempts begun and not yet ended
        std::chrono::seconds lockout{0};
        Clock::time_point lockedUntil{};
        Clock::time_point lastSeen{};
    };
    enum class Outcome { Abandoned, Failed, Succeeded };
    Entry& newEntry(const std::string& address);
    std::optional<Lockout> end(const std::string& address, Outcome outcome);

    Now now_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace solvik
