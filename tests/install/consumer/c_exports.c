/* The exports as a C host calls them. */
#include <vesk/driver_interface.h>

#include <stdio.h>
#include <string.h>

/* Declared before its definition; consumer_host.cpp calls it through its own extern "C"
   declaration. */
int check_exports_from_c(void);

int check_exports_from_c(void) {
    char name[128];
    int32_t a = -1;
    int32_t b = -1;
    ComParam line;
    PtzDriverInterface* slot = NULL;

    memset(name, 0, sizeof name);
    /* Both outputs start at -1 and the name at all zeros, so passing needs GetDrvInfo to return 1,
       write a non-empty name and set both outputs to 0. */
    if (GetDrvInfo(name, &a, &b) != 1 || name[0] == '\0' || a != 0 || b != 0) {
        fprintf(stderr, "GetDrvInfo: name '%s', a %d, b %d\n", name, (int)a, (int)b);
        return 1;
    }
    /* Filling with 0xAA makes any field the call leaves unset read wrong. The size check pins
       ComParam's layout as C sees it. */
    memset(&line, 0xAA, sizeof line);
    if (sizeof line != 16 || GetDefaultComParam(&line) != &line || line.baudRate != 4800 ||
        line.parity != 'N' || line.dataBits != 8 || line.stopBits != 1) {
        fprintf(stderr, "GetDefaultComParam: %d %c %u %u\n", (int)line.baudRate, line.parity,
                (unsigned)line.dataBits, (unsigned)line.stopBits);
        return 1;
    }
    if (GetConnectType() != 1 || GetUsertypeParam(1, 2, 3, 4) != 0) {
        fprintf(stderr, "GetConnectType or GetUsertypeParam\n");
        return 1;
    }
    /* With no send function, the factory must return NULL and leave slot NULL. */
    if (FactroyCXDrv(&slot, 1, 0, NULL, 0) != NULL || slot != NULL) {
        fprintf(stderr, "FactroyCXDrv made an object without a send function\n");
        return 1;
    }
    printf("driver: %s\n", name);
    return 0;
}
