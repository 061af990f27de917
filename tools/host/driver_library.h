// The driver library loaded at run time, seen only through its five exports.
#ifndef VESK_TOOLS_HOST_DRIVER_LIBRARY_H
#define VESK_TOOLS_HOST_DRIVER_LIBRARY_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "boundary/driver_interface.h"
#include "tools/wire/line_settings.h"

namespace vesk::tool {

class LibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DriverLibrary {
public:
    // Loads the library and finds its exports. Throws LibraryError.
    explicit DriverLibrary(const std::string& path);
    // Unloads it: every driver object must have been released.
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    const std::string& path() const { return path_; }
    std::string display_name() const;
    ComParam default_com_param() const;
    LineSettings line_settings() const;
    int32_t connect_type() const;
    int32_t usertype_param() const;
    // A new driver object for the dome deviceId; null when the library made none.
    PtzDriverInterface* create(uint64_t deviceId, SendFn send) const;

private:
    std::string path_;
    void* handle_ = nullptr;
    decltype(&FactroyCXDrv) factory_ = nullptr;
    decltype(&GetDrvInfo) getDrvInfo_ = nullptr;
    decltype(&GetConnectType) getConnectType_ = nullptr;
    decltype(&GetDefaultComParam) getDefaultComParam_ = nullptr;
    decltype(&GetUsertypeParam) getUsertypeParam_ = nullptr;
};

// --library when given; else libvesk.so beside this program; else, from the program's folder,
// ../lib/libvesk.so.1 (installed with it) or ../boundary/libvesk.so.1 (built with it); else
// libvesk.so.1 where the dynamic linker finds it (LD_LIBRARY_PATH, the system's folders).
std::string find_library(const std::string& requested);

}  // namespace vesk::tool

#endif
