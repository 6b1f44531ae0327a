# The live connector's tests: a fake Admin API in-process on 127.0.0.1
# (cpp-httplib), and the check of its queries against Shopify's schema.
service_require_pkg_config_module(CPP_HTTPLIB cpp-httplib SERVICE_BUILD_TESTS)
find_package(Threads REQUIRED)

add_library(shopify_fake_admin_api STATIC support/fake_admin_api.cpp)
target_include_directories(shopify_fake_admin_api PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(shopify_fake_admin_api
    PUBLIC service::shopify nlohmann_json::nlohmann_json
    PRIVATE PkgConfig::CPP_HTTPLIB simdjson::simdjson Threads::Threads service_warnings)

foreach(name admin_api_source_test admin_api_concurrency_test admin_api_records_test)
    add_executable(shopify_${name} ${name}.cpp)
    target_link_libraries(shopify_${name}
        PRIVATE shopify_fake_admin_api GTest::gtest_main Threads::Threads service_warnings)
    target_compile_definitions(shopify_${name} PRIVATE
        SHOPIFY_FIXTURE_EXPORT="${CMAKE_CURRENT_SOURCE_DIR}/data/store.jsonl")
    add_test(NAME shopify_${name} COMMAND shopify_${name})
endforeach()

# Every query and mutation the live source sends, validated against Shopify's
# 2025-01 schema (the fake server checks that the source sends only these).
add_executable(shopify_dump_admin_queries dump_admin_queries.cpp)
target_link_libraries(shopify_dump_admin_queries PRIVATE service::shopify service_warnings)
if(validate)
    add_test(NAME shopify_admin_queries_dump
             COMMAND shopify_dump_admin_queries ${CMAKE_CURRENT_BINARY_DIR}/admin_queries)
    set_tests_properties(shopify_admin_queries_dump PROPERTIES
                         FIXTURES_SETUP shopify_admin_queries)
    add_test(NAME shopify_admin_queries_schema
             COMMAND ${validate} ${CMAKE_CURRENT_BINARY_DIR}/admin_queries)
    set_tests_properties(shopify_admin_queries_schema PROPERTIES
                         FIXTURES_REQUIRED shopify_admin_queries)
endif()

add_executable(shopify_webhook_test webhook_test.cpp)
target_link_libraries(shopify_webhook_test PRIVATE service::shopify GTest::gtest_main service_warnings)
add_test(NAME shopify_webhook_test COMMAND shopify_webhook_test)
