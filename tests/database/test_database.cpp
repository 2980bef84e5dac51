#include <algorithm>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <pqxx/pqxx>
#include <yaml-cpp/yaml.h>

#include "database.h"
#include "inspectable_database.h"

namespace car {
namespace {

using test::database_config;
using test::InspectableDatabase;

// Schemas that hold the function, read on a connection of its own.
std::vector<std::string> schemas_with_function() {
    pqxx::connection connection(test::database_url());
    pqxx::work tx(connection);
    std::vector<std::string> schemas;
    for (const auto& row : tx.exec("SELECT n.nspname FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                                   "WHERE p.proname = 'closest_linestring_segment' ORDER BY 1")) {
        schemas.push_back(row[0].as<std::string>());
    }
    return schemas;
}

TEST(Database, ConstructionNeedsBothKeysAndOpensNoConnection) {
    YAML::Node config;
    config["connection_string"] = "host=127.0.0.1 port=1";
    EXPECT_THROW(Database(config, "TestDatabase"), YAML::Exception);
    config["schema"] = "Road Net";
    InspectableDatabase db(config);
    EXPECT_EQ(db.pool_size(), 0U);
    // The unreachable server shows at the first use and leaves the pool empty.
    EXPECT_THROW(db.database_version(), pqxx::broken_connection);
    EXPECT_EQ(db.pool_size(), 0U);
}

TEST(Database, ReadsTheSnapshotVersion) {
    Database db(database_config(), "TestDatabase");
    const auto version = db.database_version();
    EXPECT_EQ(version.version, "2026.12-fixture");
    EXPECT_EQ(version.overrides_hash, "f1x7ure");

    Database without_hash(database_config("snapshot without hash"), "TestDatabase");
    const auto plain = without_hash.database_version();
    EXPECT_EQ(plain.version, "2026.11-plain");
    EXPECT_EQ(plain.overrides_hash, "");

    Database two_rows(database_config("snapshot with two rows"), "TestDatabase");
    try {
        two_rows.database_version();
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Invalid number of rows in snapshot_version table (2).");
    }
}

TEST(Database, CreatesTheFunctionInTheConfiguredSchemaAndReplacesIt) {
    Database db(database_config(), "TestDatabase");
    test::create_functions_in_turn(db);
    test::create_functions_in_turn(db);
    const auto schemas = schemas_with_function();
    EXPECT_NE(std::find(schemas.begin(), schemas.end(), test::kRoadNetSchema), schemas.end());
    EXPECT_EQ(std::find(schemas.begin(), schemas.end(), "public"), schemas.end());
}

TEST(Database, SchemaNameIsQuotedAsAnIdentifier) {
    // The schema exists under exactly this name; were it spliced into the
    // statement unquoted, it would end the statement and drop "Road Net".
    const std::string hostile = "Net\"; DROP SCHEMA \"Road Net\" CASCADE; --";
    Database quoted(database_config(hostile), "TestDatabase");
    EXPECT_EQ(quoted.database_version().version, "quoted-schema");

    // A schema that does not exist: the statement fails and changes nothing.
    Database missing(database_config("x\"; DROP TABLE \"Road Net\".snapshot_version; SELECT \""), "TestDatabase");
    EXPECT_THROW(missing.database_version(), pqxx::sql_error);

    Database db(database_config(), "TestDatabase");
    EXPECT_EQ(db.database_version().version, "2026.12-fixture");
    EXPECT_EQ(db.street_segment_by_id("ss_a1").street_name, "Vodickova");
}

TEST(Database, SequentialQueriesReuseOneConnectionAndPrepareOnce) {
    InspectableDatabase db(database_config());
    EXPECT_EQ(db.pool_size(), 0U);
    db.street_segment_by_id("ss_a1");
    EXPECT_EQ(db.pool_size(), 1U);
    const auto pid = db.next_backend_pid();
    db.street_segment_by_id("ss_a2");
    EXPECT_EQ(db.pool_size(), 1U);
    EXPECT_EQ(db.next_backend_pid(), pid);
    const auto prepared = db.next_prepared_statements();
    EXPECT_EQ(prepared, (std::unordered_set<std::string>{"street_segment_by_id"}));
}

TEST(Database, ConcurrentBorrowsOpenAConnectionEachAndKeepThem) {
    InspectableDatabase db(database_config());
    const auto [first, second] = db.two_borrows_at_once();
    EXPECT_NE(first, second);
    EXPECT_EQ(db.pool_size(), 2U);
    // The connection returned last is handed out first.
    EXPECT_EQ(db.next_backend_pid(), first);

    // A query on the other connection prepares its statement there again.
    db.street_segment_by_id("ss_a1");
    EXPECT_TRUE(db.next_prepared_statements().contains("street_segment_by_id"));
}

TEST(Database, FailingStatementRollsBackAndReturnsTheConnection) {
    InspectableDatabase db(database_config("snapshot without hash"));
    EXPECT_THROW(db.street_segment_by_id("ss_a1"), pqxx::sql_error);
    EXPECT_EQ(db.pool_size(), 1U);
    // The failed preparation is tried again on the next use.
    EXPECT_FALSE(db.next_prepared_statements().contains("street_segment_by_id"));
    EXPECT_THROW(db.street_segment_by_id("ss_a1"), pqxx::sql_error);
    EXPECT_EQ(db.pool_size(), 1U);
}

// Cars started together on one database each create the function as they
// start: every one of them succeeds, however their transactions interleave.
TEST(Database, ParallelCreationsOfTheFunctionAllSucceed) {
    constexpr int kCars = 8;
    constexpr int kRounds = 25;
    std::vector<std::unique_ptr<Database>> cars;
    for (int i = 0; i < kCars; ++i) cars.push_back(std::make_unique<Database>(database_config(), "TestDatabase"));
    // A connection each, opened before the race.
    for (auto& db : cars) (void)db->database_version();
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    for (int round = 0; round < kRounds; ++round) {
        std::latch start(kCars);
        std::vector<std::thread> threads;
        for (auto& db : cars) {
            threads.emplace_back([&, car = db.get()] {
                start.arrive_and_wait();
                try {
                    car->create_functions();
                } catch (const std::exception& e) {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(e.what());
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kCars * kRounds
                                  << " creations failed, the first: " << failures.front();
    const auto schemas = schemas_with_function();
    EXPECT_NE(std::find(schemas.begin(), schemas.end(), test::kRoadNetSchema), schemas.end());
}

}  // namespace
}  // namespace car
