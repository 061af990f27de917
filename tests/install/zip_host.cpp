// A Windows host as the zip's README.txt describes it: it is copied next to the unpacked
// Vesk.dll and run there, reads the DLL's version as installers do, loads the DLL with
// LoadLibraryA, finds the exports by name and by ordinal and drives one dome through the table
// of ten operations. The current directory is the host's folder, whose ini\PTZ.ini gives
// dome 1 its speed.
//   zip_host VERSION SPEED_WORD
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver_interface.h"

namespace {

using Factory = PtzDriverInterface*(__cdecl*)(PtzDriverInterface**, uint32_t, uint32_t, SendFn,
                                               uint32_t);
using DrvInfo = int32_t(__cdecl*)(char*, int32_t*, int32_t*);
using ComDefaults = ComParam*(__cdecl*)(ComParam*);

uint8_t lastFrame[16];
uint32_t lastCount = 0;
uint32_t lastMode = 0;
int sends = 0;

int32_t __cdecl record(PtzDriverInterface*, uint32_t, uint8_t* bytes, uint32_t count, uint32_t mode) {
    if (count <= sizeof lastFrame) std::memcpy(lastFrame, bytes, count);
    lastCount = count;
    lastMode = mode;
    ++sends;
    return 0;
}

// The exports are reached through GetProcAddress's generic function pointer.
template <typename Function>
Function as(FARPROC address) {
    Function function;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

int fail(const char* what) {
    std::fprintf(stderr, "zip_host: %s\n", what);
    return 1;
}

// The string installers and Explorer's file properties show.
std::string version_string(const char* file, const char* name) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(file, &ignored);
    if (size == 0) return "(no version resource)";
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(file, 0, size, block.data())) return "(unreadable)";
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), path.c_str(), &value, &length) || length == 0) return "(none)";
    return static_cast<const char*>(value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: zip_host VERSION SPEED_WORD");
    const std::string version = argv[1];
    const unsigned long speedWord = std::strtoul(argv[2], nullptr, 10);
    // The file version carries the build number after the product's version.
    const std::string product = version_string("Vesk.dll", "ProductVersion");
    const std::string file = version_string("Vesk.dll", "FileVersion");
    if (product != version || file.rfind(version + ".", 0) != 0) {
        std::fprintf(stderr, "zip_host: ProductVersion %s, FileVersion %s, expected %s and %s.BUILD\n",
                     product.c_str(), file.c_str(), version.c_str(), version.c_str());
        return 1;
    }
    HMODULE library = LoadLibraryA("Vesk.dll");
    if (library == nullptr) return fail("LoadLibraryA(\"Vesk.dll\") failed");

    const char* const names[] = {"FactroyCXDrv", "GetDrvInfo", "GetConnectType", "GetDefaultComParam",
                                 "GetUsertypeParam"};
    FARPROC exports[5] = {};
    for (int i = 0; i < 5; ++i) {
        exports[i] = GetProcAddress(library, names[i]);
        // MAKEINTRESOURCEA(ordinal): the ordinal in the low word of the name pointer.
        const auto* ordinal = reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(i + 1));
        const FARPROC byOrdinal = GetProcAddress(library, ordinal);
        if (exports[i] == nullptr || exports[i] != byOrdinal) {
            std::fprintf(stderr, "zip_host: %s is not export %d\n", names[i], i + 1);
            return 1;
        }
    }
    char name[128] = {};
    if (as<DrvInfo>(exports[1])(name, nullptr, nullptr) != 1 || name[0] == '\0')
        return fail("GetDrvInfo gave no name");
    ComParam line{};
    if (as<ComDefaults>(exports[3])(&line) != &line || line.baudRate != 4800)
        return fail("GetDefaultComParam");

    PtzDriverInterface* dome = nullptr;
    if (as<Factory>(exports[0])(&dome, 1, 0, &record, 0) == nullptr || dome == nullptr)
        return fail("FactroyCXDrv made no object");
    const auto* speed = static_cast<const uint16_t*>(dome->GetParam(1, 0));
    if (speed == nullptr || *speed != speedWord) return fail("dome 1 did not get its speed from ini\\PTZ.ini");
    if (dome->SetAddress(3, 1, 0) != 0) return fail("SetAddress");
    if (dome->PtzControl(vesk::kStop, nullptr, 0) != vesk::kHandled) return fail("PtzControl(stop)");
    const uint8_t stop[12] = {0x02, 0x01, 0x01, 0x00, 0x00, 0x04, 0x02, 0x01, 0x0E, 0x00, 0x00, 0x11};
    if (sends != 1 || lastCount != 12 || lastMode != 100 || std::memcmp(lastFrame, stop, 12) != 0)
        return fail("stop did not send its 12 bytes with mode 100");
    if (dome->GetModuleInstance() != static_cast<void*>(library)) return fail("GetModuleInstance");
    dome->Release();
    FreeLibrary(library);
    std::printf("zip_host: %s %s, dome 1 at speed word %lu, stop sent\n", name, version.c_str(),
                speedWord);
    return 0;
}
