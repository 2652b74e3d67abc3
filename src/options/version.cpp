// The project's version as the build found it (scripts/version-stamp.cmake writes the
// header at every build, and rewrites it only when the commit changes, so that only
// this file is compiled again then).
#include "options/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "version_stamp.h"

// The program's own name, for the version line: argv[0] without its folders (a copy:
// the parser's callers need not keep their argv).
static char versionProgramName[256] = "vistrue";

void setVersionProgramName(const char *argv0) {
    if (!argv0 || !*argv0) return;
    const char *slash = strrchr(argv0, '/');
    snprintf(versionProgramName, sizeof versionProgramName, "%s", slash ? slash + 1 : argv0);
}

const char *projectRelease() {
    return VISTRUE_RELEASE;
}

const char *projectCommit() {
    return VISTRUE_COMMIT;
}

const char *projectCommitDate() {
    return VISTRUE_COMMIT_DATE;
}

const char *projectVersion() {
    return VISTRUE_COMMIT[0] == '\0' ? VISTRUE_RELEASE
                                     : VISTRUE_RELEASE " (commit " VISTRUE_COMMIT ")";
}

void printVersion(const char *programName) {
    printf("%s (vistrue) %s\n", programName, projectVersion());
}

void showVersion(const char *) {
    printVersion(versionProgramName);
    exit(EXIT_STATUS_OK);
}
