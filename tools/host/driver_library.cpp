/*
 * Loads the driver library with dlopen, resolves its five exports into function pointers and wraps
 * them in DriverLibrary's calls. find_library picks which file to load. A missing file or export
 * throws LibraryError and leaves nothing loaded.
 */
#include "tools/host/driver_library.h"

#include <cstring>
#include <filesystem>

#include <dlfcn.h>
#include <link.h>

namespace vesk::tool {
namespace {

template <typename Function>
Function find_export(void* handle, const char* name, const std::string& path) {
    void* symbol = ::dlsym(handle, name);
    // Throws rather than returning null, so every pointer a constructed DriverLibrary holds can be
    // called.
    if (symbol == nullptr) {
        throw LibraryError(path + " is not a Vesk driver library: it has no export " + name);
    }
    return reinterpret_cast<Function>(symbol);
}

// The file the dynamic linker loads for a bare library name (from LD_LIBRARY_PATH, this
// program's RUNPATH, the system's folders); the name itself when it finds none, so that
// loading it says why.
std::string found_by_dynamic_linker(const char* name) {
    void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return name;
    std::string found = name;
    // dlinfo's link map gives the path the linker chose; an empty or missing name keeps the bare
    // name.
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        map->l_name[0] != '\0') {
        found = map->l_name;
    }
    ::dlclose(handle);
    return found;
}

}  // namespace

DriverLibrary::DriverLibrary(const std::string& path) : path_(path) {
    // RTLD_NOW resolves every symbol at load, so an incomplete library fails here instead of at
    // its first call.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        throw LibraryError("cannot load the driver library: " +
                           std::string(why != nullptr ? why : path));
    }
    // A constructor that throws gets no destructor call, so the catch closes the handle before
    // passing the LibraryError on.
    try {
        factory_ = find_export<decltype(factory_)>(handle_, "FactroyCXDrv", path);
        getDrvInfo_ = find_export<decltype(getDrvInfo_)>(handle_, "GetDrvInfo", path);
        getConnectType_ = find_export<decltype(getConnectType_)>(handle_, "GetConnectType", path);
        getDefaultComParam_ =
            find_export<decltype(getDefaultComParam_)>(handle_, "GetDefaultComParam", path);
        getUsertypeParam_ =
            find_export<decltype(getUsertypeParam_)>(handle_, "GetUsertypeParam", path);
    } catch (...) {
        ::dlclose(handle_);
        throw;
    }
}

DriverLibrary::~DriverLibrary() { ::dlclose(handle_); }

std::string DriverLibrary::display_name() const {
    char name[128] = {};
    int32_t a = -1;
    int32_t b = -1;
    getDrvInfo_(name, &a, &b);
    // Forces a terminator in case the library fills all 128 bytes; a and b are filled in and
    // discarded.
    name[sizeof name - 1] = '\0';
    return name;
}

ComParam DriverLibrary::default_com_param() const {
    ComParam record;
    // Zeroed first so any field the library leaves unset reads as 0.
    std::memset(&record, 0, sizeof record);
    getDefaultComParam_(&record);
    return record;
}

LineSettings DriverLibrary::line_settings() const {
    const ComParam record = default_com_param();
    LineSettings settings;
    settings.baudRate = record.baudRate;
    settings.dataBits = record.dataBits;
    settings.parity = record.parity;
    settings.stopBits = record.stopBits;
    return settings;
}

int32_t DriverLibrary::connect_type() const { return getConnectType_(); }

int32_t DriverLibrary::usertype_param() const { return getUsertypeParam_(0, 0, 0, 0); }

PtzDriverInterface* DriverLibrary::create(uint64_t deviceId, SendFn send) const {
    PtzDriverInterface* driver = nullptr;
    // deviceId is split into its low and high 32 bits: 0x200000005 gives 5, then 2. driver starts
    // null, so a factory that writes nothing yields null.
    factory_(&driver, static_cast<uint32_t>(deviceId & 0xFFFFFFFFu),
             static_cast<uint32_t>(deviceId >> 32), send, 0);
    return driver;
}

std::string find_library(const std::string& requested) {
    if (!requested.empty()) return requested;
    std::error_code error;
    // Errors go to error rather than exceptions; if the program's own path cannot be read, the
    // search falls through to the dynamic linker.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = self.parent_path() / "libvesk.so";
        if (std::filesystem::exists(beside, error)) return beside.string();
#ifdef VESK_INSTALLED_LIBRARY
        const std::filesystem::path installed = self.parent_path() / VESK_INSTALLED_LIBRARY;
        // lexically_normal folds any . or .. segments of the joined path.
        if (std::filesystem::exists(installed, error)) return installed.lexically_normal().string();
#endif
#ifdef VESK_BUILT_LIBRARY
        const std::filesystem::path built = self.parent_path() / VESK_BUILT_LIBRARY;
        if (std::filesystem::exists(built, error)) return built.lexically_normal().string();
#endif
    }
    return found_by_dynamic_linker(VESK_LIBRARY_SONAME);
}

}  // namespace vesk::tool
