#include "main/startup.h"

int main(int argc, char* argv[]) { return basalt_main(argc, argv); }
