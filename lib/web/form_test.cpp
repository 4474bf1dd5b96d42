/*
 * Checks the cookie, form value and Set-Cookie functions on Request and Response values built in
 * memory, so no socket or server is needed. withHeaders() makes the requests for cookie() and
 * formValue(), and multipart() writes bodies for multipartValue() and formValue(). Larger groups
 * of inputs are tables of cases run in a loop, while short ones are single expectations. The tests
 * share no state and can run in any order.
 */
#include "lib/web/form.h"

#include <gtest/gtest.h>

namespace web {
namespace {

// The defaults let the cookie cases give headers alone, while the form cases pass all three. The
// arguments are taken by value, so the rows of a const table are copied and stay as they were.
Request withHeaders(std::vector<Header> headers, std::string target = "/admin",
                    std::string body = {}) {
    Request r;
    // The method is the same for each request, also for rows that carry only a query, so these
    // tests show nothing about how the method affects a lookup.
    r.method = "POST";
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

TEST(Cookie, ReadsPiecesOfEveryCookieHeader) {
    struct Case {
        const char* name;
        std::vector<Header> headers;
        std::string want;
    };
    // Each row is searched for "admin_username". A piece without "=" still counts as an occurrence
    // with an empty value, so "admin_username; admin_username=z" gives "" and never reaches z. The
    // second-header row spells its header "cookie", which also requires header names to match
    // without regard to case, although cookie names must match exactly.
    const std::vector<Case> cases = {
        {"missing header", {}, ""},
        {"single", {{"Cookie", "admin_username=alice"}}, "alice"},
        {"among others", {{"Cookie", "a=1; admin_username=bob; b=2"}}, "bob"},
        {"spaces around name and value", {{"Cookie", "a=1;  admin_username  =  carol  "}}, "carol"},
        {"quoted value loses its quotes", {{"Cookie", "admin_username=\"dave\""}}, "dave"},
        {"one quote is kept", {{"Cookie", "admin_username=\"eve"}}, "\"eve"},
        {"only the outer pair goes", {{"Cookie", "admin_username=\"\"x\"\""}}, "\"x\""},
        {"value keeps its own =", {{"Cookie", "admin_username=a=b"}}, "a=b"},
        {"not percent-decoded", {{"Cookie", "admin_username=a%20b"}}, "a%20b"},
        {"first match wins", {{"Cookie", "admin_username=one; admin_username=two"}}, "one"},
        {"second header read", {{"Cookie", "x=1"}, {"cookie", "admin_username=later"}}, "later"},
        {"first header wins",
         {{"Cookie", "admin_username=first"}, {"Cookie", "admin_username=second"}},
         "first"},
        {"name compared exactly", {{"Cookie", "Admin_Username=x; admin_usernamex=y"}}, ""},
        {"piece without =", {{"Cookie", "admin_username; admin_username=z"}}, ""},
        {"empty value", {{"Cookie", "admin_username=; admin_username=z"}}, ""},
        {"tab is not a space", {{"Cookie", "admin_username=\tt"}}, "\tt"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message. EXPECT_EQ does not end the loop, so one run
        // can report several failing rows.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cookie(withHeaders(c.headers), "admin_username"), c.want);
    }
}

TEST(PercentDecode, DecodesEscapesAndRejectsBrokenOnes) {
    EXPECT_EQ(percentDecode("a%20b+c", true), "a b c");
    EXPECT_EQ(percentDecode("a%20b+c", false), "a b+c");
    // The length is given because a string built from the bare literal would end at the NUL and
    // hold two bytes instead of three. Both cases of hex digit must decode.
    EXPECT_EQ(percentDecode("%3b%3B%00", true), std::string(";;\0", 3));
    EXPECT_EQ(percentDecode("", true), "");
    // An escape with no digit, one digit or digits that are not hexadecimal refuses the whole
    // text. "ab%" shows that the good start is not returned either.
    EXPECT_EQ(percentDecode("%", true), std::nullopt);
    EXPECT_EQ(percentDecode("%4", true), std::nullopt);
    EXPECT_EQ(percentDecode("%zz", true), std::nullopt);
    EXPECT_EQ(percentDecode("ab%", true), std::nullopt);
}

TEST(UrlEncodedValue, TakesTheFirstOccurrence) {
    EXPECT_EQ(urlEncodedValue("a=1&b=2&a=3", "a"), "1");
    // An empty value is a found value: the result is "" rather than nullopt, and the search does
    // not go on to 3.
    EXPECT_EQ(urlEncodedValue("a=&a=3", "a"), "");
    EXPECT_EQ(urlEncodedValue("a", "a"), "");
    EXPECT_EQ(urlEncodedValue("&&a=x", "a"), "x");
    EXPECT_EQ(urlEncodedValue("b=1", "a"), std::nullopt);
    EXPECT_EQ(urlEncodedValue("A=1", "a"), std::nullopt);
    // Names are decoded before they are compared, so "%61" matches "a".
    EXPECT_EQ(urlEncodedValue("%61=encoded+name", "a"), "encoded name");
    // Unlike an empty value, one that cannot be decoded does not end the search, and the next
    // piece of that name is used.
    EXPECT_EQ(urlEncodedValue("a=%zz&a=ok", "a"), "ok");
    EXPECT_EQ(urlEncodedValue("a=x=y", "a"), "x=y");
}

// Writes a delimiter line, one header, a blank line and the content for each part. The line break
// after the content belongs to the next delimiter and not to the value. The disposition goes in
// unescaped, so a test decides its exact quoting.
std::string multipart(const std::string& boundary,
                      const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [disposition, content] : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content +
                "\r\n";
    }
    // The two extra dashes mark the end of the body: "--zz--" for the boundary "zz".
    body += "--" + boundary + "--\r\n";
    return body;
}

TEST(MultipartValue, ReadsValuePartsOnly) {
    // The boundary has dashes of its own, so a delimiter line starts with six of them, and only
    // the first two are the delimiter's.
    const std::string b = "----XyZ";
    // The order of the parts matters. The upload called "file" comes before the plain value of
    // that name, so the lookup succeeds only if parts with a filename are passed over. The plain
    // value contains a line break, which must not end it, because only a line break followed by
    // the delimiter does.
    std::string body =
        multipart(b, {{"form-data; name=\"file\"; filename=\"a.txt\"", "file content"},
                      {"form-data; name=\"file\"", "value\r\nwith lines"},
                      {"form-data; name=\"empty\"", ""},
                      {"form-data; name=\"quoted\\\"name\"", "q"},
                      {"form-data; name=token", "t"},
                      {"attachment; name=\"other\"", "not a form value"},
                      {"form-data; name=\"dup\"", "first"},
                      {"form-data; name=\"dup\"", "second"}});
    EXPECT_EQ(multipartValue(body, b, "file"), "value\r\nwith lines");
    EXPECT_EQ(multipartValue(body, b, "empty"), "");
    // The body holds a backslash before the inner quote, and the name searched for has none, so
    // the escape must be undone before comparing.
    EXPECT_EQ(multipartValue(body, b, "quoted\"name"), "q");
    EXPECT_EQ(multipartValue(body, b, "token"), "t");
    EXPECT_EQ(multipartValue(body, b, "other"), std::nullopt);
    EXPECT_EQ(multipartValue(body, b, "dup"), "first");
    EXPECT_EQ(multipartValue(body, b, "missing"), std::nullopt);
    EXPECT_EQ(multipartValue(body, "other-boundary", "token"), std::nullopt);
}

TEST(MultipartValue, ToleratesPreambleBareLineFeedsAndCutBodies) {
    // Text before the first delimiter is ignored, and the closing delimiter needs no line break
    // after it.
    EXPECT_EQ(multipartValue("preamble\r\n--b\r\nContent-Disposition: form-data; "
                             "name=\"a\"\r\n\r\nA\r\n--b--",
                             "b", "a"),
              "A");
    // Lines may end in LF alone, and the part's header name is matched in lower case too.
    EXPECT_EQ(
        multipartValue("--b\ncontent-disposition: form-data; name=\"a\"\n\nA\n--b--\n", "b", "a"),
        "A");
    // No closing delimiter after the content: the part is incomplete.
    EXPECT_EQ(
        multipartValue("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA", "b", "a"),
        std::nullopt);
    EXPECT_EQ(multipartValue("", "b", "a"), std::nullopt);
    EXPECT_EQ(multipartValue("--b--\r\n", "b", "a"), std::nullopt);
}

TEST(FormValue, QueryThenUrlEncodedBodyThenMultipart) {
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        const char* name;
        std::string target;
        std::vector<Header> headers;
        std::string body;
        std::string want;
    };
    // Shared by the rows that need an ordinary multipart body. The row about percent-escapes
    // builds its own.
    const std::string mp = multipart("zz", {{"form-data; name=\"username\"", "multi part"}});
    // Several rows fill two sources at once to fix their order. In
    // "/admin?username=&username=later" the first occurrence is empty, so the whole query counts
    // as having no value, "later" is not used and the body's "b" is the answer. In "b+2%2B" the
    // plus becomes a space and the escape becomes a plus, which must not be turned into a space
    // afterwards.
    const std::vector<Case> cases = {
        {"nothing", "/admin", {}, "", ""},
        {"query", "/admin?username=q+1%21", {}, "", "q 1!"},
        {"query beats body", "/admin?username=q", {{"Content-Type", form}}, "username=b", "q"},
        {"empty query value falls through",
         "/admin?username=&username=later",
         {{"Content-Type", form}},
         "username=b",
         "b"},
        {"body", "/admin", {{"Content-Type", form}}, "x=1&username=b+2%2B", "b 2+"},
        {"body with charset",
         "/admin",
         {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}},
         "username=c",
         "c"},
        {"body ignored without form type",
         "/admin",
         {{"Content-Type", "text/plain"}},
         "username=b",
         ""},
        {"body ignored without content type", "/admin", {}, "username=b", ""},
        {"multipart",
         "/admin",
         {{"Content-Type", "multipart/form-data; boundary=zz"}},
         mp,
         "multi part"},
        {"multipart quoted boundary",
         "/admin",
         {{"Content-Type", "Multipart/Form-Data; boundary=\"zz\""}},
         mp,
         "multi part"},
        {"multipart not percent-decoded",
         "/admin",
         {{"Content-Type", "multipart/form-data; boundary=zz"}},
         multipart("zz", {{"form-data; name=\"username\"", "a+b%20"}}),
         "a+b%20"},
        {"query beats multipart",
         "/admin?username=q",
         {{"Content-Type", "multipart/form-data; boundary=zz"}},
         mp,
         "q"},
        {"name is case-sensitive", "/admin?Username=q", {}, "", ""},
        {"spaces kept", "/admin?username=+a+", {}, "", " a "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formValue(withHeaders(c.headers, c.target, c.body), "username"), c.want);
    }
}

TEST(SessionCookie, FormatsTheHeaderAndRefusesLineBreaks) {
    EXPECT_EQ(sessionCookie("admin_username", "alice"),
              "admin_username=alice; path=/; SameSite=Lax; HttpOnly");
    EXPECT_EQ(sessionCookie("admin_username", ""),
              "admin_username=; path=/; SameSite=Lax; HttpOnly");
    EXPECT_EQ(sessionCookie("admin_username", "a;b \"c\""),
              "admin_username=a;b \"c\"; path=/; SameSite=Lax; HttpOnly");
    // The last text needs its explicit length, since otherwise it would end at the NUL and be
    // plain "a", which is accepted.
    for (std::string bad : {std::string("a\r\nSet-Cookie: x=y"), std::string("a\nb"),
                            std::string("a\rb"), std::string("a\0b", 3)}) {
        EXPECT_EQ(sessionCookie("admin_username", bad), std::nullopt);
    }

    Response res;
    EXPECT_TRUE(addSessionCookie(res, "admin_username", "x"));
    // A refused cookie must leave the response as it was, which is why three calls end with two
    // headers.
    EXPECT_FALSE(addSessionCookie(res, "admin_username", "x\r\ny"));
    EXPECT_TRUE(addSessionCookie(res, "admin_password_hash", "h"));
    // An ASSERT stops the test here if the count is wrong, because the lines below index both
    // headers. The count also shows that the second cookie did not replace the first.
    ASSERT_EQ(res.headers.size(), 2u);
    EXPECT_EQ(res.headers[0].value, "admin_username=x; path=/; SameSite=Lax; HttpOnly");
    EXPECT_EQ(res.headers[1].value, "admin_password_hash=h; path=/; SameSite=Lax; HttpOnly");
}

}  // namespace
}  // namespace web
