#include "src/pages.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "lib/numbers/float_text_cache.h"
#include "lib/numbers/numbers.h"
#include "lib/web/form.h"

namespace solvik {

views::Value linksValue(const LinkList& links) {
    views::Value::List list;
    if (links) {
        for (const Link& link : *links) {
            list.push_back(views::Value::map({{"Label", link.Label},
                                              {"Destination", link.Destination},
                                              {"NewTab", link.NewTab},
                                              {"Primary", link.Primary}}));
        }
    }
    return views::Value(std::move(list));
}

views::Value getTemplateDefaults(const Config& config) {
    return views::Value::map({{"DashboardName", config.Dashboard.Name},
                              {"HeaderLinks", linksValue(config.Dashboard.HeaderLinks)},
                              {"FooterLinks", linksValue(config.Dashboard.FooterLinks)}});
}

namespace {

// The quotient's shortest text, cut to three meaningful digits after the point.
std::string divideText(float quotient) {
    std::string text;
    if (std::isnan(quotient)) {
        text = "NaN";
    } else if (std::isinf(quotient)) {
        text = quotient > 0 ? "+Inf" : "-Inf";
    } else if (quotient == 0) {
        text = "0";  // also for -0
    } else {
        // The shortest digits, in plain decimal notation also where the short
        // form would use an exponent, so that the scan below always applies.
        text = numbers::plainForm(quotient);
    }
    // Keep the sign, the integer part, the point, the zeros after it and
    // three digits from the first non-zero one after the point; cut the rest.
    std::string result;
    bool isInDecimals = false;
    bool hasHitMeaningful = false;
    int meaningfulDigits = 0;
    for (char c : text) {
        if ((isInDecimals && c != '0') || hasHitMeaningful) {
            hasHitMeaningful = true;
            ++meaningfulDigits;
        }
        if (c == '.') isInDecimals = true;
        result += c;
        if (meaningfulDigits == 3) break;
    }
    return result;
}

}  // namespace

views::Markup templateDivide(float num1, float num2) {
    float quotient = num1 / num2;
    // Pages divide the same few figures on every render: each thread keeps
    // the texts of the quotients it wrote last.
    thread_local numbers::FloatTextCache<64, 48> cache;
    views::Markup result;
    cache.append(result.html, quotient, divideText);
    return result;
}

namespace {

// A "divide" argument: a 32-bit float, or a number written in the template.
std::expected<float, std::string> divideOperand(const views::Value& v, int position) {
    using Kind = views::Value::Kind;
    if (v.kind() == Kind::Float) return v.asFloat();
    if (v.kind() == Kind::Int && v.isLiteral()) return static_cast<float>(v.asInt());
    std::string kind = v.kind() == Kind::Int      ? "a whole number"
                       : v.kind() == Kind::String ? "a text"
                       : v.kind() == Kind::Nil    ? "nil"
                       : v.kind() == Kind::Bool   ? "a bool"
                                                  : "not a number";
    return std::unexpected("argument " + std::to_string(position) +
                           " must be a 32-bit float, got " + kind);
}

}  // namespace

std::expected<views::Value, std::string> divideFunction(std::span<const views::Value> args) {
    if (args.size() != 2) {
        return std::unexpected("divide takes 2 arguments, got " + std::to_string(args.size()));
    }
    auto num1 = divideOperand(args[0], 1);
    if (!num1) return std::unexpected(num1.error());
    auto num2 = divideOperand(args[1], 2);
    if (!num2) return std::unexpected(num2.error());
    return views::Value(templateDivide(*num1, *num2));
}

PageLanguage pageLanguage(const PageContext& ctx, const web::Request& request) {
    const std::vector<std::string>& available = ctx.views.languages();
    const std::string query = web::urlEncodedValue(request.query(), "lang").value_or("");
    const std::vector<std::string_view> headers = request.headerValues("Accept-Language");
    return chooseLanguage(query, headers, available);
}

web::HandlerResult renderPage(const PageContext& ctx, const PageLanguage& language,
                              std::string_view view, views::Value data, web::Response& res) {
    data.set("Language", language.tag);
    data.set("LanguageQuery", language.fromQuery ? "?lang=" + language.tag : std::string());
    data.set("View", view);
    auto page = ctx.views.render(view, data, "base");
    if (!page) return std::unexpected(std::move(page.error()));
    res.status = 200;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Referrer-Policy", "same-origin");
    if (language.variesWithHeader) res.setHeader("Vary", "Accept-Language");
    res.body = std::move(*page);
    return {};
}

web::HandlerResult renderPage(const PageContext& ctx, const web::Request& request,
                              std::string_view view, views::Value data, web::Response& res) {
    return renderPage(ctx, pageLanguage(ctx, request), view, std::move(data), res);
}

web::HandlerResult accuracyNotice(const PageContext& ctx, const web::Request& request,
                                  web::Response& res) {
    return renderPage(ctx, request, "accuracy-notice",
                      views::Value::map({{"Defaults", getTemplateDefaults(ctx.config)}}), res);
}

}  // namespace solvik
