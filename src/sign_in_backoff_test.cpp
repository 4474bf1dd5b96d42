// The back-off of failed sign-ins on a clock that the test moves by hand.

#include "src/sign_in_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace solvik {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

class Backoff : public ::testing::Test {
  protected:
    SignInBackoff::Clock::time_point now_{};
    SignInBackoff backoff_{[this] { return now_; }};

    // One attempt that fails; the lockout it started, 0 s for none, or -1 s
    // when it was not let in.
    seconds fail(std::string_view address, SignInBackoff* b = nullptr) {
        auto r = (b ? b : &backoff_)->begin(address);
        if (!std::holds_alternative<SignInBackoff::Attempt>(r)) return seconds(-1);
        auto lockout = std::get<SignInBackoff::Attempt>(r).failed();
        return lockout ? lockout->length : 0s;
    }
    // The wait that begin() asks of `address`, 0 s when it lets it in.
    seconds wait(std::string_view address) {
        auto r = backoff_.begin(address);
        if (auto* w = std::get_if<seconds>(&r)) return *w;
        return 0s;  // the attempt ends unused here
    }
    void succeed(std::string_view address) {
        auto r = backoff_.begin(address);
        ASSERT_TRUE(std::holds_alternative<SignInBackoff::Attempt>(r));
        std::get<SignInBackoff::Attempt>(r).succeeded();
    }
};

TEST_F(Backoff, FiveFailuresInARowStartALockoutThatDoublesUpToFifteenMinutes) {
    for (int i = 1; i < kFailuresBeforeLockout; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fail("192.168.1.20"), 0s);
        EXPECT_EQ(wait("192.168.1.20"), 0s);
    }
    const std::vector<seconds> lockouts = {1s,   2s,   4s,   8s,   16s,  32s, 64s,
                                           128s, 256s, 512s, 900s, 900s, 900s};
    for (seconds lockout : lockouts) {
        SCOPED_TRACE(lockout.count());
        EXPECT_EQ(fail("192.168.1.20"), lockout);
        // Refused for the whole lockout, without a check; the wait rounds up.
        EXPECT_EQ(wait("192.168.1.20"), lockout);
        EXPECT_EQ(fail("192.168.1.20"), -1s);
        now_ += lockout - 1ms;
        EXPECT_EQ(wait("192.168.1.20"), 1s);
        now_ += 1ms;
        EXPECT_EQ(wait("192.168.1.20"), 0s);
    }
    // Other addresses never wait.
    EXPECT_EQ(wait("192.168.1.21"), 0s);
    EXPECT_EQ(wait("::1"), 0s);
}

TEST_F(Backoff, ASuccessForgetsTheAddress) {
    for (int i = 0; i < kFailuresBeforeLockout; ++i) fail("10.0.0.7");
    now_ += 1s;
    EXPECT_EQ(fail("10.0.0.7"), 2s);
    now_ += 2s;
    succeed("10.0.0.7");
    EXPECT_EQ(backoff_.size(), 0u);
    // Five failures again before the first lockout, which is one second again.
    for (int i = 1; i < kFailuresBeforeLockout; ++i) EXPECT_EQ(fail("10.0.0.7"), 0s);
    EXPECT_EQ(fail("10.0.0.7"), 1s);
}

TEST_F(Backoff, AttemptsAtOnceGetNoMoreGuessesThanOneAfterTheOther) {
    fail("10.0.0.8");
    fail("10.0.0.8");
    // Three failures left before the lockout: three attempts may be checked at once.
    std::vector<SignInBackoff::Attempt> inFlight;
    for (int i = 0; i < 3; ++i) {
        auto r = backoff_.begin("10.0.0.8");
        ASSERT_TRUE(std::holds_alternative<SignInBackoff::Attempt>(r)) << i;
        inFlight.push_back(std::move(std::get<SignInBackoff::Attempt>(r)));
    }
    EXPECT_EQ(wait("10.0.0.8"), 1s);
    EXPECT_EQ(inFlight[0].failed(), std::nullopt);
    EXPECT_EQ(inFlight[1].failed(), std::nullopt);
    EXPECT_EQ(inFlight[2].failed(), (Lockout{5, 1s}));
    now_ += 1s;
    // After a lockout, one at a time.
    auto next = backoff_.begin("10.0.0.8");
    ASSERT_TRUE(std::holds_alternative<SignInBackoff::Attempt>(next));
    EXPECT_EQ(wait("10.0.0.8"), 1s);
    EXPECT_EQ(std::get<SignInBackoff::Attempt>(next).failed(), (Lockout{6, 2s}));

    // An attempt that ends without an answer (a failed page render) frees its place.
    now_ += 2s;
    { auto abandoned = backoff_.begin("10.0.0.8"); }
    EXPECT_EQ(fail("10.0.0.8"), 4s);
}

TEST_F(Backoff, TheTableIsBoundedAndDropsTheAddressSeenLongestAgo) {
    SignInBackoff small([this] { return now_; }, 3);
    for (std::string address : {"a", "b", "c"}) {
        for (int i = 1; i < kFailuresBeforeLockout; ++i) fail(address, &small);
        now_ += 1s;
    }
    EXPECT_EQ(small.size(), 3u);
    fail("d", &small);
    EXPECT_EQ(small.size(), 3u);
    // "a" was dropped and starts over; "b" and "c" still count.
    EXPECT_EQ(fail("a", &small), 0s);  // and "b", now the oldest, is dropped
    EXPECT_EQ(fail("c", &small), 1s);
    EXPECT_EQ(small.size(), 3u);
}

}  // namespace
}  // namespace solvik
