// orva.exe, the sample server launcher. See README.md for its options.
#include "launcher.h"

int main(int argc, char** argv)
{
    launcher_options options;
    if (!parseOptions(argc, argv, &options)) {
        return 1;
    }
    // Under a controller a Ctrl+C or a closing console is the controller's
    // to act on: it stops the server through a stop instance.
    if (options.noHangup) {
        SetConsoleCtrlHandler(NULL, TRUE);
    }
    // A record that cannot be written is reported but changes nothing else.
    if (options.recordFile != NULL) {
        appendRecord(options.recordFile, &options);
    }
    if (options.sleepForever) {
        // The grandchild: lives until someone ends it.
        for (;;) {
            Sleep(INFINITE);
        }
    }
    return options.stop ? runStopInstance(&options) : runStartInstance(&options);
}
