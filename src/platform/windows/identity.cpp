#include "identity.h"

#include <cstring>

FileIdentity identity_of(const FILE_ID_INFO& info)
{
    FileIdentity identity = {};
    identity.volume = info.VolumeSerialNumber;
    std::memcpy(identity.id, info.FileId.Identifier, sizeof identity.id);
    return identity;
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info)
{
    FileIdentity identity = {};
    // Marked, so that it never equals a FILE_ID_128 whose last bytes are 0.
    identity.volume = info.dwVolumeSerialNumber | 1ULL << 63;
    const unsigned long long index =
        static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    std::memcpy(identity.id, &index, sizeof index);
    return identity;
}

bool same_identity(const FileIdentity& a, const FileIdentity& b)
{
    return a.volume == b.volume && std::memcmp(a.id, b.id, sizeof a.id) == 0;
}

bool file_identity(HANDLE handle, FileIdentity& identity)
{
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    FILE_ID_INFO id_info;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id_info, sizeof id_info) != 0) {
        identity = identity_of(id_info);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) == 0)
        return false;
    identity = identity_of(info);
    return true;
}

// Opened without access, so that a file in use by anyone can still be asked
// about; directories need the backup flag to be opened at all.
bool named_file_identity(const wchar_t* name, FileIdentity& identity)
{
    HANDLE handle = CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool known = file_identity(handle, identity);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return known;
}
