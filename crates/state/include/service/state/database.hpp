// The durable store of the service: the library's records and what the
// service derives from them, in one SQLite file, beside the webhook
// deliveries recorded at intake, the outbox of events and their deliveries
// per sink, the reconciliation cursor and the Discord members' settings
// (changes.hpp).
//
// The file is opened (and migrated) once by a `Connection`; facades over it
// work on one group of tables each: `RecordStore` (the records, the derived
// rows and their generation), `DeliveryLog` (the intake's deliveries),
// `Outbox` (events, deliveries per sink, the feed) and `Meta` (when the
// records were written, the reconciliation cursor, members). A part of a
// service opens a connection and the facades it uses; `Database` bundles
// them all, for a caller that uses every part (a one-off command, a test).
// `StoredSource` answers `ShopifyDataSource` from the stored records, and
// `backup` copies a file that may be in use.

#ifndef SERVICE_STATE_DATABASE_HPP_
#define SERVICE_STATE_DATABASE_HPP_

#include <chrono>
#include <filesystem>

#include <service/state/backup.hpp>
#include <service/state/changes.hpp>
#include <service/state/connection.hpp>
#include <service/state/delivery_log.hpp>
#include <service/state/error.hpp>
#include <service/state/meta.hpp>
#include <service/state/outbox.hpp>
#include <service/state/record_store.hpp>
#include <service/state/stored_source.hpp>

namespace service::state {

// One connection and every facade over it, made in this order and closed in
// the reverse. Moving it keeps the facades working (each holds what the
// connection owns, not the object).
struct Database {
    explicit Database(const std::filesystem::path& path,
                      std::chrono::milliseconds busy_timeout = Connection::default_busy_timeout)
        : connection(path, busy_timeout) {}

    Connection connection;
    Outbox outbox{connection};
    RecordStore records{connection, outbox};
    DeliveryLog deliveries{connection};
    Meta meta{connection};
};

}  // namespace service::state

#endif  // SERVICE_STATE_DATABASE_HPP_
