// car_test_peer: the backend or the roof control unit test peer on loopback as
// a program of its own, for a run of `car` outside the test programs (the
// README's main job).
//
//   car_test_peer --kind backend|control_unit --answers <file>
//                 --ready <file> --log <file>
//
// It listens on a free loopback port with the test authority's "localhost"
// certificate and answers each request by "METHOD target" from the answer
// file:
//   {"answers": {"GET /api/patrol/drivers": {"status": 200, "body": {...}}, ...},
//    "default": {"status": 200, "body": {}}}
// A body is sent as JSON (application/json) unless it is a string, which is
// sent as it stands. A string "@NOW+<s>@" or "@NOW-<s>@" anywhere in a body
// becomes the time now plus or minus s seconds in the backend's ISO form.
// Requests without an answer get the default (the backend peer) or the
// healthy unit's answer (the control unit peer). Once listening it writes
// the ready file: {"port": <port>, "ca_file": <the authority's certificate>}.
// On SIGTERM or SIGINT it writes every request it received to the log file,
// one JSON object a line ("line", "request_id", "body"), and exits 0.
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <vector>
#include <iostream>
#include <stdexcept>
#include <string>

#include <boost/program_options.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/backend_peer.h"
#include "support/control_unit_peer.h"
#include "support/test_certificates.h"
#include "misc.h"

namespace po = boost::program_options;
using nlohmann::json;

namespace car::test::car_test_peer {

json with_times(const json& value) {
    if (value.is_string()) {
        // "@NOW+<seconds>@" or "@NOW-<seconds>@".
        const std::string text = value.get<std::string>();
        const bool form = text.size() > 6 && text.starts_with("@NOW") && text.ends_with("@") &&
                          (text[4] == '+' || text[4] == '-') &&
                          text.find_first_not_of("0123456789", 5) == text.size() - 1;
        if (!form) return value;
        const std::chrono::seconds offset(std::stoll(text.substr(5, text.size() - 6)));
        const auto now = std::chrono::system_clock::now();
        return to_iso(text[4] == '+' ? now + offset : now - offset);
    }
    if (value.is_object() || value.is_array()) {
        json out = value;
        for (auto& item : out) item = with_times(item);
        return out;
    }
    return value;
}

struct Answer {
    unsigned status = 200;
    std::string body;
    bool is_json = false;
};

Answer answer_of(const json& spec) {
    Answer a;
    a.status = spec.value("status", 200U);
    const json body = with_times(spec.value("body", json::object()));
    a.is_json = !body.is_string();
    a.body = body.is_string() ? body.get<std::string>() : body.dump();
    return a;
}

HeaderList headers_of(const Answer& a) {
    if (!a.is_json) return {};
    return {{"Content-Type", "application/json"}};
}

json json_or_text(const std::string& body) {
    if (body.empty()) return nullptr;
    try {
        return json::parse(body);
    } catch (const json::exception&) {
        return body;
    }
}

void write_file(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error(fmt::format("Cannot write `{}`.", temporary));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error(fmt::format("Cannot rename `{}`.", temporary));
}

int run(int argc, char** argv) {
    std::string kind, answers_file, ready_file, log_file;
    po::options_description options("Allowed options");
    options.add_options()("help", "Show this help.")("kind", po::value(&kind)->required(), "backend or control_unit.")(
        "answers", po::value(&answers_file)->required(), "Answer file (JSON).")(
        "ready", po::value(&ready_file)->required(), "File written once the peer listens.")(
        "log", po::value(&log_file)->required(), "Request log written at the end.");
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(options).positional({}).run(), vm);
    if (vm.count("help") != 0U) {
        std::cout << options << "\n";
        return 0;
    }
    po::notify(vm);
    if (kind != "backend" && kind != "control_unit") throw std::runtime_error("--kind must be backend or control_unit.");

    std::ifstream in(answers_file);
    if (!in) throw std::runtime_error(fmt::format("Cannot read `{}`.", answers_file));
    const json script = json::parse(in);

    // The signals are taken by sigwait below, on this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::map<std::string, Answer> answers;
    const json given = script.value("answers", json::object());
    for (const auto& [line, spec] : given.items()) answers[line] = answer_of(spec);
    std::vector<json> log;
    int port = 0;

    std::unique_ptr<BackendPeer> backend;
    std::unique_ptr<ControlUnitPeer> unit;
    if (kind == "backend") {
        backend = std::make_unique<BackendPeer>();
        const Answer fallback = answer_of(script.value("default", json{{"status", 200}, {"body", json::object()}}));
        backend->set_responder([answers, fallback](const ReceivedRequest& request, std::size_t) {
            const auto found = answers.find(request.method + " " + request.target);
            const Answer& a = found != answers.end() ? found->second : fallback;
            PeerAnswer answer;
            answer.status = a.status;
            answer.body = a.body;
            answer.headers = headers_of(a);
            return answer;
        });
        port = backend->port();
    } else {
        unit = std::make_unique<ControlUnitPeer>();
        for (const auto& [line, a] : answers) {
            ScriptedAnswer answer;
            answer.status = a.status;
            answer.body = a.body;
            answer.headers = headers_of(a);
            unit->always(line, answer);
        }
        port = unit->port();
    }
    write_file(ready_file, json{{"port", port}, {"ca_file", test_certificates().ca_cert.string()}}.dump() + "\n");

    int signal = 0;
    sigwait(&stop, &signal);

    std::string text;
    if (backend) {
        for (const auto& r : backend->requests()) {
            text += json{{"line", r.method + " " + r.target},
                         {"request_id", r.header("x-request-id").value_or("")},
                         {"body", json_or_text(r.body)}}
                        .dump() +
                    "\n";
        }
    } else {
        for (const auto& r : unit->requests()) {
            text += json{{"line", r.line}, {"request_id", r.request_id.value_or("")}, {"body", r.body}}.dump() + "\n";
        }
    }
    write_file(log_file, text);
    return 0;
}

}  // namespace car::test::car_test_peer

int main(int argc, char** argv) {
    try {
        return car::test::car_test_peer::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "car_test_peer: " << e.what() << "\n";
        return 1;
    }
}
