// The one exception type of the notification library.

#ifndef SERVICE_NOTIFY_NOTIFY_ERROR_HPP_
#define SERVICE_NOTIFY_NOTIFY_ERROR_HPP_

#include <stdexcept>
#include <string>

namespace service::notify {

// A value the library refuses: a webhook URL that is not allowed, a setting
// out of range, a header that would break the request. Delivery outcomes are
// results, never this. `what()` never holds a webhook URL's path or query:
// the library shows URLs only in their redacted form.
class NotifyError : public std::runtime_error {
public:
    explicit NotifyError(const std::string& message);
};

}  // namespace service::notify

#endif  // SERVICE_NOTIFY_NOTIFY_ERROR_HPP_
