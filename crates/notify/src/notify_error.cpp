/*
 * Puts "notify: " in front of the message what() returns.
 */
#include "service/notify/notify_error.hpp"

namespace service::notify {

NotifyError::NotifyError(const std::string& message) : std::runtime_error("notify: " + message) {}

}  // namespace service::notify
