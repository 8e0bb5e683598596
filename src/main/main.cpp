#include "lib/run.h"

int main() { zb::run(); }
