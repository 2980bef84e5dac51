/*
 * Reads street segments, technical segments and sign posts from PostgreSQL with PostGIS into
 * records that also convert to and from JSON. A query method passes a statement name, SQL text and
 * parameters to execute_, which borrows a pooled connection, opens a transaction on the configured
 * schema, prepares the statement if that connection lacks it and runs it. The rows go through
 * optional_record, record_by_id or records, which settle what an empty result means. A mutex
 * guards the pool, and a borrowed connection returns to it on destruction. The search by heading
 * needs the SQL function that create_functions installs.
 */
#include "database.h"

#include "data_types.h"
#include "misc.h"

#include <poll.h>

#include <stdexcept>
#include <utility>

#include <boost/geometry/io/wkt/read.hpp>
#include <boost/geometry/io/wkt/write.hpp>
#include <boost/lexical_cast.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <yaml-cpp/yaml.h>

namespace car {

namespace {

// One factor serves both axes, so a radius in metres becomes a circle in longitude/latitude space:
// 100 m gives about 0.00107 degrees.
constexpr double kDegreesPerMeter = 1.069204635602398e-05;

// Has no general body, so an element type without a specialization below fails to build instead of
// being converted in some unintended way.
template <typename Element>
Element array_element(const std::string& token);

template <>
std::string array_element<std::string>(const std::string& token) {
    return token;
}

template <>
double array_element<double>(const std::string& token) {
    // Throws bad_lexical_cast unless the whole token is a number; trailing characters are not
    // ignored.
    return boost::lexical_cast<double>(token);
}

// Elements of an array column in order; NULL elements are skipped and nested
// arrays are flattened.
template <typename Element>
std::vector<Element> pqxx_parse_array(const pqxx::field& field) {
    std::vector<Element> elements;
    auto parser = field.as_array();
    // The parser also reports row starts, row ends and NULLs as tokens. For {1.5,NULL,2} only the
    // two string values are kept, giving 1.5 and 2, so an index here can differ from the index in
    // the column.
    for (auto token = parser.get_next(); token.first != pqxx::array_parser::done; token = parser.get_next()) {
        if (token.first == pqxx::array_parser::string_value) elements.push_back(array_element<Element>(token.second));
    }
    return elements;
}

template <typename Geometry>
Geometry geometry_from_wkt(const pqxx::field& field) {
    Geometry geometry;
    // The text has to be of the same kind as Geometry: reading a POLYGON into a linestring throws.
    // The queries therefore select geometries through ST_AsText, not in the binary form of the
    // column.
    boost::geometry::read_wkt(field.as<std::string>(), geometry);
    return geometry;
}

// An idle connection is usable while it is open and its server has sent
// nothing unasked: a server that ends the session sends its error and closes
// the socket, which makes the socket readable. (No connection listens for
// notifications.)
bool usable(pqxx::connection& connection) {
    if (!connection.is_open()) return false;
    pollfd fd{connection.sock(), POLLIN, 0};
    // poll ignores a negative descriptor and would report 0 events for it, which the next line
    // would take for an idle, healthy connection.
    if (fd.fd < 0) return false;
    // The zero timeout makes this a check without waiting, so it can run under the pool's lock.
    // Pending data or a hang-up gives 1 and a failed poll gives -1; both count as unusable.
    return ::poll(&fd, 1, 0) == 0;
}

// For searches where finding nothing is a normal outcome. More than one row means that the query
// itself is wrong, since the searches using this end in LIMIT 1.
template <typename Record>
std::optional<Record> optional_record(const pqxx::result& result) {
    if (result.empty()) return std::nullopt;
    if (result.size() > 1) throw std::logic_error("SQL query returned more than a single record.");
    return Record(result[0]);
}

// For lookups where the caller expects the record to exist: no row becomes NotFoundError, while
// several rows break the uniqueness of the identifier and become a logic_error. The text in `what`
// has to be a singular noun, because the second message appends an "s" to it.
template <typename Record>
Record record_by_id(const pqxx::result& result, const char* what, const std::string& id) {
    if (result.empty()) throw NotFoundError(fmt::format("No {} with id `{}`", what, id));
    if (result.size() > 1) throw std::logic_error(fmt::format("Multiple {}s with id `{}`", what, id));
    return Record(result[0]);
}

// Keeps the order of the rows, so any ordering has to come from the SQL. An empty result gives an
// empty vector, not an error.
template <typename Record>
std::vector<Record> records(const pqxx::result& result) {
    std::vector<Record> list;
    list.reserve(result.size());
    for (const auto& row : result) list.emplace_back(row);
    return list;
}

// The car's point, longitude $1 and latitude $2.
#define CAR_POINT "ST_SetSRID(ST_Point($1, $2), 4326)"

// The record constructors look columns up by name, so the aliases matter: without "AS geom" the
// column would be called st_astext and the lookup would throw. The column lists also have to stay
// above the queries, which are joined from them during static initialization in order of
// definition.
const std::string kStreetSegmentColumns =
    "street_segment_id, source_node_id, destination_node_id, ST_AsText(geom) AS geom, is_bidirectional, "
    "street_name, length_m, is_blocked";
const std::string kTechnicalSegmentColumns =
    "technical_segment_id, ST_AsText(geom) AS geom, street_name, code, parking_type, tariff_zone, street_segment_id";
// Same columns as above with a table prefix, for the join with street_segments, where names such
// as geom and street_name exist in both tables and would be ambiguous.
const std::string kTechnicalSegmentColumnsTs =
    "ts.technical_segment_id, ST_AsText(ts.geom) AS geom, ts.street_name, ts.code, ts.parking_type, "
    "ts.tariff_zone, ts.street_segment_id";
const std::string kSignPostColumns =
    "sign_post_id, ST_AsText(position) AS position, technical_segment_ids, observation_azimuths";

// $3 is in degrees, like the coordinates. ST_DWithin limits the candidates to that radius first,
// so a point with no street nearby yields no row instead of some distant street.
const std::string kClosestStreetSegmentBasic = "SELECT " + kStreetSegmentColumns +
                                               " FROM street_segments"
                                               " WHERE ST_DWithin(geom, " CAR_POINT ", $3)"
                                               " ORDER BY geom <-> " CAR_POINT " LIMIT 1";

const std::string kClosestTechnicalSegment = "SELECT " + kTechnicalSegmentColumns +
                                             " FROM technical_segments"
                                             " WHERE ST_DWithin(geom, " CAR_POINT ", $3)"
                                             " ORDER BY geom <-> " CAR_POINT " LIMIT 1";

// The heading line runs from the car's point along the heading $4 by $6; it is
// projected on the ellipsoid (geography form of ST_Project) and compared with
// the nearest piece of each candidate in longitude/latitude space.
const std::string kClosestStreetSegmentAzimuth =
    "WITH candidate_segments AS ("
    " SELECT * FROM street_segments WHERE ST_DWithin(geom, " CAR_POINT ", $3)"
    "), ss_dir AS ("
    " SELECT ss_candidate.*,"
    " (angle.a < $5 OR angle.a > 360 - $5) AS direction_forward,"
    " (angle.a BETWEEN 180 - $5 AND 180 + $5) AS direction_backward"
    " FROM candidate_segments AS ss_candidate,"
    " LATERAL (SELECT closest_linestring_segment(ST_SetSRID(ss_candidate.geom, 4326), " CAR_POINT ") AS segment,"
    " ST_SetSRID(ST_MakeLine(" CAR_POINT ", ST_Project(" CAR_POINT "::geography, $6, $4)::geometry), 4326)"
    " AS vehicle_direction) AS lines,"
    " LATERAL (SELECT degrees(ST_Angle(lines.vehicle_direction, lines.segment)) AS a) AS angle"
    ")"
    " SELECT ss_dir.street_segment_id, ss_dir.source_node_id, ss_dir.destination_node_id,"
    " ST_AsText(ss_dir.geom) AS geom, ss_dir.is_bidirectional, ss_dir.street_name, ss_dir.length_m,"
    " ss_dir.is_blocked,"
    " COALESCE(ssdr.use_left_camera, true) AS use_left_camera,"
    " COALESCE(ssdr.use_right_camera, true) AS use_right_camera,"
    " ss_dir.direction_forward"
    " FROM ss_dir LEFT JOIN street_segment_drive_requirements AS ssdr"
    " ON ssdr.street_segment_id = ss_dir.street_segment_id"
    " AND ss_dir.direction_backward = ssdr.is_reverse_direction"
    " WHERE ss_dir.direction_forward OR (ss_dir.is_bidirectional AND ss_dir.direction_backward)"
    " ORDER BY ss_dir.geom <-> " CAR_POINT " LIMIT 1";

// {0} is the comparison sign of the side: the left side lies farther from the
// line shifted to the right than from the line shifted to the left.
const std::string kClosestTechnicalSegmentOnSide =
    "SELECT " + kTechnicalSegmentColumnsTs +
    " FROM technical_segments AS ts INNER JOIN street_segments AS ss USING (street_segment_id)"
    " WHERE street_segment_id = $3"
    " AND (ts.geom <-> ST_Point($1, $2, 4326)) <= $6"
    " AND (ts.geom <-> ST_Translate(ss.geom, $5*sin($4+pi()/2), $5*cos($4+pi()/2))) {0}"
    " (ts.geom <-> ST_Translate(ss.geom, $5*sin($4-pi()/2), $5*cos($4-pi()/2)))"
    " ORDER BY (ts.geom <-> ST_Point($1, $2, 4326)) LIMIT 1";

// ST_CoveredBy also accepts posts that lie exactly on the polygon's boundary. The SRID given to
// ST_GeomFromText has to match that of the position column, or PostGIS rejects the comparison.
const std::string kSignPostsWithin =
    "SELECT " + kSignPostColumns + " FROM sign_posts WHERE ST_CoveredBy(position, ST_GeomFromText($1, 4326))";

const std::string kStreetSegmentById = "SELECT " + kStreetSegmentColumns + " FROM street_segments WHERE street_segment_id = $1";
const std::string kTechnicalSegmentById =
    "SELECT " + kTechnicalSegmentColumns + " FROM technical_segments WHERE technical_segment_id = $1";
// Ordering by identifier makes the list the same from call to call; without it the server may
// return the rows in any order.
const std::string kTechnicalSegmentsByStreetSegmentId = "SELECT " + kTechnicalSegmentColumns +
                                                        " FROM technical_segments WHERE street_segment_id = $1"
                                                        " ORDER BY technical_segment_id";
const std::string kSignPostById = "SELECT " + kSignPostColumns + " FROM sign_posts WHERE sign_post_id = $1";

// {} is the list of placeholders, one per identifier.
const std::string kStreetSegmentsByTechnicalSegmentIds =
    "SELECT DISTINCT ss.street_segment_id, ss.source_node_id, ss.destination_node_id, ST_AsText(ss.geom) AS geom,"
    " ss.is_bidirectional, ss.street_name, ss.length_m, ss.is_blocked"
    " FROM technical_segments AS ts INNER JOIN street_segments AS ss USING (street_segment_id)"
    " WHERE technical_segment_id IN ({}) ORDER BY street_segment_id";

#undef CAR_POINT

// The advisory lock (two-key form) under which the functions are created.
constexpr int kCreateFunctionsLockClass = 0x63617200;
// All processes have to use the same pair of numbers, because holders of different pairs do not
// wait for each other.
constexpr int kCreateFunctionsLockKey = 1;

// Cuts the line into its pieces between neighbouring points and returns the one nearest to the
// given point; a line of 4 points has pieces 1-2, 2-3 and 3-4. A piece keeps the point order of
// the line, and the heading query depends on that to tell forward from backward.
const std::string kCreateClosestLinestringSegment = R"sql(
CREATE OR REPLACE FUNCTION closest_linestring_segment(geometry(linestring, 4326), geometry(point, 4326))
RETURNS geometry AS $$
    WITH data(geom) AS (SELECT $1)
    SELECT ST_SetSRID(pieces.segment, 4326)
    FROM data, LATERAL (
        SELECT ST_MakeLine(ST_PointN(geom, i), ST_PointN(geom, i + 1)) AS segment,
               ST_MakeLine(ST_PointN(geom, i), ST_PointN(geom, i + 1)) <-> $2 AS dist
        FROM generate_series(1, ST_NumPoints(geom) - 1) AS i
    ) AS pieces
    ORDER BY pieces.dist
    LIMIT 1
$$ LANGUAGE SQL IMMUTABLE RETURNS NULL ON NULL INPUT
)sql";

}  // namespace

