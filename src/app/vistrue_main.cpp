/*
 * Hands the command line to runProgram with vistrueProfile; its result becomes the exit status.
 */
#include "app/app.h"

int main(int argc, char **argv) {
    return runProgram(argc, argv, vistrueProfile);
}
