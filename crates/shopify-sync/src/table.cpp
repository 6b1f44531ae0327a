#include "table.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <numeric>

#include <sys/ioctl.h>
#include <unistd.h>

namespace shopify_sync {
namespace {

constexpr std::size_t gap = 2;

// Display width of UTF-8 text, one column per code point.
std::size_t width_of(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

// `text` in lines of at most `width` columns (at least 1), broken after the
// last space that keeps a line within `width`, or inside a word longer than
// a line. The spaces at a break are dropped.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    width = std::max<std::size_t>(width, 1);
    std::vector<std::string> lines;
    while (width_of(text) > width) {
        // The end of the first `width` code points, and the last space in them.
        std::size_t columns = 0;
        std::size_t end = 0;
        std::size_t space = std::string_view::npos;
        while (end < text.size()) {
            if ((static_cast<unsigned char>(text[end]) & 0xC0U) != 0x80U) {
                if (columns == width) break;
                ++columns;
            }
            if (text[end] == ' ') space = end;
            ++end;
        }
        if (end < text.size() && text[end] == ' ') space = end;
        const std::size_t cut = space != std::string_view::npos && space > 0 ? space : end;
        lines.emplace_back(text.substr(0, cut));
        text.remove_prefix(cut);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    }
    if (!text.empty() || lines.empty()) lines.emplace_back(text);
    return lines;
}

// Which columns a table shows, how wide each is, and the headers of those
// it leaves out.
struct Layout {
    std::vector<std::size_t> shown;
    std::vector<std::size_t> widths;
    std::vector<std::string_view> left_out;
};

std::size_t total_width(const Layout& layout, const std::vector<std::size_t>& widths) {
    std::size_t sum = layout.shown.empty() ? 0 : gap * (layout.shown.size() - 1);
    for (const std::size_t c : layout.shown) sum += widths[c];
    return sum;
}

Layout fit(std::span<const Column> columns, std::span<const std::vector<std::string>> rows,
           std::size_t width) {
    Layout layout;
    for (const Column& column : columns) layout.widths.push_back(width_of(column.header));
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            layout.widths[c] = std::max(layout.widths[c], width_of(row[c]));
        }
    }
    // The narrowest a column may become: its header for a detail, its
    // widest cell for a key.
    std::vector<std::size_t> least = layout.widths;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].detail) least[c] = width_of(columns[c].header);
    }
    layout.shown.resize(columns.size());
    std::iota(layout.shown.begin(), layout.shown.end(), std::size_t{0});
    // Leave out detail columns, rightmost first, while even their headers
    // do not fit.
    while (total_width(layout, least) > width) {
        const auto detail = std::find_if(layout.shown.rbegin(), layout.shown.rend(),
                                         [&](std::size_t c) { return columns[c].detail; });
        if (detail == layout.shown.rend()) break;
        layout.left_out.insert(layout.left_out.begin(), columns[*detail].header);
        layout.shown.erase(std::next(detail).base());
    }
    // Narrow the widest detail column, one step at a time, until it fits.
    while (total_width(layout, layout.widths) > width) {
        // A column at its least width ranks below every other.
        const auto rank = [&](std::size_t c) {
            return layout.widths[c] > least[c] ? layout.widths[c] + 1 : 0;
        };
        const auto widest =
            std::max_element(layout.shown.begin(), layout.shown.end(),
                             [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
        if (widest == layout.shown.end() || rank(*widest) == 0) break;
        --layout.widths[*widest];
    }
    return layout;
}

// One row of cells, over as many lines as its tallest wrapped cell.
void add_row(std::string& table, std::span<const Column> columns, const Layout& layout,
             const auto& cell_of) {
    std::vector<std::vector<std::string>> cells;
    std::size_t height = 1;
    for (const std::size_t c : layout.shown) {
        cells.push_back(columns[c].detail ? wrap(cell_of(c), layout.widths[c])
                                          : std::vector<std::string>{cell_of(c)});
        height = std::max(height, cells.back().size());
    }
    for (std::size_t line = 0; line < height; ++line) {
        std::string text;
        for (std::size_t s = 0; s < layout.shown.size(); ++s) {
            const std::string cell = line < cells[s].size() ? cells[s][line] : std::string();
            text += cell;
            if (s + 1 < layout.shown.size()) {
                text.append(layout.widths[layout.shown[s]] - width_of(cell) + gap, ' ');
            }
        }
        // A continuation line ends with its last cell, not with padding.
        if (line > 0) text.erase(text.find_last_not_of(' ') + 1);
        table += text;
        table += '\n';
    }
}

}  // namespace

std::size_t table_width(const std::optional<std::string>& output) {
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(columns, &end, 10);
        if (end != columns && *end == '\0' && value > 0) return value;
    }
    winsize size{};
    if (!output && ::isatty(STDOUT_FILENO) != 0 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
        size.ws_col > 0) {
        return size.ws_col;
    }
    return static_cast<std::size_t>(-1);
}

std::string render_table(std::span<const Column> columns,
                         std::span<const std::vector<std::string>> rows,
                         std::string_view count_line, std::size_t width) {
    const Layout layout = fit(columns, rows, width);
    std::string table;
    add_row(table, columns, layout, [&](std::size_t c) { return std::string(columns[c].header); });
    for (const auto& row : rows) {
        add_row(table, columns, layout, [&](std::size_t c) { return row[c]; });
    }
    table += count_line;
    table += '\n';
    if (!layout.left_out.empty()) {
        table += "(left out to fit " + std::to_string(width) + " columns:";
        for (std::size_t i = 0; i < layout.left_out.size(); ++i) {
            table.append(i == 0 ? " " : ", ").append(layout.left_out[i]);
        }
        table += "; --format json shows every field)\n";
    }
    return table;
}

}  // namespace shopify_sync