NotFoundError::~NotFoundError() = default;

// --- Records ---------------------------------------------------------------

StreetSegment::StreetSegment(const pqxx::row& row)
    : street_segment_id(row["street_segment_id"].as<std::string>()),
      source_node_id(row["source_node_id"].as<std::string>()),
      destination_node_id(row["destination_node_id"].as<std::string>()),
      geom(geometry_from_wkt<linestring_t>(row["geom"])),
      is_bidirectional(row["is_bidirectional"].as<bool>()),
      street_name(row["street_name"].as<std::string>()),
      length_m(row["length_m"].as<double>()),
      is_blocked(row["is_blocked"].as<bool>()) {}

// Needs a row with the three extra columns besides those of StreetSegment. Of the queries here,
// the one by heading supplies them, and it fills in true for a camera when the street has no drive
// requirement for that direction.
DirectedStreetSegment::DirectedStreetSegment(const pqxx::row& row)
    : StreetSegment(row),
      direction_forward(row["direction_forward"].as<bool>()),
      left_camera_enabled(row["use_left_camera"].as<bool>()),
      right_camera_enabled(row["use_right_camera"].as<bool>()) {}

TechnicalSegment::TechnicalSegment(const pqxx::row& row)
    : technical_segment_id(row["technical_segment_id"].as<std::string>()),
      geom(geometry_from_wkt<multi_polygon_t>(row["geom"])),
      street_name(row["street_name"].as<std::string>()),
      code(row["code"].as<int>()),
      parking_type(row["parking_type"].as<int>()),
      tariff_zone(row["tariff_zone"].as<std::string>()),
      street_segment_id(row["street_segment_id"].as<std::string>()) {}

