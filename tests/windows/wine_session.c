/* Keeps one Wine session up while the Windows tests run: a session's start-up (system
   services and all) is the slow part under an emulator, so it is paid once. Prints "ready"
   once it runs, then waits until the session is ended or the bound runs out. */
#include <windows.h>

#include <stdio.h>

int main(void) {
    printf("ready\n");
    fflush(stdout);
    Sleep(4 * 60 * 60 * 1000);
    return 0;
}
