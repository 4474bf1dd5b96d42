// The history query, the daily reductions and fake-home-assistant together:
// our client in this process, the real fake-home-assistant binary as the peer
// over loopback, the clock set by the test.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "lib/json/json.h"
#include "src/api.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/scoped_zone.h"

namespace solvik {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// The token holds '/', '+' and '=', characters that URL escaping would change. The header test
// compares it byte for byte, so a client that escaped it would fail there.
constexpr const char* kToken = "t0ken-with/odd+chars=";
constexpr const char* kFossil = "sensor.fossil";
constexpr const char* kMeter = "sensor.meter";
// The fake's "now" and the test's clock agree: 9 March 2024, 10:15:30 UTC.
constexpr const char* kNow = "2024-03-09T10:15:30Z";

using testsupport::ScopedZone;

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339, with a zone.
// Only the instant is kept; the offset written in the text is lost.
clocks::Instant instant(const char* text) {
    return clocks::parseRfc3339(text)->instant;
}

// One fake process serves the whole suite, because starting it is the slow part. Its faults,
// compression mode and request log therefore outlive a test, and SetUp puts them back before each
// one. config_ and clock_ belong to the single test, which may change them freely.
class History : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Port 0 lets the system pick a free port, so parallel runs don't collide. The seed and
        // the fixed "now" keep the generated rows the same from run to run, which the value ranges
        // in the tests below depend on.
        fake_ = new ChildProcess({testsupport::buildDir() / "fake-home-assistant",
                                  {"--port", "0", "--token", kToken, "--fossil", kFossil, "--meter",
                                   kMeter, "--seed", "7", "--now", kNow},
                                  {},
                                  {}});
        // Waiting for the newline makes sure that the whole line is there. With only part of it,
        // the port could be read with digits missing.
        ASSERT_TRUE(fake_->waitForStdout("\n")) << fake_->stderrText();
        std::string out = fake_->stdoutText();
        port_ = std::atoi(out.substr(out.rfind(':') + 1).c_str());
        ASSERT_TRUE(out.starts_with("listening on 127.0.0.1:")) << out;
    }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    // The log is emptied last, so each test starts with no requests recorded. The counts in the
    // tests also rely on the fake leaving calls to /control and /requests out of its log: a test
    // may set a fault first and still expect exactly one request.
    void SetUp() override {
        control("clear");
        control("compress=ha");
        ASSERT_TRUE(testsupport::fetch(port_, {"DELETE", "/requests", {}, {}}));
        config_.HomeAssistant.BaseURL = "http://127.0.0.1:" + std::to_string(port_);
        config_.HomeAssistant.ApiKey = kToken;
    }

    // ASSERT_TRUE returns only from this helper. When the control call fails the test is marked as
    // failed, but its body carries on with the next statement.
    static void control(const std::string& query) {
        auto r = testsupport::fetch(port_, {"POST", "/control?" + query, {}, {}});
        ASSERT_TRUE(r && r->status == 200) << query << (r ? r->body : "");
    }
    // A raw space would break the request line and a '#' would start a fragment, so these two are
    // escaped: "status:503:Try Again Later" goes out as "status:503:Try%20Again%20Later". Other
    // characters pass unchanged, so a fault text must not contain '&' or '%'.
    static void fault(const std::string& what) {
        std::string escaped;
        for (char c : what) {
            if (c == ' ') {
                escaped += "%20";
            } else if (c == '#') {
                escaped += "%23";
            } else {
                escaped += c;
            }
        }
        control("fault=" + escaped);
    }

    // The requests the fake received, in order.
    static std::vector<json::Value> received() {
        // The log comes as one JSON value per line. A line that doesn't parse is skipped, and a
        // failed fetch gives an empty vector, just as an empty log does.
        auto r = testsupport::get(port_, "/requests");
        std::vector<json::Value> out;
        if (!r) return out;
        std::string_view body = r->body;
        while (!body.empty()) {
            auto nl = body.find('\n');
            auto v = json::parse(body.substr(0, nl));
            if (v) out.push_back(*v);
            // The last line may lack its newline. Then find gives npos, substr has already taken
            // the rest, and removing the whole body ends the loop.
            body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
        }
        return out;
    }
    // Members are read by position, not by name: 1 is the target and 2 the list of headers, each a
    // pair of name and value. The fake must keep that order.
    static std::string target(const json::Value& request) { return request.members[1].value.text; }
    // Returns every value sent under the name, so a header sent twice shows up as two entries. The
    // name is compared with its exact case.
    static std::vector<std::string> header(const json::Value& request, std::string_view name) {
        std::vector<std::string> out;
        for (const auto& h : request.members[2].value.items) {
            if (h.items[0].text == name) out.push_back(h.items[1].text);
        }
        return out;
    }

    std::string url(const std::string& pathAndQuery) const {
        return config_.HomeAssistant.BaseURL + pathAndQuery;
    }
    // Asks for the span from 2 March 00:00 UTC to kNow. toLocal takes the zone in force at the
    // call, so a test that checks the URL must create its ScopedZone before calling this.
    std::expected<HistoryResult, std::string> query(const std::string& entity,
                                                    const fetch::Options& options = {}) {
        return queryHistory(config_, entity, clocks::toLocal(instant("2024-03-02T00:00:00Z")),
                            clocks::toLocal(instant(kNow)), options);
    }

    static inline ChildProcess* fake_ = nullptr;
    static inline int port_ = 0;
    Config config_;
    clocks::SettableClock clock_{instant(kNow)};
};

