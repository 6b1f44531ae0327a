// Writing results (output.hpp): a file replaced only when the run succeeds,
// JSON serialised in parallel chunks, tables of the rows' cells.

#include "output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <service/records/input.hpp>
#include <service/records/parallel.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace shopify_sync {

using service::records::for_each_chunk;
using service::records::InputError;

namespace {

constexpr std::size_t flush_size = std::size_t{1} << 20;

[[noreturn]] void fail_io(const std::string& name, std::string_view what, int error) {
    throw InputError(name + ": " + std::string(what) + ": " + std::strerror(error));
}

// A cell's text: the text, "-" when absent; control characters, which
// would break the table's lines, become '?'.
std::string cell_text(const std::optional<std::string>& value) {
    if (!value) return "-";
    std::string text = *value;
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, '?');
    return text;
}

// Results as a JSON array, one element per line, or as JSON Lines. Chunks
// are serialised in parallel, then written in order.
void write_json(Output& out, bool lines, std::size_t count, const AppendRecord& append,
                unsigned jobs) {
    constexpr std::size_t chunk = 4096;
    const std::size_t chunks = (count + chunk - 1) / chunk;
    std::vector<std::string> texts(chunks);
    for_each_chunk(chunks, jobs, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            std::string& text = texts[c];
            for (std::size_t i = c * chunk; i < std::min(count, (c + 1) * chunk); ++i) {
                if (!lines) text += i == 0 ? "  " : ",\n  ";
                append(text, i);
                if (lines) text += '\n';
            }
        }
    });
    if (!lines) out.write(count == 0 ? "[" : "[\n");
    for (std::string& text : texts) {
        out.write(text);
        std::string().swap(text);
    }
    if (!lines) out.write(count == 0 ? "]\n" : "\n]\n");
}

}  // namespace

Output::Output(const std::optional<std::string>& path) {
    if (!path) return;
    path_ = *path;
    struct stat existing {};
    const bool exists = ::stat(path_.c_str(), &existing) == 0;
    // What is not a file (a terminal, a pipe, a device) cannot be replaced:
    // it is written in place.
    if (exists && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) fail_io(path_, "cannot write", errno);
        in_place_ = true;
        return;
    }
    // Through a symbolic link, the file it names is replaced (or made, when
    // the link dangles), not the link: the chain is followed by hand, since
    // canonical forms stop at a name that does not exist yet.
    std::error_code error;
    std::filesystem::path target(path_);
    for (int hops = 0; std::filesystem::is_symlink(std::filesystem::symlink_status(target, error));
         ++hops) {
        constexpr int most_hops = 40;  // as the kernel's ELOOP
        if (hops == most_hops) fail_io(path_, "cannot write", ELOOP);
        const std::filesystem::path link = std::filesystem::read_symlink(target, error);
        if (error) fail_io(path_, "cannot write", error.value());
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    const std::filesystem::path directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string pattern =
        (directory / std::string(".").append(target.filename().string()).append(".tmp-XXXXXX"))
            .string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) fail_io(path_, "cannot write", errno);
    temporary_ = pattern;
    replaced_ = target.string();
    // mkstemp makes the file private; give it the mode a new file would get,
    // or the mode of the file it replaces.
    mode_t mode = 0;
    if (exists) {
        mode = existing.st_mode & 07777U;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666U & ~mask;
    }
    ::fchmod(fd_, mode);
}

Output::~Output() {
    if (temporary_.empty() && !in_place_) return;
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty() && !committed_) ::unlink(temporary_.c_str());
}

void Output::write(std::string_view bytes) {
    buffer_ += bytes;
    if (buffer_.size() >= flush_size) flush();
}

void Output::flush() {
    const std::string& name = path_.empty() ? std::string("<stdout>") : path_;
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t wrote = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            fail_io(name, "cannot write", errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    buffer_.clear();
}

void Output::commit() {
    flush();
    if (temporary_.empty() && !in_place_) return;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail_io(path_, "cannot write", errno);
    if (in_place_) return;
    if (::rename(temporary_.c_str(), replaced_.c_str()) != 0) {
        fail_io(path_, "cannot write", errno);
    }
    committed_ = true;
}

void write_results(Output& out, Format format, std::span<const Column> columns, std::size_t count,
                   const AppendRecord& append, const TableCells& cells, std::string_view count_line,
                   unsigned jobs, std::size_t width) {
    if (format == Format::table) {
        std::vector<std::vector<std::string>> rows(count);
        for (std::size_t i = 0; i < count; ++i) {
            for (const std::optional<std::string>& cell : cells(i))
                rows[i].push_back(cell_text(cell));
        }
        out.write(render_table(columns, rows, count_line, width));
        return;
    }
    write_json(out, format == Format::jsonl, count, append, jobs);
}

std::string dump_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace shopify_sync
