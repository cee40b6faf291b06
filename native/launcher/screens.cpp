// Screens still to come: the set-up, task progress, settings and playing screens show the frame only.
#include "launcher/launcher_app.h"

void LauncherApp::DrawSetup() {}
void LauncherApp::DrawTask() {}
void LauncherApp::DrawSettings() {}
void LauncherApp::DrawPlaying() {}
