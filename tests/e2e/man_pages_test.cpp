// The man pages the build writes (build/man): rendered by man without a warning, with
// the sections a packager expects, a NAME line that says what the program does, and
// the program's version in an uncut footer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

struct Program {
    const char *name;
    const char *path;
};
const Program programs[] = {{"vistrue", VISTRUE_PATH},
                            {"gazeburn", GAZEBURN_PATH},
                            {"gazeexport", GAZEEXPORT_PATH},
                            {"gazesuggest", GAZESUGGEST_PATH}};

bool haveCommand(const char *name) {
    return system((std::string("command -v ") + name + " > /dev/null 2>&1").c_str()) == 0;
}

std::string pagePath(const Program &program) {
    return std::string(MAN_PAGE_DIR) + "/" + program.name + ".1";
}

// The page as man shows it on an 80-column terminal, and what man said on its error
// output with every warning on.
RunResult renderPage(const std::string &page) {
    RunOptions options;
    options.env = {"MANWIDTH=80", "LC_ALL=C.UTF-8", "MANPAGER=cat", "PAGER=cat"};
    return runProgram("/bin/sh", {"-c", "exec man --warnings -l \"$0\"", page}, options);
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

class ManPages : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!haveCommand("man"))
            GTEST_SKIP() << "man is not installed (scripts/install-deps installs man-db)";
    }
};

TEST_F(ManPages, RenderWithoutWarningsAndHaveTheSections) {
    const char *sections[] = {"NAME",  "SYNOPSIS",    "DESCRIPTION", "OPTIONS",
                              "FILES", "EXIT STATUS", "EXAMPLES",    "SEE ALSO"};
    for (const Program &program : programs) {
        SCOPED_TRACE(program.name);
        ASSERT_TRUE(fileExists(pagePath(program)));
        RunResult page = renderPage(pagePath(program));
        EXPECT_EQ(page.status, 0);
        EXPECT_EQ(page.err, "") << "man's warnings";
        std::vector<std::string> text = lines(page.out);
        for (const char *section : sections) {
            bool found = false;
            for (const std::string &line : text) found = found || line == section;
            EXPECT_TRUE(found) << "no section " << section << "\n" << page.out;
        }
        // The journal is one of the files.
        EXPECT_NE(page.out.find(".driftoffsets.journal"), std::string::npos);
        // Every option the help lists is on the page.
        RunResult help = runProgram(program.path, {"-h"});
        std::smatch row;
        std::string rest = help.out;
        int options = 0;
        while (std::regex_search(rest, row, std::regex("\n(-[-a-z]+)"))) {
            options++;
            EXPECT_NE(page.out.find(row[1].str()), std::string::npos) << row[1];
            rest = row.suffix();
        }
        EXPECT_GE(options, 3);
    }
}

// NAME says what the program does ("gazeexport - write ..."), which apropos and whatis
// read through lexgrog; no sentence of the help became a heading.
TEST_F(ManPages, NameLinesAndHeadingsAreWhatTheySeem) {
    for (const Program &program : programs) {
        SCOPED_TRACE(program.name);
        std::string source = readFile(pagePath(program));
        for (const std::string &line : lines(source)) {
            if (line.rfind(".SH ", 0) != 0 && line.rfind(".SS ", 0) != 0) continue;
            std::string heading = line.substr(4);
            EXPECT_EQ(heading.find(','), std::string::npos) << line;
            EXPECT_LE(std::count(heading.begin(), heading.end(), ' '), 4) << line;
        }
        if (!haveCommand("lexgrog")) continue;
        RunOptions options;
        options.env = {"LC_ALL=C.UTF-8"};
        RunResult name =
            runProgram("/bin/sh", {"-c", "exec lexgrog \"$0\"", pagePath(program)}, options);
        EXPECT_EQ(name.status, 0) << name.err;
        EXPECT_EQ(name.err, "");
        std::smatch parts;
        ASSERT_TRUE(std::regex_search(name.out, parts, std::regex(": \"([a-z]+) - (.*)\"\n$")))
            << name.out;
        EXPECT_EQ(parts[1], program.name);
        std::string summary = parts[2];
        EXPECT_NE(summary, program.name);
        EXPECT_NE(summary, "Simple drift correction");
        EXPECT_NE(summary.find("eye-tracking recording"), std::string::npos) << summary;
    }
}

// The footer carries the release and the commit that -version prints, with its date,
// all of it on the line.
TEST_F(ManPages, TheFooterCarriesTheVersionUncut) {
    for (const Program &program : programs) {
        SCOPED_TRACE(program.name);
        RunResult version = runProgram(program.path, {"-version"});
        std::smatch parts;
        ASSERT_TRUE(
            std::regex_match(version.out, parts,
                             std::regex("[a-z]+ \\(vistrue\\) ([0-9.]+)"
                                        "(?: \\(commit ([0-9a-f]{7})[0-9a-f]*(-dirty)?\\))?\n")))
            << version.out;
        std::string expected = "vistrue " + parts[1].str();
        if (parts[2].matched) expected += " (" + parts[2].str() + parts[3].str() + ")";
        std::vector<std::string> text = lines(renderPage(pagePath(program)).out);
        while (!text.empty() && text.back().empty()) text.pop_back();
        ASSERT_FALSE(text.empty());
        std::string upper = program.name;
        for (char &c : upper) c = static_cast<char>(toupper(c));
        std::string date = parts[2].matched ? "[0-9]{4}-[0-9]{2}-[0-9]{2} +" : "";
        std::string escaped = std::regex_replace(expected, std::regex("[().]"), "\\$&");
        EXPECT_TRUE(
            std::regex_match(text.back(), std::regex(escaped + " +" + date + upper + "\\(1\\)")))
            << text.back() << "\nexpected " << expected;
    }
}

} // namespace
