/*
 * Hands control to the shell and exits with its result.
 */
#include "shell.h"

int main() { return pellix::run(); }