// In the Berlin case 23:00:00.750Z on 6 November becomes 00:00:00+01:00 on the 7th, and
// 09:15:30.999Z becomes 10:15:30: fractions are cut, not rounded. The '+' of the offset has to
// travel as %2B, because a bare '+' in a query is read as a space. UTC is written as Z, not as
// +00:00.
TEST_F(History, SendsTheTimesInTheLocalOffsetWithoutFractions) {
    struct Case {
        const char* tz;
        const char* start;  // as the test builds it (UTC)
        const char* end;
        std::string want;  // the request target after "/api/history/period/"
    } cases[] = {
        {"UTC", "2022-11-01T00:00:00Z", "2022-11-08T10:15:30Z",
         "2022-11-01T00%3A00%3A00Z?filter_entity_id=sensor.fossil"
         "&end_time=2022-11-08T10%3A15%3A30Z"},
        {"Europe/Berlin", "2022-11-06T23:00:00.750Z", "2022-11-07T09:15:30.999Z",
         "2022-11-07T00%3A00%3A00%2B01%3A00?filter_entity_id=sensor.fossil"
         "&end_time=2022-11-07T10%3A15%3A30%2B01%3A00"},
        {"America/New_York", "2022-11-07T05:00:00Z", "2022-11-07T06:00:00Z",
         "2022-11-07T00%3A00%3A00-05%3A00?filter_entity_id=sensor.fossil"
         "&end_time=2022-11-07T01%3A00%3A00-05%3A00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedZone zone(c.tz);
        // SetUp runs once for the test, not once per case, so the log is emptied here to make the
        // count of one hold for each zone.
        ASSERT_TRUE(testsupport::fetch(port_, {"DELETE", "/requests", {}, {}}));
        auto r = queryHistory(config_, kFossil, clocks::toLocal(instant(c.start)),
                              clocks::toLocal(instant(c.end)));
        ASSERT_TRUE(r.has_value()) << r.error();
        auto requests = received();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(target(requests[0]), "/api/history/period/" + c.want);
    }
}

// Unescaped, the '&' would end the entity id and add a parameter x of its own. The fake refuses
// the id with 400, but it logs the request first, so the target and headers can still be examined.
TEST_F(History, SendsTheEntityIdEscapedAndOneBearerHeader) {
    ScopedZone zone("UTC");
    auto r = query("sensor.a:b+c&x=y");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "got a non-200 status code. Check the correctness of sensors IDs -400 Bad Request");
    auto requests = received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(target(requests[0]).find("?filter_entity_id=sensor.a%3Ab%2Bc%26x%3Dy&end_time="),
              std::string::npos)
        << target(requests[0]);
    EXPECT_EQ(header(requests[0], "Authorization"),
              std::vector<std::string>{std::string("Bearer ") + kToken});
    EXPECT_EQ(header(requests[0], "Accept-Encoding"), std::vector<std::string>{"gzip"});
    EXPECT_EQ(header(requests[0], "Accept"), std::vector<std::string>{});
}

