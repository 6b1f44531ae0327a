// POST /discord/interactions: the service as the community's Discord app.
//
// Each interaction is checked before it is read: Discord's Ed25519 signature
// over the timestamp header and the raw body, a timestamp within the replay
// window of the clock, and an interaction id not answered before (kept in
// bounded memory). Every failure is 401. A PING answers {"type":1}; a
// command is answered inline from the in-memory view, ephemeral and
// mentioning nobody; what needs a write or data not loaded yet is deferred
// (type 5, ephemeral) and the original answer edited within 15 minutes.
//
// /where-is-my-order finds the member through the recipient rows of the
// Discord user id, else (unless `recipients_only`) through the username the
// signed interaction carries, with the linker's match key. It shows every
// order of the member's customers that is not delivered yet, newest first,
// up to Discord's limits; a stranger is told what the store needs, and never
// anyone else's data.

#ifndef SERVICE_SERVER_DISCORD_ENDPOINT_HPP_
#define SERVICE_SERVER_DISCORD_ENDPOINT_HPP_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <service/discord/answer.hpp>
#include <service/discord/interaction.hpp>
#include <service/discord/rest.hpp>
#include <service/discord/signature.hpp>
#include <service/discord/words.hpp>

#include "service/server/catalog.hpp"
#include "service/server/log.hpp"
#include "service/server/view.hpp"

namespace service::server {

struct DiscordOptions {
    discord::PublicKey key;
    // When set, an interaction of another application is refused (401).
    std::optional<std::string> application_id{};
    // Find members through their recipient rows only, never by username.
    bool recipients_only = false;
    // How far a timestamp may be from the clock.
    std::chrono::seconds replay_window{300};
    // The most interaction ids remembered; past it the oldest are forgotten
    // and timestamps up to theirs refused, so that none is answered twice.
    std::size_t remembered_ids = std::size_t{1} << 20;
    // Null: the table built in.
    const discord::Words* words = nullptr;
    // Edits deferred answers; null: nothing is deferred (what would be is
    // answered at once: "try again").
    discord::RestClient* rest = nullptr;
    // The longest a deferred answer waits for the data to be loaded; Discord
    // takes an edit for 15 minutes.
    std::chrono::milliseconds defer_limit = std::chrono::minutes(14);
    // Wall clock; empty: std::chrono::system_clock::now.
    std::function<std::chrono::system_clock::time_point()> now{};
    // One line per notable failure (an edit Discord refused); never a
    // token.
    Log log{};
};

struct DiscordReply {
    unsigned status = 200;
    std::string body{};
};

// Records a member's choice of notices (/order-updates on|off); true when
// kept. Called off the connection threads.
using NoticeChoice = std::function<bool(const discord::User& user, bool on)>;

class DiscordEndpoint {
public:
    DiscordEndpoint(Catalog& catalog, DiscordOptions options);
    ~DiscordEndpoint();
    DiscordEndpoint(const DiscordEndpoint&) = delete;
    DiscordEndpoint& operator=(const DiscordEndpoint&) = delete;

    // Where /order-updates keeps the choice, and the members whose notices
    // are off now; without one the command is not offered. Before serving.
    void set_notice_choice(NoticeChoice choice, std::vector<std::string> off);
    // Whether `user_id`'s notices are on; absent when no choice is kept.
    std::optional<bool> notices(std::string_view user_id) const;

    // The answer to one POST: the two signature headers as received, the
    // raw body, and the view to answer from (null before data is loaded).
    // Safe from many threads.
    DiscordReply answer(std::string_view signature, std::string_view timestamp,
                        std::string_view body, const View* view);

    // Ends the deferred work: what waits is dropped. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The answer to /where-is-my-order for `user` (words in `locale`'s language).
discord::Message where_is_my_order(const View& view, const discord::User& user,
                                   std::string_view locale, bool recipients_only,
                                   const discord::Words& words);

}  // namespace service::server

#endif  // SERVICE_SERVER_DISCORD_ENDPOINT_HPP_
