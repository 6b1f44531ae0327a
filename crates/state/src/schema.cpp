// The schema, version by version. A file's `PRAGMA user_version` is the
// version it holds; 0 is a file without tables (new or empty). Migration N
// takes a file from version N-1 to N; they run in order, in one transaction.
//
// Layout (version 1). Lists of records keep their order in a `position`
// column. A map of `InMemoryShopifySource` is a table of its records with the
// key each is filed under, clustered by (key, position), so that a look-up by
// key reads one range; a record's own customer or order id, nearly always
// its key, is NULL when equal to it. `empty_lists` holds the keys filed with
// no record. A record's own lists of
// texts are BLOBs (lists.hpp); an absent optional text is NULL, the empty text ''. `profile_keys`
// holds each profile's match keys with A-Z folded to a-z, which the profile search looks up; it is
// always rewritten with `profiles`, so it carries no foreign key (which would cost a second index
// on it for the parent's deletes). `links` and `truths` are the derived rows, one per recipient
// (none in `truths` for an absent truth). `meta` holds `updated_at`
// (nanoseconds since 1970 UTC, system clock) and `generation`, the count of
// writes of the records, added by the first write that counts them (none
// yet: 0), so files written before it need no migration.
//
// Version 2 adds what keeps the store current and tells members. Indexes
// find an order by its id wherever it is filed (an order moves between
// customers), a customer by its id and a profile by its gid, for the
// targeted writes of `RecordStore::apply`. `deliveries` holds the webhook
// deliveries recorded at intake, in arrival order (`seq`); a processed one
// keeps only its event id (for dedupe) and when it was processed.
// `events` is the outbox: `seq` is AUTOINCREMENT, so it is never reused
// after events are removed and a reader's cursor stays valid;
// `event_deliveries` holds one row per event and sink, with the event's
// recipient, so that each recipient's oldest pending event is one index
// look-up. `meta` gains `outbox_id`, random per file, which makes event ids
// unique across files, and later `reconciled_at`. All times are nanoseconds
// since 1970 UTC.
//
// Version 3 adds `deliveries.digest`: the SHA-256 of a delivery's signed
// body, unique like its event id, so that a body replayed under a fresh
// (unsigned) event id or topic is a duplicate too.
//
// Version 4 adds `discord_members`: what a Discord member chose and what the
// service learnt of them, by user id: whether they take notices, their DM
// channel (opened once), and when Discord last refused a DM to them (their
// DMs closed, NULL: not refused).
//
// Version 5 keeps events' report rows typed: each field of the row before and
// of the row after has a column of its own (event_row.hpp) in place of the
// rows' JSON text, so that a redaction finds a customer's events by its
// exact gid. The rows of events written before are read out of their text
// with SQLite's JSON functions: a key that a row lacks, or whose value is not
// a string, is absent (the row's ids are then empty), and a before row that
// is not a JSON object is none.

#include "schema.hpp"

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <service/state/connection.hpp>
#include <service/state/error.hpp>

#include "lists.hpp"

