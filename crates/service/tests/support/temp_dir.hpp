// Test support for every component: a fresh directory under the system's
// temporary directory, removed with everything in it when the object goes.

#ifndef SERVICE_TESTS_SUPPORT_TEMP_DIR_HPP_
#define SERVICE_TESTS_SUPPORT_TEMP_DIR_HPP_

#include <cstdlib>  // ::mkdtemp (POSIX)
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace service::testing {

class TempDir {
public:
    // The directory's name starts with `prefix`, so a leftover one says which
    // tests made it.
    explicit TempDir(std::string_view prefix = "service-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;
    // Removes the directory, also after a test took its write permission.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace service::testing

#endif  // SERVICE_TESTS_SUPPORT_TEMP_DIR_HPP_
