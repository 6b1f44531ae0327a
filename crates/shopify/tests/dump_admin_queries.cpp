// Writes every query and mutation that AdminApiSource sends to NAME.graphql
// in the given folder, for the schema validation, and WebhookTopics.graphql,
// a query naming the `WebhookSubscriptionTopic` of every subscribed topic, so
// that the validation also checks those enum values.
//
//   shopify_dump_admin_queries FOLDER

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <service/shopify/admin_api_source.hpp>
#include <service/shopify/webhook.hpp>

namespace {

bool write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text << '\n';
    if (out.flush()) return true;
    std::cerr << "cannot write " << file.string() << "\n";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: shopify_dump_admin_queries FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder(argv[1]);
    std::filesystem::create_directories(folder);
    for (const auto& query : service::shopify::admin_api_queries())
        if (!write(folder / (query.name + ".graphql"), query.text)) return 1;
    std::string topics;
    for (const std::string_view topic : service::shopify::subscribed_topics()) {
        const auto name = service::shopify::topic_enum(topic);
        if (!name) {
            std::cerr << "no enum value for " << topic << "\n";
            return 1;
        }
        topics += (topics.empty() ? "" : ", ") + *name;
    }
    if (!write(folder / "WebhookTopics.graphql",
               "query WebhookTopics {\n  webhookSubscriptions(first: 1, topics: [" + topics +
                   "]) {\n    nodes {\n      id\n    }\n  }\n}"))
        return 1;
    return 0;
}
