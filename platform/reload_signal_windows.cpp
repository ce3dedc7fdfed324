// Windows: no signal asks a running program to read its files again.
#include "platform/reload_signal.h"

void BlockReloadSignal() {}

bool WaitForReloadSignal() { return false; }