// A line break inside the value would end the Authorization header and begin another one. The
// client has to notice this before it connects, which the empty log proves. CR LF, a lone LF and a
// NUL byte are each tried; the NUL is appended as a one-character string because a plain literal
// would be cut off at it.
TEST_F(History, RefusesATokenThatWouldAddAHeaderAndSendsNothing) {
    ScopedZone zone("UTC");
    for (std::string token :
         {std::string(kToken) + "\r\nX-Injected: 1", std::string(kToken) + "\nX-Injected: 1",
          std::string(kToken) + std::string(1, '\0') + "x"}) {
        SCOPED_TRACE(token);
        config_.HomeAssistant.ApiKey = token;
        auto r = query(kMeter);
        ASSERT_FALSE(r.has_value());
        // The expected URL is built from the same two times that query() uses, so the two places
        // must change together.
        EXPECT_EQ(r.error(),
                  "Get \"" +
                      historyURL(config_, kMeter, clocks::toLocal(instant("2024-03-02T00:00:00Z")),
                                 clocks::toLocal(instant(kNow))) +
                      "\": invalid header field value for \"Authorization\"");
        EXPECT_EQ(received().size(), 0u);
    }
}

// The base becomes ".../x/../" and the path is appended as it is, giving "/x/..//api/...". Neither
// the ".." nor the double slash may be resolved on the way, or the fake would see a path other
// than the configured one.
TEST_F(History, SendsABaseURLWithATrailingSlashUnchanged) {
    ScopedZone zone("UTC");
    config_.HomeAssistant.BaseURL += "/x/../";
    auto r = query(kFossil);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "got a non-200 status code. Check the correctness of sensors IDs -404 Not Found");
    auto requests = received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(
        target(requests[0]).starts_with("/x/..//api/history/period/2024-03-02T00%3A00%3A00Z"))
        << target(requests[0]);
}

// The reason text comes from the status line, not from a table: the 503 case sends "Try Again
// Later" and expects it back. A 204 counts as an error too, since only 200 can carry the history.
TEST_F(History, ReportsStatusesOtherThan200AsReceived) {
    struct Case {
        const char* fault;  // empty: a wrong token
        std::string want;
    } cases[] = {
        {"status:404", "-404 Not Found"},
        {"status:204", "-204 No Content"},
        {"status:503:Try Again Later", "-503 Try Again Later"},
        {"", "-401 Unauthorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        control("clear");
        // Working on a copy keeps the wrong token of the last case out of config_.
        Config config = config_;
        if (*c.fault) {
            fault(c.fault);
        } else {
            config.HomeAssistant.ApiKey = "wrong";
        }
        auto r = queryHistory(config, kFossil, clocks::toLocal(instant("2024-03-08T00:00:00Z")),
                              clocks::toLocal(instant(kNow)));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(),
                  "got a non-200 status code. Check the correctness of sensors IDs " + c.want);
    }
}

// The three compression modes must decode to equally well-formed rows, so the client has to undo
// gzip when it is used and accept a plain body when it is not.
TEST_F(History, DecodesHomeAssistantRows) {
    ScopedZone zone("Europe/Berlin");
    for (const char* mode : {"ha", "gzip", "off"}) {
        SCOPED_TRACE(mode);
        control(std::string("compress=") + mode);
        auto r = query(kMeter);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(r->size(), 1u);
        const auto& rows = (*r)[0];
        ASSERT_GT(rows.size(), 1000u);
        // The first row is moved to the start; the others carry six-digit fractions.
        EXPECT_EQ(rows[0].LastUpdated.instant, instant("2024-03-02T00:00:00Z"));
        EXPECT_NE(rows[1].LastUpdated.instant.time_since_epoch().count() % 1000000, 0);
        for (std::size_t i = 1; i < rows.size(); ++i) {
            ASSERT_LT(rows[i - 1].LastUpdated.instant, rows[i].LastUpdated.instant);
            ASSERT_NE(rows[i - 1].State, rows[i].State) << "a row only where the state changed";
        }
        EXPECT_LT(rows.back().LastUpdated.instant, instant(kNow));
    }
}

