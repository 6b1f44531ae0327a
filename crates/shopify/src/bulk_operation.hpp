// Running a bulk operation: starting it, polling it to its end and
// downloading its result, for `AdminApiSource::run_bulk_export`.

#ifndef SERVICE_SHOPIFY_SRC_BULK_OPERATION_HPP_
#define SERVICE_SHOPIFY_SRC_BULK_OPERATION_HPP_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <service/shopify/admin_api_source.hpp>
#include <service/shopify/api_error.hpp>
#include <unistd.h>

#include "graphql_client.hpp"

namespace service::shopify::detail {

// A temporary file, removed with the object.
class TemporaryFile {
public:
    TemporaryFile() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "shopify-bulk-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            throw ApiError("run_bulk_export", 0, "DOWNLOAD", "cannot create a temporary file");
        ::close(fd);
        path_ = pattern;
    }
    ~TemporaryFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile(TemporaryFile&&) = delete;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// What a bulk operation needs of the source.
struct BulkContext {
    const GraphqlClient& client;
    const std::vector<ApiQuery>& documents;
    const AdminApiSettings& settings;
    const Clock& clock;
};

inline constexpr std::string_view kBulk = "run_bulk_export";

// Starts a bulk operation running `query`; returns its id.
std::string start_bulk(const BulkContext& context, const std::string& query);

// Polls bulk operation `id` until it completes; returns its result URL.
std::optional<std::string> await_bulk(const BulkContext& context, const std::string& id,
                                      const Deadline& deadline);

// Downloads the result at `url` straight onto the end of the file at
// `path`, within the bulk export's deadline and byte cap.
void append_result(const BulkContext& context, const std::string& url,
                   const std::filesystem::path& path, const Deadline& deadline);

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_BULK_OPERATION_HPP_