// The azimuths are stored in the column observation_azimuths; the JSON form uses that longer name
// too.
SignPost::SignPost(const pqxx::row& row)
    : sign_post_id(row["sign_post_id"].as<std::string>()),
      position(geometry_from_wkt<point_t>(row["position"])),
      technical_segment_ids(pqxx_parse_array<std::string>(row["technical_segment_ids"])),
      azimuths(pqxx_parse_array<double>(row["observation_azimuths"])) {}

// Identity is the identifier alone: two copies of a segment that differ in is_blocked or geometry
// still compare equal, so this cannot be used to detect changed data.
bool operator==(const StreetSegment& lhs, const StreetSegment& rhs) {
    return lhs.street_segment_id == rhs.street_segment_id;
}

// Lets a list of segments be searched directly for an identifier, without building a segment to
// compare with.
bool operator==(const StreetSegment& lhs, const std::string& street_segment_id) {
    return lhs.street_segment_id == street_segment_id;
}

bool operator==(const DirectedStreetSegment& lhs, const DirectedStreetSegment& rhs) {
    // The casts select the comparison of the base class; without them this operator would call
    // itself without end. The same street driven in opposite directions is unequal, while the
    // camera flags play no part.
    return static_cast<const StreetSegment&>(lhs) == static_cast<const StreetSegment&>(rhs) &&
           lhs.direction_forward == rhs.direction_forward;
}

