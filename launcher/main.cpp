// orva.exe, the sample server launcher. See README.md for its options.
#include "launcher.h"

int main(int argc, char** argv)
{
    launcher_options options;
    if (!parseOptions(argc, argv, &options)) {
        return 1;
    }
    nameThread("main");
    // Ctrl+Break dumps the threads; with -nohup Ctrl+C is left to the
    // controller.
    if (!installControlHandler(&options)) {
        return 1;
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
