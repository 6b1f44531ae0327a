// Writes every query and mutation that AdminApiSource sends to NAME.graphql
// in the given folder, for the schema validation.
//
//   shopify_dump_admin_queries FOLDER

#include <filesystem>
#include <fstream>
#include <iostream>

#include <service/shopify/admin_api_source.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: shopify_dump_admin_queries FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder(argv[1]);
    std::filesystem::create_directories(folder);
    for (const auto& query : service::shopify::admin_api_queries()) {
        std::ofstream out(folder / (query.name + ".graphql"), std::ios::binary);
        out << query.text << '\n';
        if (!out.flush()) {
            std::cerr << "cannot write " << (folder / query.name).string() << "\n";
            return 1;
        }
    }
    return 0;
}