namespace service::state::detail {

namespace {

constexpr const char* version_1 = R"sql(
CREATE TABLE meta (
    name  TEXT PRIMARY KEY,
    value ANY NOT NULL
) WITHOUT ROWID;

CREATE TABLE recipients (
    position           INTEGER PRIMARY KEY,
    recipient_id       TEXT NOT NULL,
    user_id            TEXT NOT NULL,
    discord_username   TEXT,
    user_detail_1      TEXT,
    user_detail_2      TEXT,
    user_detail_3      TEXT,
    recipient_detail_1 TEXT,
    recipient_detail_2 TEXT,
    recipient_detail_3 TEXT,
    recipient_detail_4 TEXT,
    recipient_detail_5 TEXT,
    detail_list_1      BLOB NOT NULL,
    detail_list_2      BLOB NOT NULL
);
CREATE INDEX recipients_by_id ON recipients (recipient_id);

CREATE TABLE customers (
    position         INTEGER PRIMARY KEY,
    id               TEXT NOT NULL,
    detail           TEXT,
    discord_username TEXT
);

CREATE TABLE orders (
    customer_key TEXT NOT NULL,
    position     INTEGER NOT NULL,
    id           TEXT NOT NULL,
    customer_id  TEXT,  -- NULL: equal to customer_key
    detail_list  BLOB NOT NULL,
    PRIMARY KEY (customer_key, position)
) WITHOUT ROWID;

CREATE TABLE fulfillments (
    order_key   TEXT NOT NULL,
    position    INTEGER NOT NULL,
    order_id    TEXT,  -- NULL: equal to order_key
    status      TEXT NOT NULL,
    detail      TEXT,
    detail_list BLOB NOT NULL,
    PRIMARY KEY (order_key, position)
) WITHOUT ROWID;

CREATE TABLE tracking (
    order_key TEXT NOT NULL,
    position  INTEGER NOT NULL,
    order_id  TEXT,  -- NULL: equal to order_key
    status    TEXT NOT NULL,
    PRIMARY KEY (order_key, position)
) WITHOUT ROWID;

CREATE TABLE empty_lists (
    map TEXT NOT NULL CHECK (map IN ('orders', 'fulfillments', 'tracking')),
    key TEXT NOT NULL,
    PRIMARY KEY (map, key)
) WITHOUT ROWID;

CREATE TABLE profiles (
    position         INTEGER PRIMARY KEY,
    profile_detail_1 TEXT NOT NULL,
    profile_detail_2 TEXT,
    profile_detail_3 TEXT NOT NULL,
    profile_detail_4 TEXT NOT NULL,
    profile_detail_5 TEXT NOT NULL,
    profile_detail_6 TEXT,
    profile_detail_7 TEXT,
    match_keys       BLOB NOT NULL
);
CREATE TABLE profile_keys (
    folded_key TEXT NOT NULL,
    profile    INTEGER NOT NULL,
    PRIMARY KEY (folded_key, profile)
) WITHOUT ROWID;

CREATE TABLE links (
    position            INTEGER PRIMARY KEY REFERENCES recipients (position) ON DELETE CASCADE,
    recipient_id        TEXT NOT NULL,
    user_id             TEXT NOT NULL,
    shopify_customer_id TEXT,
    missing_fields      BLOB NOT NULL
);
CREATE TABLE truths (
    position           INTEGER PRIMARY KEY REFERENCES links (position) ON DELETE CASCADE,
    order_id           TEXT,
    fulfillment_status TEXT,
    tracking_status    TEXT
);

PRAGMA user_version = 1;
)sql";

constexpr const char* version_2 = R"sql(
CREATE INDEX orders_by_id ON orders (id);
CREATE INDEX customers_by_id ON customers (id);
CREATE INDEX profiles_by_gid ON profiles (profile_detail_1);

CREATE TABLE deliveries (
    seq          INTEGER PRIMARY KEY,
    event_id     TEXT NOT NULL UNIQUE,
    topic        TEXT,     -- NULL once processed, as are the next three
    resource     TEXT,
    orders       BLOB,
    received_at  INTEGER,
    triggered_at INTEGER,  -- NULL also when not sent
    processed_at INTEGER   -- NULL: pending
);
CREATE INDEX deliveries_pending ON deliveries (seq) WHERE processed_at IS NULL;
CREATE INDEX deliveries_processed ON deliveries (processed_at) WHERE processed_at IS NOT NULL;

CREATE TABLE events (
    seq          INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id     TEXT NOT NULL UNIQUE,
    recipient_id TEXT NOT NULL,
    user_id      TEXT NOT NULL,
    before_row   TEXT,     -- NULL: none before
    after_row    TEXT NOT NULL,
    time         INTEGER NOT NULL
);
CREATE INDEX events_by_recipient ON events (recipient_id);

CREATE TABLE event_deliveries (
    sink          TEXT NOT NULL,
    seq           INTEGER NOT NULL REFERENCES events (seq) ON DELETE CASCADE,
    recipient_id  TEXT NOT NULL,
    state         INTEGER NOT NULL CHECK (state IN (0, 1, 2)),  -- pending, delivered, failed
    attempts      INTEGER NOT NULL,
    next_attempt  INTEGER NOT NULL,
    first_attempt INTEGER,  -- NULL: not tried yet
    last_error    TEXT NOT NULL,
    PRIMARY KEY (sink, seq)
) WITHOUT ROWID;
CREATE INDEX event_deliveries_by_seq ON event_deliveries (seq);
CREATE INDEX event_deliveries_pending ON event_deliveries (sink, recipient_id, seq)
    WHERE state = 0;
CREATE INDEX event_deliveries_failed ON event_deliveries (seq) WHERE state = 2;

INSERT INTO meta (name, value) VALUES ('outbox_id', lower(hex(randomblob(6))));

PRAGMA user_version = 2;
)sql";

// A signed body seen before is a replay, whatever event id it is sent under:
// its digest is kept with the delivery (NULL in rows recorded before).
constexpr const char* version_3 = R"sql(
ALTER TABLE deliveries ADD COLUMN digest BLOB;
CREATE UNIQUE INDEX deliveries_by_digest ON deliveries (digest);

