// Installation of downloadable-content packages.
#pragma once

namespace rex {
class Runtime;
}

// Installs the packages named by flag install_content (paths separated by ";") before the game starts.
void Zq6InstallRequestedContent(rex::Runtime* runtime);
