/* Keeps one Wine session up while the Windows tests run (see cmake/wine-run.sh). Prints
   "ready" once it runs, then waits until it is ended or the bound runs out; a later test
   starts a new one if needed. */
#include <windows.h>

#include <stdio.h>

int main(void) {
    printf("ready\n");
    fflush(stdout);
    Sleep(10 * 60 * 1000);
    return 0;
}
