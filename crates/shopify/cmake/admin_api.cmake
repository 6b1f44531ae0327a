# The live connector, AdminApiSource: part of service_shopify, over the
# project's HTTP client (service::http, libcurl).
target_sources(service_shopify
    PRIVATE
        src/admin_api_source.cpp
        src/admin_queries.cpp
        src/admin_settings.cpp
        src/answer_pages.cpp
        src/bulk_operation.cpp
        src/api_error.cpp
        src/clock.cpp
        src/cost_bucket.cpp
        src/graphql_client.cpp
        src/outside_text.cpp
        src/printable.cpp
        src/record_state.cpp
        src/webhook_subscriptions.cpp
        src/webhook.cpp
    PUBLIC
        FILE_SET HEADERS
        BASE_DIRS include
        FILES
            include/service/shopify/admin_api_source.hpp
            include/service/shopify/api_error.hpp
            include/service/shopify/clock.hpp
            include/service/shopify/printable.hpp
            include/service/shopify/webhook.hpp)
find_package(Threads REQUIRED)
target_link_libraries(service_shopify PRIVATE service::http Threads::Threads)
