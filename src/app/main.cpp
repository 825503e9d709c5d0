/*
 * Creates the application object before RunApplication, which reaches it through the global
 * pointer.
 */
#include "app/GuiApplication.h"
#include "ui/Unit1.h"

int main(int argc, char* argv[])
{
    TGuiApplication application(argc, argv);
    return RunApplication(Form1);
}
