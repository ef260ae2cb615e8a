// The messages the documents quote are the program's own, and the manual page quotes all of them:
// each is held against the table that the program prints its message lines from.
#include <gtest/gtest.h>

#include <sstream>

#include "main/messages.h"
#include "test_support.h"

using fixture::readText;

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The pieces of `text` between pairs of `mark`.
std::vector<std::string> quotedIn(const std::string& text, char mark) {
    std::vector<std::string> pieces;
    for (std::size_t open = text.find(mark); open != std::string::npos;) {
        const std::size_t close = text.find(mark, open + 1);
        if (close == std::string::npos) break;
        pieces.push_back(text.substr(open + 1, close - open - 1));
        open = text.find(mark, close + 1);
    }
    return pieces;
}

// A row's message followed by its detail where it takes one (its text ends with a space), or
// the message alone.
bool quotes(const MessageRow& row, const std::string& quoted) {
    const std::string message = row.message;
    if (message.back() != ' ') return quoted == message;
    return quoted.size() > message.size() && quoted.compare(0, message.size(), message) == 0;
}

// The table's rows that `quoted` is a message line of.
int rowsQuoted(const std::string& quoted) {
    int rows = 0;
    for (const MessageRow& row : messageTable()) rows += quotes(row, quoted);
    return rows;
}

// The text lines of the manual page's EXIT STATUS section, fonts dropped, joined. Message lines
// stand in ASCII double quotes there; other quotations take \(lq and \(rq, and the quotes of
// requests (lines that start with a dot) group their arguments.
std::vector<std::string> manualPageQuotes() {
    std::istringstream page(readText(TIFF2DPX_SOURCE_DIR "/doc/tiff2dpx.1.in"));
    std::string section;
    bool inSection = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH", 0) == 0) inSection = line == ".SH \"EXIT STATUS\"";
        if (inSection && !line.empty() && line[0] != '.') section += line + " ";
    }
    for (const char* font : {"\\fI", "\\fP", "\\fB", "\\fR"}) replaceAll(section, font, "");
    replaceAll(section, "\\-", "-");
    return quotedIn(section, '"');
}

std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::istringstream in(line.substr(1));
    for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell);
    return cells;
}

// What a Markdown document's tables hold in backticks in their "message" columns.
std::vector<std::string> tableMessages(const std::string& path) {
    std::istringstream in(readText(path));
    std::vector<std::string> messages;
    std::size_t column = std::string::npos;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '|') {
            column = std::string::npos;
            continue;
        }
        const std::vector<std::string> cells = cellsOf(line);
        if (column == std::string::npos) {
            for (std::size_t i = 0; i < cells.size(); ++i)
                if (cells[i] == " message ") column = i;
            continue;
        }
        if (column >= cells.size()) continue;
        for (const std::string& m : quotedIn(cells[column], '`')) messages.push_back(m);
    }
    return messages;
}

TEST(DocumentedMessages, ManualPageQuotesEveryMessageAndNoOther) {
    const std::vector<std::string> quoted = manualPageQuotes();
    ASSERT_FALSE(quoted.empty());
    for (const std::string& q : quoted) {
        if (q.rfind("Usage: ", 0) == 0) continue;  // the usage line, which takes the program's name
        EXPECT_EQ(rowsQuoted(q), 1) << "\"" << q << "\" is no message line of the program";
    }
    for (const MessageRow& row : messageTable()) {
        bool found = false;
        for (const std::string& q : quoted) found = found || quotes(row, q);
        EXPECT_TRUE(found) << "the manual page does not quote \"" << row.message << "\"";
    }
}

TEST(DocumentedMessages, TablesOfTheReadmeAndFormatsQuoteOnlyMessages) {
    for (const char* document : {"/README.md", "/doc/formats.md"}) {
        const std::vector<std::string> messages =
            tableMessages(std::string(TIFF2DPX_SOURCE_DIR) + document);
        EXPECT_GE(messages.size(), 3u) << document << " has no table of messages";
        for (const std::string& m : messages)
            EXPECT_EQ(rowsQuoted(m), 1) << document << ": `" << m << "` is no message line";
    }
}

}  // namespace
