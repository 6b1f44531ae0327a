// `Meta`: when the records were last written, and the Discord members'
// settings, one row each, written on its own.

#include <service/state/database.hpp>

#include "impl.hpp"
#include "sql_text.hpp"

namespace service::state {
namespace {

// Reads and writes the settings row of a member, and reports when the records were last written.
// The setters share one upsert that changes a single setting, so settings written one after
// another do not overwrite each other. Reads begin with default settings, so a member without a
// row is no error. `Meta` holds a pointer to the file state of the connection it was made from,
// which must outlive it.
constexpr std::string_view writing = "cannot write";
constexpr std::string_view reading = "cannot read";

// Sets the setting in `column` (one of discord_members' own names) of the
// member `user_id` to the value `bind` binds as ?2, creating the member's row
// with the defaults for the others.
template <typename Bind>
void set_setting(detail::FileState& file, std::string_view column, std::string_view user_id,
                 Bind bind) {
    // The column name is spliced in because an SQL parameter cannot stand for an identifier, so it
    // has to be a fixed name and not input. `excluded` is the row the insert tried to add.
    detail::Statement upsert(
        file.connection,
        detail::sql("INSERT INTO discord_members (user_id, ", column,
                    ", updated_at) VALUES (?1, ?2, ?3) ON CONFLICT (user_id) DO UPDATE SET ",
                    column, " = excluded.", column, ", updated_at = excluded.updated_at"),
        writing);
    upsert.bind(1, user_id);
    bind(upsert);
    upsert.bind(3, detail::to_nanos(std::chrono::system_clock::now()));
    upsert.run();
    file.after_write();
}

}  // namespace

Meta::Meta(Connection& connection) : impl_(connection.file_.get()) {}

bool Meta::loaded() const { return updated_at().has_value(); }

std::optional<std::chrono::system_clock::time_point> Meta::updated_at() const {
    return detail::read_updated_at(impl_->connection);
}

MemberSettings Meta::member(std::string_view user_id) const {
    detail::Statement select(impl_->connection,
                             "SELECT notices, dm_channel, dms_closed_at FROM discord_members "
                             "WHERE user_id = ?1",
                             reading);
    select.bind(1, user_id);
    MemberSettings settings;
    // Without a row the defaults of `MemberSettings` are returned.
    if (select.step()) {
        settings.notices = select.integer(0) != 0;
        settings.dm_channel = select.optional_text(1);
        if (!select.is_null(2)) settings.dms_closed_at = detail::from_nanos(select.integer(2));
    }
    return settings;
}

// Finds rows that hold 0, so a member without a row is not listed; the order is unspecified.
std::vector<std::string> Meta::members_without_notices() const {
    detail::Statement select(impl_->connection,
                             "SELECT user_id FROM discord_members WHERE notices = 0", reading);
    std::vector<std::string> ids;
    while (select.step()) ids.emplace_back(select.text(0));
    return ids;
}

void Meta::set_notices(std::string_view user_id, bool on) {
    set_setting(*impl_, "notices", user_id,
                [&](detail::Statement& s) { s.bind(2, std::int64_t{on ? 1 : 0}); });
}

void Meta::set_dm_channel(std::string_view user_id, std::string_view channel_id) {
    set_setting(*impl_, "dm_channel", user_id,
                [&](detail::Statement& s) { s.bind(2, channel_id); });
}

// An absent `at` is stored as NULL, which `member` reads back as an unset `dms_closed_at`.
void Meta::set_dms_closed(std::string_view user_id,
                          std::optional<std::chrono::system_clock::time_point> at) {
    set_setting(*impl_, "dms_closed_at", user_id, [&](detail::Statement& s) {
        if (at) {
            s.bind(2, detail::to_nanos(*at));
        } else {
            s.bind_null(2);
        }
    });
}

}  // namespace service::state