bool operator==(const TechnicalSegment& lhs, const TechnicalSegment& rhs) {
    return lhs.technical_segment_id == rhs.technical_segment_id;
}

bool operator==(const TechnicalSegment& lhs, const std::string& technical_segment_id) {
    return lhs.technical_segment_id == technical_segment_id;
}

void to_json(nlohmann::json& j, const StreetSegment& segment) {
    // The inner pair of braces around "points" is needed to get an object; with one pair less, the
    // JSON library would build a two-element array.
    j = nlohmann::json{{"street_segment_id", segment.street_segment_id},
                       {"source_node_id", segment.source_node_id},
                       {"destination_node_id", segment.destination_node_id},
                       {"geom", {{"points", nlohmann::json(segment.geom)}}},
                       {"is_bidirectional", segment.is_bidirectional},
                       {"street_name", segment.street_name},
                       {"length_m", segment.length_m},
                       {"is_blocked", segment.is_blocked}};
}

// Throws if a key is absent or has the wrong type. Fields are assigned one after the other, so the
// segment may be partly overwritten when that happens.
void from_json(const nlohmann::json& j, StreetSegment& segment) {
    j.at("street_segment_id").get_to(segment.street_segment_id);
    j.at("source_node_id").get_to(segment.source_node_id);
    j.at("destination_node_id").get_to(segment.destination_node_id);
    segment.geom = j.at("geom").at("points").get<linestring_t>();
    j.at("is_bidirectional").get_to(segment.is_bidirectional);
    j.at("street_name").get_to(segment.street_name);
    j.at("length_m").get_to(segment.length_m);
    j.at("is_blocked").get_to(segment.is_blocked);
}

