/*
 * Builds the complete HTTP replies of the server, each from the request it answers, whose HTTP
 * version and keep-alive choice it repeats. The replies with a body pass through one helper that
 * sets the shared headers, and the refusals reach it by way of error_response(). make_response()
 * turns the outcome of an operation into one of these replies. Nothing is kept between calls, so
 * the functions can be used in any order.
 */
#include "car/http_responses.h"

#include <stdexcept>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "misc.h"

namespace car {

namespace http = boost::beast::http;

namespace {

// Only the JPEG reply passes false for allow_headers.
HttpResponse http_responses_answer(const HttpRequest& req, unsigned status, const char* content_type,
                                   std::string body, bool allow_headers) {
    HttpResponse res{static_cast<http::status>(status), req.version()};
    res.set(http::field::server, NAVIGATION_SERVER_HEADER);
    res.set("access-control-allow-origin", "*");
    if (allow_headers) res.set(http::field::access_control_allow_headers, "X-Requested-With,content-type");
    res.set(http::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is in place.
    res.prepare_payload();
    return res;
}

}  // namespace

// The reason goes out as HTML exactly as given. Text taken from a request has to pass through
// html_escape() first, as not_found() does.
HttpResponse error_response(const HttpRequest& req, std::string_view why, unsigned status) {
    return http_responses_answer(req, status, "text/html", std::string(why), true);
}

HttpResponse bad_request(const HttpRequest& req, std::string_view why) { return error_response(req, why, 400); }

HttpResponse method_not_allowed(const HttpRequest& req, std::string_view why) {
    return error_response(req, why, 405);
}

HttpResponse internal_error(const HttpRequest& req, std::string_view why) { return error_response(req, why, 500); }

// The longest part of a target that a refusal echoes.
constexpr std::size_t HTTP_RESPONSES_ECHO_BYTES = 256;

HttpResponse not_found(const HttpRequest& req, std::string_view target) {
    // The cut comes before the escaping, so it cannot split an entity such as &amp; in half. The
    // escaped text may therefore be longer than the limit.
    std::string shown(utf8_prefix(target, HTTP_RESPONSES_ECHO_BYTES));
    if (shown.size() < target.size()) shown += "\u2026";
    return error_response(req, fmt::format("The resource '{}' was not found.", html_escape(shown)), 404);
}

HttpResponse get_cors_response(const HttpRequest& req) {
    auto res = http_responses_answer(req, 200, "text/html", {}, true);
    res.set("access-control-allow-methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    // A browser may reuse this preflight answer for up to 600 seconds.
    res.set("access-control-max-age", "600");
    return res;
}

// A 204 reply carries no body, so this one bypasses the shared helper and its prepare_payload()
// call, and sets the same headers by hand.
HttpResponse no_content(const HttpRequest& req) {
    HttpResponse res{http::status::no_content, req.version()};
    res.set(http::field::server, NAVIGATION_SERVER_HEADER);
    res.set("access-control-allow-origin", "*");
    res.set(http::field::access_control_allow_headers, "X-Requested-With,content-type");
    res.set(http::field::content_type, "text/html");
    res.keep_alive(req.keep_alive());
    return res;
}

// dump() throws when a string in the payload is not valid UTF-8.
HttpResponse json_response(const HttpRequest& req, const nlohmann::json& payload) {
    return http_responses_answer(req, 200, "application/json", payload.dump(), true);
}

HttpResponse jpeg_response(const HttpRequest& req, std::string bytes) {
    return http_responses_answer(req, 200, "image/jpeg", std::move(bytes), false);
}

HttpResponse make_response(const HttpRequest& req, CommStatus status, const std::string& name) {
    switch (status) {
        case CommStatus::Ok:
            return json_response(req, nlohmann::json{{"message", "ok"}});
        case CommStatus::NoChange:
            return bad_request(req, "Operation made no change.");
        case CommStatus::BadRequest:
            return bad_request(req, "Operation not possible.");
        case CommStatus::Error:
            return internal_error(req, "Internal error.");
    }
    // Reached only by a value outside the cases above; the name serves just this message.
    throw std::runtime_error(fmt::format("[NavigationApi] Unknown status code in {}.", name));
}

// Each input character is looked at once, so the ampersands of inserted entities are not escaped
// again: a<b becomes a&lt;b. Escaping a text twice would change it.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace car
