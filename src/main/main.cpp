// Pelto: the desktop application's entry point. It takes no command-line options.
#include "main/startup.h"

int main() { return pelto::main::Run(); }
