/*
 * Finds methods and headers by linear search and splits a request's target at its first "?". The
 * views returned by the const members point into the Request or Response, so they are valid only
 * until that object changes or goes away.
 */
#include "lib/web/http.h"

#include <algorithm>

namespace web {

std::optional<Method> parseMethod(std::string_view name) {
    for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
        // Both arrays have the same order, so "HEAD" at index 1 gives Method::Head.
        if (kMethodNames[i] == name) return kAllMethods[i];
    }
    return std::nullopt;
}

std::string_view Request::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    // Needs its own case for npos, as npos + 1 wraps to 0 and would return the whole target.
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equalsIgnoreCase(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : headers) {
        if (equalsIgnoreCase(h.name, name)) out.push_back(h.value);
    }
    return out;
}

void Response::setHeader(std::string name, std::string value) {
    // Erasing first means the new header goes to the end of the list.
    std::erase_if(headers, [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
    headers.push_back({std::move(name), std::move(value)});
}

void Response::addHeader(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equalsIgnoreCase(h.name, name)) return h.value;
    }
    return std::nullopt;
}

}  // namespace web
