// The writer that replaces a file whole or not at all.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "eyedata/eyedata.h"
#include "fixtures/asc_fixture.h"
#include "options/options.h"
#include "support/run_program.h"

#include "unit/eyedata/eyedata_fixture.h"

namespace {

// The writer behind the offsets file and the export's table: a file is replaced only
// once it is complete, through a link to the file the link names, with that file's
// mode; an abandoned one leaves the target as it was and nothing beside it; a temporary
// name an earlier process of the same number left is passed over, not written into.
TEST(ReplacementFile, ReplacesWholeOrNotAtAll) {
    std::string dir = makeTempDir();
    std::string target = dir + "/table.tsv";
    std::string link = dir + "/link.tsv";
    writeFile(target, "earlier\n");
    chmod(target.c_str(), 0640);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string stale = target + ".tmp." + std::to_string(getpid());
    writeFile(stale, "a killed run's\n");

    auto files = [&] {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *entry = readdir(d))
                if (entry->d_name[0] != '.') names.push_back(entry->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = files();

    ReplacementFile abandoned;
    ASSERT_EQ(openReplacementFile(link.c_str(), &abandoned), 0);
    EXPECT_EQ(abandoned.temporary, stale + ".1");
    ASSERT_TRUE(writeWhole(abandoned.fd, "half", 4));
    EXPECT_EQ(readFile(target), "earlier\n") << "not in place before it is complete";
    abandonReplacementFile(&abandoned);
    EXPECT_EQ(readFile(target), "earlier\n");
    EXPECT_EQ(readFile(stale), "a killed run's\n");
    EXPECT_EQ(files(), before);

    ReplacementFile file;
    ASSERT_EQ(openReplacementFile(link.c_str(), &file), 0);
    ASSERT_TRUE(writeWhole(file.fd, "new\ntable\n", 10));
    EXPECT_EQ(commitReplacementFile(&file), 0);
    EXPECT_EQ(readFile(target), "new\ntable\n");
    struct stat status;
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link stays a link";
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(files(), before);

    // A folder that is not there: its errno, and nothing made.
    std::string missing = dir + "/no/such/file";
    EXPECT_EQ(replaceFile(missing.c_str(), "x"), ENOENT);
    EXPECT_EQ(files(), before);
    removeTree(dir);
}

} // namespace
