/* The driver's display name (string 1) in its three languages, UTF-8. The one source of these
   texts: the Windows resource script and the native string table both include it. */
#ifndef VESK_DISPLAY_NAMES_H
#define VESK_DISPLAY_NAMES_H

#define VESK_DISPLAY_NAME_ID 1
#define VESK_DISPLAY_NAME_ZH_CN "Vesk 快球协议(4800bps)"
#define VESK_DISPLAY_NAME_ZH_TW "Vesk 快球協議(4800bps)"
#define VESK_DISPLAY_NAME_EN_US "Vesk Speed Demo protocol(4800bps)"

#endif
