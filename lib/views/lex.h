#pragma once
// The lexer of the template language, for the parser: a file's text cut into
// pieces of text and the tokens of each action.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/views/internal.h"

namespace views::detail {

struct Token {
    enum class Type : std::uint8_t {
        Ident,
        Field,
        Dot,
        Var,
        String,
        Number,
        LParen,
        RParen,
        Pipe,
        Declare,
        Assign,
        Comma,
    };
    Type type = Type::Ident;
    std::string text;  // Ident/Field/Var: the name; String: decoded; Number: as written
    bool spaceBefore = false;
    int line = 0;
};

// A piece of the file: text, or one action's tokens.
struct Item {
    bool isText = true;
    std::string text;
    int line = 0;
    std::vector<Token> tokens;
};

// The pieces of `text` in order: text joined across comments, trim marks
// applied, comments dropped; or the first error with its line.
std::expected<std::vector<Item>, ParseError> lexTemplate(std::string_view text);

}  // namespace views::detail
