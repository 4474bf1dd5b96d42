// Where the text of a <script> element ends, as the browser's tokenizer finds
// it: at "</script", except inside "<!--" … "-->" after a "<script" (the
// escaped and double-escaped states), where "</script" does not end it.

#include "lib/views/chars.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

constexpr std::string_view kScript = "script";

bool tagEnd(char ch) {
    return htmlSpace(ch) || ch == '/' || ch == '>';
}

// The state that a non-empty value leaves behind: its first byte is written
// as an escape, which goes on with none of the sequences.
ScriptData baseOf(ScriptData s) {
    switch (s) {
        case ScriptData::Data:
        case ScriptData::LessThan:
        case ScriptData::EndTagOpen:
        case ScriptData::EndTagName:
        case ScriptData::EscapeStart:
        case ScriptData::EscapeStartDash:
            return ScriptData::Data;
        case ScriptData::Escaped:
        case ScriptData::EscapedDash:
        case ScriptData::EscapedDashDash:
        case ScriptData::EscapedLessThan:
        case ScriptData::EscapedEndTagOpen:
        case ScriptData::EscapedEndTagName:
        case ScriptData::DoubleEscapeStart:
            return ScriptData::Escaped;
        case ScriptData::DoubleEscaped:
        case ScriptData::DoubleEscapedDash:
        case ScriptData::DoubleEscapedDashDash:
        case ScriptData::DoubleEscapedLessThan:
        case ScriptData::DoubleEscapeEnd:
            return ScriptData::DoubleEscaped;
    }
    return ScriptData::Data;
}

void appendName(std::string& buf, char ch) {
    // Only "script" matters: a longer name never becomes it.
    if (buf.size() <= kScript.size()) buf += text::asciiLower(ch);
}

bool next(ScriptData& s, std::string& buf, char ch);

// Data, and the sequences that begin there: "<", "<!", "<!-".
bool nextData(ScriptData& s, std::string& buf, char ch) {
    if (s == ScriptData::Data) {
        if (ch == '<') s = ScriptData::LessThan;
        return false;
    }
    if (s == ScriptData::LessThan && ch == '/') {
        buf.clear();
        s = ScriptData::EndTagOpen;
    } else if (s == ScriptData::LessThan && ch == '!') {
        s = ScriptData::EscapeStart;
    } else if (s != ScriptData::LessThan && ch == '-') {
        s = s == ScriptData::EscapeStart ? ScriptData::EscapeStartDash
                                         : ScriptData::EscapedDashDash;
    } else {
        s = ScriptData::Data;
        return next(s, buf, ch);
    }
    return false;
}

// "</" and the name after it, in data or escaped text.
bool nextEndTag(ScriptData& s, std::string& buf, char ch) {
    if (s == ScriptData::EndTagOpen) s = ScriptData::EndTagName;
    if (s == ScriptData::EscapedEndTagOpen) s = ScriptData::EscapedEndTagName;
    if (asciiAlpha(ch)) {
        appendName(buf, ch);
        return false;
    }
    if (tagEnd(ch) && buf == kScript) return true;
    s = baseOf(s);
    return next(s, buf, ch);
}

// Inside "<!--": dashes, "-->", and "<" that may begin "</script" or "<script".
bool nextEscaped(ScriptData& s, std::string& buf, char ch) {
    if (s == ScriptData::EscapedLessThan) {
        if (ch == '/') {
            buf.clear();
            s = ScriptData::EscapedEndTagOpen;
            return false;
        }
        buf.clear();
        s = asciiAlpha(ch) ? ScriptData::DoubleEscapeStart : ScriptData::Escaped;
        return next(s, buf, ch);
    }
    if (ch == '-') {
        s = s == ScriptData::Escaped ? ScriptData::EscapedDash : ScriptData::EscapedDashDash;
    } else if (ch == '<') {
        s = ScriptData::EscapedLessThan;
    } else if (ch == '>' && s == ScriptData::EscapedDashDash) {
        s = ScriptData::Data;
    } else {
        s = ScriptData::Escaped;
    }
    return false;
}

