// The store's small values: `Meta`, a facade over a `Connection`
// (connection.hpp) for when the records were last written, the
// reconciliation cursor, and each Discord member's settings.

#ifndef SERVICE_STATE_META_HPP_
#define SERVICE_STATE_META_HPP_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <service/state/connection.hpp>

namespace service::state {

namespace detail {
struct FileState;
}  // namespace detail

// What a Discord member chose, and what the service learnt of them.
struct MemberSettings {
    // Whether they take notices (/order-updates on|off); on by default.
    bool notices = true;
    // Their DM channel with the bot, once opened.
    std::optional<std::string> dm_channel{};
    // When Discord last refused a DM to them (code 50007).
    std::optional<std::chrono::system_clock::time_point> dms_closed_at{};

    bool operator==(const MemberSettings&) const = default;
};

// `meta`'s values and the `discord_members` table; each write is one of its
// own. Prepares nothing ahead. Borrows the connection, which must outlive it.
class Meta {
public:
    explicit Meta(Connection& connection);

    // Whether any write of the records has been committed: a service can
    // then be ready from the database alone.
    bool loaded() const;
    // When the last write of the records was committed; absent before the
    // first.
    std::optional<std::chrono::system_clock::time_point> updated_at() const;

    // When the last successful reconciliation pass started; absent before
    // the first.
    std::optional<std::chrono::system_clock::time_point> reconciled_at() const;
    void set_reconciled_at(std::chrono::system_clock::time_point at);

    // A Discord member's settings (a member never seen has the defaults).
    MemberSettings member(std::string_view user_id) const;
    // The user ids of the members who turned their notices off.
    std::vector<std::string> members_without_notices() const;
    // Each one write of its own.
    void set_notices(std::string_view user_id, bool on);
    void set_dm_channel(std::string_view user_id, std::string_view channel_id);
    // When Discord refused a DM to them (closed DMs); absent: clears it.
    void set_dms_closed(std::string_view user_id,
                        std::optional<std::chrono::system_clock::time_point> at);

private:
    detail::FileState* impl_;
};

}  // namespace service::state

#endif  // SERVICE_STATE_META_HPP_
