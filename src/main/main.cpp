// Pelto: the desktop application's entry point. It takes no command-line options.
#include "main/internal/startup.h"

int main() { return pelto::main::Run(); }
