// The system's SHA-256 on Windows: BCrypt's, loaded at run time from the
// system directory, so that the DLLs' import tables stay what the device
// link needs. The few functions are declared here as bcrypt.dll exports
// them. Each call opens and closes what it uses: nothing is kept.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <vector>

#include "device/win32/system_library.h"
#include "digest/sha256.h"

namespace vellix::digest {
namespace {

using Handle = void*;
using Status = LONG;  // NTSTATUS: negative for an error
using OpenFn = Status(WINAPI*)(Handle*, const wchar_t*, const wchar_t*, ULONG);
using CloseFn = Status(WINAPI*)(Handle, ULONG);
using PropertyFn = Status(WINAPI*)(Handle, const wchar_t*, UCHAR*, ULONG, ULONG*, ULONG);
using CreateFn = Status(WINAPI*)(Handle, Handle*, UCHAR*, ULONG, UCHAR*, ULONG, ULONG);
using DataFn = Status(WINAPI*)(Handle, UCHAR*, ULONG, ULONG);
using FinishFn = Status(WINAPI*)(Handle, UCHAR*, ULONG, ULONG);
using DestroyFn = Status(WINAPI*)(Handle);

template <class F>
F procOf(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class Library {
public:
    Library() : module_(static_cast<HMODULE>(loadSystemLibrary("BCRYPT.DLL"))) {}
    ~Library() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

std::optional<Sha256> bcryptSha256(std::string_view bytes) {
    const Library lib;
    if (lib.get() == nullptr) return std::nullopt;
    const auto open = procOf<OpenFn>(lib.get(), "BCryptOpenAlgorithmProvider");
    const auto close = procOf<CloseFn>(lib.get(), "BCryptCloseAlgorithmProvider");
    const auto property = procOf<PropertyFn>(lib.get(), "BCryptGetProperty");
    const auto create = procOf<CreateFn>(lib.get(), "BCryptCreateHash");
    const auto data = procOf<DataFn>(lib.get(), "BCryptHashData");
    const auto finish = procOf<FinishFn>(lib.get(), "BCryptFinishHash");
    const auto destroy = procOf<DestroyFn>(lib.get(), "BCryptDestroyHash");
    if (!open || !close || !property || !create || !data || !finish || !destroy) return std::nullopt;

    Handle algorithm = nullptr;
    if (open(&algorithm, L"SHA256", nullptr, 0) < 0) return std::nullopt;
    std::optional<Sha256> result;
    // Vista wants the hash object's memory from the caller.
    ULONG objectSize = 0, got = 0;
    if (property(algorithm, L"ObjectLength", reinterpret_cast<UCHAR*>(&objectSize), sizeof objectSize, &got, 0) >= 0 &&
        objectSize > 0 && objectSize <= (1u << 20)) {
        std::vector<UCHAR> object(objectSize);
        Handle hash = nullptr;
        if (create(algorithm, &hash, object.data(), objectSize, nullptr, 0, 0) >= 0) {
            bool ok = true;
            auto* p = reinterpret_cast<UCHAR*>(const_cast<char*>(bytes.data()));
            for (std::size_t left = bytes.size(); ok && left > 0;) {
                const auto n = static_cast<ULONG>(std::min<std::size_t>(left, std::size_t{1} << 30));
                ok = data(hash, p, n, 0) >= 0;
                p += n;
                left -= n;
            }
            Sha256 d{};
            if (ok && finish(hash, d.data(), static_cast<ULONG>(d.size()), 0) >= 0) result = d;
            destroy(hash);
        }
    }
    close(algorithm, 0);
    return result;
}

}  // namespace

std::optional<Sha256> sha256(std::string_view bytes) noexcept {
    try {
        return bcryptSha256(bytes);
    } catch (...) {  // memory ran out for the hash object
        return std::nullopt;
    }
}

}  // namespace vellix::digest
