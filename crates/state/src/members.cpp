// The Discord members' settings: one row each, written on its own.

#include <service/state/database.hpp>

#include "impl.hpp"

namespace service::state {
namespace {

constexpr std::string_view writing = "cannot write";
constexpr std::string_view reading = "cannot read";

}  // namespace

MemberSettings Database::member(std::string_view user_id) const {
    detail::Statement select(impl_->connection,
                             "SELECT notices, dm_channel, dms_closed_at FROM discord_members "
                             "WHERE user_id = ?1",
                             reading);
    select.bind(1, user_id);
    MemberSettings settings;
    if (select.step()) {
        settings.notices = select.integer(0) != 0;
        settings.dm_channel = select.optional_text(1);
        if (!select.is_null(2)) settings.dms_closed_at = detail::from_nanos(select.integer(2));
    }
    return settings;
}

std::vector<std::string> Database::members_without_notices() const {
    detail::Statement select(impl_->connection,
                             "SELECT user_id FROM discord_members WHERE notices = 0", reading);
    std::vector<std::string> ids;
    while (select.step()) ids.emplace_back(select.text(0));
    return ids;
}

void Database::set_notices(std::string_view user_id, bool on) {
    detail::Statement upsert(impl_->connection,
                             "INSERT INTO discord_members (user_id, notices, updated_at) "
                             "VALUES (?1, ?2, ?3) ON CONFLICT (user_id) DO UPDATE SET "
                             "notices = excluded.notices, updated_at = excluded.updated_at",
                             writing);
    upsert.bind(1, user_id);
    upsert.bind(2, std::int64_t{on ? 1 : 0});
    upsert.bind(3, detail::to_nanos(std::chrono::system_clock::now()));
    upsert.run();
    impl_->after_write();
}

void Database::set_dm_channel(std::string_view user_id, std::string_view channel_id) {
    detail::Statement upsert(impl_->connection,
                             "INSERT INTO discord_members (user_id, dm_channel, updated_at) "
                             "VALUES (?1, ?2, ?3) ON CONFLICT (user_id) DO UPDATE SET "
                             "dm_channel = excluded.dm_channel, updated_at = excluded.updated_at",
                             writing);
    upsert.bind(1, user_id);
    upsert.bind(2, channel_id);
    upsert.bind(3, detail::to_nanos(std::chrono::system_clock::now()));
    upsert.run();
    impl_->after_write();
}

void Database::set_dms_closed(std::string_view user_id,
                              std::optional<std::chrono::system_clock::time_point> at) {
    detail::Statement upsert(
        impl_->connection,
        "INSERT INTO discord_members (user_id, dms_closed_at, updated_at) "
        "VALUES (?1, ?2, ?3) ON CONFLICT (user_id) DO UPDATE SET "
        "dms_closed_at = excluded.dms_closed_at, updated_at = excluded.updated_at",
        writing);
    upsert.bind(1, user_id);
    if (at) {
        upsert.bind(2, detail::to_nanos(*at));
    } else {
        upsert.bind_null(2);
    }
    upsert.bind(3, detail::to_nanos(std::chrono::system_clock::now()));
    upsert.run();
    impl_->after_write();
}

}  // namespace service::state