// These answers arrive complete, and it is the decoding that fails. The message therefore starts
// with the cause itself, without the "Get <url>" that transport failures carry. Only the start is
// compared.
TEST_F(History, RejectsBodiesOfTheWrongShape) {
    struct Case {
        const char* fault;
        std::string errorStart;
    } cases[] = {
        {"numstate", "json: cannot read number "},
        {"nozone", "parsing time \"2024-03-02T00:00:00\": missing zone"},
        {"notjson", "invalid character '<' "},
        {"cutjson", "unexpected end of JSON input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        control("clear");
        fault(c.fault);
        auto r = query(kFossil);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().substr(0, c.errorStart.size()), c.errorStart) << r.error();
    }
}

TEST_F(History, TransportFailuresNameTheUrl) {
    ScopedZone zone("UTC");
    // The URL is written out rather than built with historyURL, so this also pins its exact form.
    // It ends in Z, which is why the zone is set to UTC first.
    const std::string where =
        "Get \"" +
        url("/api/history/period/2024-03-02T00%3A00%3A00Z?filter_entity_id=sensor.meter"
            "&end_time=2024-03-09T10%3A15%3A30Z") +
        "\": ";
    // For the size limit, 1 << 20 is 1048576 bytes. Spread over 20000 rows that is about 52 bytes
    // each, less than a row with its five keys takes, so the limit is passed well before the end.
    struct Case {
        const char* fault;
        fetch::Options options;
        std::string cause;
    } cases[] = {
        {"truncate", {}, "transfer closed with "},
        {"reset", {}, "Recv failure"},
        {"hang", {.totalTimeout = 400ms}, "timeout after 400ms"},
        {"rows:20000", {.maxBodyBytes = 1 << 20}, "response body larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        control("clear");
        // Uncompressed, the rows cross the wire at their full size.
        control("compress=off");
        fault(c.fault);
        auto r = query(kMeter, c.options);
        // This stands before the assertions because a failed ASSERT leaves the test at once, and
        // the fault would then stay set.
        control("clear");  // ends a hanging answer
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().substr(0, where.size() + c.cause.size()), where + c.cause) << r.error();
    }
}

// Ten redirects make eleven requests: the first one and ten that follow. With eleven, the client
// gives up at the last one, and the error names the URL it would have asked next, hop 11.
TEST_F(History, FollowsRedirectsUpToTen) {
    ScopedZone zone("UTC");
    fault("redirect:10");
    auto ok = query(kFossil);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(received().size(), 11u);
    for (const auto& request : received()) {
        EXPECT_EQ(header(request, "Authorization").size(), 1u) << "same host and port";
    }
    control("clear");
    fault("redirect:11");
    auto tooMany = query(kFossil);
    ASSERT_FALSE(tooMany.has_value());
    EXPECT_TRUE(tooMany.error().ends_with("redirect_hop=11\": stopped after 10 redirects"))
        << tooMany.error();
}

// The counterpart of the hanging answer above: a delay alone is no failure as long as the answer
// is complete before the total limit.
TEST_F(History, SlowAnswersWithinTheLimitSucceed) {
    fault("slow:300");
    auto r = query(kFossil, fetch::Options{.totalTimeout = 5s});
    ASSERT_TRUE(r.has_value()) << r.error();
}

// The plain query treats an answer without lists as success with an empty result. The reductions
// have nothing to compute from and must report an error that names the entity. The "" case sets no
// fault and asks for an entity the fake doesn't know.
TEST_F(History, AnAnswerWithoutAnyListIsAnErrorForTheReductions) {
    ScopedZone zone("UTC");
    for (const char* f : {"empty", "null", ""}) {
        SCOPED_TRACE(f);
        control("clear");
        std::string entity = kFossil;
        if (*f) {
            fault(f);
        } else {
            entity = "sensor.unknown";
        }
        auto plain = queryHistory(config_, entity, clocks::toLocal(instant("2024-03-02T00:00:00Z")),
                                  clocks::toLocal(instant(kNow)));
        ASSERT_TRUE(plain.has_value()) << plain.error();
        EXPECT_TRUE(plain->empty());
        auto green = historyAverageAndConvertToGreen(
            config_, entity, clocks::toLocal(instant("2024-03-02T00:00:00Z")),
            clocks::toLocal(instant(kNow)), clock_);
        ASSERT_FALSE(green.has_value());
        EXPECT_EQ(green.error(), "Home Assistant returned no history for " + entity);
    }
}

