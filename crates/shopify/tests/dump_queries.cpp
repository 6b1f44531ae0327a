// Writes the bulk queries to files, NAME.graphql in the given folder, so that
// tools outside C++ (the schema validation) check the very texts the library
// hands out.
//
//   shopify_dump_queries FOLDER [NAMESPACE KEY]

#include <filesystem>
#include <fstream>
#include <iostream>

#include <service/shopify/queries.hpp>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::cerr << "usage: shopify_dump_queries FOLDER [NAMESPACE KEY]\n";
        return 2;
    }
    service::shopify::MappingOptions options;
    if (argc == 4) {
        options.metafield_namespace = argv[2];
        options.metafield_key = argv[3];
    }
    const std::filesystem::path folder(argv[1]);
    std::filesystem::create_directories(folder);
    for (const auto& query : service::shopify::bulk_queries(options)) {
        std::ofstream out(folder / (query.name + ".graphql"), std::ios::binary);
        out << query.text;
        if (!out.flush()) {
            std::cerr << "cannot write " << (folder / query.name).string() << "\n";
            return 1;
        }
    }
    return 0;
}
