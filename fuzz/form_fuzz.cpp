// Cookie and form reading over arbitrary requests: never a crash, and no
// session cookie that could split a response.
#include <cstdlib>

#include "lib/web/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // The input is split into a query, a content type, a cookie header and a body.
    web::Request req;
    std::string_view parts[4];
    for (auto& p : parts) {
        auto cut = in.find('\n');
        p = in.substr(0, cut);
        in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
    }
    req.method = "POST";
    req.target = "/admin?" + std::string(parts[0]);
    req.headers.push_back({"Content-Type", std::string(parts[1])});
    req.headers.push_back({"Cookie", std::string(parts[2])});
    req.body = std::string(parts[3]) + std::string(in);
    for (const char* name : {"username", "password", "base_url", "a"}) {
        std::string value = web::formValue(req, name);
        std::string c = web::cookie(req, name);
        if (auto set = web::sessionCookie(name, c); set && !web::isSafeHeaderValue(*set)) {
            std::abort();
        }
        (void)value;
    }
    return 0;
}
