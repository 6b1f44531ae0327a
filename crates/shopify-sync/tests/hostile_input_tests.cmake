# The tool and its input library against hostile inputs, shops and links; the
# live cases run against the connector's fake Admin API on 127.0.0.1.
if(TARGET shopify_fake_admin_api)
    add_executable(shopify_sync_hostile_input_test hostile_input_test.cpp)
    target_link_libraries(shopify_sync_hostile_input_test
        PRIVATE service::records_io shopify_fake_admin_api service_test_temp_dir GTest::gtest_main
                service_warnings)
    target_compile_definitions(shopify_sync_hostile_input_test PRIVATE
        SHOPIFY_SYNC_EXE="$<TARGET_FILE:shopify-sync>"
        SHOPIFY_SYNC_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
        SHOPIFY_FIXTURE_EXPORT="${PROJECT_SOURCE_DIR}/crates/shopify/tests/data/store.jsonl")
    add_dependencies(shopify_sync_hostile_input_test shopify-sync)
    add_test(NAME shopify_sync_hostile_input_test COMMAND shopify_sync_hostile_input_test)
    # A tool that reads a device for ever fails here, not hangs.
    set_tests_properties(shopify_sync_hostile_input_test PROPERTIES TIMEOUT 120)
endif()
