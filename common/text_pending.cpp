// common/text_pending -- throwaway stand-in for pathToNative until the text area lands.
#include "common/text.h"

extern "C" void pathToNative(char* path) {
    for (; *path; ++path)
        if (*path == '\\')
            *path = '/';
}
