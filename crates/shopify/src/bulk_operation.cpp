/*
 * Runs a bulk query in three steps: start_bulk submits it and gets an id, await_bulk polls that id
 * until a final status and gives the result URL if there is one, and append_result downloads that
 * URL onto the end of a local file. The caller carries the id and the URL from step to step, since
 * nothing is kept between calls. Answers that report failure become an ApiError under kBulk.
 */
#include "bulk_operation.hpp"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <unistd.h>

#include "admin_queries.hpp"
#include "admin_settings.hpp"
#include "answer_pages.hpp"

namespace service::shopify::detail {
namespace {

namespace ondemand = simdjson::ondemand;

// Copies the text, because simdjson's view points into parser memory that a later parse may
// overwrite. A value that is not a string throws.
std::string text_of(ondemand::value value) {
    return std::string(std::string_view(value.get_string()));
}

std::optional<std::string> optional_text(ondemand::value value) {
    if (value.is_null()) return std::nullopt;
    return text_of(value);
}

// A bulk operation as BulkPoll reads it.
struct BulkStatus {
    std::string status{};
    std::string error_code{};
    std::optional<std::string> url{};
};

// On-demand values can be read only once and in document order, so one pass picks the fields out
// in whatever order they come. A missing field keeps its empty default.
BulkStatus read_bulk_status(ondemand::value node) {
    BulkStatus bulk;
    for (auto field : node.get_object()) {
        const std::string_view key = field.unescaped_key();
        if (key == "status") bulk.status = text_of(field.value());
        // A null code becomes empty text, which await_bulk takes as no code to report.
        if (key == "errorCode") bulk.error_code = optional_text(field.value()).value_or("");
        if (key == "url") bulk.url = optional_text(field.value());
    }
    return bulk;
}

}  // namespace

std::string start_bulk(const BulkContext& context, const std::string& query) {
    const GraphqlClient& client = context.client;
    const auto started = client.execute(kBulk, operation_in(context.documents, "BulkRun"),
                                        nlohmann::json{{"query", query}});
    // Both are filled by the callback while the answer is being read and judged only afterwards,
    // when every user error has been collected.
    std::string id;
    std::string problems;
    read_root(kBulk, operation_in(context.documents, "BulkRun"), started, "bulkOperationRunQuery",
              [&](const AnswerReader&, ondemand::value payload) {
                  for (auto field : payload.get_object()) {
                      const std::string_view key = field.unescaped_key();
                      ondemand::value value = field.value();
                      // A null operation leaves `id` empty, which counts as a failure below.
                      if (key == "bulkOperation" && !value.is_null()) {
                          id = text_of(value.find_field_unordered("id"));
                      } else if (key == "userErrors") {
                          for (ondemand::value error : value.get_array()) {
                              if (!problems.empty()) problems += "; ";
                              problems += text_of(error.find_field_unordered("message"));
                          }
                      }
                  }
              });
    // User errors fail the start even when an id came with them. Messages "a" and "b" are reported
    // as "a; b".
    if (!problems.empty() || id.empty()) {
        throw ApiError(
            std::string(kBulk), 200, "BULK_OPERATION",
            problems.empty() ? "no bulk operation was started" : client.quoted(problems));
    }
    return id;
}

std::optional<std::string> await_bulk(const BulkContext& context, const std::string& id,
                                      const Deadline& deadline) {
    const GraphqlClient& client = context.client;
    while (true) {
        const auto polled = client.execute(kBulk, operation_in(context.documents, "BulkPoll"),
                                           nlohmann::json{{"id", id}});
        BulkStatus bulk;
        read_root(
            kBulk, operation_in(context.documents, "BulkPoll"), polled, "node",
            [&](const AnswerReader&, ondemand::value node) { bulk = read_bulk_status(node); });
        // The URL may be absent even on success, so the caller must handle nullopt.
        if (bulk.status == "COMPLETED") return bulk.url;
        // Only these two statuses keep the loop going; any other, an empty one included, ends it
        // with an error. FAILED with code TIMEOUT reads "FAILED (TIMEOUT)".
        if (bulk.status != "CREATED" && bulk.status != "RUNNING") {
            std::string ended = bulk.status;
            if (!bulk.error_code.empty()) ended += " (" + bulk.error_code + ")";
            throw ApiError(std::string(kBulk), 200, "BULK_OPERATION",
                           "the bulk operation ended " + client.quoted(ended));
        }
        // Checked before pausing: with a 10 s interval and 8 s left, the deadline is reported now
        // instead of after a useless sleep.
        if (context.clock.now() + context.settings.bulk_poll_interval >= deadline.at)
            missed(kBulk, deadline);
        client.pause(kBulk, context.settings.bulk_poll_interval);
    }
}

void append_result(const BulkContext& context, const std::string& url,
                   const std::filesystem::path& path, const Deadline& deadline) {
    const GraphqlClient& client = context.client;
    // The URL comes from the server's answer, so its scheme is checked before any request goes to
    // it.
    if (!loopback_http(url) && !https_url(url)) {
        throw ApiError(std::string(kBulk), 200, "BULK_OPERATION",
                       "the result URL is neither https nor loopback http");
    }
    std::error_code error;
    // Taken before the download, to tell afterwards whether anything was appended. An empty result
    // then adds no separator line.
    const std::uintmax_t before = std::filesystem::file_size(path, error);
    client.download(kBulk, url, path,
                    ByteCap{.bytes = context.settings.max_bulk_result_bytes,
                            .setting = "max_bulk_result_bytes"},
                    deadline);
    if (error || std::filesystem::file_size(path, error) == before) return;
    // Results are JSON Lines; the next one starts on a line of its own.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << '\n';
    if (!out) throw ApiError(std::string(kBulk), 0, "DOWNLOAD", "cannot write the temporary file");
}

}  // namespace service::shopify::detail
