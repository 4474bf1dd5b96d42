#pragma once
// Boost.JSON's push parser fed piece by piece, as the decoders of Home
// Assistant's answers use it (src/history_decoder.cpp, src/states.cpp): the
// body passes through lib/json's StreamNormalizer (lone surrogates, huge
// exponents) on its way to the parser, small pieces are gathered into larger
// writes, white space may follow the value and nothing else, and errors read
// as lib/json's ("invalid character 'x' (...) at offset N", "unexpected end
// of JSON input", "exceeded max depth at offset N", or the text that the
// events left in their `error` member). `Events` is a Boost.JSON handler
// with a std::string member `error`. One parser per body; not thread-safe.

#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "lib/json/json.h"

namespace solvik {

template <class Events>
class JsonStream {
  public:
    // The least the parser is handed at a time, but for the body's end.
    static constexpr std::size_t kParsePiece = 64 * 1024;

    template <class... Args>
    explicit JsonStream(Args&&... args) : parser_(options(), std::forward<Args>(args)...) {}

    Events& events() { return parser_.handler(); }
    const Events& events() const { return parser_.handler(); }

    // The next piece of the body. After an error, feed no more.
    std::expected<void, std::string> feed(std::string_view piece) {
        if (!normalizer_.feed(piece, [this](std::string_view out) { return stage(out); })) {
            return std::unexpected(error_);
        }
        return {};
    }

    // Ends the body: an error when it was cut short.
    std::expected<void, std::string> finish() {
        if (!normalizer_.finish([this](std::string_view out) { return stage(out); }) ||
            !write(staged_)) {
            return std::unexpected(error_);
        }
        if (!complete_) {
            boost::system::error_code ec;
            static constexpr char kNothing[1] = {};
            parser_.write_some(false, kNothing, 0, ec);
            if (ec) return std::unexpected(describe(ec, {}, 0));
        }
        return {};
    }

  private:
    static boost::json::parse_options options() {
        boost::json::parse_options o;
        o.allow_invalid_utf8 = true;
        o.max_depth = json::kMaxDepth;
        return o;
    }

    static std::string quoteChar(unsigned char c) {
        if (c >= 0x20 && c < 0x7f && c != '\'') {
            return std::string("'") + static_cast<char>(c) + "'";
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
        return buf;
    }

    static bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // Gathers small pieces into one write: the parser walks back down
    // through every open level each time it resumes, so a deeply nested body
    // in tiny pieces (or cut at every rewritten escape) would cost depth x
    // pieces.
    bool stage(std::string_view piece) {
        if (staged_.empty() && piece.size() >= kParsePiece) return write(piece);
        staged_.append(piece);
        if (staged_.size() < kParsePiece) return true;
        bool ok = write(staged_);
        staged_.clear();
        return ok;
    }

    bool write(std::string_view piece) {
        auto r = parse(piece);
        if (!r) error_ = std::move(r.error());
        return r.has_value();
    }

    std::expected<void, std::string> parse(std::string_view piece) {
        if (complete_) return trailing(piece, 0);
        boost::system::error_code ec;
        std::size_t n = parser_.write_some(true, piece.data(), piece.size(), ec);
        if (ec) return std::unexpected(describe(ec, piece, n));
        if (parser_.done()) {
            complete_ = true;
            return trailing(piece, n);
        }
        offset_ += n;
        return {};
    }

    std::expected<void, std::string> trailing(std::string_view piece, std::size_t from) {
        for (std::size_t i = from; i < piece.size(); ++i) {
            if (!isJsonBlank(piece[i])) {
                return std::unexpected(
                    "invalid character " + quoteChar(static_cast<unsigned char>(piece[i])) +
                    " after top-level value at offset " + std::to_string(offset_ + i));
            }
        }
        offset_ += piece.size();
        return {};
    }

    std::string describe(boost::system::error_code ec, std::string_view piece, std::size_t n) {
        const std::string& own = parser_.handler().error;
        if (!own.empty()) return own;
        if (ec == boost::json::error::incomplete || n >= piece.size()) {
            return "unexpected end of JSON input";
        }
        std::string at = " at offset " + std::to_string(offset_ + n);
        std::string ch = quoteChar(static_cast<unsigned char>(piece[n]));
        if (ec == boost::json::error::too_deep) return "exceeded max depth" + at;
        return "invalid character " + ch + " (" + ec.message() + ")" + at;
    }

    json::StreamNormalizer normalizer_;
    std::string staged_;
    boost::json::basic_parser<Events> parser_;
    std::string error_;
    bool complete_ = false;
    std::size_t offset_ = 0;
};

}  // namespace solvik
