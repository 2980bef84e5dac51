#pragma once
// Turns at creating the road-network SQL function in the test database.

#include <memory>

namespace car::test {

// Holds the test database's advisory lock around creating the road-network
// SQL function: test processes that create it at the same time take turns,
// since concurrent replacements of one function conflict in the server.
class DatabaseFunctionsTurn {
public:
    DatabaseFunctionsTurn();
    ~DatabaseFunctionsTurn();
    DatabaseFunctionsTurn(const DatabaseFunctionsTurn&) = delete;
    DatabaseFunctionsTurn& operator=(const DatabaseFunctionsTurn&) = delete;
    void release();

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace car::test
