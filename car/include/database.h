#pragma once
// Access to the road-network snapshot in PostgreSQL with PostGIS.
//
// The records (StreetSegment, DirectedStreetSegment, TechnicalSegment,
// SignPost, DatabaseVersion) are plain values built from result rows, with
// their equality and JSON forms (road_network.h). Database owns a pool of connections to the
// configured server: each query borrows one connection, runs in a fresh
// transaction whose search path is the configured schema (written as a quoted
// identifier), prepares its statement once per connection and binds every
// value as a parameter. Queries never commit; only create_functions writes.
//
// One Database serves many threads at once; each module owns its own
// instance. A connection whose server link broke is not returned to the pool,
// so the next borrower gets a new one.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <pqxx/connection>
#include <pqxx/transaction>

#include "data_types.h"
#include "geo_types.h"
#include "logger.h"
#include "road_network.h"

namespace YAML {
class Node;
}

namespace car {

// A lookup by identifier that found no row.
class NotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~NotFoundError() override;
};

class Database {
public:
    // config: the "database" section with "connection_string" and "schema";
    // name: the logger's name. Opens no connection.
    Database(const YAML::Node& config, const std::string& name);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Creates or replaces the SQL function closest_linestring_segment in the
    // first existing schema of the search path, and commits.
    void create_functions();

    // The snapshot's version; a logic error unless the table has one row.
    DatabaseVersion database_version();

    // Nearest street segment within max_distance_m of the position.
    std::optional<StreetSegment> closest_street_segment(const GpsPosition& position, double max_distance_m);
    // Nearest street segment within max_distance_m that the car drives along
    // with heading azimuth_radian (clockwise from north), within
    // max_angle_diff_degree; two-way segments also match against their line.
    std::optional<DirectedStreetSegment> closest_street_segment(const GpsPosition& position, double max_distance_m,
                                                                double azimuth_radian, double max_angle_diff_degree);
    std::optional<TechnicalSegment> closest_technical_segment(const GpsPosition& position, double max_distance_m);
    // The technical segment of street_segment_id on the left or right of the
    // heading, within max_distance_m of the position.
    std::optional<TechnicalSegment> closest_technical_segment_on_side(const GpsPosition& position,
                                                                      double azimuth_radian, bool left_side,
                                                                      const std::string& street_segment_id,
                                                                      double max_distance_m, double line_offset_m);
    std::vector<SignPost> signs_posts_within(const polygon_t& polygon);

    // Lookups by identifier: NotFoundError when no row matches, a logic error
    // when several do.
    StreetSegment street_segment_by_id(const std::string& street_segment_id);
    TechnicalSegment technical_segment_by_id(const std::string& technical_segment_id);
    SignPost sign_post_by_id(const std::string& sign_post_id);

    // Distinct street segments of the given technical segments, by identifier.
    std::vector<StreetSegment> street_segments_by_technical_segment_ids(
        const std::vector<std::string>& technical_segment_ids);
    std::vector<StreetSegment> street_segments_by_technical_segment_id(const std::string& technical_segment_id);
    std::vector<TechnicalSegment> technical_segments_by_street_segment_id(const std::string& street_segment_id);

protected:
    struct Connection {
        explicit Connection(const std::string& connection_string);

        pqxx::connection connection;
        std::unordered_set<std::string> prepared_statements;
    };
    using ConnectionPtr = std::unique_ptr<Connection>;

    // One borrow of one pooled connection, used by one thread; returns the
    // connection on destruction unless its link has broken.
    class BorrowedConnection {
    public:
        BorrowedConnection(Database* db, ConnectionPtr connection_ptr, std::string schema);
        ~BorrowedConnection();
        BorrowedConnection(BorrowedConnection&& other) noexcept = default;
        BorrowedConnection& operator=(BorrowedConnection&&) = delete;
        BorrowedConnection(const BorrowedConnection&) = delete;
        BorrowedConnection& operator=(const BorrowedConnection&) = delete;

        pqxx::connection& connection();
        std::unordered_set<std::string>& prepared_statements();
        // A new read-committed transaction with the search path set to the
        // schema; dropping it rolls back.
        std::unique_ptr<pqxx::work> transaction();

    private:
        Database* db_;
        ConnectionPtr connection_ptr_;
        std::string schema_;
    };

    BorrowedConnection get_connection();
    // Runs one query by the common steps: borrow, transaction, prepare once,
    // execute with the bound values, roll back, return the connection.
    template <typename... Args>
    pqxx::result execute_(const std::string& name, const std::string& query, Args&&... args);
    void push_connection(ConnectionPtr connection);
    void maybe_prepare_statement(BorrowedConnection& conn, const std::string& name, const std::string& query);

    Logger logger_;
    std::string connection_string_;
    std::string schema_;
    std::mutex connection_queue_mutex_;
    std::list<ConnectionPtr> connection_queue_;
};

}  // namespace car
