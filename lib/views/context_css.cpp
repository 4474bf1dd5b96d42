// The context machine's CSS reader: strings, url(…) and comments of style
// sheets and style attributes, and the parts of a URL.

#include "lib/views/chars.h"
#include "lib/views/internal.h"

namespace views::detail {

// A byte of a CSS url(…) address, or of a URL past its start.
void urlPartChar(Context& c, char ch) {
    // The part only moves forward. In "a/b?x=1" the 'a' gives PreQuery and the '?' QueryOrFrag,
    // which later bytes keep; a leading '?' goes there at once.
    if (c.url != UrlPart::QueryOrFrag && (ch == '?' || ch == '#')) {
        c.url = UrlPart::QueryOrFrag;
    } else if (c.url == UrlPart::None) {
        c.url = UrlPart::PreQuery;
    }
}

namespace {

// Bytes that can belong to a CSS name; one of them before "url(" makes it the tail of a longer
// name, as in "myurl(".
bool cssIdentChar(char c) {
    return asciiAlpha(c) || asciiDigit(c) || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// Advances the context over one piece of CSS. State, URL part and a pending escape stay in c, so a
// string or comment may run across pieces. A state that is not CSS ends the reading.
void feedCss(Context& c, std::string_view s) {
    // The piece before ended in a backslash, so the first byte here is escaped and must not be
    // read as a quote or bracket.
    std::size_t i = c.escapeNext ? 1 : 0;
    c.escapeNext = false;
    while (i < s.size()) {
        char ch = s[i];
        switch (c.state) {
            case State::CSS:
                if (ch == '"') {
                    c.state = State::CSSDqStr;
                } else if (ch == '\'') {
                    c.state = State::CSSSqStr;
                } else if (ch == '\\') {
                    ++i;
                } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
                    c.state = State::CSSBlockCmt;
                    ++i;
                } else if ((ch == 'u' || ch == 'U') && startsWithNoCase(s, i, "url(") &&
                           (i == 0 || !cssIdentChar(s[i - 1]))) {
                    c.state = State::CSSURL;
                    c.url = UrlPart::None;
                    // With the shared step below this passes all four bytes of "url(".
                    i += 3;
                }
                ++i;
                break;
            case State::CSSDqStr:
            case State::CSSSqStr:
                if (ch == '\\') {
                    ++i;
                } else if (ch == (c.state == State::CSSDqStr ? '"' : '\'') || ch == '\n') {
                    c.state = State::CSS;
                }
                ++i;
                break;
            case State::CSSDqURL:
            case State::CSSSqURL:
                if (ch == '\\') {
                    ++i;
                } else if (ch == (c.state == State::CSSDqURL ? '"' : '\'') || ch == '\n') {
                    c.state = State::CSS;
                    c.url = UrlPart::None;
                } else {
                    urlPartChar(c, ch);
                }
                ++i;
                break;
            case State::CSSURL:
                // While the part is None the address has not begun, so a quote opens a quoted
                // address; later in it, a quote is an ordinary byte.
                if (c.url == UrlPart::None && htmlSpace(ch)) {
                    // white space before the address
                } else if (c.url == UrlPart::None && ch == '"') {
                    c.state = State::CSSDqURL;
                } else if (c.url == UrlPart::None && ch == '\'') {
                    c.state = State::CSSSqURL;
                } else if (ch == ')' || htmlSpace(ch)) {
                    c.state = State::CSS;
                    c.url = UrlPart::None;
                } else if (ch == '\\') {
                    ++i;
                } else {
                    urlPartChar(c, ch);
                }
                ++i;
                break;
            case State::CSSBlockCmt:
                if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
                    c.state = State::CSS;
                    ++i;
                }
                ++i;
                break;
            default:
                return;
        }
    }
    // A backslash as the last byte moves i to one past the size, which marks the escape as
    // pending. An empty piece leaves a pending escape in place, as i starts at 1.
    c.escapeNext = i > s.size();
}

}  // namespace views::detail
