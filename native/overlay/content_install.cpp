#include "overlay/content_install.h"

// The content-package installer is not part of this build: flag install_content is not acted on.
void Zq6InstallRequestedContent(rex::Runtime*) {}
