/*
 * Checks that the test database accepts a connection and offers PostGIS 3, whose version function
 * exists only with the extension installed.
 */
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include "support/test_env.h"

TEST(TestDatabaseServer, AnswersWithPostgis) {
    const auto url = car::test::database_url();
    ASSERT_FALSE(url.empty());
    pqxx::connection connection(url);
    pqxx::work tx(connection);
    const auto version = tx.exec1("SELECT postgis_version()")[0].as<std::string>();
    EXPECT_EQ(version.rfind("3.", 0), 0U) << version;
}