void to_json(nlohmann::json& j, const TechnicalSegment& segment) {
    j = nlohmann::json{{"technical_segment_id", segment.technical_segment_id},
                       {"geom", {{"points", nlohmann::json(segment.geom)}}},
                       {"street_name", segment.street_name},
                       {"code", segment.code},
                       {"parking_type", segment.parking_type},
                       {"street_segment_id", segment.street_segment_id}};
}

void from_json(const nlohmann::json& j, TechnicalSegment& segment) {
    j.at("technical_segment_id").get_to(segment.technical_segment_id);
    segment.geom = j.at("geom").at("points").get<multi_polygon_t>();
    j.at("street_name").get_to(segment.street_name);
    j.at("code").get_to(segment.code);
    j.at("parking_type").get_to(segment.parking_type);
    j.at("street_segment_id").get_to(segment.street_segment_id);
}

// The position sits under geom.position, whereas the segments keep their shape under geom.points;
// from_json below has to follow the same layout.
void to_json(nlohmann::json& j, const SignPost& sign_post) {
    j = nlohmann::json{{"sign_post_id", sign_post.sign_post_id},
                       {"geom", {{"position", nlohmann::json(sign_post.position)}}},
                       {"technical_segment_ids", sign_post.technical_segment_ids},
                       {"observation_azimuths", sign_post.azimuths}};
}

void from_json(const nlohmann::json& j, SignPost& sign_post) {
    j.at("sign_post_id").get_to(sign_post.sign_post_id);
    sign_post.position = j.at("geom").at("position").get<point_t>();
    j.at("technical_segment_ids").get_to(sign_post.technical_segment_ids);
    j.at("observation_azimuths").get_to(sign_post.azimuths);
}

double meters_to_degrees(double meters) { return meters * kDegreesPerMeter; }

double degrees_to_meters(double degrees) { return degrees / kDegreesPerMeter; }

// --- Connections and transactions ------------------------------------------

Database::Connection::Connection(const std::string& connection_string) : connection(connection_string) {}

// Takes over the connection but merely points to the database, which therefore has to outlive
// every borrowed connection.
Database::BorrowedConnection::BorrowedConnection(Database* db, ConnectionPtr connection_ptr, std::string schema)
    : db_(db), connection_ptr_(std::move(connection_ptr)), schema_(std::move(schema)) {}

Database::BorrowedConnection::~BorrowedConnection() {
    // The pointer is null after the connection has been moved to another holder, so a connection
    // is returned once, by its last holder.
    if (connection_ptr_) db_->push_connection(std::move(connection_ptr_));
}

pqxx::connection& Database::BorrowedConnection::connection() { return connection_ptr_->connection; }

// The names are stored beside the connection because the server keeps prepared statements per
// session: a new connection starts with none.
std::unordered_set<std::string>& Database::BorrowedConnection::prepared_statements() {
    return connection_ptr_->prepared_statements;
}

std::unique_ptr<pqxx::work> Database::BorrowedConnection::transaction() {
    auto tx = std::make_unique<pqxx::work>(connection());
    // Set in each transaction, since a SET is undone when its transaction ends without a commit.
    // Unqualified table names are looked up in the configured schema first and then in public. The
    // schema name is quoted because it cannot be passed as a parameter here.
    tx->exec("SET search_path = " + tx->quote_name(schema_) + ",public");
    return tx;
}

// Opens no connection; a wrong connection string shows up at the first get_connection. A missing
// key in the configuration throws here.
Database::Database(const YAML::Node& config, const std::string& name)
    : logger_(name),
      connection_string_(config["connection_string"].as<std::string>()),
      schema_(config["schema"].as<std::string>()) {}

Database::~Database() = default;

Database::BorrowedConnection Database::get_connection() {
    std::lock_guard lock(connection_queue_mutex_);
    // A pooled connection whose server has ended the session since its last
    // use (restart, terminated backend) is dropped here, not handed out.
    while (!connection_queue_.empty() && !usable(connection_queue_.back()->connection)) {
        connection_queue_.pop_back();
        logger_.warning("Dropping a broken connection. Pool size: {}.", connection_queue_.size());
    }
    if (connection_queue_.empty()) {
        logger_.debug("Creating a new connection. Pool size: {}.", connection_queue_.size());
        // If connecting throws, nothing has been added and the pool stays as it was.
        connection_queue_.push_back(std::make_unique<Connection>(connection_string_));
    }
    // Takes the connection returned last, so under light load a few connections, with their
    // statements already prepared, do most of the work.
    auto connection = std::move(connection_queue_.back());
    connection_queue_.pop_back();
    return BorrowedConnection(this, std::move(connection), schema_);
}