// "<script" inside "<!--" and what follows it, up to "</script".
bool nextDoubleEscaped(ScriptData& s, std::string& buf, char ch) {
    if (s == ScriptData::DoubleEscapeStart || s == ScriptData::DoubleEscapeEnd) {
        bool start = s == ScriptData::DoubleEscapeStart;
        if (tagEnd(ch)) {
            bool script = buf == kScript;
            s = start ? (script ? ScriptData::DoubleEscaped : ScriptData::Escaped)
                      : (script ? ScriptData::Escaped : ScriptData::DoubleEscaped);
        } else if (asciiAlpha(ch)) {
            appendName(buf, ch);
        } else {
            s = start ? ScriptData::Escaped : ScriptData::DoubleEscaped;
            return next(s, buf, ch);
        }
        return false;
    }
    if (s == ScriptData::DoubleEscapedLessThan) {
        if (ch == '/') {
            buf.clear();
            s = ScriptData::DoubleEscapeEnd;
            return false;
        }
        s = ScriptData::DoubleEscaped;
        return next(s, buf, ch);
    }
    if (ch == '-') {
        s = s == ScriptData::DoubleEscaped ? ScriptData::DoubleEscapedDash
                                           : ScriptData::DoubleEscapedDashDash;
    } else if (ch == '<') {
        s = ScriptData::DoubleEscapedLessThan;
    } else if (ch == '>' && s == ScriptData::DoubleEscapedDashDash) {
        s = ScriptData::Data;
    } else {
        s = ScriptData::DoubleEscaped;
    }
    return false;
}

// One byte of script text in state `s` (with the tag name read so far in
// `buf`); true when the byte ends "</script": the element's text ends.
bool next(ScriptData& s, std::string& buf, char ch) {
    switch (s) {
        case ScriptData::Data:
        case ScriptData::LessThan:
        case ScriptData::EscapeStart:
        case ScriptData::EscapeStartDash:
            return nextData(s, buf, ch);
        case ScriptData::EndTagOpen:
        case ScriptData::EndTagName:
        case ScriptData::EscapedEndTagOpen:
        case ScriptData::EscapedEndTagName:
            return nextEndTag(s, buf, ch);
        case ScriptData::Escaped:
        case ScriptData::EscapedDash:
        case ScriptData::EscapedDashDash:
        case ScriptData::EscapedLessThan:
            return nextEscaped(s, buf, ch);
        case ScriptData::DoubleEscapeStart:
        case ScriptData::DoubleEscaped:
        case ScriptData::DoubleEscapedDash:
        case ScriptData::DoubleEscapedDashDash:
        case ScriptData::DoubleEscapedLessThan:
        case ScriptData::DoubleEscapeEnd:
            return nextDoubleEscaped(s, buf, ch);
    }
    return false;
}

}  // namespace

bool scriptDataPartial(const Context& c) {
    return c.scriptData != baseOf(c.scriptData);
}

bool scriptDataEscaped(const Context& c) {
    return baseOf(c.scriptData) != ScriptData::Data;
}

std::string scriptDataRefusal(const Context& c) {
    if ((c.scriptData == ScriptData::DoubleEscapeStart ||
         c.scriptData == ScriptData::DoubleEscapeEnd) &&
        c.scriptBuf == kScript) {
        return "an action cannot stand right after \"<script\" or \"</script\" inside the "
               "\"<!--\" of a script: what it writes first decides how the script goes on";
    }
    return {};
}

std::expected<std::size_t, std::string> scriptTextEnd(Context& c, std::string_view s,
                                                      std::size_t from) {
    if (from < s.size() && scriptDataPartial(c)) {
        // An action stood here: were it to write nothing, the sequence the
        // text before it began would go on.
        ScriptData a = c.scriptData, b = baseOf(c.scriptData);
        std::string bufA = c.scriptBuf, bufB;
        bool endA = next(a, bufA, s[from]);
        bool endB = next(b, bufB, s[from]);
        if (a != b || endA != endB) {
            return std::unexpected(
                "a \"</script\", \"<!--\" or \"-->\" of a script is split by an action");
        }
    }
    // Where "</script" ends at `at`: the end tag's "<".
    auto endTagAt = [&](std::size_t at) -> std::expected<std::size_t, std::string> {
        std::size_t length = kScript.size() + 2;
        if (at < from + length) {
            return std::unexpected("the end tag of <script> is split by an action");
        }
        return at - length;
    };
    for (std::size_t i = from; i < s.size(); ++i) {
        if (next(c.scriptData, c.scriptBuf, s[i])) return endTagAt(i);
    }
    // "</script" at the end of the text ends the element as well.
    if ((c.scriptData == ScriptData::EndTagName || c.scriptData == ScriptData::EscapedEndTagName) &&
        c.scriptBuf == kScript) {
        return endTagAt(s.size());
    }
    return npos;
}

}  // namespace views::detail
