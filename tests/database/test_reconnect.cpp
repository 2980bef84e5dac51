/*
 * Checks that the database wrapper's connection pool recovers when a connection dies while idle,
 * while borrowed, or because the whole server restarts. The tests run a query, kill the connection
 * and query again, then compare pool size and backend pid with the values from before. A changed
 * pid shows that a new connection took over, and a pool size of one shows that the dead one was
 * not kept beside it. The first two tests share the common test database, while the restart test
 * starts a cluster through a script.
 */
#include <chrono>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "database.h"
#include "inspectable_database.h"

namespace car {
namespace {

using test::database_config;
using test::InspectableDatabase;

void terminate_backend(int pid) {
    pqxx::connection connection(test::database_url());
    pqxx::nontransaction tx(connection);
    // The second argument makes the server wait up to 10000 ms for the backend to be gone, so the
    // caller's next query meets a dead connection and not one still shutting down.
    tx.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 10000)");
}

TEST(DatabaseReconnect, ConnectionDroppedWhileIdleIsReplaced) {
    InspectableDatabase db(database_config());
    EXPECT_EQ(db.street_segment_by_id("ss_a1").street_segment_id, "ss_a1");
    const auto pid = db.next_backend_pid();
    terminate_backend(pid);

    EXPECT_EQ(db.street_segment_by_id("ss_a2").street_segment_id, "ss_a2");
    EXPECT_EQ(db.pool_size(), 1U);
    EXPECT_NE(db.next_backend_pid(), pid);
}

TEST(DatabaseReconnect, ConnectionBrokenDuringABorrowIsNotReturned) {
    InspectableDatabase db(database_config());
    db.street_segment_by_id("ss_a1");
    EXPECT_EQ(db.pool_size(), 1U);
    EXPECT_THROW(db.break_during_borrow(), pqxx::broken_connection);
    // The borrow took the connection out of the pool, and unwinding from the exception must not
    // put it back, so the size falls from 1 to 0.
    EXPECT_EQ(db.pool_size(), 0U);
    EXPECT_EQ(db.street_segment_by_id("ss_a1").street_segment_id, "ss_a1");
    EXPECT_EQ(db.pool_size(), 1U);
}

// A cluster of the test's own, so that restarting it disturbs no other test.
class RestartedServer : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string out = (dir_ / "url").string();
        ASSERT_EQ(std::system(("bash " + script_ + " start " + cluster_() + " >" + out).c_str()), 0);
        // The script prints the connection URL as the first line of its output. If there is no
        // such line, at() throws and the test fails before its body runs.
        url_ = test::read_lines(out).at(0);
    }
    // Runs even when SetUp fails an assertion, so a half-started cluster is stopped too. The
    // directory is a member and still exists at this point.
    void TearDown() override { std::system(("bash " + script_ + " stop " + cluster_()).c_str()); }

    void restart() { ASSERT_EQ(std::system(("bash " + script_ + " restart " + cluster_()).c_str()), 0); }
    std::string cluster_() const { return (dir_ / "pg").string(); }

    test::TempDir dir_;
    std::string script_ = std::string(CAR_TEST_SOURCE_DIR) + "/tests/support/pg_cluster.sh";
    std::string url_;
};

TEST_F(RestartedServer, NextQueryAfterTheServerIsBackSucceeds) {
    InspectableDatabase db(database_config(test::kRoadNetSchema, url_));
    db.create_functions();
    const GpsPosition position{14.421, 50.08002};
    ASSERT_TRUE(db.closest_street_segment(position, 20.0, std::numbers::pi / 2, 20.0));
    const auto pid = db.next_backend_pid();

    restart();

    const auto found = db.closest_street_segment(position, 20.0, std::numbers::pi / 2, 20.0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->street_segment_id, "ss_a1");
    EXPECT_EQ(db.database_version().version, "2026.12-fixture");
    EXPECT_EQ(db.pool_size(), 1U);
    EXPECT_NE(db.next_backend_pid(), pid);
}

}  // namespace
}  // namespace car
