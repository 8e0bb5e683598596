/*
 * Hands the whole start-up to zb::run, which never returns.
 */
#include "main/run.h"

int main() { zb::run(); }
