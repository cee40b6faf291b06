#include "platform/intro_skip.h"

// The logo skip presses buttons through the native controller reader, which this build does not have.
void Zq6StartLogoSkipWatcher(rex::Runtime*) {}
