#pragma once
// Test access to a Database's pool and per-connection statements, and the
// configuration of the fixture road network.

#include <string>
#include <unordered_set>
#include <utility>

#include <pqxx/pqxx>

#include <yaml-cpp/yaml.h>

#include "database.h"
#include "support/database_turn.h"
#include "support/test_env.h"

namespace car::test {

// Schema of the fixture road network (tests/fixtures/db/10_road_network.sql).
inline const std::string kRoadNetSchema = "Road Net";

inline YAML::Node database_config(const std::string& schema = kRoadNetSchema,
                                  const std::string& connection_string = database_url()) {
    YAML::Node config;
    config["connection_string"] = connection_string;
    config["schema"] = schema;
    return config;
}

// Creates the road-network SQL function; test processes that run at the same
// time take turns, since concurrent replacements of one function conflict.
inline void create_functions_in_turn(Database& db) {
    DatabaseFunctionsTurn turn;
    db.create_functions();
}

class InspectableDatabase : public Database {
public:
    explicit InspectableDatabase(const YAML::Node& config, const std::string& name = "TestDatabase")
        : Database(config, name) {}

    std::size_t pool_size() {
        std::lock_guard lock(connection_queue_mutex_);
        return connection_queue_.size();
    }

    // Statements prepared on the connection that the next query would borrow.
    std::unordered_set<std::string> next_prepared_statements() {
        auto conn = get_connection();
        return conn.prepared_statements();
    }

    // Borrows two connections at once and gives their server processes.
    std::pair<int, int> two_borrows_at_once() {
        auto first = get_connection();
        auto second = get_connection();
        return {first.connection().backendpid(), second.connection().backendpid()};
    }

    // Borrows a connection, opens its transaction, has the server end that
    // session from outside, then runs a statement on it (which fails).
    void break_during_borrow() {
        auto conn = get_connection();
        auto tx = conn.transaction();
        {
            pqxx::connection other(database_url());
            pqxx::nontransaction killer(other);
            killer.exec("SELECT pg_terminate_backend(" + std::to_string(conn.connection().backendpid()) + ", 10000)");
        }
        tx->exec("SELECT 1");
    }

    // Server process of the connection that the next query would borrow.
    int next_backend_pid() {
        auto conn = get_connection();
        return conn.connection().backendpid();
    }
};

}  // namespace car::test