// Called from the destructor of BorrowedConnection. Here just a connection already known to be
// closed is dropped; a session the server ends later is noticed by get_connection.
void Database::push_connection(ConnectionPtr connection) {
    std::lock_guard lock(connection_queue_mutex_);
    if (!connection->connection.is_open()) {
        logger_.warning("Dropping a broken connection. Pool size: {}.", connection_queue_.size());
        return;
    }
    connection_queue_.push_back(std::move(connection));
}

// Statements are recognised by name alone, so a name must stand for one SQL text: a second text
// under a known name would be ignored and the first one run.
void Database::maybe_prepare_statement(BorrowedConnection& conn, const std::string& name, const std::string& query) {
    auto& prepared = conn.prepared_statements();
    if (prepared.contains(name)) return;
    logger_.debug("Prepare statement {}", name);
    conn.connection().prepare(name, query);
    // Makes the server parse the statement now, so that errors such as a missing table or function
    // appear here. The name is recorded afterwards, so a statement that failed to prepare is tried
    // again next time.
    conn.connection().prepare_now(name);
    prepared.insert(name);
}

template <typename... Args>
pqxx::result Database::execute_(const std::string& name, const std::string& query, Args&&... args) {
    // The order of these locals matters: the transaction is destroyed before the connection, so it
    // has ended by the time the connection returns to the pool. Nothing is committed, so this
    // suits reading; a statement that writes would be rolled back. Prepared statements survive the
    // rollback, and the result keeps its rows by itself.
    auto conn = get_connection();
    auto tx = conn.transaction();
    // Has to follow transaction(), because the server resolves the table names through the search
    // path while preparing.
    maybe_prepare_statement(conn, name, query);
    return tx->exec_prepared(name, std::forward<Args>(args)...);
}

void Database::create_functions() {
    logger_.info("Creating function `closest_linestring_segment`");
    auto conn = get_connection();
    auto tx = conn.transaction();
    // Cars started together replace the function one after the other: the
    // server refuses concurrent replacements of one function ("tuple
    // concurrently updated"). The lock ends with the transaction.
    tx->exec("SELECT pg_advisory_xact_lock(" + std::to_string(kCreateFunctionsLockClass) + ", " +
             std::to_string(kCreateFunctionsLockKey) + ")");
    // The name carries no schema, so the function lands in the first schema of the search path,
    // the configured one, where the heading query finds it.
    tx->exec(kCreateClosestLinestringSegment);
    // Without the commit, the destructor of the transaction would roll the new function back.
    tx->commit();
}

DatabaseVersion Database::database_version() {
    auto conn = get_connection();
    auto tx = conn.transaction();
    const auto result = tx->exec("SELECT * FROM snapshot_version");
    if (result.size() != 1) {
        throw std::logic_error(fmt::format("Invalid number of rows in snapshot_version table ({}).", result.size()));
    }
    const auto row = result[0];
    DatabaseVersion version;
    // Looks through the columns because overrides_hash may be absent from the table, and a lookup
    // by name would then throw. The version column, read below, is mandatory.
    for (const auto& field : row) {
        if (std::string(field.name()) == "overrides_hash") version.overrides_hash = field.as<std::string>();
    }
    version.version = row["version"].as<std::string>();
    return version;
}

// --- Queries ---------------------------------------------------------------

std::optional<StreetSegment> Database::closest_street_segment(const GpsPosition& position, double max_distance_m) {
    return optional_record<StreetSegment>(execute_("closest_street_segment__basic", kClosestStreetSegmentBasic,
                                                   position.longitude, position.latitude,
                                                   meters_to_degrees(max_distance_m)));
}

// For a limit of 30 degrees, an angle of 350 counts as forward (above 330), 200 as backward (150
// to 210) and 90 as neither. Backward matches are accepted for bidirectional streets alone, so the
// result can be a street farther away than a one-way street that runs against the heading.
std::optional<DirectedStreetSegment> Database::closest_street_segment(const GpsPosition& position,
                                                                      double max_distance_m, double azimuth_radian,
                                                                      double max_angle_diff_degree) {
    return optional_record<DirectedStreetSegment>(
        execute_("closest_street_segment__azimuth", kClosestStreetSegmentAzimuth, position.longitude,
                 position.latitude, meters_to_degrees(max_distance_m), azimuth_radian, max_angle_diff_degree,
                 kDegreesPerMeter));
}