PRAGMA user_version = 3;
)sql";

constexpr const char* version_4 = R"sql(
CREATE TABLE discord_members (
    user_id        TEXT PRIMARY KEY,
    notices        INTEGER NOT NULL DEFAULT 1 CHECK (notices IN (0, 1)),
    dm_channel     TEXT,
    dms_closed_at  INTEGER,
    updated_at     INTEGER NOT NULL
) WITHOUT ROWID;

PRAGMA user_version = 4;
)sql";

constexpr const char* version_5_columns = R"sql(
ALTER TABLE events ADD COLUMN before_recipient_id TEXT;  -- NULL: no row before
ALTER TABLE events ADD COLUMN before_user_id TEXT;
ALTER TABLE events ADD COLUMN before_shopify_customer_id TEXT;
ALTER TABLE events ADD COLUMN before_missing_fields BLOB;
ALTER TABLE events ADD COLUMN before_order_id TEXT;
ALTER TABLE events ADD COLUMN before_order_name TEXT;
ALTER TABLE events ADD COLUMN before_fulfillment_status TEXT;
ALTER TABLE events ADD COLUMN before_tracking_status TEXT;
ALTER TABLE events ADD COLUMN before_tracking_url TEXT;
ALTER TABLE events ADD COLUMN before_tracking_number TEXT;
ALTER TABLE events ADD COLUMN after_recipient_id TEXT NOT NULL DEFAULT '';
ALTER TABLE events ADD COLUMN after_user_id TEXT NOT NULL DEFAULT '';
ALTER TABLE events ADD COLUMN after_shopify_customer_id TEXT;
ALTER TABLE events ADD COLUMN after_missing_fields BLOB NOT NULL DEFAULT x'';
ALTER TABLE events ADD COLUMN after_order_id TEXT;
ALTER TABLE events ADD COLUMN after_order_name TEXT;
ALTER TABLE events ADD COLUMN after_fulfillment_status TEXT;
ALTER TABLE events ADD COLUMN after_tracking_status TEXT;
ALTER TABLE events ADD COLUMN after_tracking_url TEXT;
ALTER TABLE events ADD COLUMN after_tracking_number TEXT;
)sql";

constexpr const char* version_5_text_dropped = R"sql(
ALTER TABLE events DROP COLUMN before_row;
ALTER TABLE events DROP COLUMN after_row;

PRAGMA user_version = 5;
)sql";

// Fills the columns of one side's rows ("before" or "after") from their
// JSON text, which version 5 then drops.
void move_rows_out_of_text(Connection& connection, std::string_view side) {
    const std::string text = std::string(side) + "_row";
    const auto field = [&](std::string_view name) {
        std::string path = "'$.";
        path.append(name).append("'");
        return std::string("CASE json_type(")
            .append(text)
            .append(", ")
            .append(path)
            .append(") WHEN 'text' THEN json_extract(")
            .append(text)
            .append(", ")
            .append(path)
            .append(") END");
    };
    std::string update = "UPDATE events SET ";
    for (const std::string_view name : {"recipient_id", "user_id"}) {
        update.append(side).append("_").append(name).append(" = coalesce(");
        update.append(field(name)).append(", ''), ");
    }
    update.append(side).append("_missing_fields = x''");
    for (const std::string_view name :
         {"shopify_customer_id", "order_id", "order_name", "fulfillment_status", "tracking_status",
          "tracking_url", "tracking_number"}) {
        update.append(", ").append(side).append("_").append(name).append(" = ").append(field(name));
    }
    update.append(" WHERE json_valid(").append(text).append(") AND json_type(");
    update.append(text).append(") = 'object'");
    connection.execute(update.c_str(), "cannot migrate");

    // The lists, in the encoding of lists.hpp, from the JSON arrays' texts.
    std::string select = "SELECT e.seq, j.value FROM events AS e, json_each(e.";
    select.append(text).append(", '$.missing_fields') AS j WHERE json_valid(e.").append(text);
    select.append(") AND json_type(e.").append(text);
    select.append(", '$.missing_fields') = 'array' AND j.type = 'text' ORDER BY e.seq, j.key");
    // Read whole before any is written: rows changed under a running SELECT
    // of the same table may be met again or not at all.
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> lists;
    {
        Statement entries(connection, select, "cannot migrate");
        const Statement::Reset reset(entries);
        while (entries.step()) {
            if (lists.empty() || lists.back().first != entries.integer(0))
                lists.emplace_back(entries.integer(0), std::vector<std::string>{});
            lists.back().second.emplace_back(entries.text(1));
        }
    }
    std::string store = "UPDATE events SET ";
    store.append(side).append("_missing_fields = ?2 WHERE seq = ?1");
    Statement write(connection, store, "cannot migrate");
    std::string encoded;
    for (const auto& [seq, list] : lists) {
        encode_list(list, encoded);
        write.bind(1, seq);
        write.bind_blob(2, encoded);
        write.run();
    }
}

