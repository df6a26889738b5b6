#include "main/options.h"
#include "main/startup.h"

// The threads may still run when start-up returns: end without static destructors.
int main(int argc, char* argv[]) { quick_finish(basalt_main(argc, argv)); }