std::optional<TechnicalSegment> Database::closest_technical_segment(const GpsPosition& position,
                                                                    double max_distance_m) {
    return optional_record<TechnicalSegment>(execute_("closest_technical_segment", kClosestTechnicalSegment,
                                                      position.longitude, position.latitude,
                                                      meters_to_degrees(max_distance_m)));
}

std::optional<TechnicalSegment> Database::closest_technical_segment_on_side(const GpsPosition& position,
                                                                            double azimuth_radian, bool left_side,
                                                                            const std::string& street_segment_id,
                                                                            double max_distance_m,
                                                                            double line_offset_m) {
    // The two sides differ in their SQL text, so they need different statement names. A segment at
    // equal distance from both shifted lines matches either side.
    const auto name = fmt::format("closest_technical_segment_on_side_{}", left_side ? "left" : "right");
    const auto query = fmt::format(fmt::runtime(kClosestTechnicalSegmentOnSide), left_side ? ">=" : "<=");
    // The values follow the numbering in the SQL, with the line offset as $5 before the distance
    // limit as $6, the reverse of this method's own parameter order. At azimuth 0 the shift is
    // along longitude: plus for the right side, minus for the left.
    return optional_record<TechnicalSegment>(execute_(name, query, position.longitude, position.latitude,
                                                      street_segment_id, azimuth_radian,
                                                      meters_to_degrees(line_offset_m),
                                                      meters_to_degrees(max_distance_m)));
}

std::vector<SignPost> Database::signs_posts_within(const polygon_t& polygon) {
    // Sixteen significant digits keep the polygon's corners in place; with the usual six of a
    // stream, 14.437812 would become 14.4378.
    return records<SignPost>(
        execute_("signs_posts_within", kSignPostsWithin, boost::geometry::to_wkt(polygon, 16)));
}

StreetSegment Database::street_segment_by_id(const std::string& street_segment_id) {
    return record_by_id<StreetSegment>(execute_("street_segment_by_id", kStreetSegmentById, street_segment_id),
                                       "street segment", street_segment_id);
}

TechnicalSegment Database::technical_segment_by_id(const std::string& technical_segment_id) {
    return record_by_id<TechnicalSegment>(
        execute_("technical_segment_by_id", kTechnicalSegmentById, technical_segment_id), "technical segment",
        technical_segment_id);
}

SignPost Database::sign_post_by_id(const std::string& sign_post_id) {
    return record_by_id<SignPost>(execute_("sign_post_by_id", kSignPostById, sign_post_id), "sign post",
                                  sign_post_id);
}

std::vector<StreetSegment> Database::street_segments_by_technical_segment_ids(
    const std::vector<std::string>& technical_segment_ids) {
    // An empty list would produce "IN ()", which is not valid SQL.
    if (technical_segment_ids.empty()) return {};
    std::string placeholders;
    // Three identifiers give "$1,$2,$3"; numbering starts at 1 as PostgreSQL requires.
    for (std::size_t i = 1; i <= technical_segment_ids.size(); ++i) {
        if (i > 1) placeholders += ',';
        placeholders += fmt::format("${}", i);
    }
    // The SQL text depends on the number of identifiers, so the count is part of the name, and a
    // connection holds one prepared statement per list length used on it.
    const auto name = fmt::format("street_segments_by_technical_segment_ids___{}", technical_segment_ids.size());
    const auto query = fmt::format(fmt::runtime(kStreetSegmentsByTechnicalSegmentIds), placeholders);
    // Several technical segments on one street yield that street once, and unknown identifiers add
    // nothing. The result is sorted by street segment, so it cannot be matched to the input by
    // position.
    return records<StreetSegment>(execute_(name, query, pqxx::prepare::make_dynamic_params(technical_segment_ids)));
}

std::vector<StreetSegment> Database::street_segments_by_technical_segment_id(const std::string& technical_segment_id) {
    // An unknown identifier gives an empty list here, unlike technical_segment_by_id, which
    // throws.
    return street_segments_by_technical_segment_ids({technical_segment_id});
}

std::vector<TechnicalSegment> Database::technical_segments_by_street_segment_id(
    const std::string& street_segment_id) {
    return records<TechnicalSegment>(execute_("technical_segments_by_street_segment_id",
                                              kTechnicalSegmentsByStreetSegmentId, street_segment_id));
}

}  // namespace car