// At 10:15:30 UTC it is 11:15 in Berlin and 20:45 in Adelaide, so all three zones are on 9 March,
// but their days begin at different instants. The series must follow the local days.
TEST_F(History, ReducesAWeekToEightDays) {
    for (const char* tz : {"Europe/Berlin", "Australia/Adelaide", "UTC"}) {
        SCOPED_TRACE(tz);
        ScopedZone zone(tz);
        clocks::Time end = clocks::localNow(clock_);
        clocks::Time start = clocks::startOfDay(clocks::addDays(clocks::dateOf(end), -7));
        auto green = historyAverageAndConvertToGreen(config_, kFossil, start, end, clock_);
        auto used = historyDelta(config_, kMeter, start, end, clock_);
        ASSERT_TRUE(green.has_value()) << green.error();
        ASSERT_TRUE(used.has_value()) << used.error();
        ASSERT_EQ(green->size(), kSeriesDays);
        ASSERT_EQ(used->size(), kSeriesDays);
        for (std::size_t i = 0; i < kSeriesDays; ++i) {
            // Index 0 is the day seven days back, 2 March, and index 7 is today, 9 March. Both
            // series must be in this order without gaps.
            clocks::Date want = clocks::addDays(clocks::dateOf(end), static_cast<int>(i) - 7);
            EXPECT_EQ(clocks::dateOf((*green)[i].DayTime), want);
            EXPECT_EQ(clocks::dateOf((*used)[i].DayTime), want);
            EXPECT_GT((*green)[i].Value, 20.0f);
            EXPECT_LT((*green)[i].Value, 95.0f);
            EXPECT_GT((*used)[i].Value, 0.5f);
            EXPECT_LT((*used)[i].Value, 40.0f);
        }
        // The streaming reduction equals the reduction of the stored answer.
        auto stored = queryHistory(config_, kMeter, start, end);
        ASSERT_TRUE(stored.has_value());
        auto again = reduceHistory(Reduction::Consumption, (*stored)[0], clock_);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *used);
    }
}

// A clock that stands at 23:59:56 on 9 March until the fake has received a
// request, and at 00:00:01 on 10 March from then on: the answer arrives after
// midnight.
class MidnightDuringTheRequest final : public clocks::Clock {
  public:
    explicit MidnightDuringTheRequest(int port) : port_(port) {}
    // The clock keeps no state: each call looks at the fake's log, so the date changes with the
    // request and not with elapsed time. Emptying the log sets it back to 9 March. If the log
    // can't be read, the request counts as not yet made.
    clocks::Instant now() const override {
        auto requests = testsupport::get(port_, "/requests");
        const bool asked = requests && !requests->body.empty();
        return instant(asked ? "2024-03-10T00:00:01Z" : "2024-03-09T23:59:56Z");
    }
    bool sleepUntil(clocks::Instant, std::stop_token) const override { return false; }

  private:
    int port_;
};

TEST_F(History, TodayIsTheDateWhenTheAnswerIsIn) {
    ScopedZone zone("UTC");
    const MidnightDuringTheRequest clock(port_);
    // The range is fixed while the log is still empty, so it ends on 9 March. Only the reduction,
    // which reads the clock again, can learn of the new day.
    const clocks::Time end = clocks::localNow(clock);
    const clocks::Time start = clocks::startOfDay(clocks::addDays(clocks::dateOf(end), -7));
    for (Reduction kind : {Reduction::GreenShare, Reduction::Consumption}) {
        SCOPED_TRACE(kind == Reduction::GreenShare ? "green share" : "consumption");
        // Without this the second kind would start with the clock already past midnight, and the
        // change of date during the request would go untested.
        ASSERT_TRUE(testsupport::fetch(port_, {"DELETE", "/requests", {}, {}}));
        auto series = kind == Reduction::GreenShare
                          ? historyAverageAndConvertToGreen(config_, kFossil, start, end, clock)
                          : historyDelta(config_, kMeter, start, end, clock);
        ASSERT_TRUE(series.has_value()) << series.error();
        ASSERT_EQ(series->size(), kSeriesDays);
        // The eight dates ending on 10 March: 2 March falls out, and the new
        // day repeats the 9th's value.
        for (std::size_t i = 0; i < kSeriesDays; ++i) {
            EXPECT_EQ(clocks::dateOf((*series)[i].DayTime),
                      (clocks::Date{2024, 3, static_cast<unsigned>(3 + i)}))
                << i;
        }
        EXPECT_EQ((*series)[7].Value, (*series)[6].Value);
        EXPECT_EQ((*series)[7].Measurements, 0);
    }
}