void migrate_to_version_5(Connection& connection) {
    connection.execute(version_5_columns, "cannot migrate");
    move_rows_out_of_text(connection, "before");
    move_rows_out_of_text(connection, "after");
    connection.execute(version_5_text_dropped, "cannot migrate");
}

// Takes a file from the version before to the next one.
using Migration = void (*)(Connection&);

// migrations[N - 1] takes a file from version N - 1 to N.
constexpr Migration migrations[] = {
    [](Connection& c) { c.execute(version_1, "cannot migrate"); },
    [](Connection& c) { c.execute(version_2, "cannot migrate"); },
    [](Connection& c) { c.execute(version_3, "cannot migrate"); },
    [](Connection& c) { c.execute(version_4, "cannot migrate"); },
    migrate_to_version_5,
};
static_assert(std::size(migrations) == state::Connection::schema_version);

int user_version(Connection& connection) {
    Statement statement(connection, "PRAGMA user_version", "cannot open");
    const Statement::Reset reset(statement);
    return statement.step() ? static_cast<int>(statement.integer(0)) : 0;
}

bool has_tables(Connection& connection) {
    Statement statement(connection, "SELECT count(*) FROM sqlite_schema", "cannot open");
    const Statement::Reset reset(statement);
    return statement.step() && statement.integer(0) > 0;
}

[[noreturn]] void refuse_newer(const Connection& connection, int version) {
    throw StateError(ErrorCode::schema, connection.name() + ": schema version " +
                                            std::to_string(version) +
                                            " is newer than this build's " +
                                            std::to_string(state::Connection::schema_version) +
                                            "; open it with a newer build");
}

[[noreturn]] void refuse_foreign(const Connection& connection) {
    throw StateError(ErrorCode::schema,
                     connection.name() +
                         ": cannot open: holds tables but no schema version; not a state database");
}

}  // namespace

void open_schema(Connection& connection, Sharing sharing) {
    // Per connection, and touching no file: foreign keys (off by default in
    // SQLite); a page cache of up to 32 MiB, which keeps a bulk write from
    // spilling pages early; secure_delete FAST (Debian builds it ON), which
    // still zeroes deleted records within their pages but skips the extra
    // writes of zeroing whole freed pages; and a log that, once
    // checkpointed, is cut back to 64 MiB at the next write. A new file gets
    // 16 KiB pages: a bulk write and its checkpoint took about a third less
    // time than with 4 KiB (docs/performance.md); others keep theirs.
    connection.execute(
        "PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -32768; "
        "PRAGMA secure_delete = FAST; PRAGMA journal_size_limit = 67108864; "
        "PRAGMA page_size = 16384",
        "cannot open");
    // The first read of the file: a file that is not a database fails here.
    // A file refused is refused before anything is written to it.
    const int found = user_version(connection);
    if (found > state::Connection::schema_version) refuse_newer(connection, found);
    if (found == 0 && has_tables(connection)) refuse_foreign(connection);
    // WAL: readers never wait on the writer, and a commit is one append.
    // synchronous=NORMAL under WAL syncs at checkpoints, not at each commit:
    // a committed transaction survives the process being killed (it is in
    // the WAL, which the OS holds); a power cut may lose the last commits but
    // never leaves a torn one.
    if (sharing == Sharing::alone) {
        // Pages that were never in the file need no journal, so a new
        // file's journal stays small in memory, and a rollback still works.
        connection.execute("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF", "cannot open");
    } else {
        connection.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", "cannot open");
    }
    if (found == state::Connection::schema_version) return;

    // Read again under the write lock: another process may have migrated the
    // file in between.
    Transaction transaction(connection, Transaction::Kind::immediate);
    const int version = user_version(connection);
    if (version > state::Connection::schema_version) refuse_newer(connection, version);
    if (version == state::Connection::schema_version) return;
    if (version == 0 && has_tables(connection)) refuse_foreign(connection);
    for (int next = version; next < state::Connection::schema_version; ++next)
        migrations[next](connection);
    transaction.commit();
}

}  // namespace service::state::detail
