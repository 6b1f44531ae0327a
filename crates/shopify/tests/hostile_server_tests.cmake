# The live connector against hostile servers on 127.0.0.1 (cpp-httplib, with
# zlib for compressed answers): caps, deadlines, redaction, escaping.
find_package(ZLIB REQUIRED)
add_executable(shopify_hostile_server_test hostile_server_test.cpp)
target_link_libraries(shopify_hostile_server_test
    PRIVATE shopify_fake_admin_api PkgConfig::CPP_HTTPLIB ZLIB::ZLIB GTest::gtest_main
            Threads::Threads service_warnings)
add_test(NAME shopify_hostile_server_test COMMAND shopify_hostile_server_test)
# A fault that makes the source wait or page for ever fails here, not hangs.
set_tests_properties(shopify_hostile_server_test PROPERTIES TIMEOUT 120)
