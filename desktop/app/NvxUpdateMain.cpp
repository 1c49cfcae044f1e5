// NVX_Update: the desktop utility of the device service.
#include "desktop/UpdateCtrlApp.h"

int main(int argc, char** argv) { return NvxUpdate::RunUtility(argc, argv); }
