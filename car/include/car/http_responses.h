#pragma once
// Answer builders of the driver-display server (navigation_api.h).
//
// Each builder takes the request only for its HTTP version and keep-alive
// flag. Every answer carries "Server: Boost.Beast/347",
// "access-control-allow-origin: *" and "Access-Control-Allow-Headers:
// X-Requested-With,content-type" (the photo answers leave out the last), and,
// except no_content, a Content-Length from its body.
//
// Texts that echo outside input (a request target, a body value, a backend's
// answer) are passed through html_escape by the callers, since the display
// shows them as HTML.
//
// All functions are pure and may be called from any thread.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "car/drive_data.h"
#include "car/http_session.h"

namespace car {

// The server's own header value, whatever Beast version is linked.
inline constexpr const char* NAVIGATION_SERVER_HEADER = "Boost.Beast/347";

// `why` as "text/html" with the given status.
HttpResponse error_response(const HttpRequest& req, std::string_view why, unsigned status);
HttpResponse bad_request(const HttpRequest& req, std::string_view why);
HttpResponse method_not_allowed(const HttpRequest& req, std::string_view why);
HttpResponse internal_error(const HttpRequest& req, std::string_view why);
// 404 "The resource '<target>' was not found." with the target HTML-escaped.
HttpResponse not_found(const HttpRequest& req, std::string_view target);
// 200, empty body, plus the allowed methods and "access-control-max-age: 600".
HttpResponse get_cors_response(const HttpRequest& req);
// 204 without a body and without Content-Length.
HttpResponse no_content(const HttpRequest& req);
// 200 "application/json", the value written compactly; invalid UTF-8 in a
// string throws the JSON library's type_error.
HttpResponse json_response(const HttpRequest& req, const nlohmann::json& payload);
// 200 "image/jpeg" with the encoded bytes.
HttpResponse jpeg_response(const HttpRequest& req, std::string bytes);

// A route-module result as the display's answer: Ok 200 {"message": "ok"},
// NoChange 400 "Operation made no change.", BadRequest 400 "Operation not
// possible.", Error 500 "Internal error."; any other value throws
// std::runtime_error "[NavigationApi] Unknown status code in <name>.".
HttpResponse make_response(const HttpRequest& req, CommStatus status, const std::string& name);

// The text with &, <, >, " and ' replaced by their character references.
std::string html_escape(std::string_view text);

}  // namespace car