// The records go to the callback and only the number of lists is returned, so the caller needs no
// room for the 200000 rows. That is ten times the rows that break the 1 MiB limit above, so the
// default limit has to be higher.
TEST_F(History, DecodesLargeAnswersWhileTheyStreamIn) {
    ScopedZone zone("UTC");
    fault("rows:200000");
    std::size_t records = 0;
    auto lists =
        streamHistory(config_, kMeter, clocks::toLocal(instant("2024-03-02T00:00:00Z")),
                      clocks::toLocal(instant(kNow)), [&](const StateRecord&) { ++records; });
    ASSERT_TRUE(lists.has_value()) << lists.error();
    EXPECT_EQ(*lists, 1u);
    EXPECT_EQ(records, 200000u);
}

// What the fake answers, checked against the facts our client relies on.
TEST_F(History, FakeAnswersLikeHomeAssistant) {
    // These requests bypass our client and go out exactly as written, so they can be malformed in
    // ways our client avoids.
    auto get = [&](const std::string& target, bool auth = true) {
        testsupport::Request req{"GET", target, {}, {}};
        if (auth) req.headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
        return testsupport::fetch(port_, req);
    };
    auto r = get("/api/history/period/2024-03-08T00:00:00Z?filter_entity_id=sensor.fossil", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "401: Unauthorized");

    // The second case sends a bare '+' in end_time. It is decoded as a space, which leaves no
    // valid time, and this is why our client must write %2B.
    struct Case {
        std::string target;
        std::string body;
    } errors[] = {
        {"/api/history/period/yesterday?filter_entity_id=sensor.fossil",
         R"({"message":"Invalid datetime"})"},
        {"/api/history/period/2024-03-08T00:00:00Z?filter_entity_id=sensor.fossil"
         "&end_time=2024-03-09T00:00:00+01:00",
         R"({"message":"Invalid end_time"})"},
        {"/api/history/period/2024-03-08T00:00:00Z",
         R"({"message":"filter_entity_id is missing"})"},
        {"/api/history/period/2024-03-08T00:00:00Z?filter_entity_id=Sensor..x",
         R"({"message":"Invalid filter_entity_id"})"},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(c.target);
        auto e = get(c.target);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->status, 400);
        EXPECT_EQ(e->header("Content-Type"), "application/json");
        EXPECT_EQ(e->body, c.body);
    }
    // An unknown entity and a start in the future both give status-free emptiness, "[]", and not
    // an error.
    auto unknown = get("/api/history/period/2024-03-08T00:00:00Z?filter_entity_id=sensor.nothing");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->body, "[]");
    auto future = get("/api/history/period/2024-03-10T00:00:00Z?filter_entity_id=sensor.fossil");
    ASSERT_TRUE(future);
    EXPECT_EQ(future->body, "[]");

    auto rows =
        get("/api/history/period/2024-03-08T00:00:00Z?filter_entity_id=sensor.fossil"
            "&end_time=2024-03-09T00:00:00Z");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->header("Content-Length"), std::to_string(rows->body.size()));
    auto parsed = json::parse(rows->body);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->items.size(), 1u);
    const auto& list = parsed->items[0].items;
    ASSERT_GT(list.size(), 10u);
    const char* keys[] = {"entity_id", "state", "attributes", "last_changed", "last_updated"};
    for (const auto& row : list) {
        ASSERT_EQ(row.members.size(), 5u);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(row.members[k].name, keys[k]);
        // The state is text even for a numeric sensor; a bare number there is what the "numstate"
        // fault sends.
        EXPECT_EQ(row.members[1].value.kind, json::Kind::String);
        const std::string& t = row.members[4].value.text;
        EXPECT_TRUE(t.ends_with("+00:00")) << t;
        // A time without a fraction has 25 characters, as in "2024-03-08T00:00:00+00:00". A point
        // and six digits make it 32. The fraction is left out when it is zero.
        EXPECT_TRUE(t.size() == 25 || t.size() == 32) << t;
    }
    EXPECT_EQ(list[0].members[4].value.text, "2024-03-08T00:00:00+00:00");
    EXPECT_EQ(list.back().members[4].value.text.substr(0, 10), "2024-03-08");
}

}  // namespace
}  // namespace solvik
