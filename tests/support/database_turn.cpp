/*
 * Takes a PostgreSQL session-level advisory lock on a connection of its own in the constructor and
 * gives it back in release(), which the destructor also runs.
 */
#include "support/database_turn.h"

#include <string>

#include <pqxx/pqxx>

#include "support/test_env.h"

namespace car::test {

namespace {
constexpr int DATABASE_FUNCTIONS_LOCK = 640110;
}  // namespace

struct DatabaseFunctionsTurn::Connection {
    pqxx::connection connection{database_url()};
};

DatabaseFunctionsTurn::DatabaseFunctionsTurn() : connection_(std::make_unique<Connection>()) {
    pqxx::nontransaction(connection_->connection).exec("SELECT pg_advisory_lock(" + std::to_string(DATABASE_FUNCTIONS_LOCK) + ")");
}

DatabaseFunctionsTurn::~DatabaseFunctionsTurn() { release(); }

void DatabaseFunctionsTurn::release() {
    if (!connection_) return;
    pqxx::nontransaction(connection_->connection)
        .exec("SELECT pg_advisory_unlock(" + std::to_string(DATABASE_FUNCTIONS_LOCK) + ")");
    // The empty pointer marks the turn as given back, so the destructor's call after an explicit
    // release() returns early.
    connection_.reset();
}

}  // namespace car::test
